// A served volume and `umount`: a real `dccatalog service` over real ext4
// loop volumes in a private mount namespace of the test process. An idle
// volume holds nothing of the volume open (its databases closed, no
// descriptor of it kept), so a plain umount works; a record after that opens
// it again; `service release` lets a volume go at once and its next mount
// takes it back; a lock another process holds on closed databases for a
// moment never costs a volume its catalogue. Needs root, mount namespaces,
// loop devices, mkfs.ext4 and fanotify file-system marks; skipped otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/service_volumes.h"
#include "support/watch_process.h"
#include "tests/test_volumes_common.h"

namespace {

using dctest::ReadFile;
using Result = dctest::ToolResult;

using dctest::Put;

// Creates, moves, removes and changes a few entries below root/tag.
void Work(const std::string& root, const std::string& tag, int n) {
    std::string d = root + "/" + tag;
    mkdir(d.c_str(), 0755);
    mkdir((d + "/sub").c_str(), 0755);
    for (int i = 0; i < n; ++i) Put(d + "/f" + std::to_string(i), std::string(static_cast<size_t>(i % 5), 'x'));
    for (int i = 0; i < n; i += 3) rename((d + "/f" + std::to_string(i)).c_str(), (d + "/sub/g" + std::to_string(i)).c_str());
    for (int i = 1; i < n; i += 4) unlink((d + "/f" + std::to_string(i)).c_str());
    for (int i = 2; i < n; i += 5) chmod((d + "/f" + std::to_string(i)).c_str(), 0600);
}

// What the process pid holds open on the file system mounted at mp (its
// descriptors, working folder and root): the first such path, "" for none.
std::string HeldOn(pid_t pid, const std::string& mp) {
    auto on = [&](const std::string& link) {
        char buf[4096];
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return std::string();
        std::string p(buf, static_cast<size_t>(n));
        return p == mp || p.compare(0, mp.size() + 1, mp + "/") == 0 ? p : std::string();
    };
    const std::string base = "/proc/" + std::to_string(pid);
    for (const char* l : {"/cwd", "/root"})
        if (std::string p = on(base + l); !p.empty()) return p;
    DIR* d = opendir((base + "/fd").c_str());
    if (!d) return "";
    std::string found;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        found = on(base + "/fd/" + e->d_name);
        if (!found.empty()) break;
    }
    closedir(d);
    return found;
}

class UnmountTest : public dctest::ServiceVolumesTest {
protected:
    UnmountTest() : ServiceVolumesTest(dctest::ToolBinary()) {}

    // No descriptor of the service (nor of a child of it) on mp's volume,
    // and its databases closed: their lock files are free.
    bool LetGo(const std::string& mp, const std::string& dbFolder) {
        return HeldOn(pid_, mp).empty() && Closed(dbFolder);
    }

    void UseSettings(bool dbFolderElsewhere) {
        std::string ini = "[DataClassification]\nnLockWaitSeconds=1\n";
        if (dbFolderElsewhere) {
            dctest::MakeDirs(tmp_ / "dbs");
            ini += "DB_FOLDER=" + (tmp_ / "dbs") + "\n";
        }
        dctest::WriteFile(tmp_ / "registry/settings.ini", ini);
    }
};

// ---- an idle volume unmounts with a plain umount -------------------------

class IdleUnmountTest : public UnmountTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IdleUnmountTest, AnIdleVolumeHoldsNothingOpenReopensAtItsNextRecordAndUnmounts) {
    ASSERT_NO_FATAL_FAILURE(UseSettings(GetParam()));
    const std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, b}));
    const std::string aFolder = DbFolder(a);
    ASSERT_FALSE(aFolder.empty());
    EXPECT_EQ(aFolder.compare(0, a.size(), a) == 0, !GetParam()) << aFolder;

    // Idle: nothing of the volume is held, the databases are closed in a
    // state any reader trusts (GRACEFUL_SHUTDOWN 1).
    ASSERT_TRUE(WaitFor([&] { return LetGo(a, aFolder); })) << HeldOn(pid_, a) << "\n" << Log();
    auto graceful = voltest::Query(aFolder + "/.db.qz", "SELECT GRACEFUL_SHUTDOWN FROM TIME");
    ASSERT_EQ(graceful.size(), 1u);
    EXPECT_EQ(graceful[0][0], "1");
    // Other writers are kept out meanwhile (the owner lock in the state
    // folder): a scan waits nLockWaitSeconds, then refuses.
    Result scan = RunTool({"scan", "--force", a}, true);
    EXPECT_EQ(scan.status, 1) << scan.out;
    EXPECT_NE(scan.out.find("locked by another process"), std::string::npos) << scan.out;

    // A change opens it again; the catalogue is then exact.
    Work(a, "A", 60);
    ExpectVerifyClean(a);
    ASSERT_TRUE(WaitFor([&] { return LetGo(a, aFolder); })) << HeldOn(pid_, a) << "\n" << Log();
    ExpectSameAsFreshScanOf(a, aFolder);
    EXPECT_EQ(Log().find("could not be opened again"), std::string::npos) << Log();

    // The last change, applied (the answer says so), then a plain umount
    // within a bounded wait.
    Work(a, "B", 30);
    ASSERT_EQ(RunTool({"changed", "--since", "0", a}).status, 0);
    const auto last = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return umount2(a.c_str(), 0) == 0; })) << strerror(errno) << "\n"
                                                                      << HeldOn(pid_, a) << "\n"
                                                                      << Log();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
    printf("plain umount succeeded %.2f s after the last change\n", secs);
    ASSERT_TRUE(WaitForLog(a + " is no longer mounted; its databases are closed in good order")) << Log();

    // The other volume goes on.
    Work(b, "B", 40);
    ExpectVerifyClean(b);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    ExpectSameAsFreshScanOf(b, DbFolder(b));

    // Mounted again: its databases hold every change made before the umount.
    ASSERT_EQ(MountAgain(a).status, 0);
    auto rows = voltest::Query(aFolder + "/.db.qz", "SELECT GRACEFUL_SHUTDOWN, FULL_SCAN FROM TIME");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1");
    EXPECT_EQ(rows[0][1], "1");
    ExpectSameAsFreshScanOf(a, aFolder);
}

INSTANTIATE_TEST_SUITE_P(DbFolder, IdleUnmountTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Elsewhere" : "OnTheVolume");
                         });

// ---- `service release` ---------------------------------------------------

TEST_F(UnmountTest, ReleaseLetsAVolumeGoNowAndItsNextMountTakesItBack) {
    ASSERT_NO_FATAL_FAILURE(UseSettings(false));
    const std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, b}));
    const std::string aFolder = DbFolder(a);
    // Busy right now: the change was just made. Requests about b meanwhile,
    // each in a pause of its own: the release takes its turn between them.
    Work(a, "A", 40);
    std::thread others([&] {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(RunTool({"changed", "--since", "0", b}).status, 0) << Log();
    });
    Result r = RunTool({"service", "release", a}, true);
    others.join();
    ASSERT_EQ(r.status, 0) << r.out << "\n" << Log();
    EXPECT_NE(r.out.find("released " + a), std::string::npos) << r.out;
    // Another mount-table change does not take it back while it stays mounted.
    const std::string c = tmp_ / "vc";
    ASSERT_NO_FATAL_FAILURE(Mount(c));
    ASSERT_TRUE(WaitFor([&] { return State(c) == "watched"; })) << Log();
    EXPECT_EQ(State(a), "") << Log();
    // One try, no wait: nothing of it is held any more.
    ASSERT_EQ(umount2(a.c_str(), 0), 0) << strerror(errno) << "\n" << HeldOn(pid_, a) << "\n" << Log();
    // Its next mount takes it back.
    ASSERT_EQ(MountAgain(a).status, 0);
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched"; })) << Log();
    Work(a, "C", 30);
    ExpectVerifyClean(a);
    ExpectSameAsFreshScanOf(a, DbFolder(a));
    // What the release closed held every change before it. (The databases
    // follow the volume to the folder its new row names.)
    const std::string nowFolder = DbFolder(a);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    auto rows = voltest::Query(nowFolder + "/.db.qz", "SELECT GRACEFUL_SHUTDOWN FROM TIME");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1");
    // A volume no service serves: a clear refusal.
    ASSERT_EQ(umount2(a.c_str(), 0), 0) << strerror(errno);
    ASSERT_EQ(MountAgain(a).status, 0);
    Result none = RunTool({"service", "release", a}, true);
    EXPECT_EQ(none.status, 1) << none.out;
    EXPECT_NE(none.out.find("no running service serves " + a), std::string::npos) << none.out;
}

// ---- a lock of another process on closed databases ----------------------

// `bin changed --since 0 root` with its stdout into a pipe (read end in
// *out) that nobody reads yet, so its answer, larger than the pipe and the
// socket's buffers, holds the service in the request's pause; -1 when it
// cannot start.
pid_t StartStalledClient(const std::string& bin, const std::string& root, const dctest::ChildEnv& env, int* out) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.push_back(*e);
    for (const auto& kv : env.set) envs.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = {bin, "changed", "--since", "0", root};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    *out = p[0];
    return pid;
}

// A reader's transaction on a files database (what `volumes list` or any
// SQLite reader holds for a moment): its shared lock keeps a writer from
// committing.
struct Reader {
    sqlite3* db = nullptr;
    explicit Reader(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
        sqlite3_exec(db, "BEGIN; SELECT COUNT(*) FROM FILES;", nullptr, nullptr, nullptr);
    }
    void End() {
        if (db) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        db = nullptr;
    }
    ~Reader() { End(); }
};

TEST_F(UnmountTest, AReaderOfAnotherVolumesDatabasesDuringARequestCostsItNothing) {
    ASSERT_NO_FATAL_FAILURE(UseSettings(false));
    const std::string a = tmp_ / "va", w1 = tmp_ / "w1";
    ASSERT_NO_FATAL_FAILURE(Mount(a, "64M"));
    ASSERT_NO_FATAL_FAILURE(Mount(w1));
    // An answer of about 1.5 MB about a.
    const std::string longName(230, 'n');
    for (int i = 0; i < 6000; ++i) Put(a + "/" + longName + std::to_string(i));
    Work(w1, "W", 30);
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, w1}, true));
    const std::string w1Folder = DbFolder(w1);

    // w1 just changed (open again), then a request about a whose answer
    // nobody reads yet. Its pause closes a's databases alone; w1's close
    // once idle.
    Work(w1, "X", 5);
    int out = -1;
    pid_t client = StartStalledClient(bin_, a, StateEnv(), &out);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(WaitFor([&] { return Closed(w1Folder); })) << Log();
    // Now a reader of w1's files database, held while the answer goes out
    // and w1's next records open its databases again.
    Reader reader(w1Folder + "/.db.qz");
    ASSERT_NE(reader.db, nullptr);
    std::string answer;
    char buf[65536];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << strerror(errno);
        answer.append(buf, static_cast<size_t>(n));
    }
    close(out);
    int st = 0;
    ASSERT_EQ(waitpid(client, &st, 0), client);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << Log();
    EXPECT_NE(answer.find(longName + "5999"), std::string::npos);
    // A change of w1 while the reader still holds its lock: kept, applied
    // once the reader is done.
    Work(w1, "Y", 20);
    ASSERT_TRUE(WaitFor([&] { return !HeldOn(pid_, w1).empty() || Log().find("cannot be opened now") != std::string::npos; }));
    reader.End();
    ExpectVerifyClean(w1);
    ASSERT_TRUE(WaitFor([&] { return LetGo(w1, w1Folder); })) << Log();
    ExpectSameAsFreshScanOf(w1, w1Folder);
    EXPECT_EQ(Log().find("could not be opened again"), std::string::npos) << Log();
    const std::string log = Log();
    EXPECT_EQ(log.find("rebuilding the catalogue of " + w1, log.find("serving 2 volume(s)")), std::string::npos) << log;
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// A request about an idle volume neither closes its closed databases again
// nor opens them after its pause: right after each answer they are still
// closed (the service's writes to them, outside the tree, open nothing).
TEST_F(UnmountTest, ARequestAboutAnIdleVolumeLeavesItsDatabasesClosed) {
    ASSERT_NO_FATAL_FAILURE(UseSettings(false));
    const std::string a = tmp_ / "va", w1 = tmp_ / "w1";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, w1}));
    const std::string w1Folder = DbFolder(w1);
    Work(w1, "W", 20);
    ASSERT_EQ(RunTool({"changed", "--since", "0", w1}).status, 0);
    ASSERT_TRUE(WaitFor([&] { return LetGo(w1, w1Folder); })) << HeldOn(pid_, w1) << "\n" << Log();
    const size_t from = Log().size();
    for (int i = 0; i < 3; ++i) {
        Result r = RunTool({"changed", "--since", "0", w1}, true);
        ASSERT_EQ(r.status, 0) << r.out << "\n" << Log();
        EXPECT_NE(r.out.find(w1 + "/W"), std::string::npos) << r.out;
        EXPECT_TRUE(Closed(w1Folder)) << "after request " << i << "\n" << Log();
    }
    EXPECT_EQ(Log().find("failed (", from), std::string::npos) << Log();
    ExpectVerifyClean(w1);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

TEST_F(UnmountTest, AReaderThatKeepsARequestFromClosingTheDatabasesCostsThemAPassNotARebuild) {
    dctest::WriteFile(tmp_ / "registry/settings.ini", "[DataClassification]\nnLockWaitSeconds=3\n");
    const std::string a = tmp_ / "va", w1 = tmp_ / "w1";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, w1}));
    const std::string w1Folder = DbFolder(w1);
    // w1 open for a change; a reader's shared lock taken beside its open
    // transaction keeps the close of a request about w1 (which closes w1's
    // databases alone), or the idle close should it come first, from
    // committing.
    Work(w1, "W", 30);
    ASSERT_TRUE(WaitFor([&] { return !Closed(w1Folder); })) << Log();
    Reader reader(w1Folder + "/.db.qz");
    ASSERT_NE(reader.db, nullptr);
    std::thread ask([&] { EXPECT_EQ(RunTool({"changed", "--since", "0", w1}).status, 0); });
    ASSERT_TRUE(WaitForLog("failed (")) << Log();
    reader.End();
    ask.join();
    Work(w1, "X", 10);
    ExpectVerifyClean(w1);
    ASSERT_TRUE(WaitFor([&] { return LetGo(w1, w1Folder); })) << Log();
    ExpectSameAsFreshScanOf(w1, w1Folder);
    const std::string log = Log();
    EXPECT_NE(log.find("reconciling the catalogue of " + w1), std::string::npos) << log;
    EXPECT_EQ(log.find("rebuilding the catalogue of " + w1, log.find("serving 2 volume(s)")), std::string::npos) << log;
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

}  // namespace
