/*
 * Runs the tool as child processes against a state folder private to the test: one long-running
 * child, and short runs beside it whose output is captured. Launch starts the long one and polls
 * its log through WaitForLog and WaitFor; Stop or TearDown ends it. The members share pid_, which
 * is above zero only while a child is still to be reaped, and errFile_, the log of the latest
 * launch. The checks at the end build on RunTool and compare a catalogue with a fresh scan.
 */
#include "tests/support/watch_process.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/catalogue_oracle.h"

namespace dctest {

// Tries a real mark instead of checking a kernel version. Closing the descriptor drops the group
// and its mark, so the probe leaves nothing behind.
std::string FanotifyMarksMissing(const std::string& path, bool renames) {
    int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY);
    if (fd < 0) return "fanotify cannot report names and target identifiers here";
    uint64_t mask = FAN_CREATE | (renames ? FAN_RENAME : 0);
    bool marked = fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, path.c_str()) == 0;
    close(fd);
    return marked ? "" : "no fanotify file-system mark on " + path;
}

ToolProcessTest::ToolProcessTest(std::string bin, std::string command, std::string startText)
    : bin_(std::move(bin)), command_(std::move(command)), startText_(std::move(startText)) {
    MakeDirs(tmp_ / "state");
    MakeDirs(tmp_ / "registry/DataClassification");
}

void ToolProcessTest::TearDown() {
    if (pid_ > 0) Stop(SIGKILL);
}

std::string ToolProcessTest::WatchUnsupported(bool renames) const {
    if (geteuid() != 0) return "the watch needs root (fanotify file-system marks)";
    return FanotifyMarksMissing(tmp_.path(), renames);
}

ChildEnv ToolProcessTest::StateEnv() const {
    ChildEnv env;
    env.set = {{"DCCATALOG_STATE_DIR", tmp_ / "state"}, {"QZ_REGISTRY_ROOT", tmp_ / "registry"}};
    env.unset = {"DCCATALOG_LOG_FILE"};
    return env;
}

ChildEnv ToolProcessTest::SeamEnv(const std::string& value) const {
    ChildEnv env = StateEnv();
    env.set.emplace_back("DCCATALOG_WATCH_TEST_SEAMS", value);
    return env;
}

bool ToolProcessTest::Launch(const std::vector<std::string>& args) { return Launch(args, StateEnv()); }

bool ToolProcessTest::Launch(const std::vector<std::string>& args, const ChildEnv& env) {
    // A second start would overwrite pid_, and the first child could then be neither stopped nor
    // reaped.
    if (pid_ > 0) {
        ADD_FAILURE() << "the " << command_ << " already runs";
        return false;
    }
    exitStatus_ = -1;
    // Each launch gets its own log, such as watch1.err and then watch2.err, so a start text left
    // by an earlier run cannot satisfy the wait below.
    errFile_ = tmp_ / (command_ + std::to_string(++runs_) + ".err");
    std::vector<std::string> argv = {bin_, command_};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = StartProcess(argv, "", errFile_, env);
    if (pid_ <= 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start the " << command_;
        return false;
    }
    return WaitForLog(startText_);
}

bool ToolProcessTest::WaitForLog(const std::string& text, const std::function<void()>& poke) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, poke);
}

// Each round pokes, looks, and only then checks whether the child has ended. With no child running
// it simply polls ok until the time is up.
bool ToolProcessTest::WaitFor(const std::function<bool()>& ok, const std::function<void()>& poke) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (poke) poke();
        if (ok()) return true;
        int st = 0;
        // Never waitpid(-1, ...): that would reap any child of the test.
        if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
            // The child is reaped here, so its number may be reused; clearing pid_ keeps Stop from
            // signalling a stranger. The last look catches what the child wrote between the look
            // above and its end.
            pid_ = -1;
            exitStatus_ = ExitStatus(st);
            return ok();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ok();
}

// Returns the status to the caller and leaves exitStatus_ alone, which WaitFor sets when a child
// ends by itself. The wait blocks until the child is gone.
int ToolProcessTest::Stop(int sig) {
    if (pid_ <= 0) return -1;  // never kill(-1, ...)
    kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return ExitStatus(st);
}

ToolResult ToolProcessTest::RunTool(const std::vector<std::string>& args, bool merged, const std::string& cwd) {
    std::vector<std::string> argv = {bin_};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, merged, cwd);
}

// With prefix "timeout 60" and args "verify /x" the shell runs: timeout 60 "$0" verify /x.
ToolResult ToolProcessTest::Tool(const std::string& args, const std::string& prefix) {
    // "$0" is the tool: its path is never part of the shell's words. args
    // may go on with more commands after a ';'.
    return Run({"/bin/sh", "-c", prefix + (prefix.empty() ? "" : " ") + "\"$0\" " + args, bin_}, true, "");
}

ToolResult ToolProcessTest::Run(const std::vector<std::string>& argv, bool merged, const std::string& cwd) {
    // The atomic counter is read once into n, so runs in parallel threads get separate output
    // files.
    const std::string n = std::to_string(++tools_);
    const std::string out = tmp_ / ("tool" + n + ".out"), err = merged ? out : tmp_ / ("tool" + n + ".err");
    ChildEnv env = StateEnv();
    env.cwd = cwd;
    ToolResult r;
    r.status = RunProcess(argv, out, err, env);
    r.out = ReadFile(out);
    unlink(out.c_str());
    if (!merged) {
        r.err = ReadFile(err);
        unlink(err.c_str());
    }
    return r;
}

void ToolProcessTest::ExpectVerifyClean(const std::string& target) {
    ToolResult v = RunTool({"verify", target}, true);
    EXPECT_EQ(v.status, 0) << v.out << "\n" << command_ << " log:\n" << Log();
    // The leading space matters: without it, "10 difference lines" would match as well.
    EXPECT_NE(v.out.find(" 0 difference lines, 0 stale rows"), std::string::npos) << v.out;
}

std::string ToolProcessTest::DbFolder() const {
    const std::string log = Log(), from = "(databases: ", to = " (state folder))";
    size_t a = log.find(from);
    if (a == std::string::npos) return "";
    // Skips the opening text, so "(databases: /x/db (state folder))" yields /x/db.
    a += from.size();
    size_t b = log.find(to, a);
    return b == std::string::npos ? "" : log.substr(a, b - a);
}

std::string ToolProcessTest::FreshScan(const std::string& target, const std::vector<std::string>& extra) {
    const std::string fresh = tmp_ / ("fresh" + std::to_string(++freshScans_));
    std::vector<std::string> args = {"scan", "--db", fresh};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(target);
    ToolResult s = RunTool(args, true);
    if (s.status != 0) {
        ADD_FAILURE() << "the fresh scan of " << target << " failed (" << s.status << "):\n" << s.out;
        return "";
    }
    return fresh;
}

void ToolProcessTest::ExpectSameAsFreshScanOf(const std::string& target, const std::string& db, bool atime) {
    ASSERT_FALSE(db.empty()) << "no database folder for " << target << "\n" << command_ << " log:\n" << Log();
    const std::string fresh = FreshScan(target);
    // FreshScan has already reported its failure, so this only ends the comparison. An ASSERT
    // returns from this method alone; the calling test goes on.
    ASSERT_FALSE(fresh.empty());
    OracleOptions options;
    options.atime = atime;
    EXPECT_EQ("", CompareCatalogues(fresh, db, options)) << target;
}

}  // namespace dctest
