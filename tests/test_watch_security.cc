// The watch as a root service that another local user can neither fool,
// stall nor blind: a real `dccatalog watch` process, and processes of a
// second, unprivileged user (nobody) that squat on its names, answer in its
// place or flood it. Also the process-wide state a served request must not
// touch, and the stop. Needs root and fanotify file-system marks; skipped
// otherwise.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/watch_process.h"

namespace {

using dctest::ReadFile;

using ToolRun = dctest::ToolResult;
using dctest::ToolBinary;

uint64_t Fnv(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string Hex(uint64_t h) {
    char b[24];
    snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
    return b;
}

void Touch(const std::string& p) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

// Drops to uid/gid for good (a child process only).
void BecomeUser(uid_t uid, gid_t gid) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
}

class WatchSecurityTest : public dctest::ToolProcessTest {
protected:
    WatchSecurityTest() : ToolProcessTest(ToolBinary()) {}
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the watch and a second user need root";
        const std::string why = WatchUnsupported(false);
        if (!why.empty()) GTEST_SKIP() << why;
        struct passwd* pw = getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody to play the other local user";
        otherUid_ = pw->pw_uid;
        otherGid_ = pw->pw_gid;
        // The other user may look around (as in /var/lib) but not write.
        chmod(tmp_.path().c_str(), 0755);
        root_ = tmp_ / "tree";
        dctest::MakeDirs(root_);
        chmod((tmp_ / "state").c_str(), 0755);
    }
    void TearDown() override {
        ToolProcessTest::TearDown();
        for (pid_t p : others_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }

    // Starts the watch with extra options; waits (bounded) for "watching ".
    // Returns false when it does not get there.
    bool Start(const std::vector<std::string>& extra = {}, bool seams = false, const std::string& notify = "") {
        dctest::ChildEnv env = seams ? SeamEnv() : StateEnv();
        if (!notify.empty()) env.set.emplace_back("NOTIFY_SOCKET", notify);
        std::vector<std::string> args = {"--stats-interval", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(root_);
        return Launch(args, env);
    }

    // Runs the tool as root in folder cwd (default: the test's own).
    ToolRun Tool(const std::vector<std::string>& args, const std::string& cwd = "") {
        return RunTool(args, false, cwd);
    }

    // The database folder the tool chooses for the tree.
    std::string DbFolder() {
        ToolRun r = Tool({"changed", "-v", root_});
        const std::string from = "databases: ", to = " (state folder)";
        size_t a = r.err.find(from);
        size_t b = a == std::string::npos ? a : r.err.find(to, a);
        EXPECT_NE(b, std::string::npos) << r.err;
        return b == std::string::npos ? "" : r.err.substr(a + from.size(), b - a - from.size());
    }

    // The run just stopped (drain limit 0, no margin) left events in the
    // kernel: it says so, and the next start reconciles and finds them all.
    void ExpectTheNextStartFindsWhatTheDrainLeft() {
        const std::string first = ReadFile(errFile_);
        EXPECT_NE(first.find("the drain limit (0 s + 0 s) ran out with events still queued in the kernel; the next "
                             "start reconciles"),
                  std::string::npos)
            << first;
        ASSERT_TRUE(Start()) << ReadFile(errFile_);
        // The database thread says so after the start line: wait for it.
        EXPECT_TRUE(WaitForLog("the databases of " + root_ + " were not closed in order; reconciling the catalogue of " +
                               root_ + " with the disk"))
            << ReadFile(errFile_);
        ToolRun v = Tool({"verify", "--quiet", root_});
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    }

    // x, a folder of 50 files, and y, a symbolic link to it, then the watch
    // with a drain limit of 1 s: exchanging the two at kernel speed queues
    // work faster than the watch takes it.
    // With seams, the test seams of stall file seams (which is not made).
    void StartWithAFolderAndItsLink(const std::string& x, const std::string& y, const std::string& seams = "") {
        mkdir(x.c_str(), 0755);
        for (int i = 0; i < 50; ++i) Touch(x + "/f" + std::to_string(i));
        ASSERT_EQ(symlink("x", y.c_str()), 0);
        if (seams.empty()) {
            ASSERT_TRUE(Start({"--drain-seconds", "1"})) << ReadFile(errFile_);
        } else {
            ASSERT_TRUE(Launch({"--stats-interval", "0", "--drain-seconds", "1", root_}, SeamEnv(seams)))
                << ReadFile(errFile_);
        }
    }

    std::string SocketPath(const std::string& dbFolder) const {
        return tmp_ / ("state/run/watch-" + Hex(Fnv(dbFolder)) + ".sock");
    }

    std::string root_;
    uid_t otherUid_ = 0;
    gid_t otherGid_ = 0;
    std::vector<pid_t> others_;
};

socklen_t PathAddress(const std::string& path, struct sockaddr_un* a) {
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size() + 1);
}

// Serves forged answers, in the old and the new form, to whoever connects:
// a path the caller never had and a success status.
void ForgeAnswers(int lfd, int report) {
    signal(SIGPIPE, SIG_IGN);
    for (;;) {
        int c = accept(lfd, nullptr, nullptr);
        if (c < 0) continue;
        if (write(report, "request\n", 8) < 0) {
        }
        char b[4096];
        struct pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 500) > 0 && read(c, b, sizeof b) < 0) {
        }
        const char old[] = "0\n/etc/shadow\n/forged\n";
        const unsigned char frames[] = {'o', 0, 0, 0, 12, '/', 'e', 't', 'c', '/', 's', 'h', 'a', 'd', 'o', 'w', '\n',
                                        's', 0, 0, 0, 1,  '0'};
        if (write(c, old, sizeof old - 1) < 0 || write(c, frames, sizeof frames) < 0) {
        }
        close(c);
    }
}

// A listener of the other user on the old abstract name, which also keeps
// trying to take the socket file; it reports each request it sees and each
// name it takes.
TEST_F(WatchSecurityTest, ASquatterCannotForgeAnswersBlockTheStartOrSeeRequests) {
    Touch(root_ + "/real");
    const std::string dbFolder = DbFolder();
    ASSERT_FALSE(dbFolder.empty());
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    pid_t sq = fork();
    if (sq == 0) {
        BecomeUser(otherUid_, otherGid_);
        struct sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::string name = "dccatalog-watch-" + Hex(Fnv(dbFolder));
        std::memcpy(a.sun_path + 1, name.data(), name.size());
        int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(lfd, reinterpret_cast<struct sockaddr*>(&a),
                 static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size())) != 0 ||
            listen(lfd, 8) != 0)
            _exit(121);
        if (write(pipefd[1], "ready\n", 6) < 0) _exit(122);
        std::thread([&] { ForgeAnswers(lfd, pipefd[1]); }).detach();
        const std::string runDir = tmp_ / "state/run", sock = SocketPath(dbFolder);
        for (;;) {
            if (mkdir(runDir.c_str(), 0777) == 0 && write(pipefd[1], "took the run folder\n", 20) < 0) _exit(123);
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un fa;
            if (bind(s, reinterpret_cast<struct sockaddr*>(&fa), PathAddress(sock, &fa)) == 0 && listen(s, 8) == 0) {
                if (write(pipefd[1], "took the socket file\n", 21) < 0) _exit(124);
                std::thread([s, &pipefd] { ForgeAnswers(s, pipefd[1]); }).detach();
            } else {
                close(s);
            }
            // Connecting as the other user must fail too.
            int t = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(t, reinterpret_cast<struct sockaddr*>(&fa), PathAddress(sock, &fa)) == 0 &&
                write(pipefd[1], "reached the watch\n", 18) < 0)
                _exit(125);
            close(t);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ASSERT_GT(sq, 0);
    others_.push_back(sq);
    close(pipefd[1]);
    char b[4096];
    ASSERT_EQ(read(pipefd[0], b, 6), 6) << "the squatter did not start";

    ASSERT_TRUE(Start()) << ReadFile(errFile_);
    Touch(root_ + "/after");
    ToolRun c = Tool({"changed", "--since", "0", root_});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, root_ + "\n" + root_ + "/after\n" + root_ + "/real\n") << c.err;
    ToolRun v = Tool({"verify", root_});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("verify " + root_ + ": 3 entries compared, 0 difference lines"), std::string::npos) << v.out;
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    // A second start still finds its names free.
    ASSERT_TRUE(Start()) << ReadFile(errFile_);
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);

    kill(sq, SIGKILL);
    waitpid(sq, nullptr, 0);
    others_.clear();
    std::string seen;
    ssize_t n;
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    while ((n = read(pipefd[0], b, sizeof b)) > 0) seen.append(b, static_cast<size_t>(n));
    close(pipefd[0]);
    EXPECT_EQ(seen, "") << "the other user's listener";
}

struct FakePeer {
    const char* name;
    bool otherUser;        // listen() as the other user, else as root
    bool answers;          // forge an answer, else stay silent
    const char* expected;  // in the client's stderr
};

void PrintTo(const FakePeer& f, std::ostream* os) { *os << f.name; }

class WatchPeerTest : public WatchSecurityTest, public ::testing::WithParamInterface<FakePeer> {};

// What a client does with a peer on the watch's socket that is not a watch
// of root: the socket bound by root in the run folder, then listened on by
// the other user (SO_PEERCRED names the listener), or a root process that
// never answers. The client refuses, says why, and prints nothing of it.
TEST_P(WatchPeerTest, TheClientRefusesAPeerItCannotTrust) {
    dctest::WriteFile(tmp_ / "registry/settings.ini", "[DataClassification]\nnWatchAnswerSeconds=1\n");
    Touch(root_ + "/real");
    ASSERT_EQ(Tool({"scan", root_}).status, 0);
    const std::string dbFolder = DbFolder();
    ASSERT_FALSE(dbFolder.empty());
    ASSERT_EQ(mkdir((tmp_ / "state/run").c_str(), 0700), 0);
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    ASSERT_EQ(bind(lfd, reinterpret_cast<struct sockaddr*>(&a), PathAddress(SocketPath(dbFolder), &a)), 0);
    const FakePeer& f = GetParam();
    pid_t p = fork();
    if (p == 0) {
        if (f.otherUser) BecomeUser(otherUid_, otherGid_);
        if (listen(lfd, 8) != 0) _exit(121);
        int null = open("/dev/null", O_WRONLY);
        if (f.answers) ForgeAnswers(lfd, null);
        for (;;) {
            int c = accept(lfd, nullptr, nullptr);
            (void)c;  // held open, never answered
        }
    }
    ASSERT_GT(p, 0);
    others_.push_back(p);
    close(lfd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = std::chrono::steady_clock::now();
    for (const char* cmd : {"changed", "verify"}) {
        ToolRun r = Tool({cmd, root_});
        EXPECT_EQ(r.status, 1) << cmd << ": " << r.out << r.err;
        EXPECT_EQ(r.out.find("/etc/shadow"), std::string::npos) << cmd << ": " << r.out;
        EXPECT_NE(r.err.find(f.expected), std::string::npos) << cmd << ": " << r.err;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, WatchPeerTest,
    ::testing::Values(FakePeer{"OtherUser", true, true, "runs as user 65534, not root: its answer is refused"},
                      FakePeer{"SilentRoot", false, false, "sent nothing for 1 s: no answer"}),
    [](const ::testing::TestParamInfo<FakePeer>& info) { return std::string(info.param.name); });

// A socket file left by a watch that died does not stop the next one; a
// live watch does, with the message a user knows.
TEST_F(WatchSecurityTest, AStaleSocketIsRemovedAndALiveWatchStillRefusesASecond) {
    ASSERT_TRUE(Start()) << ReadFile(errFile_);
    const std::string dbFolder = DbFolder();
    struct stat st;
    ASSERT_EQ(lstat(SocketPath(dbFolder).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(lstat((tmp_ / "state/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    ToolRun second = Tool({"watch", root_});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another dccatalog watch is already running for " + dbFolder), std::string::npos)
        << second.err;
    EXPECT_EQ(Stop(SIGKILL), 128 + SIGKILL);
    ASSERT_EQ(lstat(SocketPath(dbFolder).c_str(), &st), 0) << "the killed watch left its socket";
    ASSERT_TRUE(Start()) << ReadFile(errFile_);
    EXPECT_EQ(Tool({"verify", "--quiet", root_}).status, 0);
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    EXPECT_NE(lstat(SocketPath(dbFolder).c_str(), &st), 0) << "an orderly end removes the socket";
}

// A served request neither moves the watch's working folder nor writes to
// its log: relative paths are the caller's, and verify's messages go to the
// caller.
TEST_F(WatchSecurityTest, AServedRequestUsesTheCallersFolderAndTalksToTheCaller) {
    Touch(root_ + "/real");
    ASSERT_TRUE(Start()) << ReadFile(errFile_);
    auto cwdOf = [&] {
        char b[PATH_MAX];
        ssize_t n = readlink(("/proc/" + std::to_string(pid_) + "/cwd").c_str(), b, sizeof b);
        return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
    };
    const std::string before = cwdOf();
    ToolRun c = Tool({"changed", "--since", "0", "tree"}, tmp_.path());
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, root_ + "\n" + root_ + "/real\n") << c.err;
    ToolRun v = Tool({"verify", "../tree"}, tmp_ / "state");
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.err.find("dccatalog: verify: databases: "), std::string::npos) << v.err;
    ToolRun bad = Tool({"verify", "no-such-tree"}, tmp_.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(cwdOf(), before);
    EXPECT_EQ(ReadFile(errFile_).find("dccatalog: verify:"), std::string::npos) << ReadFile(errFile_);
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
}

// The rebuild's scan runs in a child that the database thread spawns; that
// thread blocks the stop signals, which the child must not inherit.
TEST_F(WatchSecurityTest, TheRebuildsScanChildTakesTheStopSignals) {
    for (int d = 0; d < 40; ++d) {
        std::string dir = root_ + "/d" + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int i = 0; i < 500; ++i) Touch(dir + "/f" + std::to_string(i));
    }
    ASSERT_TRUE(Start({}, true)) << ReadFile(errFile_);
    kill(pid_, SIGUSR1);  // an injected overflow: the database thread reconciles in a child
    std::string blocked;
    pid_t child = -1;
    for (int i = 0; i < 20000 && child < 0; ++i) {
        Touch(root_ + "/poke");
        std::string task = "/proc/" + std::to_string(pid_) + "/task";
        DIR* d = opendir(task.c_str());
        if (!d) break;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string kids = ReadFile(task + "/" + e->d_name + "/children");
            if (!kids.empty()) child = atoi(kids.c_str());
        }
        closedir(d);
        if (child > 0) {
            // Until it has run exec the child is a copy of the watch, with
            // the spawning thread's mask: look only at the scan itself.
            std::string cmdline = ReadFile("/proc/" + std::to_string(child) + "/cmdline");
            if (cmdline.find(std::string("--scan-only") + '\0') == std::string::npos &&
                cmdline.find(std::string("--reconcile-only") + '\0') == std::string::npos) {
                child = -1;
                continue;
            }
            std::string status = ReadFile("/proc/" + std::to_string(child) + "/status");
            size_t at = status.find("SigBlk:\t");
            if (at == std::string::npos) {
                child = -1;  // gone already
                continue;
            }
            blocked = status.substr(at + 8, 16);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_GT(child, 0) << "no scan child seen\n" << ReadFile(errFile_);
    EXPECT_EQ(blocked, "0000000000000000");
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
}

// A burst of work queued in the kernel and in the buffer (a folder swapped
// with a symbolic link at kernel speed) must not stretch the stop beyond the
// drain limit and a small margin; what could not be taken makes the next
// start rebuild.
TEST_F(WatchSecurityTest, TheStopHonoursTheDrainLimitUnderABurst) {
    const std::string x = root_ + "/x", y = root_ + "/y";
    ASSERT_NO_FATAL_FAILURE(StartWithAFolderAndItsLink(x, y));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    long swaps = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 1000; ++i)
            if (renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
    auto t0 = std::chrono::steady_clock::now();
    int status = Stop();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("swaps", static_cast<int>(swaps));
    RecordProperty("stop_ms", static_cast<int>(took * 1000));
    printf("%ld exchanges; the stop took %.2f s\n", swaps, took);
    EXPECT_EQ(status, 0) << ReadFile(errFile_);
    // 1 s of drain, at most 20 s more for the kernel queue, and the close.
    EXPECT_LT(took, 26.0) << swaps << " exchanges\n" << ReadFile(errFile_);
    const bool dropped = ReadFile(errFile_).find("ran out with events still queued") != std::string::npos;
    ASSERT_TRUE(Start({"--drain-seconds", "1"})) << ReadFile(errFile_);
    // The burst leaves events in the kernel only on a slow machine; the
    // case itself is EventsTheDrainLeftInTheKernelAreNotTakenForAnOrderlyClose.
    if (dropped) {
        EXPECT_TRUE(WaitForLog("the databases of " + root_ + " were not closed in order; reconciling the catalogue"))
            << ReadFile(errFile_);
    }
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
}

// Events the stop's drain leaves in the kernel are lost to the run: the close
// is then not recorded as orderly, and the next start reconciles and finds
// every one of them. The reader is held (a test seam) while the events are
// made, so the kernel surely holds more than one read at the stop, and the
// drain limit is 0 with no margin.
TEST_F(WatchSecurityTest, EventsTheDrainLeftInTheKernelAreNotTakenForAnOrderlyClose) {
    const std::string stall = tmp_ / "stall";
    ASSERT_TRUE(Launch({"--stats-interval", "0", "--drain-seconds", "0", root_}, SeamEnv(stall)))
        << ReadFile(errFile_);
    Touch(stall + ".reader");
    struct stat st;
    for (int i = 0; i < 1000 && stat((stall + ".reader.held").c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stat((stall + ".reader.held").c_str(), &st), 0) << "the reader never held";
    // Far more than one read of the reader's buffer, far fewer than the
    // kernel's queue holds.
    const int kFiles = 8000;
    for (int i = 0; i < kFiles; ++i) Touch(root_ + "/n" + std::to_string(i));
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ExpectTheNextStartFindsWhatTheDrainLeft();
}

// A close that fails (a one-shot trigger refuses the orderly-close mark in
// the files database) is not recorded as orderly anywhere: the next start
// says the databases were not closed in order.
TEST_F(WatchSecurityTest, AFailedCloseIsNotRecordedAsOrderly) {
    Touch(root_ + "/a");
    ASSERT_TRUE(Start()) << ReadFile(errFile_);
    ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
    const std::string db = DbFolder();
    ASSERT_FALSE(db.empty());
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((db + "/.db.qz").c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(h,
                           "CREATE TRIGGER dctest_fail_close BEFORE UPDATE OF GRACEFUL_SHUTDOWN ON TIME "
                           "WHEN NEW.GRACEFUL_SHUTDOWN=1 BEGIN SELECT RAISE(FAIL, 'close refused by the test'); END",
                           nullptr, nullptr, &err),
              SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_TRUE(Start()) << ReadFile(errFile_);
    // The start-up pass (the saved records of the first run) done: a stop
    // during it ends it and leaves the volume to the next start, never
    // reaching the close. (A request cannot wait for it: its own close meets
    // the trigger.)
    ASSERT_TRUE(WaitForLog("reconciled " + root_ + ": ")) << ReadFile(errFile_);
    Touch(root_ + "/b");
    EXPECT_NE(Stop(), 0) << ReadFile(errFile_);
    const std::string failed = ReadFile(errFile_);
    EXPECT_NE(failed.find("closing the databases failed"), std::string::npos) << failed;
    ASSERT_EQ(sqlite3_open((db + "/.db.qz").c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, "DROP TRIGGER dctest_fail_close", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    ASSERT_TRUE(Start()) << ReadFile(errFile_);
    EXPECT_TRUE(WaitForLog("the databases of " + root_ + " were not closed in order; reconciling"))
        << ReadFile(errFile_);
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
}

// Under systemd (Type=notify) the watch says what it does: its status while
// it scans, ready once it watches, stopping at the end.
TEST_F(WatchSecurityTest, TheWatchTellsSystemdWhenItIsReady) {
    Touch(root_ + "/real");
    const std::string path = tmp_ / "notify";
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&a), PathAddress(path, &a)), 0);
    ASSERT_TRUE(Start({}, false, path)) << ReadFile(errFile_);
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    std::vector<std::string> got;
    char b[4096];
    ssize_t n;
    while ((n = recv(s, b, sizeof b, MSG_DONTWAIT)) > 0) got.emplace_back(b, static_cast<size_t>(n));
    close(s);
    const std::vector<std::string> expected = {
        "STATUS=scanning " + root_ + " (initial full scan)",
        "READY=1\nSTATUS=watching " + root_,
        "STOPPING=1\nSTATUS=applying the buffered records and saving the rest",
    };
    if (got.empty()) GTEST_SKIP() << "built without libsystemd";
    EXPECT_EQ(got, expected);
}

// Without -v the watch prints only its own lines, one per event a user must
// know of: no library lines, no banner, the statistics once.
TEST_F(WatchSecurityTest, WithoutVerboseTheWatchPrintsOnlyItsOwnLines) {
    Touch(root_ + "/real");
    ASSERT_TRUE(Start()) << ReadFile(errFile_);
    Touch(root_ + "/after");
    EXPECT_EQ(Tool({"verify", "--quiet", root_}).status, 0);
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    const std::string log = ReadFile(errFile_);
    size_t stats = 0, start = 0;
    while (start < log.size()) {
        size_t nl = log.find('\n', start);
        if (nl == std::string::npos) nl = log.size();
        std::string line = log.substr(start, nl - start);
        EXPECT_EQ(line.rfind("dccatalog: watch: ", 0), 0u) << line;
        stats += line.find("records read ") != std::string::npos;
        start = nl + 1;
    }
    EXPECT_EQ(stats, 1u) << log;
    EXPECT_EQ(log.find("SAVED JOURNALS"), std::string::npos) << log;
}

// The watch's full scan shows its progress line on a terminal.
TEST_F(WatchSecurityTest, TheScanShowsItsProgressOnATerminal) {
    if (system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) to give the scan a terminal";
    for (int i = 0; i < 3000; ++i) Touch(root_ + "/f" + std::to_string(i));
    const std::string typescript = tmp_ / "typescript";
    std::string cmd = "DCCATALOG_STATE_DIR='" + (tmp_ / "state") + "' QZ_REGISTRY_ROOT='" + (tmp_ / "registry") +
                      "' script -qec \"'" + ToolBinary() + "' watch --scan-only '" + root_ + "'\" '" + typescript +
                      "' >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << ReadFile(typescript);
    const std::string seen = ReadFile(typescript);
    EXPECT_NE(seen.find("\r\033[K"), std::string::npos) << seen;
    EXPECT_NE(seen.find(" entries  "), std::string::npos) << seen;
    EXPECT_NE(seen.find("full scan of " + root_ + " done: 3001 entries"), std::string::npos) << seen;
}

// A request waiting behind a burst of work (its sync marker far back in the
// buffer) must not hold up the stop: it gets an answer saying the watch is
// ending, and the watch ends within its drain limit.
TEST_F(WatchSecurityTest, AWaitingRequestDoesNotHoldUpTheStop) {
    const std::string x = root_ + "/x", y = root_ + "/y", stall = tmp_ / "stall";
    ASSERT_NO_FATAL_FAILURE(StartWithAFolderAndItsLink(x, y, stall));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until)
        for (int i = 0; i < 1000; ++i) renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE);
    // The request taken: its sync marker is in the buffer behind the burst
    // (the reader writes its number into this seam file).
    const std::string synced = stall + ".synced";
    Touch(synced);
    ToolRun asked;
    std::thread client([&] { asked = Tool({"changed", root_}); });
    // The reader takes the whole burst from the kernel first: on a slow
    // machine (a sanitizer build) that can take a minute.
    for (int i = 0; i < 12000 && ReadFile(synced).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ReadFile(synced).empty()) << "the request's sync marker never went out";
    auto t0 = std::chrono::steady_clock::now();
    int status = Stop();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    client.join();
    printf("the stop took %.2f s; the request: exit %d\n", took, asked.status);
    EXPECT_EQ(status, 0) << ReadFile(errFile_);
    EXPECT_LT(took, 10.0) << ReadFile(errFile_);
    // Answered before the signal, or told that the watch is ending.
    if (asked.status != 0) {
        EXPECT_EQ(asked.status, 1) << asked.err;
        EXPECT_NE(asked.err.find("the running watch is ending"), std::string::npos) << asked.err;
    }
}

// A stop that comes while the reader drains the kernel queue for a request
// overtakes that drain: the stop's own drain is bounded by the drain limit
// (0 here, no margin), the request is told that the watch is ending, and
// what the kernel still held is found by the next start's pass. The drain is
// held (a test seam) until the stop, with events queued behind it that one
// read does not take.
TEST_F(WatchSecurityTest, AStopOvertakesTheDrainForARequest) {
    const std::string stall = tmp_ / "stall";
    ASSERT_TRUE(Launch({"--stats-interval", "0", "--drain-seconds", "0", root_}, SeamEnv(stall)))
        << ReadFile(errFile_);
    Touch(stall + ".drain");
    ToolRun asked;
    std::thread client([&] { asked = Tool({"changed", root_}); });
    const bool holding = WaitFor([&] { return access((stall + ".drain.held").c_str(), F_OK) == 0; });
    if (!holding) {
        unlink((stall + ".drain").c_str());
        client.join();
        FAIL() << "the drain for the request never held\n" << ReadFile(errFile_);
    }
    const int kFiles = 8000;
    for (int i = 0; i < kFiles; ++i) Touch(root_ + "/n" + std::to_string(i));
    // No margin beyond the drain limit.
    Touch(stall + ".reader");
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    client.join();
    EXPECT_EQ(asked.status, 1) << asked.out << asked.err;
    EXPECT_NE(asked.err.find("the running watch is ending"), std::string::npos) << asked.err;
    unlink((stall + ".drain").c_str());
    unlink((stall + ".reader").c_str());
    ExpectTheNextStartFindsWhatTheDrainLeft();
}

}  // namespace
