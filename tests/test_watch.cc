// The live watch end to end: a real `dccatalog watch` process on a real
// temporary tree, changed by the test with ordinary system calls, then asked
// through `dccatalog verify` and `dccatalog changed` (which the running watch
// answers after applying every event so far). Needs root and fanotify with
// file-system marks and names (Linux 5.17 or later); skipped otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/SysUtil.h"
#include "support/catalogue_oracle.h"
#include "support/fixtures.h"
#include "support/watch_process.h"

namespace {

using dctest::ReadFile;
using dctest::WriteFile;

using Result = dctest::ToolResult;

class WatchTest : public dctest::ToolProcessTest {
protected:
    WatchTest() : ToolProcessTest(dctest::ToolBinary()) {}
    void SetUp() override {
        const std::string why = WatchUnsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        root_ = tmp_ / "tree";
        dctest::MakeDirs(root_);
    }

    std::string P(const std::string& rel) const { return root_ + "/" + rel; }

    // Starts the watch and waits (bounded) until it says it is watching.
    // extra is an option with its value "0"; "--stats-interval" by default.
    void Start(bool seams = false, const char* extra = "--stats-interval") {
        ASSERT_TRUE(Launch({extra, "0", root_}, seams ? SeamEnv(seamValue_) : StateEnv())) << Log();
    }

    void ExpectClean() { ExpectVerifyClean(root_); }

    // Every column of the watch's catalogue against a fresh scan of the same
    // tree (the watch must have ended, so its databases are closed).
    void ExpectSameAsFreshScan() {
        ASSERT_LE(pid_, 0) << "the watch still runs";
        ExpectSameAsFreshScanOf(root_, DbFolder(), false);
    }

    // Files "<state>/watch/<name><folder><prefix>*" of every watched tree
    // (folder: "/buffer/" or "/cache/").
    std::vector<std::string> StateFiles(const std::string& folder, const std::string& prefix) {
        std::vector<std::string> out;
        const std::string top = tmp_ / "state/watch";
        DIR* d = opendir(top.c_str());
        if (!d) return out;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string sub = top + "/" + e->d_name + folder;
            DIR* f = opendir(sub.c_str());
            if (!f) continue;
            while (struct dirent* g = readdir(f))
                if (std::string(g->d_name).rfind(prefix, 0) == 0) out.push_back(sub + g->d_name);
            closedir(f);
        }
        closedir(d);
        return out;
    }

    std::set<std::string> Changed(long long since) {
        Result c = Tool("changed --since " + std::to_string(since) + " '" + root_ + "'");
        EXPECT_EQ(c.status, 0) << c.out;
        std::set<std::string> paths;
        size_t i = 0;
        while (i < c.out.size()) {
            size_t nl = c.out.find('\n', i);
            if (nl == std::string::npos) nl = c.out.size();
            std::string line = c.out.substr(i, nl - i);
            if (line.compare(0, root_.size() + 1, root_ + "/") == 0)
                paths.insert(line.substr(root_.size() + 1));
            i = nl + 1;
        }
        return paths;
    }

    // The first second after now: rows written before it are older.
    static long long NextSecond() {
        long long t = time(nullptr) + 1;
        while (time(nullptr) < t) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return t;
    }

    std::string root_;
    std::string seamValue_ = "1";  // DCCATALOG_WATCH_TEST_SEAMS when Start(true)
};

// Writes a file; a failure (the name is a folder now, or gone) is ignored.
void Touch(const std::string& p, const std::string& content = "data") {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, content.data(), content.size()) < 0) {
    }
    close(fd);
}

// The tree that exists before the watch starts.
void PreTree(const std::function<std::string(const std::string&)>& P) {
    for (const char* d : {"pre", "pre/fold", "pre/emptyd"}) mkdir(P(d).c_str(), 0755);
    for (const char* f : {"pre/w", "pre/t", "pre/m", "pre/o", "pre/u", "pre/r", "pre/fold/f1",
                          "pre/fold/f2", "pre/src", "pre/dst", "pre/h", "pre/two_a", "pre/gone",
                          "pre/x", "pre/keep"})
        Touch(P(f), "0123456789");
    link(P("pre/two_a").c_str(), P("pre/two_b").c_str());
}

// One change of every kind a user makes; returns the paths it touched.
std::set<std::string> Workload(const std::function<std::string(const std::string&)>& P) {
    Touch(P("c1"), "new file");
    mkdir(P("d1").c_str(), 0750);
    {
        FILE* f = fopen(P("pre/w").c_str(), "a");
        fputs("more", f);
        fclose(f);
    }
    truncate(P("pre/t").c_str(), 3);
    chmod(P("pre/m").c_str(), 0600);
    chown(P("pre/o").c_str(), 1234, 5678);
    struct timespec old[2] = {{978307200, 0}, {978307200, 0}};
    utimensat(AT_FDCWD, P("pre/u").c_str(), old, 0);
    rename(P("pre/r").c_str(), P("pre/r2").c_str());
    rename(P("pre/fold").c_str(), P("pre/fold2").c_str());
    rename(P("pre/src").c_str(), P("pre/dst").c_str());
    link(P("pre/h").c_str(), P("pre/h2").c_str());
    symlink("keep", P("pre/s").c_str());
    unlink(P("pre/two_a").c_str());
    unlink(P("pre/gone").c_str());
    rmdir(P("pre/emptyd").c_str());
    setxattr(P("pre/x").c_str(), "user.watch", "1", 1, 0);
    // "pre" too: names came and went in it, which moved its times.
    return {"pre",     "c1",      "d1",         "pre/w",      "pre/t",   "pre/m", "pre/o",
            "pre/u",   "pre/r2",     "pre/fold2",  "pre/fold2/f1",     "pre/fold2/f2",
            "pre/dst", "pre/h",      "pre/h2",     "pre/s",   "pre/two_b", "pre/x"};
}

TEST_F(WatchTest, EveryKindOfChangeIsCaught) {
    auto p = [this](const std::string& r) { return P(r); };
    PreTree(p);
    ASSERT_NO_FATAL_FAILURE(Start());
    long long since = NextSecond();
    std::set<std::string> touched = Workload(p);
    ExpectClean();
    EXPECT_EQ(Changed(since), touched);
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    // After the orderly end the databases alone give the same answers, and
    // every column of every row, folders included, is what a scan reads.
    ExpectClean();
    EXPECT_EQ(Changed(since), touched);
    ExpectSameAsFreshScan();
}

// The oracle of these tests must see what verify does not: a catalogue whose
// source stored uid 0 for one entry (as one that dropped owners would) passes
// verify but not the comparison with a fresh scan, which names that path.
TEST_F(WatchTest, TheFreshScanOracleSeesAWrongOwner) {
    auto p = [this](const std::string& r) { return P(r); };
    PreTree(p);
    ASSERT_NO_FATAL_FAILURE(Start());
    Workload(p);
    ExpectClean();
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsFreshScan());

    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((DbFolder() + "/.db.qz").c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE FILES SET UID=0 WHERE NAME='o' AND UID=1234",
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(1, sqlite3_changes(db));
    sqlite3_close(db);
    ExpectClean();
    std::string fresh = tmp_ / "fresh-owner";
    dctest::MakeDirs(fresh);
    Result r = Tool("scan --db '" + fresh + "' '" + root_ + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    dctest::OracleOptions o;
    o.atime = false;
    std::string diff = dctest::CompareCatalogues(fresh, DbFolder(), o);
    EXPECT_NE(diff.find("- " + P("pre/o") + ": MODE=100644 NLINK=1 UID=1234 GID=5678"),
              std::string::npos) << diff;
    EXPECT_NE(diff.find("+ " + P("pre/o") + ": MODE=100644 NLINK=1 UID=0 GID=5678"),
              std::string::npos) << diff;
    EXPECT_EQ(2, std::count(diff.begin(), diff.end(), '\n')) << diff;
}

// Names of files with many of them come and go in bursts: the rows of every
// name end with the file's count and attributes, whether the watch ends
// right after the burst (nothing asked, its close writes what the batch held
// back) or answers a request during it.
TEST_F(WatchTest, HardLinkChurnEndsAsAFreshScan) {
    mkdir(P("l").c_str(), 0755);
    mkdir(P("m").c_str(), 0755);
    Touch(P("l/a"));
    Touch(P("l/b"));
    auto churn = [&](int round) {
        const std::string r = std::to_string(round);
        for (int i = 0; i < 600; ++i) {
            link(P("l/a").c_str(), P((i % 2 ? "l/a" : "m/a") + r + "_" + std::to_string(i)).c_str());
            if (i % 3 == 0) link(P("l/b").c_str(), P("m/b" + r + "_" + std::to_string(i)).c_str());
        }
        chmod(P("l/a").c_str(), round % 2 ? 0600 : 0640);
        rename(P("l/a" + r + "_1").c_str(), P("m/moved" + r).c_str());
        // The burst ends with names only: nothing but the close or an
        // answer writes what they held back.
        for (int i = 0; i < 600; i += 2) unlink(P("m/a" + r + "_" + std::to_string(i)).c_str());
        for (int i = 0; i < 600; i += 9) unlink(P("m/b" + r + "_" + std::to_string(i)).c_str());
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    churn(1);
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsFreshScan());

    ASSERT_NO_FATAL_FAILURE(Start());
    churn(2);
    ExpectClean();
    churn(3);
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ExpectSameAsFreshScan();
}

TEST_F(WatchTest, NonRootIsRefused) {
    if (fork() == 0) {
        setenv("DCCATALOG_STATE_DIR", (tmp_ / "state").c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        int fd = open((tmp_ / "nonroot.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(fd, 2);
        if (setuid(65534) != 0) _exit(99);
        execl(DCCATALOG_BIN, DCCATALOG_BIN, "watch", "/tmp", (char*)nullptr);
        _exit(127);
    }
    int st = 0;
    wait(&st);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(ReadFile(tmp_ / "nonroot.err").find("dccatalog: watch: needs root"),
              std::string::npos)
        << ReadFile(tmp_ / "nonroot.err");
}

TEST_F(WatchTest, OrderlyRestartReplaysAndKillReconciles) {
    mkdir(P("a").c_str(), 0755);
    mkdir(P("b").c_str(), 0755);
    // No drain at the stop: what was not applied yet is saved and replayed.
    ASSERT_NO_FATAL_FAILURE(Start(false, "--drain-seconds"));
    for (int i = 0; i < 2000; ++i) Touch(P("a/f" + std::to_string(i)));
    for (int i = 0; i < 2000; i += 2) unlink(P("a/f" + std::to_string(i)).c_str());
    EXPECT_EQ(Stop(SIGTERM), 0) << ReadFile(errFile_);

    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(ReadFile(errFile_).find("rebuilding"), std::string::npos) << ReadFile(errFile_);
    for (int i = 1; i < 2000; i += 4)
        rename(P("a/f" + std::to_string(i)).c_str(), P("b/g" + std::to_string(i)).c_str());
    ExpectClean();
    // Changes not yet applied when the process dies, and changes made while
    // no watch runs, are caught by the reconcile of the next start.
    for (int i = 3; i < 2000; i += 4) unlink(P("a/f" + std::to_string(i)).c_str());
    EXPECT_EQ(Stop(SIGKILL), 128 + SIGKILL);
    Touch(P("b/late"));
    ASSERT_NO_FATAL_FAILURE(Start());
    // The database thread says so after the start line: wait for it.
    EXPECT_TRUE(WaitForLog("did not end in order (records may be lost); reconciling the catalogue"))
        << ReadFile(errFile_);
    EXPECT_EQ(ReadFile(errFile_).find("rebuilding the catalogue"), std::string::npos) << ReadFile(errFile_);
    rmdir(P("a").c_str());
    Touch(P("b/after"));
    ExpectClean();
}

TEST_F(WatchTest, ChangesDuringTheInitialScanAreNeitherLostNorDoubled) {
    for (int d = 0; d < 10; ++d) {
        mkdir(P("s" + std::to_string(d)).c_str(), 0755);
        for (int i = 0; i < 300; ++i) Touch(P("s" + std::to_string(d) + "/f" + std::to_string(i)));
    }
    std::atomic<bool> done{false};
    std::atomic<int> steps{0};
    std::thread mutator([&] {
        std::mt19937 rng(7);
        int n = 0;
        while (!done.load()) {
            int d = rng() % 10, i = rng() % 300, e = rng() % 10;
            std::string a = P("s" + std::to_string(d) + "/f" + std::to_string(i));
            std::string b = P("s" + std::to_string(e) + "/f" + std::to_string(i));
            switch (rng() % 4) {
                case 0: rename(a.c_str(), b.c_str()); break;
                case 1: unlink(a.c_str()); break;
                case 2: Touch(a, std::to_string(n)); break;
                default: link(a.c_str(), (b + "l").c_str()); break;
            }
            ++n;
            steps.store(n);
        }
    });
    Start();
    bool started = !HasFatalFailure();
    // The workload goes on a while after the scan: some hundred more steps.
    const int atStart = steps.load();
    for (int i = 0; started && i < 3000 && steps.load() < atStart + 300; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done.store(true);
    mutator.join();
    ASSERT_TRUE(started);
    ExpectClean();
}

TEST_F(WatchTest, RenamesIntoAndOutOfTheTree) {
    std::string out = tmp_ / "outside";
    mkdir(out.c_str(), 0755);
    mkdir((out + "/in").c_str(), 0755);
    mkdir((out + "/in/sub").c_str(), 0755);
    Touch(out + "/in/a");
    Touch(out + "/in/sub/b");
    symlink("a", (out + "/in/l").c_str());
    Touch(out + "/single");
    Touch(out + "/linked");
    mkdir(P("leave").c_str(), 0755);
    Touch(P("leave/c"));
    Touch(P("file_out"));
    ASSERT_NO_FATAL_FAILURE(Start());
    long long since = NextSecond();
    rename((out + "/in").c_str(), P("in").c_str());
    rename((out + "/single").c_str(), P("single").c_str());
    rename(P("leave").c_str(), (out + "/leave").c_str());
    rename(P("file_out").c_str(), (out + "/file_out").c_str());
    // A second name inside the tree of a file whose first name is outside.
    link((out + "/linked").c_str(), P("linked_in").c_str());
    // Changes outside the tree on the same file system never reach it.
    Touch(out + "/noise");
    mkdir((out + "/noise_dir").c_str(), 0755);
    ExpectClean();
    std::set<std::string> expected = {"in",   "in/a",  "in/sub", "in/sub/b",
                                      "in/l", "single", "linked_in"};
    EXPECT_EQ(Changed(since), expected);
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ExpectSameAsFreshScan();
}

// Clients that go away before their answer (killed, timed out), one right
// after the other, must neither end the watch nor leave it waiting for a
// pause that never comes: it goes on and answers the next request.
TEST_F(WatchTest, AClientThatLeavesBeforeItsAnswerDoesNotEndTheWatch) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // The watch listens on "<state>/run/watch-<FNV-1a of the database folder>.sock".
    const std::string dbFolder = DbFolder();
    ASSERT_FALSE(dbFolder.empty()) << Log();
    uint64_t h = Fnv1a64(dbFolder);
    char name[64];
    snprintf(name, sizeof name, "watch-%016llx.sock", static_cast<unsigned long long>(h));
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string sock = tmp_ / ("state/run/" + std::string(name));
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    socklen_t alen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sock.size() + 1);
    const std::string request = std::string("verify") + '\0' + root_ + '\0';
    for (int i = 0; i < 3; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), alen), 0) << name;
        EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        close(fd);
    }
    Touch(P("after"));
    ExpectClean();
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
}

// A verify through the watch runs in a child of the watch. How such a
// request can end early, and what each must leave: a child that dies gives
// its client a clear error; a client that leaves, or a watch that stops,
// leaves no child behind; the watch goes on serving (or ends in order) and
// its catalogue stays a fresh scan's.
struct ServedEnd {
    const char* name;
    enum How { kChildKilled, kClientLeaves, kWatchStops } how;
};

void PrintTo(const ServedEnd& e, std::ostream* os) { *os << e.name; }

class WatchServedVerifyTest : public WatchTest, public ::testing::WithParamInterface<ServedEnd> {
protected:
    // The pid the held child said in the watch's log ("served verify N
    // holds"); -1 when it never did.
    pid_t HeldChild() {
        const std::string tag = "served verify ";
        if (!WaitForLog(" holds (test seam)")) return -1;
        std::string log = Log();
        size_t at = log.find(tag);
        return at == std::string::npos ? -1 : static_cast<pid_t>(atol(log.c_str() + at + tag.size()));
    }
    // The descriptors of process pid with what they name.
    static std::vector<std::pair<int, std::string>> Descriptors(pid_t pid) {
        std::vector<std::pair<int, std::string>> out;
        const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* d = opendir(dir.c_str());
        if (!d) return out;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[4096];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            out.emplace_back(atoi(e->d_name), n > 0 ? std::string(target, static_cast<size_t>(n)) : "");
        }
        closedir(d);
        return out;
    }
    static pid_t ParentOf(pid_t pid) {
        std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("PPid:");
        return at == std::string::npos ? -1 : static_cast<pid_t>(atol(status.c_str() + at + 5));
    }
    // Bounded wait until pid is gone and reaped.
    bool Gone(pid_t pid) {
        return WaitFor([pid] { return kill(pid, 0) != 0 && errno == ESRCH; });
    }
};

TEST_P(WatchServedVerifyTest, AnEarlyEndLeavesNoChildAndTheWatchServing) {
    Touch(P("before"));
    const std::string hold = tmp_ / "hold";
    Touch(hold);
    dctest::ChildEnv env = SeamEnv();
    env.set.emplace_back("DCCATALOG_SERVED_HOLD", hold);
    ASSERT_TRUE(Launch({"--stats-interval", "0", root_}, env)) << Log();
    const std::string dbFolder = DbFolder();
    ASSERT_FALSE(dbFolder.empty()) << Log();

    const std::string out = tmp_ / "client.out", err = tmp_ / "client.err";
    dctest::ChildEnv clientEnv = StateEnv();
    clientEnv.cwd = tmp_.path();
    pid_t client = dctest::StartProcess({bin_, "verify", root_}, out, err, clientEnv);
    ASSERT_GT(client, 0);
    pid_t child = HeldChild();
    ASSERT_GT(child, 0) << Log();
    EXPECT_EQ(ParentOf(child), pid_);
    // The child holds its two descriptors from the watch (answer socket,
    // the client's folder) and what it opened itself, all in the database
    // folder: no database, event group, socket or lock of the watch's.
    for (const auto& fd : Descriptors(child)) {
        if (fd.first <= 2) continue;
        if (fd.first == 3) {
            EXPECT_EQ(fd.second.rfind("socket:", 0), 0u) << fd.second;
        } else if (fd.first == 4) {
            EXPECT_EQ(fd.second, tmp_.path());
        } else {
            EXPECT_EQ(fd.second.rfind(dbFolder + "/", 0), 0u) << fd.first << " -> " << fd.second;
        }
    }

    int clientStatus = -1;
    switch (GetParam().how) {
        case ServedEnd::kChildKilled:
            ASSERT_EQ(kill(child, SIGKILL), 0);
            break;
        case ServedEnd::kClientLeaves:
            ASSERT_EQ(kill(client, SIGKILL), 0);
            break;
        case ServedEnd::kWatchStops:
            EXPECT_EQ(Stop(), 0) << Log();
            break;
    }
    int ws = 0;
    ASSERT_EQ(waitpid(client, &ws, 0), client);
    clientStatus = dctest::ExitStatus(ws);
    EXPECT_TRUE(Gone(child)) << "the verify child " << child << " is left behind";
    unlink(hold.c_str());
    const std::string said = ReadFile(err);
    switch (GetParam().how) {
        case ServedEnd::kChildKilled:
            EXPECT_EQ(clientStatus, 1) << said;
            EXPECT_NE(said.find("dccatalog: verify: the verify child ended before its answer was complete "
                                "(killed by signal 9"),
                      std::string::npos)
                << said;
            break;
        case ServedEnd::kClientLeaves:
            EXPECT_EQ(clientStatus, 128 + SIGKILL);
            break;
        case ServedEnd::kWatchStops:
            EXPECT_EQ(clientStatus, 1) << said;
            EXPECT_NE(said.find("the running watch is ending"), std::string::npos) << said;
            break;
    }
    if (GetParam().how != ServedEnd::kWatchStops) {
        // It goes on: applies, answers verify and changed.
        ASSERT_GT(pid_, 0) << Log();
        Touch(P("after"));
        unlink(P("before").c_str());
        ExpectClean();
        EXPECT_EQ(Changed(0).count("after"), 1u);
        EXPECT_EQ(Stop(), 0) << Log();
    }
    ExpectSameAsFreshScan();
}

INSTANTIATE_TEST_SUITE_P(Ends, WatchServedVerifyTest,
                         ::testing::Values(ServedEnd{"ChildKilled", ServedEnd::kChildKilled},
                                           ServedEnd{"ClientLeaves", ServedEnd::kClientLeaves},
                                           ServedEnd{"WatchStops", ServedEnd::kWatchStops}),
                         [](const ::testing::TestParamInfo<ServedEnd>& info) { return std::string(info.param.name); });

struct Loss {
    const char* name;     // the test's name
    int signal;           // the watch's test seam
    const char* message;  // what the watch says before it rebuilds
};

void PrintTo(const Loss& l, std::ostream* os) { *os << l.name; }

class WatchLossTest : public WatchTest, public ::testing::WithParamInterface<Loss> {};

// An event-queue overflow, or a record that fails to apply, must not leave a
// stale catalogue: the watch says so, reconciles, and keeps capturing.
TEST_P(WatchLossTest, ReconcilesAndKeepsCapturing) {
    mkdir(P("o").c_str(), 0755);
    Touch(P("o/before"));
    ASSERT_NO_FATAL_FAILURE(Start(true));
    Touch(P("o/one"));
    // Never kill(-1, ...): that would signal every process of the user.
    ASSERT_GT(pid_, 0);
    kill(pid_, GetParam().signal);
    // The seam takes effect when the watch's main thread has run the
    // handler, which may be after the first change: keep changing until the
    // watch reports the loss.
    ASSERT_TRUE(WaitForLog(GetParam().message, [&] { Touch(P("o/two")); })) << ReadFile(errFile_);
    Touch(P("o/three"));
    unlink(P("o/before").c_str());
    ExpectClean();
    EXPECT_NE(ReadFile(errFile_).find(std::string(GetParam().message) + "; reconciling the catalogue of " +
                                      root_ + " with the disk"),
              std::string::npos)
        << ReadFile(errFile_);
}

INSTANTIATE_TEST_SUITE_P(
    Seams, WatchLossTest,
    ::testing::Values(Loss{"Overflow", SIGUSR1, "the kernel's event queue overflowed and events were lost"},
                      Loss{"ApplyFailure", SIGUSR2, "could not be applied"}),
    [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

// A renamed folder's change time is the one on disk, not the time the watch
// read the event: the two fall in different seconds when the read comes
// after the second ended, or when the file system's clock already passed
// into the next second and time() did not yet. Folders are renamed while
// the wall clock crosses a second, so that both happen.
TEST_F(WatchTest, RenamedFoldersKeepTheirChangeTimes) {
    const int n = 200;
    for (const char* d : {"p0", "p1"}) mkdir(P(d).c_str(), 0755);
    for (int i = 0; i < n; ++i) mkdir(P("p0/f" + std::to_string(i)).c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(Start());
    struct timespec now;
    do {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        clock_gettime(CLOCK_REALTIME, &now);
    } while (now.tv_nsec < 985000000);
    for (int i = 0; i < n; ++i) {
        const std::string f = "/f" + std::to_string(i);
        ASSERT_EQ(0, rename(P("p0" + f).c_str(), P("p1" + f).c_str())) << f;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ExpectSameAsFreshScan();
}

// Stops every thread of process pid (SIGSTOP) and waits (bounded) until
// each of them is stopped; false when that does not happen.
bool Freeze(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = opendir(tasks.c_str());
        if (!d) return false;
        bool all = true;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string st = ReadFile(tasks + "/" + e->d_name + "/stat");
            // "pid (comm) S ...": the state follows the last ')'.
            const size_t close = st.rfind(')');
            if (close == std::string::npos || close + 2 >= st.size() || st[close + 2] != 'T') all = false;
        }
        closedir(d);
        if (all) return true;
        std::this_thread::yield();
    }
    return false;
}

// A data write to a file and the loss of another of its names (replaced by
// a rename, or unlinked), inside the tree or outside it, in one batch of
// kernel events: the watch is stopped while they are made, so its reader
// finds them all queued at its next read. The rows of the names that remain
// must carry the file's new link count (and every other column a scan
// reads).
TEST_F(WatchTest, ALinkCountLostBesideADataWriteInOneBatchIsSet) {
    const std::string out = tmp_ / "outside";
    mkdir(out.c_str(), 0755);
    struct Case {
        const char* x;      // the name in the tree that stays
        std::string y;      // the name that goes (in the tree or outside)
        bool rename;        // replaced by a rename of another file (else unlinked)
        bool writeFirst;    // the write comes before the loss of the name
    };
    const std::vector<Case> cases = {
        {"rin_x", P("rin_y"), true, true},          {"rin2_x", P("rin2_y"), true, false},
        {"uin_x", P("uin_y"), false, true},         {"uin2_x", P("uin2_y"), false, false},
        {"rout_x", out + "/rout_y", true, true},    {"uout_x", out + "/uout_y", false, true},
        {"rout2_x", out + "/rout2_y", true, false}, {"uout2_x", out + "/uout2_y", false, false},
    };
    for (const Case& c : cases) {
        Touch(P(c.x), "0123456789");
        ASSERT_EQ(0, link(P(c.x).c_str(), c.y.c_str())) << c.y;
        if (c.rename) Touch(c.y + ".z", "other");
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Freeze(pid_));
    auto write = [&](const Case& c) {
        FILE* f = fopen(P(c.x).c_str(), "a");
        ASSERT_NE(f, nullptr);
        fputs("more data", f);
        fclose(f);
    };
    for (const Case& c : cases) {
        if (c.writeFirst) write(c);
        if (c.rename)
            EXPECT_EQ(0, rename((c.y + ".z").c_str(), c.y.c_str())) << c.y;
        else
            EXPECT_EQ(0, unlink(c.y.c_str())) << c.y;
        if (!c.writeFirst) write(c);
    }
    ASSERT_EQ(0, kill(pid_, SIGCONT));
    ExpectClean();
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ExpectSameAsFreshScan();
}

// The journal buffer's folder at its size cap: while the database thread
// takes nothing (the stall seam), a burst fills the two memory blocks and the
// swap files up to the 4 MiB cap, and the rest is dropped. The watch says so
// once per episode, keeps the folder within the cap, reconciles once the buffer has room
// again, and its orderly end does not record the databases as closed in
// order; the next start reconciles again. Every column then equals a fresh
// scan.
TEST_F(WatchTest, RecordsDroppedAtTheBufferCapAreReconciled) {
    WriteFile(tmp_ / "registry/settings.ini", "[DataClassification]\nnRawBufferMaxDiskSize = 4\n");
    mkdir(P("burst").c_str(), 0755);
    Touch(P("before"));
    // The seam files on another file system (of shared memory) than the
    // tree's: the reader's writes to them make no events it would count.
    char shm[] = "/dev/shm/dctest.XXXXXX";
    const bool onShm = mkdtemp(shm) != nullptr;
    struct ShmGone {
        std::string dir;
        ~ShmGone() {
            if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
        }
    } shmGone{onShm ? shm : ""};
    const std::string stall = onShm ? std::string(shm) + "/stall" : tmp_ / "stall";
    seamValue_ = stall;
    ASSERT_NO_FATAL_FAILURE(Start(true));
    const std::string log0 = ReadFile(errFile_);
    WriteFile(stall, "");
    // About 400 bytes of records per file: far more than 2 blocks of 2 MiB
    // in memory and 4 MiB of swap files.
    const std::string longName(120, 'n');
    auto bufferBytes = [&] {
        unsigned long long total = 0;
        for (const std::string& f : StateFiles("/buffer/", "swap.")) {
            struct stat st;
            if (stat(f.c_str(), &st) == 0) total += static_cast<unsigned long long>(st.st_size);
        }
        return total;
    };
    unsigned long long peak = 0;
    const std::string capLine = "reached its cap of 4 MiB (nRawBufferMaxDiskSize) and drops records";
    int made = 0;
    for (; made < 60000 && ReadFile(errFile_).find(capLine) == std::string::npos; made += 2000) {
        for (int i = made; i < made + 2000; ++i) Touch(P("burst/" + longName + std::to_string(i)));
        peak = std::max(peak, bufferBytes());
    }
    ASSERT_TRUE(WaitForLog(capLine)) << ReadFile(errFile_);
    // A little more while it drops, then a change after the gap, then a
    // request whose sync marker goes into blocks that are dropped as well:
    // it must still be answered, and include that change.
    for (int i = 0; i < 2000; ++i) unlink(P("burst/" + longName + std::to_string(i)).c_str());
    Touch(P("after"));
    // What the reader says through its seam files: the number of the last
    // sync marker it emitted (.synced), of the events it has read (.read).
    auto seamCount = [&](const char* which) {
        const std::string t = ReadFile(stall + which);
        return t.empty() ? 0ull : std::stoull(t);
    };
    auto reaches = [&](const char* which, unsigned long long n) {
        for (int i = 0; i < 3000 && seamCount(which) < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return seamCount(which) >= n;
    };
    WriteFile(stall + ".synced", "");
    WriteFile(stall + ".read", "");
    Result asked;
    std::thread request([&] { asked = Tool("changed --since 0 '" + root_ + "'", "timeout 60"); });
    if (!reaches(".synced", 1)) ADD_FAILURE() << "the request's sync marker never went out";
    const unsigned long long readBefore = seamCount(".read");
    for (int i = made; i < made + 8000; ++i) Touch(P("burst/" + longName + std::to_string(i)));
    // Those events read into the buffer, behind the request's marker.
    if (!reaches(".read", readBefore + 8000)) ADD_FAILURE() << "the reader did not take the events";
    peak = std::max(peak, bufferBytes());
    EXPECT_GT(peak, 0u);
    EXPECT_LE(peak, 4ull << 20);
    unlink(stall.c_str());
    request.join();
    EXPECT_EQ(0, asked.status) << asked.out.substr(0, 2000);
    EXPECT_NE(std::string::npos, asked.out.find(P("after") + "\n")) << asked.out.substr(0, 2000);
    ASSERT_TRUE(WaitForLog("records were dropped at the journal buffer's cap; reconciling the catalogue of " +
                           root_ + " with the disk"))
        << ReadFile(errFile_);
    ExpectClean();
    // One line when drops begin, not one per dropped block; drops while the
    // pass ran (the tree and the rest of the file system kept changing)
    // begin a second episode, with its own line and pass.
    std::string log = ReadFile(errFile_).substr(log0.size());
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    const size_t episodes = count(capLine), passes = count("records were dropped at the journal buffer's cap; ");
    EXPECT_LE(1u, passes) << log;
    EXPECT_LE(1u, episodes) << log;
    EXPECT_LE(episodes, passes + 1) << log;
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    EXPECT_NE(ReadFile(errFile_).find("records were dropped at the journal buffer's cap in this run, so nothing "
                                      "is saved and the databases are not recorded as closed in order"),
              std::string::npos)
        << ReadFile(errFile_);
    for (const std::string& f : StateFiles("/cache/", "GracefullClosedDbs"))
        EXPECT_EQ("", ReadFile(f)) << f;
    ExpectSameAsFreshScan();

    ASSERT_NO_FATAL_FAILURE(Start(true));
    // The database thread says so after the start line: wait for it.
    EXPECT_TRUE(WaitForLog("did not end in order (records may be lost); reconciling the catalogue"))
        << ReadFile(errFile_);
    Touch(P("later"));
    ExpectClean();
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ExpectSameAsFreshScan();
}

class WatchModelTest : public WatchTest, public ::testing::WithParamInterface<unsigned> {
protected:
    // One random operation of any kind on the names a and b (most fail on
    // what the names hold now, which is part of the point).
    static void RandomOperation(std::mt19937& rng, const std::string& a, const std::string& b) {
        switch (rng() % 12) {
            case 0: Touch(a, std::string(rng() % 100, 'x')); break;
            case 1: mkdir(a.c_str(), 0755); break;
            case 2: truncate(a.c_str(), rng() % 50); break;
            case 3: chmod(a.c_str(), 0600 + rng() % 0100); break;
            case 4: rename(a.c_str(), b.c_str()); break;
            case 5: link(a.c_str(), b.c_str()); break;
            case 6: symlink("target", a.c_str()); break;
            case 7: unlink(a.c_str()); break;
            case 8: rmdir(a.c_str()); break;
            case 9: setxattr(a.c_str(), "user.m", "v", 1, 0); break;
            case 10: {
                struct timespec ts[2] = {{1000000000 + (long)(rng() % 1000), 0}, {1000000000, 0}};
                utimensat(AT_FDCWD, a.c_str(), ts, AT_SYMLINK_NOFOLLOW);
                break;
            }
            default: chown(a.c_str(), rng() % 3, rng() % 3); break;
        }
    }
};

// Random operations of every kind on a small namespace, so that names are
// reused, replaced, linked and moved between folders; then the catalogue
// must equal a fresh look at the disk.
TEST_P(WatchModelTest, RandomOperationsLeaveACleanCatalogue) {
    const std::vector<std::string> dirs = {"", "d0/", "d1/", "d0/e0/", "d1/e1/"};
    for (const char* d : {"d0", "d1", "d0/e0", "d1/e1"}) mkdir(P(d).c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::mt19937 rng(GetParam());
    auto name = [&] { return P(dirs[rng() % dirs.size()] + "n" + std::to_string(rng() % 8)); };
    for (int i = 0; i < 3000; ++i) {
        std::string a = name(), b = name();
        RandomOperation(rng, a, b);
    }
    ExpectClean();
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ExpectClean();
    ExpectSameAsFreshScan();
}

// The same, with runs of RENAME_EXCHANGE of one pair of names (an odd or
// even number of them, often faster than the watch reads) between the other
// operations, so renames of a pair folded within and across batches meet
// creates, removals and replacements of the same names. The kernel merges
// the later exchanges of a run into the first ones still queued, so a batch
// can end with the halves of an exchange that the disk has undone: about one
// run in five of seeds 1 and 5 once lost the rows of the entry still at the
// destination.
TEST_P(WatchModelTest, ExchangeRunsAmongRandomOperationsLeaveACleanCatalogue) {
    const std::vector<std::string> dirs = {"", "d0/", "d1/", "d0/e0/"};
    for (const char* d : {"d0", "d1", "d0/e0"}) mkdir(P(d).c_str(), 0755);
    for (int i = 0; i < 20; ++i) Touch(P("d1/f" + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(Start());
    std::mt19937 rng(GetParam() * 7919u);
    auto name = [&] { return P(dirs[rng() % dirs.size()] + "n" + std::to_string(rng() % 6)); };
    for (int i = 0; i < 1500; ++i) {
        std::string a = name(), b = name();
        if (rng() % 3 != 0) {
            RandomOperation(rng, a, b);
            continue;
        }
        unsigned runs = 1 + rng() % 40;
        for (unsigned k = 0; k < runs; ++k)
            if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) != 0) break;
    }
    ExpectClean();
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ExpectClean();
    ExpectSameAsFreshScan();
}

INSTANTIATE_TEST_SUITE_P(Seeds, WatchModelTest, ::testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace

// Records saved by an orderly stop carry the attributes entries had when
// their events were read. A start whose walk of the disk comes before they
// are applied (a rebuild, or a pass run at a lost-events marker among them)
// must not apply them after it: a change made while no watch ran has no
// event that would put it back. Here the saved records set modes, sizes and
// a new file that the time while stopped undoes; every column must then
// equal a fresh scan.
struct ReplayCase {
    const char* name;
    bool rescan;         // the start is given --rescan
    bool untrusted;      // the databases' schema version is changed while stopped
    bool savedOverflow;  // an event-queue overflow marker lies among the saved records
    const char* startLine;  // what the start says about its walk
};

class WatchReplayTest : public WatchTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(WatchReplayTest, SavedRecordsNeverUndoAWalkOfANewerDisk) {
    const ReplayCase& c = GetParam();
    for (const char* f : {"m", "w", "keep"}) Touch(P(f), "0123456789");
    chmod(P("m").c_str(), 0644);
    const std::string hold = tmp_ / "hold";
    seamValue_ = hold;
    ASSERT_NO_FATAL_FAILURE(Start(true, "--drain-seconds"));
    const std::string db = DbFolder();
    ASSERT_FALSE(db.empty()) << Log();
    // The database thread takes nothing from here on: every record below is
    // saved at the stop.
    WriteFile(hold, "");
    if (c.savedOverflow) {
        // The overflow marker goes in with the reader's next batch, ahead of
        // the changes below (checked in the saved files after the stop).
        ASSERT_EQ(0, kill(pid_, SIGUSR1));
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (int i = 0; std::chrono::steady_clock::now() < until; ++i) Touch(P("kick"), std::to_string(i));
    }
    chmod(P("m").c_str(), 0600);
    Touch(P("w"), "a longer content than before");
    Touch(P("n"), "new");
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    EXPECT_NE(Log().find("unapplied records are saved for the next start"), std::string::npos) << Log();
    unlink(hold.c_str());
    if (c.savedOverflow) {
        std::string dump;
        for (const std::string& f : StateFiles("/buffer/", "swap.")) dump += Tool("dump '" + f + "'").out;
        const size_t overflow = dump.find("dccatalog-watch:overflow");
        ASSERT_NE(overflow, std::string::npos) << dump.substr(0, 4000);
        ASSERT_NE(dump.find("mode............. 100600", overflow), std::string::npos) << dump.substr(0, 4000);
    }
    // While no watch runs: the saved records' state is undone.
    chmod(P("m").c_str(), 0644);
    Touch(P("w"), "short");
    unlink(P("n").c_str());
    if (c.untrusted) {
        sqlite3* h = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((db + "/.db.qz").c_str(), &h, SQLITE_OPEN_READWRITE, nullptr));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(h, "UPDATE TIME SET VERSION='9.9'", nullptr, nullptr, nullptr))
            << sqlite3_errmsg(h);
        sqlite3_close(h);
    }

    std::vector<std::string> args = {"--stats-interval", "0"};
    if (c.rescan) args.push_back("--rescan");
    args.push_back(root_);
    ASSERT_TRUE(Launch(args, StateEnv())) << Log();
    EXPECT_TRUE(WaitForLog(c.startLine)) << Log();
    EXPECT_TRUE(WaitForLog("saved records of the previous run are dropped")) << Log();
    ExpectClean();
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    ExpectSameAsFreshScan();
}

INSTANTIATE_TEST_SUITE_P(
    Starts, WatchReplayTest,
    ::testing::Values(ReplayCase{"Rescan", true, false, false, "--rescan given; rebuilding the catalogue"},
                      ReplayCase{"Untrusted", false, true, false, "cannot be trusted"},
                      ReplayCase{"SavedOverflow", false, false, true,
                                 "events were lost; reconciling the catalogue"}),
    [](const ::testing::TestParamInfo<ReplayCase>& i) { return std::string(i.param.name); });

namespace {

// Runs argv (a program on PATH) and returns its exit status.
int RunCommand(const std::vector<std::string>& argv) { return dctest::RunProcess(argv, "", "", {}, 60); }

struct timespec AccessTime(const std::string& p) {
    struct stat st;
    memset(&st, 0, sizeof st);
    stat(p.c_str(), &st);
    return st.st_atim;
}

}  // namespace

// An access list, an extended attribute set or removed, and a chmod to the
// same mode, each after a read of the file: the read moved the access time
// without an event (relatime), so the attribute event's record differs from
// the row in both times, and the change must still be listed.
TEST_F(WatchTest, AttributeChangesAfterAReadAreListed) {
    const std::vector<std::string> files = {"acl", "acl_rm", "xattr_set", "xattr_rm", "chmod_same", "dir_acl"};
    for (const std::string& f : files) {
        if (f.compare(0, 4, "dir_") == 0)
            ASSERT_EQ(0, mkdir(P(f).c_str(), 0755));
        else
            Touch(P(f), "0123456789");
    }
    ASSERT_EQ(0, RunCommand({"setfattr", "-n", "user.y", "-v", "1", P("xattr_rm")}));
    ASSERT_EQ(0, RunCommand({"setfacl", "-m", "u:1234:r", P("acl_rm")}));
    ASSERT_NO_FATAL_FAILURE(Start());
    // The start's scan read the folder: a change inside it makes the next
    // read move its access time again.
    Touch(P("dir_acl/t"));
    ASSERT_EQ(0, unlink(P("dir_acl/t").c_str()));
    // The reads fall in a later second than the entries' times, so each
    // moves the access time the catalogue holds.
    NextSecond();
    for (const std::string& f : files) {
        const struct timespec before = AccessTime(P(f));
        if (f.compare(0, 4, "dir_") == 0) {
            DIR* d = opendir(P(f).c_str());
            ASSERT_NE(d, nullptr);
            while (readdir(d)) {
            }
            closedir(d);
        } else {
            ReadFile(P(f));
        }
        ASSERT_GT(AccessTime(P(f)).tv_sec, before.tv_sec) << f << ": the read did not move the access time";
    }
    // The watch has applied everything before this point.
    EXPECT_TRUE(Changed(time(nullptr) + 1).empty());
    long long since = NextSecond();
    EXPECT_EQ(0, RunCommand({"setfacl", "-m", "u:1234:r", P("acl")}));
    EXPECT_EQ(0, RunCommand({"setfacl", "-b", P("acl_rm")}));
    EXPECT_EQ(0, RunCommand({"setfattr", "-n", "user.x", "-v", "1", P("xattr_set")}));
    EXPECT_EQ(0, RunCommand({"setfattr", "-x", "user.y", P("xattr_rm")}));
    EXPECT_EQ(0, chmod(P("chmod_same").c_str(), 0644));
    EXPECT_EQ(0, RunCommand({"setfacl", "-m", "u:1234:rx", P("dir_acl")}));
    EXPECT_EQ(Changed(since), std::set<std::string>(files.begin(), files.end()));
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ExpectSameAsFreshScan();
}

// A file rewritten with the same size and its times put back (cp -p f ref;
// printf Z | dd of=f conv=notrunc; touch -r ref f), and the same with only
// the modification time put back (touch -m -r, a data event as well): the
// write and the times in one batch of kernel events (the watch stopped while
// both are made), or in two (the watch applied the write first). Each is
// listed.
TEST_F(WatchTest, ASameSizeRewriteWithItsTimesPutBackIsListed) {
    struct Case {
        const char* name;
        bool oneBatch;
        bool mtimeOnly;
    };
    const std::vector<Case> cases = {
        {"one", true, false}, {"two", false, false}, {"one_m", true, true}, {"two_m", false, true}};
    for (const Case& c : cases) Touch(P(c.name), "0123456789");
    ASSERT_NO_FATAL_FAILURE(Start());
    long long since = NextSecond();
    // cp -p: the copy's times are the file's (read before the file is).
    std::vector<struct stat> ref(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(0, stat(P(cases[i].name).c_str(), &ref[i]));
        ReadFile(P(cases[i].name));
    }
    auto write = [&](const Case& c) {
        int fd = open(P(c.name).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(1, pwrite(fd, "Z", 1, 0));
        close(fd);
    };
    auto putBack = [&](size_t i) {
        struct timespec t[2] = {ref[i].st_atim, ref[i].st_mtim};
        if (cases[i].mtimeOnly) t[0].tv_nsec = UTIME_OMIT;
        EXPECT_EQ(0, utimensat(AT_FDCWD, P(cases[i].name).c_str(), t, 0));
    };
    ASSERT_TRUE(Freeze(pid_));
    for (size_t i = 0; i < cases.size(); ++i) {
        write(cases[i]);
        if (cases[i].oneBatch) putBack(i);
    }
    ASSERT_EQ(0, kill(pid_, SIGCONT));
    // The watch applies every write before it answers.
    EXPECT_EQ(Changed(since).size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        if (!cases[i].oneBatch) putBack(i);
    std::set<std::string> want;
    for (const Case& c : cases) {
        struct stat st;
        ASSERT_EQ(0, stat(P(c.name).c_str(), &st));
        ASSERT_EQ(st.st_size, 10) << c.name;
        ASSERT_EQ(st.st_mtim.tv_sec, ref[&c - &cases[0]].st_mtim.tv_sec) << c.name;
        want.insert(c.name);
    }
    EXPECT_EQ(Changed(since), want);
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    EXPECT_EQ(Changed(since), want);
    ExpectSameAsFreshScan();
}

// Files with names in folders far apart in the walk, each written to and
// chmodded once while the watch's initial scan reads the tree on several
// threads: a change between the scan's reads of two names of one file
// leaves their rows apart (the name inserted first may be the one read
// later), and the records replayed after the scan must bring every row of
// the file to what the disk holds, in every column a scan reads.
TEST_F(WatchTest, HardLinkedFilesChangedDuringTheInitialScanAgreeOnEveryRow) {
    const int folders = 16, files = 600, filler = 1500;
    for (int d = 0; d < folders; ++d) {
        mkdir(P("d" + std::to_string(d)).c_str(), 0755);
        for (int k = 0; k < filler; ++k) Touch(P("d" + std::to_string(d) + "/k" + std::to_string(k)));
    }
    auto first = [&](int i) { return P("d" + std::to_string(i % folders) + "/f" + std::to_string(i)); };
    auto second = [&](int i) { return P("d" + std::to_string((i + folders / 2) % folders) + "/h" + std::to_string(i)); };
    for (int i = 0; i < files; ++i) {
        Touch(first(i), "0123456789");
        ASSERT_EQ(0, link(first(i).c_str(), second(i).c_str()));
    }
    // The first run's log: the burst starts once the scan has begun.
    const std::string log = tmp_ / "watch1.err";
    std::atomic<bool> burst{false};
    std::thread mutator([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadFile(log).find("by a full scan") == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return;
            std::this_thread::yield();
        }
        std::vector<int> order(files);
        for (int i = 0; i < files; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(11));
        for (int i : order) {
            FILE* f = fopen(first(i).c_str(), "a");
            if (f) {
                fputs("more", f);
                fclose(f);
            }
            chmod(second(i).c_str(), 0600);
        }
        burst.store(true);
    });
    Start();
    mutator.join();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(burst.load()) << Log();
    ExpectClean();
    EXPECT_EQ(Stop(), 0) << ReadFile(errFile_);
    ExpectSameAsFreshScan();
}
