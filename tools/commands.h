// The commands of the dccatalog host tool and the seams between its parts.
// Each Run* function takes the command's own arguments (argv[0] is the
// command name), writes data to stdout and messages to stderr, and returns
// the process exit status (ExitCode). They run on the main thread.
#pragma once

#include <string>

// Exit statuses of every command (documented in docs/dccatalog.md).
enum ExitCode {
    kExitOk = 0,       // done
    kExitError = 1,    // failed; one line on stderr says what and why
    kExitUsage = 2,    // bad command line
    kExitDiffer = 3,   // differences found, or the databases need a (re)scan
};

int RunScan(int argc, char** argv);
int RunApply(int argc, char** argv);
int RunChanged(int argc, char** argv);
int RunVerify(int argc, char** argv);
int RunDump(int argc, char** argv);
int RunVolumes(int argc, char** argv);
int RunStats(int argc, char** argv);

// The live watch. main.cc holds a weak default that reports "watch is not
// available in this build" and returns kExitError; the watch module gives
// the real definition.
int RunWatch(int argc, char** argv);

// Client hook for commands that must not open databases that a running
// watch holds (changed, verify). Asks the watch that owns dbFolder to run
// `request` and fills *answer. The request is the command name followed by
// its arguments, each ended by a NUL byte. The answer begins with the
// decimal exit status and a newline; the rest is written to stdout as is.
// Returns false when no watch answered (the weak default in main.cc always
// returns false); *answer is then unspecified. Main thread only.
bool AskRunningWatch(const std::string& dbFolder, const std::string& request, std::string* answer);

// Runs the command (argv[0] is its name) in the running watch of dbFolder
// when there is one: true, after the watch's output was written to stdout,
// with the watch's exit status in *status; false when no watch answered.
// Main thread only.
bool AnsweredByRunningWatch(const std::string& dbFolder, int argc, char** argv, int* status);
