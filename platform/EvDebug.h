// The process log. Each translation unit owns one module-level EvDebug; all of
// them write to one thread-safe sink: one line per call with time, level,
// function name and message. Lines go to stderr unless the environment
// (DCCATALOG_LOG_FILE) or the setting "dLogFile" names a file. DebugLvl lines
// are written only up to the verbosity (DCCATALOG_LOG_LEVEL or the setting
// "nLogLevel", default 0: none). Tests capture every line with LogCapture.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dc_export.h"

class DC_EXPORT EvDebug {
public:
    EvDebug();
    explicit EvDebug(const char* fileInstance);
    EvDebug(const EvDebug&) = delete;
    EvDebug& operator=(const EvDebug&) = delete;

    void Error(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Debug(const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void DebugLvl(const char* function, int level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
};

// One log line as the sink sees it. kind: 'E' Error, 'D' Debug, 'L' DebugLvl.
struct LogLine {
    char kind;
    int level;  // 0 for Error and Debug
    std::string function;
    std::string message;
};

namespace dclog {
// Verbosity for DebugLvl lines written to the sink (0: none, 7: all).
DC_EXPORT void SetVerbosity(int level);
DC_EXPORT int Verbosity();
// True when a DebugLvl line of this level would be seen (written or
// captured); lets a caller skip building the text of a line nobody reads.
DC_EXPORT bool LevelEnabled(int level);
// Writes lines to this file (appending) instead of stderr; empty: stderr.
DC_EXPORT void SetFile(const std::string& path);
// When false, Debug (information) lines are not written; Error lines always are.
DC_EXPORT void SetInfoEnabled(bool enabled);
}  // namespace dclog

// While alive, records every line (all DebugLvl levels included, whatever the
// verbosity) in addition to the normal output. One capture at a time.
class DC_EXPORT LogCapture {
public:
    LogCapture();
    // errorsOnly: records the Error lines only, and leaves DebugLvl lines to
    // the verbosity (so a line nobody reads is not built).
    explicit LogCapture(bool errorsOnly);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // Messages only, in order.
    std::vector<std::string> Messages() const;
    // Messages of one kind ('E', 'D' or 'L').
    std::vector<std::string> Messages(char kind) const;
    bool Contains(const std::string& message) const;
    void Clear();

    void Add(const LogLine& line);  // used by the sink
    bool ErrorsOnly() const { return errorsOnly_; }

private:
    const bool errorsOnly_ = false;
    mutable std::mutex mu_;
    std::vector<LogLine> lines_;
};
