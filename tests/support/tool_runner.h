// Running a program (the dccatalog tool, or a shell around it) from a test
// as a child process, with its exit status and what it wrote collected.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace dctest {

// A child's exit code, or 128 + the signal that ended it, and what it wrote.
struct ToolResult {
    int status = -1;
    std::string out, err;
};

// What the child's environment gets beyond the test's own, and the folder
// it runs in ("": the test's own).
struct ChildEnv {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
    std::string cwd;
};

// Starts argv (argv[0] a path, or a name looked up on PATH) with stdout
// written to outPath and stderr to errPath ("" for either: /dev/null; the
// same path for both: one file) and env applied in the child, and returns
// its process id (-1 when fork failed). The child exits 127 when argv cannot
// be run, 126 when it cannot enter env.cwd.
pid_t StartProcess(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
                   const ChildEnv& env = {});

// A wait status as one number: the exit code, or 128 + the signal that ended
// the process.
int ExitStatus(int waitStatus);

// StartProcess, then waits for the child: its ExitStatus. With seconds, it
// waits that long at most, then kills the child: kTimedOut.
constexpr int kTimedOut = -2;
int RunProcess(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
               const ChildEnv& env = {}, int seconds = 0);

// RunProcess with stdout and stderr caught in tmp/.stdout and tmp/.stderr
// and read back.
ToolResult RunCaptured(const std::string& tmp, const std::vector<std::string>& argv, const ChildEnv& env = {});

// text cut at every sep (a last empty piece is not kept).
std::vector<std::string> SplitText(const std::string& text, char sep);

#ifdef DCCATALOG_BIN
// The tool under test: $DCCATALOG_BIN when set, else the one this build made.
inline std::string ToolBinary() {
    const char* e = std::getenv("DCCATALOG_BIN");
    return e && *e ? e : DCCATALOG_BIN;
}
#endif

}  // namespace dctest
