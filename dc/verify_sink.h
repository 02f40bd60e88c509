// Structured results of DCSqliteDB::Verify for the host tool: every
// difference, stale row and count of a pass, handed over as the pass finds
// them, beside the log lines (which stay exactly as they are). A caller that
// decides something from a pass (an exit code, a summary) reads this, never
// the log text.
#pragma once

#include <string>

// What kind of difference a line reports.
enum class VerifyDiffKind {
    kMissingRow,     // the entry has no FIDS row, no FILES row, or a NULL cell
    kDuplicateRows,  // several rows where one is expected (the pass goes on with one)
    kRowMismatch,    // FIDS and FILES rows that do not point at each other
    kRevisited,      // an identifier or FILES row reached a second time
    kValueDiffers,   // a stored value differs from the disk (see VerifyField)
    kVanished,       // the entry was removed while the pass examined it
    kBadStaleRow,    // a stale row with a NULL key or name
};

// The stored value that differs, for kValueDiffers.
enum class VerifyField { kNone, kPinode, kFileType, kName, kNlink, kSize, kAtime, kMtime, kCtime };

struct VerifyDifference {
    VerifyDiffKind kind;
    VerifyField field;
    const std::string& path;  // the entry's path ("" for stale rows)
    const std::string& line;  // the log line's message, as written
};

// Counts of one pass, final when Done is called.
struct VerifyCounts {
    unsigned long long entries = 0;      // entries examined, the root included
    unsigned long long folders = 0;      // folders read
    unsigned long long compared = 0;     // entries compared and marked (FIDS rows given RESCAN 1)
    unsigned long long differences = 0;  // Difference calls
    unsigned long long vanished = 0;     // of them, entries removed during the pass
    unsigned long long duplicates = 0;   // of them, kDuplicateRows
    unsigned long long staleFids = 0;    // FIDS rows no entry reached
    unsigned long long staleFiles = 0;   // FILES rows no entry reached
    bool atimeCompared = false;          // the access-time switch was honoured for some entry
};

// Receives the findings of one pass, on the thread that runs it. The default
// implementations ignore everything. A method must not throw.
class VerifySink {
public:
    virtual ~VerifySink() = default;
    virtual void Difference(const VerifyDifference&) {}
    virtual void StaleFidsRow(unsigned long long /*filesRowId*/, const std::string& /*line*/) {}
    virtual void StaleFilesRow(unsigned long long /*inode*/, const std::string& /*name*/,
                               const std::string& /*line*/) {}
    // The root cannot be examined; the pass ends without a report.
    virtual void RootMissing(const std::string& /*line*/) {}
    // The pass reached its end (not called when it throws).
    virtual void Done(const VerifyCounts&) {}
};
