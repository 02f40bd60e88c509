// Small command-line helpers shared by every dccatalog command: an option
// parser, the one-line error reports on stderr, the library log policy and
// a stop flag set by SIGINT/SIGTERM. Main thread only unless said otherwise.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace cli {

// One option of a command: "--name" (and "-c" when shortName is not 0);
// takesValue: "--name VALUE" or "--name=VALUE".
struct OptionSpec {
    const char* name;
    char shortName;
    bool takesValue;
};

// Parsed command line of one command.
struct Parsed {
    std::map<std::string, std::vector<std::string>> values;  // option -> values
    std::vector<std::string> positional;
    bool Has(const std::string& name) const { return values.count(name) != 0; }
    // The last value given for name, or def.
    std::string Get(const std::string& name, const std::string& def = "") const;
};

// Parses argv[1..argc) against specs ("--help"/"-h", "--verbose"/"-v" and
// "--log" are always accepted). Returns false after printing a usage error
// on stderr ("dccatalog CMD: ..." and a pointer to --help). "--" ends the
// options.
bool Parse(const char* command, int argc, char** argv, const std::vector<OptionSpec>& specs,
           Parsed* out);

// The start of every command: parses argv against specs (as Parse), prints
// help and returns kExitOk for --help, else applies the log options (unless
// applyLog is false: the caller sets its own log up). Returns -1 when the
// command goes on, else the exit status to return at once (kExitUsage after
// a usage error).
int Begin(const char* command, int argc, char** argv, const std::vector<OptionSpec>& specs,
          const char* help, Parsed* out, bool applyLog = true);

// Applies --verbose / --log to the library log: by default the library's
// log lines are discarded unless the environment (DCCATALOG_LOG_FILE) or the
// setting "dLogFile" names a file; -v sends them to stderr, -vv adds detail.
void ApplyLogOptions(const Parsed& p);

// Writes "dccatalog: CMD: TEXT" to stderr.
void Error(const char* command, const std::string& text);
// Writes "dccatalog: CMD: TEXT" to stderr (an informative message).
void Note(const char* command, const std::string& text);

// Usage error: prints "dccatalog: CMD: TEXT" and the --help pointer; returns
// kExitUsage.
int Usage(const char* command, const std::string& text);

// errno to a short cause text; ENOSPC and EACCES get a hint.
std::string ErrnoText(int err);

// Set by SIGINT and SIGTERM once InstallStopHandler ran; long loops check it
// and end cleanly. Any thread may read it.
extern std::atomic<bool> g_stop;
void InstallStopHandler();

// Parses a time for --since: decimal seconds since the epoch, or an ISO 8601
// date "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS]" with optional "Z" or "+HH:MM"
// (no zone: local time). False when the text is neither.
bool ParseTime(const std::string& text, long long* out);

// True when stderr is a terminal.
bool StderrIsTerminal();

// The number setting key of the tool's section (docs/settings.md), def when
// it is not set.
unsigned long Setting(const char* key, unsigned long def);

}  // namespace cli
