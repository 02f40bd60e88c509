// A test fixture for a long-running child of the dccatalog tool (`watch` or
// `service`) and the tool runs beside it: a temporary folder holding the
// tool's state folder and registry root, the child's log file, a bounded
// wait for a text in that log that notices the child ending, its stop by a
// signal, the tool run as a process against the same state, verify, and the
// comparison of a catalogue with a fresh scan.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/tool_runner.h"

namespace dctest {

// Why fanotify file-system marks with names and target identifiers cannot
// be used on the file system of path ("" when they can). renames: the mark
// must also take FAN_RENAME (Linux 5.17 or later).
std::string FanotifyMarksMissing(const std::string& path, bool renames = true);

class ToolProcessTest : public ::testing::Test {
protected:
    // bin: the tool (dctest::ToolBinary() of the test); command: the
    // subcommand Launch runs ("watch", "service"), which names the log files;
    // startText: the log text that says the child is at work.
    ToolProcessTest(std::string bin, std::string command = "watch", std::string startText = "watching ");
    // Kills a child that still runs.
    void TearDown() override;

    // Why the watch cannot run here ("" when it can): it needs root and
    // fanotify file-system marks on the file system of tmp_ (renames: see
    // FanotifyMarksMissing).
    std::string WatchUnsupported(bool renames = true) const;

    // What every child gets: DCCATALOG_STATE_DIR and QZ_REGISTRY_ROOT in
    // tmp_ ("state", "registry"), and no DCCATALOG_LOG_FILE.
    ChildEnv StateEnv() const;
    // StateEnv with DCCATALOG_WATCH_TEST_SEAMS=value added.
    ChildEnv SeamEnv(const std::string& value = "1") const;

    // Starts `bin command args...` with env (StateEnv by default), stdout to
    // /dev/null and stderr to a new errFile_ ("<command><n>.err"), and waits
    // (WaitForLog) for startText. False when it does not get there.
    bool Launch(const std::vector<std::string>& args);
    bool Launch(const std::vector<std::string>& args, const ChildEnv& env);

    // Waits (bounded: 60 s) until the child's log holds text, or ok() holds.
    // poke, if given, runs before each look. When the child ends first, the
    // wait looks once more and gives up (pid_ is then -1, exitStatus_ its
    // ExitStatus).
    bool WaitForLog(const std::string& text, const std::function<void()>& poke = nullptr);
    bool WaitFor(const std::function<bool()>& ok, const std::function<void()>& poke = nullptr);

    // Sends sig to the child and returns its ExitStatus (-1 when none runs).
    int Stop(int sig = SIGTERM);

    // The child's log so far.
    std::string Log() const { return ReadFile(errFile_); }

    // Runs the tool with args and StateEnv (plus cwd: the folder it runs in,
    // "" the test's own); merged: stderr into out as well. Threads may run
    // tools side by side.
    ToolResult RunTool(const std::vector<std::string>& args, bool merged = false, const std::string& cwd = "");
    // The tool run by /bin/sh with args as shell words (quoted by the
    // caller; they may go on with more commands), after prefix (a command
    // such as "timeout 60"); stdout and stderr together in out.
    ToolResult Tool(const std::string& args, const std::string& prefix = "");

    // verify of target says it is clean.
    void ExpectVerifyClean(const std::string& target);

    // The database folder the child names in its start line
    // ("(databases: <folder> (state folder))"); "" when it does not.
    std::string DbFolder() const;

    // Scans target into a new folder of tmp_ ("fresh<n>", extra options
    // before target) and returns the folder ("" with a test failure when the
    // scan fails).
    std::string FreshScan(const std::string& target, const std::vector<std::string>& extra = {});
    // Every column of the closed catalogue in db against a fresh scan of
    // target (tests/support/catalogue_oracle.h; atime false: ATIME aside).
    void ExpectSameAsFreshScanOf(const std::string& target, const std::string& db, bool atime = true);

    TempDir tmp_;
    const std::string bin_, command_, startText_;
    std::string errFile_;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
    int runs_ = 0;

private:
    // argv with StateEnv, its output caught in files of tmp_.
    ToolResult Run(const std::vector<std::string>& argv, bool merged, const std::string& cwd);

    std::atomic<int> tools_{0};
    int freshScans_ = 0;
};

}  // namespace dctest
