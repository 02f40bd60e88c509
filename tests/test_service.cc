// The host service end to end: a real `dccatalog service` over real ext4
// loop volumes mounted in a private mount namespace of the test process
// (each test runs in its own process), changed with ordinary system calls,
// asked through `changed` and `verify`, and every catalogue compared with a
// fresh full scan of its volume (every column but TIME). Needs root, mount
// namespaces, loop devices, mkfs.ext4 and fanotify file-system marks;
// skipped otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SysUtil.h"
#include "support/fixtures.h"
#include "support/watch_process.h"
#include "support/catalogue_oracle.h"
#include "support/service_volumes.h"
#include "tests/test_volumes_common.h"

namespace {

using dctest::ReadFile;

using Result = dctest::ToolResult;

using dctest::EnvOf;
using dctest::Put;
using dctest::RunArgv;

class ServiceTest : public dctest::ServiceVolumesTest {
protected:
    ServiceTest() : ServiceVolumesTest(dctest::ToolBinary()) {}

    Result Tool(const std::vector<std::string>& args) { return RunTool(args, true); }

    // verify through the running service, then the catalogue against a
    // fresh full scan of the volume.
    void ExpectClean(const std::string& mp) {
        ExpectVerifyClean(mp);
        ExpectSameAsFreshScan(mp);
    }

    void ExpectSameAsFreshScan(const std::string& mp) { ExpectSameAsFreshScanOf(mp, DbFolder(mp)); }

    // A run with the seams on, no drain at its orderly stop and the database
    // thread held (it takes no record while the hold file exists) once
    // every one of mps is watched: what work changes is saved in the
    // buffer, not applied.
    void RunHeld(const std::vector<std::string>& mps, const std::function<void()>& work) {
        const std::string hold = tmp_ / "hold";
        env_.push_back("DCCATALOG_WATCH_TEST_SEAMS=" + hold);
        ASSERT_NO_FATAL_FAILURE(Start({"--drain-seconds", "0"}));
        ASSERT_TRUE(WaitFor([&] { return AllWatched(mps); })) << Log();
        dctest::WriteFile(hold, "");
        work();
        EXPECT_EQ(Stop(SIGTERM), 0) << Log();
        env_.pop_back();
    }
};

// The same kinds of change on a volume; tag keeps the names of two volumes
// apart, so a record applied to the wrong one shows as a foreign name.
void Workload(const std::string& root, const std::string& tag, int n) {
    std::string d = root + "/" + tag;
    mkdir(d.c_str(), 0755);
    mkdir((d + "/sub").c_str(), 0755);
    for (int i = 0; i < n; ++i) Put(d + "/f" + std::to_string(i), std::string(static_cast<size_t>(i % 7), 'x'));
    for (int i = 0; i < n; i += 3) rename((d + "/f" + std::to_string(i)).c_str(), (d + "/sub/g" + std::to_string(i)).c_str());
    for (int i = 1; i < n; i += 5) unlink((d + "/f" + std::to_string(i)).c_str());
    for (int i = 2; i < n; i += 7) chmod((d + "/f" + std::to_string(i)).c_str(), 0600);
    if (link((d + "/f4").c_str(), (d + "/sub/hard").c_str()) != 0) {
    }
    if (symlink("f5", (d + "/sym").c_str()) != 0) {
    }
    mkdir((d + "/gone").c_str(), 0755);
    Put(d + "/gone/x");
    unlink((d + "/gone/x").c_str());
    rmdir((d + "/gone").c_str());
}

TEST_F(ServiceTest, TwoVolumesUnderOneWorkloadEachMatchAFreshScan) {
    std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, b}));
    std::thread ta(Workload, a, "A", 400);
    std::thread tb(Workload, b, "B", 400);
    ta.join();
    tb.join();
    ExpectClean(a);
    ExpectClean(b);
    // volumes list: watched, its row count, the time of its full scan, a lag.
    Result list = Tool({"volumes", "list"});
    ASSERT_EQ(list.status, 0) << list.out;
    for (const std::string& mp : {a, b}) {
        dctest::Catalogue catalogue;
        std::string error;
        ASSERT_TRUE(dctest::ReadCatalogue(DbFolder(mp), &catalogue, &error)) << error;
        size_t at = list.out.find(mp + "\t");
        ASSERT_NE(at, std::string::npos) << list.out;
        std::string line = list.out.substr(at, list.out.find('\n', at) - at);
        std::vector<std::string> f;
        for (size_t i = 0; i <= line.size();) {
            size_t t = line.find('\t', i);
            if (t == std::string::npos) t = line.size();
            f.push_back(line.substr(i, t - i));
            i = t + 1;
        }
        ASSERT_EQ(f.size(), 11u) << line;
        EXPECT_EQ(f[7], "watched") << line;
        EXPECT_EQ(f[8], std::to_string(catalogue.rows.size())) << line;
        EXPECT_GT(std::stoll(f[9]), 0) << line;
        EXPECT_GE(std::stoll(f[10]), 0) << line;
    }
    // Each volume's changed list holds its own names only.
    Result ca = Tool({"changed", "--since", "0", a});
    Result cb = Tool({"changed", "--since", "0", b});
    EXPECT_NE(ca.out.find(a + "/A/sub/g0"), std::string::npos) << ca.out;
    EXPECT_EQ(ca.out.find("/B/"), std::string::npos);
    EXPECT_EQ(cb.out.find("/A/"), std::string::npos);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    for (const std::string& mp : {a, b}) {
        EXPECT_NE(Log().find("device " + std::to_string(Devt(mp)) + ": records "), std::string::npos) << Log();
        ExpectSameAsFreshScan(mp);
    }
    EXPECT_EQ(Log().find("dropped (not monitored) 1"), std::string::npos) << Log();
}

class ServiceMountTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServiceMountTest, AVolumeMountedIsPickedUpAndOneUnmountedIsClosed) {
    bool retain = GetParam() != 0;
    // The databases outside the volumes (test_service_unmount.cc has them on
    // the volume too).
    dctest::MakeDirs(tmp_ / "dbs");
    dctest::WriteFile(tmp_ / "registry/settings.ini",
                      std::string("[DataClassification]\nnRetainUnMountedVolumes=") + (retain ? "1" : "0") +
                          "\nDB_FOLDER=" + (tmp_ / "dbs") + "\n");
    std::string a = tmp_ / "va", b = tmp_ / "vb", c = tmp_ / "vc";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, b}));
    ASSERT_NO_FATAL_FAILURE(Mount(c));
    Workload(a, "A", 50);
    ASSERT_TRUE(WaitFor([&] { return State(c) == "watched"; })) << Log();
    Workload(c, "C", 50);
    ExpectClean(c);
    ExpectClean(a);

    std::string bFolder = DbFolder(b);
    uint64_t bDevt = Devt(b);
    Workload(b, "B", 50);
    // Applied (the answer says so); then idle, it holds nothing of the
    // volume open and a plain umount works.
    ASSERT_EQ(Tool({"changed", "--since", "0", b}).status, 0);
    ASSERT_TRUE(WaitFor([&] { return umount2(b.c_str(), 0) == 0; })) << strerror(errno) << "\n" << Log();
    ASSERT_TRUE(WaitFor([&] { return Log().find(b + " is no longer mounted") != std::string::npos; })) << Log();
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(tmp_ / "state/service/status").find(std::to_string(bDevt) + " ") == std::string::npos;
    })) << Log();
    EXPECT_EQ(VolumeRows(b).size(), retain ? 1u : 0u);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    std::string log = Log();
    // Mounted again: its databases were closed in good order.
    Result r = RunArgv({"mount", "-o", "loop,noatime", tmp_ / "img2", b}, {}, tmp_ / "cmd.out");
    ASSERT_EQ(r.status, 0) << r.out;
    auto rows = voltest::Query(bFolder + "/.db.qz", "SELECT GRACEFUL_SHUTDOWN, FULL_SCAN FROM TIME");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1") << log;
    EXPECT_EQ(rows[0][1], "1");
    std::string fresh = tmp_ / "fresh";
    Result s = Tool({"scan", "--db", fresh, b});
    ASSERT_EQ(s.status, 0) << s.out;
    EXPECT_EQ(dctest::CompareCatalogues(fresh, bFolder), "");
}

INSTANTIATE_TEST_SUITE_P(Retain, ServiceMountTest, ::testing::Values(0, 1));

TEST_F(ServiceTest, OrderlyRestartReplaysEveryVolumeAndSigkillReconcilesBoth) {
    std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, b}));
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    // The database thread held, no drain at the stop: every record of the
    // workload is saved.
    ASSERT_NO_FATAL_FAILURE(RunHeld({a, b}, [&] {
        EXPECT_EQ(Log().find("rebuilding"), std::string::npos) << Log();
        std::thread ta(Workload, a, "A", 1500);
        std::thread tb(Workload, b, "B", 1500);
        ta.join();
        tb.join();
    }));
    // Records of both volumes wait in the saved swap files.
    std::string dump;
    for (int i = 0; i < 64; ++i) {
        std::string f = tmp_ / ("state/service/buffer/swap." + std::to_string(i));
        if (access(f.c_str(), F_OK) == 0) dump += Tool({"dump", f}).out;
    }
    for (const std::string& mp : {a, b})
    {
        char hex[32];
        snprintf(hex, sizeof hex, "devt............. 0x%llx\n", static_cast<unsigned long long>(Devt(mp)));
        EXPECT_NE(dump.find(hex), std::string::npos) << mp;
    }
    // Changed while nothing watched it: the pass at the start finds it.
    Workload(a, "A3", 100);

    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Log().find("rebuilding"), std::string::npos) << Log();
    for (const std::string& mp : {a, b})
        EXPECT_NE(Log().find("the previous run ended in order; its saved records are replayed first; "
                             "reconciling the catalogue of " + mp + " with the disk"),
                  std::string::npos)
            << Log();
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    ExpectClean(a);
    ExpectClean(b);

    // Killed: changes not applied and changes made while it is down are
    // caught by the reconcile pass of both volumes at the next start (their
    // databases are sound).
    Workload(a, "A2", 100);
    EXPECT_EQ(Stop(SIGKILL), 128 + SIGKILL);
    Workload(b, "B2", 100);
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const std::string& mp : {a, b})
        EXPECT_NE(Log().find("the previous run did not end in order (records may be lost); reconciling the "
                             "catalogue of " + mp + " with the disk"),
                  std::string::npos)
            << Log();
    EXPECT_EQ(Log().find("rebuilding"), std::string::npos) << Log();
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    ExpectClean(a);
    ExpectClean(b);
}

TEST_F(ServiceTest, SavedRecordsOfAVolumeNoLongerServedAreCountedAndDropped) {
    std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, b}));
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    ASSERT_NO_FATAL_FAILURE(RunHeld({a, b}, [&] {
        Workload(a, "A", 200);
        Workload(b, "B", 200);
    }));
    // b leaves the catalogue (FILTER) while its records wait in the buffer.
    voltest::Exec(tmp_ / "registry/DataClassification/volume_db.qz",
                  "INSERT INTO FILTER VALUES (" + voltest::Lit(b) + ")");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched"; })) << Log();
    EXPECT_EQ(State(b), "");
    ExpectClean(a);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    std::string log = Log();
    std::string mark = "device " + std::to_string(Devt(b)) + ": records ";
    size_t at = log.find(mark);
    ASSERT_NE(at, std::string::npos) << log;
    unsigned long long records = 0, applied = 0, dropped = 0;
    ASSERT_EQ(sscanf(log.c_str() + at + mark.size(), "%llu, applied %llu, dropped (not monitored) %llu", &records,
                     &applied, &dropped),
              3)
        << log.substr(at, 120);
    EXPECT_GT(records, 100u);
    EXPECT_EQ(applied, 0u);
    EXPECT_EQ(dropped, records);
}

TEST_F(ServiceTest, LostEventsReconcileEveryVolumeWhileCapturing) {
    std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    ASSERT_NO_FATAL_FAILURE(Mount(b));
    env_.push_back("DCCATALOG_WATCH_TEST_SEAMS=1");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    Workload(a, "A", 100);
    kill(pid_, SIGUSR1);  // the next batch reports an event-queue overflow
    Workload(b, "B", 100);
    for (const std::string& mp : {a, b})
        EXPECT_TRUE(WaitFor([&] {
            return Log().find("events were lost; reconciling the catalogue of " + mp + " with the disk") !=
                   std::string::npos;
        })) << Log();
    Workload(a, "A2", 50);
    Workload(b, "B2", 50);
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    ExpectClean(a);
    ExpectClean(b);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

TEST_F(ServiceTest, AHostileMountPointWorksEndToEnd) {
    std::string hostile = tmp_ / "it's a \"vol\"\n two  blanks";
    std::string plain = tmp_ / "plain";
    ASSERT_NO_FATAL_FAILURE(Mount(hostile));
    ASSERT_NO_FATAL_FAILURE(Mount(plain));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(hostile) == "watched" && State(plain) == "watched"; })) << Log();
    Workload(hostile, "H", 60);
    Workload(plain, "P", 60);
    Result c = Tool({"changed", "--since", "0", hostile});
    EXPECT_EQ(c.status, 0) << c.out;
    EXPECT_NE(c.out.find("H/sub/g0"), std::string::npos) << c.out;
    ExpectClean(hostile);
    ExpectClean(plain);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Log().find("rebuilding"), std::string::npos) << Log();
    // Served once its reconcile pass is done.
    ASSERT_TRUE(WaitFor([&] { return State(hostile) == "watched"; })) << Log();
    ExpectClean(hostile);
}

// A folder moved into a volume from a place the catalogue leaves out (here
// the volume's own database folder) with more entries than the walk budget:
// the settle rules leave it to a reconcile pass of that volume, which runs
// before the next answer.
TEST_F(ServiceTest, AFolderMovedInPastTheWalkBudgetIsReconciledBeforeTheAnswer) {
    dctest::WriteFile(tmp_ / "registry/settings.ini", "[DataClassification]\nnWatchWalkBudget = 5\n");
    std::string a = tmp_ / "va";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched"; })) << Log();
    std::string planted = DbFolder(a) + "/planted";
    ASSERT_FALSE(DbFolder(a).empty());
    dctest::MakeDirs(planted + "/deeper");
    for (int i = 0; i < 40; ++i) dctest::WriteFile(planted + "/deeper/f" + std::to_string(i), "x");
    ASSERT_EQ(rename(planted.c_str(), (a + "/moved").c_str()), 0);
    ExpectClean(a);
    std::string log = Log();
    EXPECT_NE(log.find("more than 5 entries to add one by one; reconciling the catalogue of " + a + " with the disk"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("rebuilding", log.find("serving ")), std::string::npos) << log;
    Workload(a, "A", 50);
    ExpectClean(a);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

TEST_F(ServiceTest, MonitorModeRemovesAVolumeDroppedFromMonitor) {
    std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    ASSERT_NO_FATAL_FAILURE(Mount(b));
    ASSERT_EQ(Tool({"volumes", "init"}).status, 0);
    std::string cat = tmp_ / "registry/DataClassification/volume_db.qz";
    voltest::Exec(cat, "INSERT INTO MONITOR VALUES (" + voltest::Lit(a) + "), (" + voltest::Lit(b) + ")");
    ASSERT_NO_FATAL_FAILURE(Start({"--monitor"}));
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    std::string bFolder = DbFolder(b);
    voltest::Exec(cat, "DELETE FROM MONITOR WHERE VOLNAME=" + voltest::Lit(b));
    // Any change of the mount table runs the volume scan again.
    ASSERT_NO_FATAL_FAILURE(Mount(tmp_ / "vc"));
    ASSERT_TRUE(WaitFor([&] { return State(b).empty(); })) << Log();
    EXPECT_EQ(VolumeRows(b).size(), 0u);
    EXPECT_NE(access(bFolder.c_str(), F_OK), 0) << bFolder;
    EXPECT_EQ(State(tmp_ / "vc"), "");  // not in MONITOR
    Workload(a, "A", 50);
    ExpectClean(a);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}


// ---- lost events, failures and busy volumes --------------------------------

// The paths `changed --since T MP` lists, one per line of its output.
std::vector<std::string> ChangedPaths(const std::string& out) {
    std::vector<std::string> paths;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) paths.push_back(line);
    return paths;
}

// A second after now: rows written before it carry an earlier TIME.
long long NextSecond() {
    const time_t t0 = time(nullptr);
    while (time(nullptr) <= t0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return static_cast<long long>(time(nullptr));
}

// Lost events (an overflow of the one fanotify group: every volume) and a
// record that fails to apply (its volume only) are repaired by a reconcile
// pass of the volumes concerned, never by a rebuild: `changed --since T`
// then lists the real changes made after T (and the folder holding them),
// not every row of the volume, and every column equals a fresh scan.
struct LossCase {
    const char* name;
    int signal;        // the test seam that loses or fails
    const char* why;   // the start of the reconcile line
    bool everyVolume;  // every volume is reconciled, not only the first
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class ServiceLossTest : public ServiceTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(ServiceLossTest, ReconcilesTheVolumesConcernedAndListsOnlyTheRealChanges) {
    const LossCase& c = GetParam();
    std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    ASSERT_NO_FATAL_FAILURE(Mount(b));
    for (const std::string& mp : {a, b}) {
        mkdir((mp + "/base").c_str(), 0755);
        for (int i = 0; i < 40; ++i) Put(mp + "/base/f" + std::to_string(i));
    }
    env_.push_back("DCCATALOG_WATCH_TEST_SEAMS=1");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    const long long since = NextSecond();
    const size_t served = Log().find("serving ");
    Put(a + "/new1");
    Put(b + "/new1");
    // Every record so far applied (an answer comes after the records queued
    // before its request): the seam then hits the next batch or record,
    // a's, made after the signal, and never b's, nor the writes of an idle
    // volume's close or reopen (its database folder lies outside the tree).
    for (const std::string& mp : {a, b}) {
        Result r = Tool({"changed", mp});
        ASSERT_EQ(r.status, 0) << r.out << Log();
    }
    // And both idle again (their databases closed): a's new2 then opens its
    // databases before the seam meets it.
    ASSERT_TRUE(WaitFor([&] { return Closed(DbFolder(a)) && Closed(DbFolder(b)); })) << Log();
    kill(pid_, c.signal);
    // A request now has every volume's databases written (their folders lie
    // on the volumes, outside the trees): those records must not take the
    // seam either.
    {
        Result r = Tool({"changed", b});
        ASSERT_EQ(r.status, 0) << r.out << Log();
    }
    Put(a + "/new2");
    const std::string lineA = std::string(c.why) + "; reconciling the catalogue of " + a + " with the disk";
    ASSERT_TRUE(WaitFor([&] { return Log().find(lineA, served) != std::string::npos; })) << Log();
    if (c.everyVolume) {
        const std::string lineB = std::string(c.why) + "; reconciling the catalogue of " + b + " with the disk";
        EXPECT_TRUE(WaitFor([&] { return Log().find(lineB, served) != std::string::npos; })) << Log();
    }
    Put(b + "/new2");
    for (const std::string& mp : {a, b}) {
        Result r = Tool({"changed", "--since", std::to_string(since), mp});
        ASSERT_EQ(r.status, 0) << r.out << Log();
        std::vector<std::string> got = ChangedPaths(r.out);
        std::sort(got.begin(), got.end());
        // The volume's root folder holds the new files: its times changed.
        std::vector<std::string> want = {mp, mp + "/new1", mp + "/new2"};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << mp << "\n" << Log();
        ExpectClean(mp);
    }
    std::string log = Log().substr(served);
    EXPECT_EQ(log.find("rebuilding"), std::string::npos) << log;
    EXPECT_EQ(log.find("reconciling the catalogue of " + b) != std::string::npos, c.everyVolume) << log;
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Losses, ServiceLossTest,
    ::testing::Values(LossCase{"Overflow", SIGUSR1, "the kernel's event queue overflowed and events were lost", true},
                      LossCase{"ApplyFailure", SIGUSR2, "could not be applied", false}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// A reconcile pass that fails (a one-shot trigger in the volume's real files
// database refuses the row the pass inserts for a file made while no service
// ran) leaves a rebuild of that volume alone, which builds fresh databases;
// the other volume is reconciled as usual.
TEST_F(ServiceTest, AReconcilePassThatFailsRebuildsThatVolume) {
    std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    ASSERT_NO_FATAL_FAILURE(Mount(b));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    Workload(a, "A", 30);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    Put(a + "/poison");
    Put(b + "/fine");
    voltest::Exec(DbFolder(a) + "/.db.qz",
                  "CREATE TRIGGER inject BEFORE INSERT ON FILES WHEN NEW.NAME='poison' "
                  "BEGIN SELECT RAISE(FAIL, 'injected'); END");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] {
        return Log().find("the reconcile of " + a + " failed; rebuilding the catalogue of " + a + " by a full scan") !=
               std::string::npos;
    })) << Log();
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    EXPECT_EQ(Log().find("rebuilding the catalogue of " + b), std::string::npos) << Log();
    Put(a + "/after");
    ExpectClean(a);
    ExpectClean(b);
    auto rows = voltest::Query(DbFolder(a) + "/.db.qz", "SELECT COUNT(*) FROM sqlite_master WHERE name='inject'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "0");
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// Keeps a volume busy until it is destroyed: threads that each swap pairs
// of files in a folder of their own (RENAME_EXCHANGE), one pair after the
// other, without a pause. The kernel merges a swap into the same one still
// queued, so the queue holds a few hundred events at most (well within one
// read), and every read finds new ones: the queue is never found empty.
class Busy {
public:
    explicit Busy(const std::string& root) {
        for (int t = 0; t < 4; ++t) {
            std::string d = root + "/busy" + std::to_string(t);
            mkdir(d.c_str(), 0755);
            std::vector<std::pair<std::string, std::string>> pairs;
            for (int i = 0; i < 75; ++i) {
                pairs.emplace_back(d + "/p" + std::to_string(i), d + "/q" + std::to_string(i));
                Put(pairs.back().first);
                Put(pairs.back().second);
            }
            threads_.emplace_back([this, pairs] {
                while (!stop_.load())
                    for (const auto& pq : pairs)
                        renameat2(AT_FDCWD, pq.first.c_str(), AT_FDCWD, pq.second.c_str(), RENAME_EXCHANGE);
            });
        }
    }
    ~Busy() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A volume that never goes quiet (another process keeps changing it) holds
// neither a request about another volume, nor one about itself, nor the
// stop: each drains what the kernel held when it came, not until the queue
// is found empty. The records the stop leaves are saved; the next start
// replays them before its pass, so their old attributes do not undo what the
// pass finds.
TEST_F(ServiceTest, ABusyVolumeHoldsNeitherARequestNorTheStop) {
    std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    ASSERT_NO_FATAL_FAILURE(Mount(b));
    ASSERT_NO_FATAL_FAILURE(Start({"--drain-seconds", "2"}));
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    Put(a + "/quiet");
    {
        Busy busy(b);
        for (const std::string& mp : {a, b}) {
            Result r;
            r.status = dctest::RunProcess({DCCATALOG_BIN, "changed", "--since", "0", mp}, tmp_ / "tool.out",
                                          tmp_ / "tool.out", StateEnv(), 60);
            r.out = ReadFile(tmp_ / "tool.out");
            EXPECT_EQ(r.status, 0) << mp << ": " << r.out.substr(0, 2000) << "\n" << Log();
            if (mp == a) {
                EXPECT_NE(r.out.find(a + "/quiet\n"), std::string::npos) << r.out;
            }
        }
        kill(pid_, SIGTERM);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int st = 0;
        bool ended = false;
        while (!(ended = waitpid(pid_, &st, WNOHANG) == pid_) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(ended) << "the stop did not end the service\n" << Log();
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << Log();
    }
    // Quiet again: the next start reconciles both (no rebuild).
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    EXPECT_EQ(Log().find("rebuilding"), std::string::npos) << Log();
    ExpectClean(a);
    ExpectClean(b);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// The journal buffer's swap files are capped (nRawBufferMaxDiskSize) and a
// held database thread lets them fill: blocks past the cap are dropped,
// records of both volumes with them. Once the thread runs again every volume
// is reconciled; the orderly end saves nothing and records no volume as
// closed in order; the next start reconciles both again. Every column then
// equals a fresh scan.
TEST_F(ServiceTest, RecordsDroppedAtTheBufferCapAreReconciledOnEveryVolume) {
    dctest::WriteFile(tmp_ / "registry/settings.ini", "[DataClassification]\nnRawBufferMaxDiskSize = 4\n");
    std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    ASSERT_NO_FATAL_FAILURE(Mount(b));
    const std::string hold = tmp_ / "hold";
    env_.push_back("DCCATALOG_WATCH_TEST_SEAMS=" + hold);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    const size_t served = Log().find("serving ");
    dctest::WriteFile(hold, "");
    // Distinct long names (the kernel merges nothing): about 500 bytes of
    // records per rename, far more than the blocks in memory and 4 MiB.
    const std::string stem = a + "/" + std::string(120, 'n');
    Put(stem + "0");
    const std::string capLine = "reached its cap of 4 MiB (nRawBufferMaxDiskSize) and drops records; the catalogue "
                                "of every volume is reconciled with the disk once the buffer has room again";
    int moved = 0;
    for (; moved < 200000 && Log().find(capLine) == std::string::npos; moved += 2000)
        for (int i = moved; i < moved + 2000; ++i)
            rename((stem + std::to_string(i)).c_str(), (stem + std::to_string(i + 1)).c_str());
    ASSERT_NE(Log().find(capLine), std::string::npos) << Log();
    // Changes of both volumes while blocks are dropped.
    Workload(b, "B", 40);
    for (int i = moved; i < moved + 4000; ++i)
        rename((stem + std::to_string(i)).c_str(), (stem + std::to_string(i + 1)).c_str());
    Workload(a, "A", 40);
    unlink(hold.c_str());
    for (const std::string& mp : {a, b})
        EXPECT_TRUE(WaitFor([&] {
            return Log().find("records were dropped at the journal buffer's cap; reconciling the catalogue of " + mp +
                                  " with the disk",
                              served) != std::string::npos;
        })) << Log();
    ExpectClean(a);
    ExpectClean(b);
    EXPECT_EQ(Log().find("rebuilding", served), std::string::npos) << Log();
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    EXPECT_NE(Log().find("records were dropped at the journal buffer's cap in this run, so nothing is saved and the "
                         "databases are not recorded as closed in order: the next start reconciles the catalogue of "
                         "every volume"),
              std::string::npos)
        << Log();
    const std::string closed = ReadFile(tmp_ / "state/service/cache/GracefullClosedDbs");
    for (const std::string& mp : {a, b})
        EXPECT_EQ(closed.find(std::to_string(Devt(mp))), std::string::npos) << closed;
    env_.pop_back();
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const std::string& mp : {a, b})
        EXPECT_NE(Log().find("; reconciling the catalogue of " + mp + " with the disk"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("rebuilding"), std::string::npos) << Log();
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "watched"; })) << Log();
    ExpectClean(a);
    ExpectClean(b);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

}  // namespace

namespace {

// Records saved by an orderly stop carry the attributes entries had when
// their events were read. A start whose walk of a volume comes before they
// are applied (a rebuild, or a pass run at a lost-events marker among them)
// must not apply them after it: a change made while the service was down
// has no event that would put it back. The saved records here set modes,
// sizes and a new file on two volumes, and the time while stopped undoes
// that; every column must then equal a fresh scan.
struct ServiceReplayCase {
    const char* name;
    bool rescan;         // the start is given --rescan
    bool untrusted;      // each volume's schema version is changed while stopped
    bool savedOverflow;  // an event-queue overflow marker lies among the saved records
    const char* startLine;  // what the start says about each volume's walk (then " of MOUNTPOINT")
};

class ServiceReplayTest : public ServiceTest, public ::testing::WithParamInterface<ServiceReplayCase> {};

TEST_P(ServiceReplayTest, SavedRecordsNeverUndoAWalkOfANewerDisk) {
    const ServiceReplayCase& c = GetParam();
    const std::vector<std::string> vols = {tmp_ / "va", tmp_ / "vb"};
    for (const std::string& mp : vols) ASSERT_NO_FATAL_FAILURE(Mount(mp));
    for (const std::string& mp : vols)
        for (const char* f : {"/m", "/w", "/keep"}) Put(mp + f, "0123456789");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return AllWatched(vols); })) << Log();
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    ASSERT_NO_FATAL_FAILURE(RunHeld(vols, [&] {
        if (c.savedOverflow) {
            // The overflow marker goes in with the reader's next batch,
            // ahead of the changes below (checked in the saved files).
            ASSERT_EQ(0, kill(pid_, SIGUSR1));
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) Put(vols[0] + "/kick", std::to_string(i));
        }
        for (const std::string& mp : vols) {
            chmod((mp + "/m").c_str(), 0600);
            Put(mp + "/w", "a longer content than before");
            Put(mp + "/n", "new");
        }
    }));
    EXPECT_NE(Log().find("unapplied records are saved for the next start"), std::string::npos) << Log();
    if (c.savedOverflow) {
        std::string dump;
        for (int i = 0; i < 64; ++i) {
            std::string f = tmp_ / ("state/service/buffer/swap." + std::to_string(i));
            if (access(f.c_str(), F_OK) == 0) dump += Tool({"dump", f}).out;
        }
        const size_t overflow = dump.find("dccatalog-service:overflow");
        ASSERT_NE(overflow, std::string::npos) << dump.substr(0, 4000);
        ASSERT_NE(dump.find("mode............. 100600", overflow), std::string::npos) << dump.substr(0, 4000);
    }
    // While the service is down: the saved records' state is undone.
    for (const std::string& mp : vols) {
        chmod((mp + "/m").c_str(), 0644);
        Put(mp + "/w", "short");
        unlink((mp + "/n").c_str());
        if (c.untrusted) voltest::Exec(DbFolder(mp) + "/.db.qz", "UPDATE TIME SET VERSION='9.9'");
    }

    ASSERT_NO_FATAL_FAILURE(Start(c.rescan ? std::vector<std::string>{"--rescan"} : std::vector<std::string>{}));
    for (const std::string& mp : vols) {
        EXPECT_TRUE(WaitForLog(std::string(c.startLine) + mp)) << Log();
        EXPECT_TRUE(WaitFor([&] {
            return Log().find(" saved records of the previous run are dropped: ") != std::string::npos &&
                   Log().find(" of " + mp + " covers them") != std::string::npos;
        })) << Log();
    }
    ASSERT_TRUE(WaitFor([&] { return AllWatched(vols); })) << Log();
    for (const std::string& mp : vols) ExpectVerifyClean(mp);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    for (const std::string& mp : vols) ExpectSameAsFreshScan(mp);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ServiceReplayTest,
    ::testing::Values(
        ServiceReplayCase{"Rescan", true, false, false, "--rescan given; rebuilding the catalogue of "},
        ServiceReplayCase{"Untrusted", false, true, false, "9.9', not 10.1); rebuilding the catalogue of "},
        ServiceReplayCase{"SavedOverflow", false, false, true,
                          "the kernel's event queue overflowed and events were lost; reconciling the catalogue of "}),
    [](const ::testing::TestParamInfo<ServiceReplayCase>& i) { return std::string(i.param.name); });

// ---- a volume that comes back -------------------------------------------------

// The lines of `changed --all` output, sorted.
std::vector<std::string> SortedLines(const std::string& out) {
    std::vector<std::string> v = ChangedPaths(out);
    std::sort(v.begin(), v.end());
    return v;
}

struct RemountCase {
    const char* name;
    bool dbFolder;     // databases under DB_FOLDER (else on the volume)
    bool retain;       // nRetainUnMountedVolumes 1
    bool otherDevice;  // mounted again through another loop device (a new DEVLABEL)
    bool stopped;      // the service is stopped while the volume is away
    bool newcomer;     // a new volume is mounted while it is away (DB_FOLDER: it gets its row number)
};

void PrintTo(const RemountCase& c, std::ostream* os) { *os << c.name; }

class ServiceRemountTest : public ServiceTest, public ::testing::WithParamInterface<RemountCase> {
protected:
    // A free loop device other than not, attached to img.
    std::string Attach(const std::string& img, const std::string& notDev) {
        Result r = RunArgv({"losetup", "-f", "--show", img}, {}, tmp_ / "cmd.out");
        std::string dev = r.out.substr(0, r.out.find('\n'));
        if (r.status != 0 || dev != notDev || notDev.empty()) return r.status == 0 ? dev : "";
        // The same device again: the next free one, then this one let go.
        Result s = RunArgv({"losetup", "-f", "--show", img}, {}, tmp_ / "cmd.out");
        RunArgv({"losetup", "-d", dev}, {}, tmp_ / "cmd.out");
        return s.status == 0 ? s.out.substr(0, s.out.find('\n')) : "";
    }
    std::string DevLabel(const std::string& mp) {
        auto rows = voltest::Query(tmp_ / "registry/DataClassification/volume_db.qz",
                                   "SELECT DEVLABEL FROM VOLUME WHERE MOUNT_POINT=" + voltest::Lit(mp));
        return rows.size() == 1 ? rows[0][0] : "";
    }
};

// A volume unmounted, changed where the service cannot see it (mounted in a
// namespace of its own), and mounted again gets its own databases back,
// moved to the folder its new catalogue row names, and is reconciled: its
// change set across the absence is exact and its catalogue is a fresh
// scan's. A new volume never takes the absent one's databases.
TEST_P(ServiceRemountTest, AVolumeMountedAgainKeepsItsDatabasesAndItsChangeSet) {
    const RemountCase& c = GetParam();
    std::string settings = std::string("[DataClassification]\nnRetainUnMountedVolumes=") + (c.retain ? "1" : "0") + "\n";
    if (c.dbFolder) {
        dctest::MakeDirs(tmp_ / "dbs");
        settings += "DB_FOLDER=" + (tmp_ / "dbs") + "\n";
    }
    dctest::WriteFile(tmp_ / "registry/settings.ini", settings);
    std::string a = tmp_ / "va", b = tmp_ / "vb";
    // With a newcomer a has the highest row number, which the newcomer then
    // gets; else a has the lowest, so its new row gets a new number.
    ASSERT_NO_FATAL_FAILURE(Mount(c.newcomer ? b : a));
    ASSERT_NO_FATAL_FAILURE(Mount(c.newcomer ? a : b));
    const std::string imgA = tmp_ / (c.newcomer ? "img2" : "img1");
    mkdir((a + "/base").c_str(), 0755);
    for (const char* n : {"keep", "del", "ren", "mod"}) Put(a + "/base/" + n);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return AllWatched({a, b}); })) << Log();
    const std::string oldFolder = DbFolder(a), oldLabel = DevLabel(a);
    const uint64_t devA = Devt(a);
    const long long since = NextSecond();
    Put(a + "/served");
    ASSERT_TRUE(WaitFor([&] {
        Result r = Tool({"changed", "--since", std::to_string(since), a});
        return r.out.find(a + "/served") != std::string::npos;
    })) << Log();
    // A request commits what was read up to its second: once that is after
    // T, what a stop or an unmount leaves unknown starts after T.
    NextSecond();
    ASSERT_EQ(Tool({"changed", "--since", std::to_string(since), a}).status, 0) << Log();
    if (c.dbFolder) {
        // Lazily: the service holds the volume while it serves it.
        ASSERT_EQ(umount2(a.c_str(), MNT_DETACH), 0) << strerror(errno);
        ASSERT_TRUE(WaitFor([&] {
            return ReadFile(tmp_ / "state/service/status").find(std::to_string(devA) + " ") == std::string::npos;
        })) << Log();
    } else {
        // Its databases are on it: unmounted while no service holds them,
        // and the service started without it (its row goes unless retained).
        EXPECT_EQ(Stop(SIGTERM), 0) << Log();
        ASSERT_EQ(umount(a.c_str()), 0) << strerror(errno);
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    EXPECT_EQ(VolumeRows(a).size(), c.retain ? 1u : 0u);
    if (c.stopped) {
        EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    }
    std::string c1 = tmp_ / "vc";
    if (c.newcomer) {
        ASSERT_NO_FATAL_FAILURE(Mount(c1));
        if (c.stopped) {
            ASSERT_NO_FATAL_FAILURE(Start());
        }
        ASSERT_TRUE(WaitFor([&] { return State(c1) == "watched"; })) << Log();
        if (c.dbFolder && !c.retain) {
            EXPECT_EQ(DbFolder(c1), oldFolder);
        }
        ExpectClean(c1);
        if (c.stopped) {
            EXPECT_EQ(Stop(SIGTERM), 0) << Log();
        }
    }
    // A time while it is away: what is made and removed from then until
    // the pass at its next mount is known to nobody.
    const long long awayT = NextSecond();
    // Changed where no service sees it: a mount namespace of its own.
    const std::string away = tmp_ / "away";
    mkdir(away.c_str(), 0755);
    std::string script = "mount -o loop,noatime \"$1\" \"$2\" && cd \"$2\" && rm base/del && mv base/ren base/ren2 && "
                         "echo changed > base/mod && echo new > base/new && cd / && umount \"$2\"";
    Result ch = RunArgv({"unshare", "-m", "sh", "-c", script, "sh", imgA, away}, {}, tmp_ / "cmd.out");
    ASSERT_EQ(ch.status, 0) << ch.out;
    const size_t before = Log().size();
    if (c.otherDevice) {
        std::string dev = Attach(imgA, oldLabel);
        ASSERT_NE(dev, "");
        ASSERT_NE(dev, oldLabel);
        Result m = RunArgv({"mount", "-o", "noatime", dev, a}, {}, tmp_ / "cmd.out");
        ASSERT_EQ(m.status, 0) << m.out;
        RunArgv({"losetup", "-d", dev}, {}, tmp_ / "cmd.out");  // let go at the unmount
    } else {
        Result m = RunArgv({"mount", "-o", "loop,noatime", imgA, a}, {}, tmp_ / "cmd.out");
        ASSERT_EQ(m.status, 0) << m.out;
    }
    if (c.stopped) {
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched"; })) << Log();
    std::string log = Log().substr(c.stopped ? 0 : before);
    EXPECT_EQ(log.find("rebuilding the catalogue of " + a + " "), std::string::npos) << log;
    EXPECT_EQ(log.find("new volume " + a + ";"), std::string::npos) << log;
    const std::string folder = DbFolder(a);
    // Moved, unless a newcomer's databases are there now.
    if (folder != oldFolder && !(c.newcomer && DbFolder(c1) == oldFolder)) {
        struct stat sb;
        EXPECT_NE(lstat(oldFolder.c_str(), &sb), 0) << oldFolder << " is still there";
    }
    Result r = RunTool({"changed", "--all", "--since", std::to_string(since), a});
    EXPECT_EQ(r.status, 0) << r.err << Log();
    std::vector<std::string> want = {"A\t" + a + "/served",    "A\t" + a + "/base/new", "D\t" + a + "/base/del",
                                     "M\t" + a + "/base",      "M\t" + a + "/base/mod",
                                     "R\t" + a + "/base/ren\t" + a + "/base/ren2"};
    // The root holds a new file (and, with the databases on the volume, their
    // folder was renamed in it).
    want.push_back("M\t" + a);
    // The rename moved the file's change time while nothing watched: the
    // pass cannot tell that from a change of its attributes, and lists it.
    want.push_back("M\t" + a + "/base/ren2");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(SortedLines(r.out), want) << r.out << "\n" << Log();
    Result unseen = RunTool({"changed", "--all", "--since", std::to_string(awayT), a});
    EXPECT_EQ(unseen.status, 4) << unseen.out << unseen.err << Log();
    EXPECT_NE(unseen.err.find(": not watched from "), std::string::npos) << unseen.err;
    ExpectClean(a);
    if (c.newcomer) ExpectClean(c1);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();

    // A run killed between the move and its record leaves the record naming
    // the old place: the databases where the row names them are still its own.
    const std::string records = tmp_ / "state/service/volumes";
    const std::string now = c.dbFolder ? folder : folder.substr(a.size() + 1);
    const std::string then = c.dbFolder ? oldFolder : oldFolder.substr(a.size() + 1);
    int rewritten = 0;
    std::vector<std::string> names;
    if (DIR* d = opendir(records.c_str())) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string& name : names) {
        std::string text = ReadFile(records + "/" + name);
        size_t nl = text.find('\n');
        if (nl == std::string::npos || text.substr(nl + 2) != now) continue;
        dctest::WriteFile(records + "/" + name, text.substr(0, nl + 2) + then);
        ++rewritten;
    }
    EXPECT_EQ(rewritten, 1);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched"; })) << Log();
    EXPECT_EQ(Log().find("rebuilding the catalogue of " + a + " "), std::string::npos) << Log();
    Result again = RunTool({"changed", "--all", "--since", std::to_string(since), a});
    EXPECT_EQ(again.status, 0) << again.err << Log();
    EXPECT_EQ(SortedLines(again.out), want) << again.out;
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Remounts, ServiceRemountTest,
    ::testing::Values(RemountCase{"OnTheVolume", false, false, false, false, false},
                      RemountCase{"OnTheVolumeStopped", false, false, false, true, false},
                      RemountCase{"DbFolder", true, false, false, false, false},
                      RemountCase{"DbFolderNewcomerTakesItsNumber", true, false, false, false, true},
                      RemountCase{"DbFolderNewcomerStopped", true, false, false, true, true},
                      RemountCase{"RetainedOtherDevice", false, true, true, false, false},
                      RemountCase{"DbFolderRetainedOtherDevice", true, true, true, false, false}),
    [](const ::testing::TestParamInfo<RemountCase>& i) { return std::string(i.param.name); });

// Databases that are not a volume's own are never taken for its own, at
// every name the new volume could get: a copy of another volume's (root's,
// with that volume's creation time), and root's databases of a creation time
// no record knows in the folder of a row the volume scan has just made.
TEST_F(ServiceTest, CopiedOrUnknownDatabasesAreNotTaken) {
    std::string a = tmp_ / "va", c = tmp_ / "vc";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a}));
    Workload(a, "A", 20);
    ExpectClean(a);
    const std::string from = DbFolder(a);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    for (int unknown = 0; unknown < 2; ++unknown) {
        std::string mp = c + std::to_string(unknown);
        ASSERT_NO_FATAL_FAILURE(Mount(mp));
        mkdir((mp + "/C").c_str(), 0755);
        Put(mp + "/C/own");
        for (int n = 1; n <= 6; ++n) {
            std::string to = mp + "/.DATACLASS_" + std::to_string(n);
            Result cp = RunArgv({"cp", "-a", from, to}, {}, tmp_ / "cmd.out");
            ASSERT_EQ(cp.status, 0) << cp.out;
            // A creation time of its own: only the row's newness tells.
            if (unknown) voltest::Query(to + "/.db.qz", "UPDATE TIME SET DB_CREATION_TIME=1000000000");
        }
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    for (int unknown = 0; unknown < 2; ++unknown) {
        std::string mp = c + std::to_string(unknown);
        ASSERT_TRUE(WaitFor([&] { return State(mp) == "watched"; })) << Log();
        EXPECT_NE(Log().find("rebuilding the catalogue of " + mp + " by a full scan"), std::string::npos) << Log();
        EXPECT_NE(Log().find("the databases in " + DbFolder(mp) + " are not taken (" +
                             (unknown ? "they are older than the volume's catalogue row" : "they are those of the file system ")),
                  std::string::npos)
            << Log();
        Result r = RunTool({"changed", "--since", "0", mp});
        EXPECT_EQ(r.out.find("/A/"), std::string::npos) << r.out;
        ExpectClean(mp);
    }
    ExpectClean(a);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// A volume whose databases were removed while it was away is rebuilt by a
// full scan, saying why, and its catalogue is a fresh scan's.
TEST_F(ServiceTest, AVolumeWhoseDatabasesAreGoneIsRebuilt) {
    std::string a = tmp_ / "va";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a}));
    Workload(a, "A", 20);
    ExpectClean(a);
    const std::string rel = DbFolder(a).substr(a.size() + 1);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    ASSERT_EQ(umount(a.c_str()), 0) << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string away = tmp_ / "away";
    mkdir(away.c_str(), 0755);
    Result ch = RunArgv({"unshare", "-m", "sh", "-c", "mount -o loop \"$1\" \"$2\" && rm -r \"$2/$3\" && umount \"$2\"",
                         "sh", tmp_ / "img1", away, rel},
                        {}, tmp_ / "cmd.out");
    ASSERT_EQ(ch.status, 0) << ch.out;
    Result m = RunArgv({"mount", "-o", "loop,noatime", tmp_ / "img1", a}, {}, tmp_ / "cmd.out");
    ASSERT_EQ(m.status, 0) << m.out;
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched"; })) << Log();
    EXPECT_NE(Log().find("new volume " + a + " (the databases built for this file system are gone ("), std::string::npos)
        << Log();
    ExpectClean(a);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// Under DB_FOLDER a new volume that gets the row number of one that left,
// whose databases no record names (the records lost), does not take them:
// they are moved aside and it is built by a full scan.
TEST_F(ServiceTest, ANewVolumeNeverTakesTheDatabasesARemovedRowLeft) {
    dctest::MakeDirs(tmp_ / "dbs");
    dctest::WriteFile(tmp_ / "registry/settings.ini",
                      "[DataClassification]\nnRetainUnMountedVolumes=0\nDB_FOLDER=" + (tmp_ / "dbs") + "\n");
    std::string a = tmp_ / "va", b = tmp_ / "vb", c = tmp_ / "vc";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({b}));
    // a built in a later second than b: no creation time of b's tells it.
    NextSecond();
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched"; })) << Log();
    Workload(a, "A", 20);
    ExpectClean(a);
    const std::string left = DbFolder(a);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    ASSERT_EQ(RunArgv({"rm", "-r", tmp_ / "state/service/volumes"}, {}, tmp_ / "cmd.out").status, 0);
    ASSERT_EQ(umount2(a.c_str(), MNT_DETACH), 0) << strerror(errno);
    // A start without a: its row goes; the next new row gets its number.
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    ASSERT_NO_FATAL_FAILURE(Mount(c));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(c) == "watched"; })) << Log();
    ASSERT_EQ(DbFolder(c), left);
    EXPECT_NE(Log().find("the databases in " + left + " are not taken (they are older than the volume's catalogue row)"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("reconciling the catalogue of " + c), std::string::npos) << Log();
    Result r = RunTool({"changed", "--all", "--since", "0", c});
    EXPECT_EQ(r.out.find("/A/"), std::string::npos) << r.out;
    ExpectClean(c);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// Databases that cannot be moved to the folder the new row names (DB_FOLDER
// set meanwhile, on another file system) stay where they are, untouched, and
// the volume is built anew there, saying why.
TEST_F(ServiceTest, DatabasesThatCannotBeMovedStayAndTheVolumeIsRebuilt) {
    std::string a = tmp_ / "va";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a}));
    Workload(a, "A", 20);
    ExpectClean(a);
    const std::string old = DbFolder(a);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    ASSERT_EQ(umount(a.c_str()), 0) << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    dctest::MakeDirs(tmp_ / "dbs");
    dctest::WriteFile(tmp_ / "registry/settings.ini", "[DataClassification]\nDB_FOLDER=" + (tmp_ / "dbs") + "\n");
    Result m = RunArgv({"mount", "-o", "loop,noatime", tmp_ / "img1", a}, {}, tmp_ / "cmd.out");
    ASSERT_EQ(m.status, 0) << m.out;
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched"; })) << Log();
    const std::string now = DbFolder(a);
    ASSERT_NE(now, old);
    EXPECT_NE(Log().find("its databases in " + old + " cannot be moved to " + now + ": "), std::string::npos) << Log();
    EXPECT_NE(Log().find("rebuilding the catalogue of " + a + " by a full scan"), std::string::npos) << Log();
    auto rows = voltest::Query(old + "/.db.qz", "SELECT FULL_SCAN FROM TIME");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "1");
    ExpectClean(a);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// A block-for-block copy of a served volume has its UUID: it is a new
// volume, and never takes the databases the served one uses.
TEST_F(ServiceTest, ACopyOfAServedVolumeIsANewVolume) {
    dctest::MakeDirs(tmp_ / "dbs");
    dctest::WriteFile(tmp_ / "registry/settings.ini", "[DataClassification]\nDB_FOLDER=" + (tmp_ / "dbs") + "\n");
    std::string a = tmp_ / "va", d = tmp_ / "vd";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a}));
    Workload(a, "A", 20);
    ExpectClean(a);
    const std::string folder = DbFolder(a);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    ASSERT_EQ(umount(a.c_str()), 0) << strerror(errno);
    ASSERT_EQ(RunArgv({"cp", tmp_ / "img1", tmp_ / "copy"}, {}, tmp_ / "cmd.out").status, 0);
    ASSERT_EQ(RunArgv({"mount", "-o", "loop,noatime", tmp_ / "img1", a}, {}, tmp_ / "cmd.out").status, 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched"; })) << Log();
    mkdir(d.c_str(), 0755);
    ASSERT_EQ(RunArgv({"mount", "-o", "loop,noatime", tmp_ / "copy", d}, {}, tmp_ / "cmd.out").status, 0);
    ASSERT_TRUE(WaitFor([&] { return State(d) == "watched"; })) << Log();
    EXPECT_NE(Log().find("new volume " + d + " (its file system has the UUID of " + a), std::string::npos) << Log();
    EXPECT_EQ(DbFolder(a), folder);
    EXPECT_EQ(Log().find("its databases are moved from " + folder), std::string::npos) << Log();
    EXPECT_EQ(Log().find("rebuilding the catalogue of " + a + " "), std::string::npos) << Log();
    Put(a + "/after");
    ExpectClean(a);
    ExpectClean(d);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

}  // namespace

namespace {

// A user who may write a volume's top folder plants the fixed names of the
// database folders before the service starts: symbolic links on one volume
// (to a folder holding a file the clean-up of stale databases would delete
// through the link), folders of the user's own on another. The links are
// removed without being followed and the volume gets a folder of root's own;
// the foreign folders are refused with a line naming them and what to do,
// and once the administrator has given the folder to root the volume is
// taken up.
TEST_F(ServiceTest, PlantedDatabaseFoldersAreRemovedOrRefusedNeverFollowed) {
    const std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    ASSERT_NO_FATAL_FAILURE(Mount(b));
    const std::string target = tmp_ / "elsewhere";
    dctest::MakeDirs(target);
    dctest::WriteFile(target + "/.db.qz", "not a database");
    const uid_t user = 65534;
    for (int n = 1; n <= 12; ++n) {
        const std::string name = "/.DATACLASS_" + std::to_string(n);
        ASSERT_EQ(symlink(target.c_str(), (a + name).c_str()), 0) << strerror(errno);
        ASSERT_EQ(lchown((a + name).c_str(), user, user), 0);
        ASSERT_EQ(mkdir((b + name).c_str(), 0755), 0);
        ASSERT_EQ(chown((b + name).c_str(), user, user), 0);
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched"; })) << Log();
    const std::string folderA = DbFolder(a), folderB = DbFolder(b);
    ASSERT_FALSE(folderA.empty());
    ASSERT_FALSE(folderB.empty());
    struct stat st;
    ASSERT_EQ(lstat(folderA.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ReadFile(target + "/.db.qz"), "not a database");
    EXPECT_NE(Log().find(a + ": " + folderA + " was a symbolic link (to " + target + ") of user 65534 where its "
                         "database folder belongs: removed without following it; the databases get a folder of "
                         "root's own"),
              std::string::npos)
        << Log();
    const std::string refusal = b + " is not catalogued: its database folder " + folderB +
                                " belongs to user 65534 (mode 0755), not to root alone, so databases in it may be "
                                "planted: remove it";
    EXPECT_NE(Log().find(refusal), std::string::npos) << Log();
    EXPECT_EQ(State(b), "");
    Workload(a, "A", 40);
    ExpectClean(a);
    // Said once, not at every look.
    EXPECT_EQ(Log().find(refusal, Log().find(refusal) + 1), std::string::npos) << Log();
    ASSERT_EQ(chown(folderB.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(folderB.c_str(), 0700), 0);
    ASSERT_TRUE(WaitFor([&] { return State(b) == "watched"; })) << Log();
    Workload(b, "B", 40);
    ExpectClean(b);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

}  // namespace

namespace {

// The connections the service's request socket for mp holds now (accepted
// or waiting to be), from the kernel's table of local sockets.
int Connections(const std::string& dbFolder) {
    char stem[64];
    snprintf(stem, sizeof stem, "/watch-%016llx.sock", static_cast<unsigned long long>(Fnv1a64(dbFolder)));
    std::istringstream in(ReadFile("/proc/net/unix"));
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.size() >= strlen(stem) && line.compare(line.size() - strlen(stem), strlen(stem), stem) == 0) ++n;
    return n - 1;  // the listening socket
}

// The start names what is served, and what is not and why, once every
// start-up walk is done; a scan child says whose it is and which volume.
TEST_F(ServiceTest, TheStartSaysWhatIsServedAndWhatFailedAndWhy) {
    const std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    ASSERT_NO_FATAL_FAILURE(Mount(b));
    // b is full (root's reserve too) but for the block of one folder: its
    // database folder can be made, its databases cannot.
    ASSERT_EQ(mkdir((b + "/reserve").c_str(), 0755), 0);
    for (const char* size : {"1M", "4K"})
        for (int i = 0; i < 100000; ++i)
            if (RunArgv({"fallocate", "-l", size, b + "/fill" + size + std::to_string(i)}, {}, tmp_ / "cmd.out")
                    .status != 0)
                break;
    ASSERT_EQ(rmdir((b + "/reserve").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForLog("serving ")) << Log();
    const std::string log = Log();
    EXPECT_NE(log.find("capturing the events of 2 volume(s): "), std::string::npos) << log;
    const std::string line = "dccatalog: service: serving 1 volume(s): " + a + "; not serving 1 volume(s): " + b +
                             " (the full scan of " + b + " did not complete; the volume is not watched)\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_NE(log.find("dccatalog: service: " + b + ": the full scan of " + b + " failed: "), std::string::npos)
        << log;
    EXPECT_EQ(log.find("dccatalog: watch:"), std::string::npos) << log;
    // The status file follows within a second.
    EXPECT_TRUE(WaitFor([&] { return State(a) == "watched" && State(b) == "failed"; })) << State(a) << State(b);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// A request that waits while the service ends (its database thread held, so
// the request cannot be answered, and another one still waiting to be
// taken) is told that the service ends, never that the databases are locked.
TEST_F(ServiceTest, RequestsPendingAtAnOrderlyStopAreToldItEnds) {
    const std::string a = tmp_ / "va";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    const std::string hold = tmp_ / "hold";
    env_.push_back("DCCATALOG_WATCH_TEST_SEAMS=" + hold);
    ASSERT_NO_FATAL_FAILURE(Start({"--drain-seconds", "0"}));
    ASSERT_TRUE(WaitFor([&] { return State(a) == "watched"; })) << Log();
    const std::string folder = DbFolder(a);
    dctest::WriteFile(hold, "");
    Put(a + "/x");
    const int kClients = 3;
    std::vector<Result> results(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] {
            const std::string out = tmp_ / ("client" + std::to_string(i) + ".out");
            results[i].status =
                dctest::RunProcess({DCCATALOG_BIN, "changed", "--since", "0", a}, out, out, StateEnv(), 60);
            results[i].out = ReadFile(out);
        });
    bool connected = WaitFor([&] { return Connections(folder) >= kClients; });
    EXPECT_TRUE(connected) << Connections(folder);
    kill(pid_, SIGTERM);
    for (auto& t : clients) t.join();
    for (const Result& r : results) {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, "dccatalog: changed: the running watch is ending: no answer; ask again once it is gone\n");
    }
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

}  // namespace

namespace {

// A client of the request socket of dbFolder that the test itself plays:
// it connects without waiting (-1 when the socket takes no more
// connections) and, given a request (argv, command first), sends it with
// its working folder and never reads the answer, as a client stopped in the
// middle of one. The caller closes the descriptor.
int RawClient(const std::string& stateDir, const std::string& dbFolder, const std::vector<std::string>& request) {
    char name[64];
    snprintf(name, sizeof name, "/run/watch-%016llx.sock", static_cast<unsigned long long>(Fnv1a64(dbFolder)));
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s%s", stateDir.c_str(), name);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    if (request.empty()) return fd;
    std::string req;
    for (const auto& a : request) req += a + std::string(1, '\0');
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(sizeof(int))];
    } ctl;
    memset(&ctl, 0, sizeof ctl);
    struct iovec iov = {&req[0], req.size()};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl.space;
    m.msg_controllen = sizeof ctl.space;
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &cwd, sizeof cwd);
    ssize_t sent = sendmsg(fd, &m, MSG_NOSIGNAL);
    close(cwd);
    if (sent != static_cast<ssize_t>(req.size()) || shutdown(fd, SHUT_WR) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Files with long names: a `changed` answer listing them is far larger than
// what a connection buffers, so a client that does not read it stops its
// sender.
void ManyLongNames(const std::string& folder, int n) {
    mkdir(folder.c_str(), 0755);
    for (int i = 0; i < n; ++i) Put(folder + "/" + std::string(150, 'n') + std::to_string(i));
}

// 32 connections that send nothing and 32 that ask about the big volume and
// never read the answer: `changed` about each of targets is still answered
// (bounded wait, exact answer), and so is one more about the big one.
void ExpectAnsweredBesideACrowd(const std::string& outFile, const dctest::ChildEnv& env,
                                const std::function<std::string()>& log, const std::string& stateDir,
                                const std::string& bigFolder, const std::string& big,
                                const std::vector<std::string>& targets) {
    std::vector<int> crowd;
    for (int i = 0; i < 64; ++i) {
        int fd = RawClient(stateDir, bigFolder,
                           i < 32 ? std::vector<std::string>{}
                                  : std::vector<std::string>{"changed", "--since", "0", big});
        EXPECT_GE(fd, 0) << "connection " << i << ": " << strerror(errno);
        if (fd >= 0) crowd.push_back(fd);
    }
    for (const std::string& mp : targets) {
        int status = dctest::RunProcess({DCCATALOG_BIN, "changed", "--since", "0", mp}, outFile, outFile, env, 30);
        std::string got = ReadFile(outFile);
        EXPECT_EQ(status, 0) << mp << ": " << got.substr(0, 500) << "\n" << log();
        EXPECT_NE(got.find(mp + "/probe\n"), std::string::npos) << mp << ": " << got.substr(0, 500);
    }
    for (int fd : crowd) close(fd);
}

// Requests of clients that send nothing, or stop reading in the middle of an
// answer, hold no one else's: neither one about the same volume nor one
// about another, and the socket takes every connection.
TEST_F(ServiceTest, IdleAndStoppedClientsHoldNoOneElsesAnswer) {
    const std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, b}));
    ManyLongNames(a + "/long", 2500);
    Put(a + "/probe");
    Put(b + "/probe");
    ASSERT_NO_FATAL_FAILURE(ExpectAnsweredBesideACrowd(tmp_ / "answer.out", StateEnv(), [&] { return Log(); }, tmp_ / "state",
                                                       DbFolder(a), a, {a, b}));
    ExpectClean(a);
    ExpectClean(b);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// True while process pid holds an flock on file (the same device and
// inode), read from its descriptors' fdinfo (nothing is taken). Not from
// /proc/locks: that table is longer than one read while other processes hold
// locks, and an entry removed ahead of the reader's place between two reads
// makes it skip one that stays held.
bool HoldsLock(pid_t pid, const struct stat& file) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d) return false;
    bool held = false;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (stat((fds + "/" + e->d_name).c_str(), &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino)
            continue;
        const std::string info = ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        // "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <dev>:<ino> 0 EOF", one line per lock.
        for (size_t at = info.find("lock:"); at != std::string::npos && !held; at = info.find("lock:", at + 1))
            held = info.substr(at, info.find('\n', at) - at).find(" FLOCK ") != std::string::npos;
        if (held) break;
    }
    closedir(d);
    return held;
}

// A request closes only the databases of the volume it asks about: the
// other volume's lock stays held through every request about the first (a
// close and reopen would also cost it its page cache, and a reopen that
// fails would cost it its catalogue).
TEST_F(ServiceTest, ARequestClosesOnlyTheDatabasesOfItsVolume) {
    const std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, b}));
    struct stat st;
    ASSERT_EQ(stat((DbFolder(b) + "/.db.qz.lock").c_str(), &st), 0);
    const struct stat lock = st;
    std::atomic<bool> done{false}, released{false};
    // b is kept busy: an idle volume closes its databases by itself.
    std::thread busy([&] {
        for (int i = 0; !done.load(); ++i) {
            Put(b + "/busy" + std::to_string(i % 4));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    if (!WaitFor([&] { return HoldsLock(pid_, lock); })) {
        done.store(true);
        busy.join();
        FAIL() << "the databases of " << b << " are not open while it is busy\n" << Log();
    }
    std::thread watcher([&] {
        while (!done.load())
            if (!HoldsLock(pid_, lock)) released.store(true);
    });
    for (int i = 0; i < 20; ++i) {
        Put(a + "/f" + std::to_string(i));
        Result r = Tool({"changed", "--since", "0", a});
        EXPECT_EQ(r.status, 0) << r.out;
    }
    done.store(true);
    watcher.join();
    busy.join();
    EXPECT_FALSE(released.load()) << "the databases of " << b << " were closed for requests about " << a;
    Result r = Tool({"changed", "--since", "0", b});
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectClean(a);
    ExpectClean(b);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// A verify runs in a child of the service, which holds its volume's
// databases and nothing else of the service's; killed, it gives its client a
// clear error, and the service goes on serving that volume and the others.
TEST_F(ServiceTest, AServedVerifyChildThatDiesLeavesTheServiceServing) {
    const std::string a = tmp_ / "va", b = tmp_ / "vb";
    const std::string hold = tmp_ / "verify.hold";
    env_.push_back("DCCATALOG_SERVED_HOLD=" + hold);
    env_.push_back("DCCATALOG_WATCH_TEST_SEAMS=1");
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, b}));
    Put(a + "/before");
    Put(b + "/before");
    Put(hold);
    const std::string out = tmp_ / "client.out", err = tmp_ / "client.err";
    dctest::ChildEnv env = StateEnv();
    pid_t client = dctest::StartProcess({bin_, "verify", a}, out, err, env);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(WaitForLog(" holds (test seam)")) << Log();
    const std::string log = Log(), tag = "served verify ";
    const pid_t child = static_cast<pid_t>(atol(log.c_str() + log.find(tag) + tag.size()));
    ASSERT_GT(child, 0) << log;
    // Its own opens: the databases of a alone.
    const std::string fdDir = "/proc/" + std::to_string(child) + "/fd";
    DIR* d = opendir(fdDir.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || atoi(e->d_name) <= 4) continue;
        char target[4096];
        ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        std::string t = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
        EXPECT_EQ(t.rfind(DbFolder(a) + "/", 0), 0u) << e->d_name << " -> " << t;
    }
    closedir(d);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int ws = 0;
    ASSERT_EQ(waitpid(client, &ws, 0), client);
    unlink(hold.c_str());
    const std::string said = ReadFile(err);
    EXPECT_EQ(dctest::ExitStatus(ws), 1) << said;
    EXPECT_NE(said.find("the verify child ended before its answer was complete (killed by signal 9"),
              std::string::npos)
        << said;
    EXPECT_TRUE(WaitFor([&] { return kill(child, 0) != 0 && errno == ESRCH; })) << "the child is left behind";
    Put(a + "/after");
    Put(b + "/after");
    for (const std::string& mp : {a, b}) {
        Result r = Tool({"changed", "--since", "0", mp});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(mp + "/after"), std::string::npos) << r.out;
        ExpectClean(mp);
    }
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// The same for the watch of one tree.
class WatchClientsTest : public dctest::ToolProcessTest {
protected:
    WatchClientsTest() : ToolProcessTest(dctest::ToolBinary()) {}
    void SetUp() override {
        std::string why = WatchUnsupported();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(WatchClientsTest, IdleAndStoppedClientsHoldNoOneElsesAnswer) {
    const std::string root = tmp_ / "tree";
    dctest::MakeDirs(root);
    ManyLongNames(root + "/long", 2500);
    ASSERT_TRUE(Launch({root})) << Log();
    Put(root + "/probe");
    ASSERT_NO_FATAL_FAILURE(ExpectAnsweredBesideACrowd(tmp_ / "answer.out", StateEnv(), [&] { return Log(); }, tmp_ / "state",
                                                       DbFolder(), root, {root}));
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

}  // namespace

namespace {

// The processes whose parent is pid (from /proc/PID/stat of every process).
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> out;
    if (DIR* d = opendir("/proc")) {
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
            size_t paren = stat.rfind(')');
            if (paren == std::string::npos) continue;
            std::istringstream in(stat.substr(paren + 2));
            std::string state;
            long ppid = 0;
            if (in >> state >> ppid && ppid == pid) out.push_back(static_cast<pid_t>(atol(e->d_name)));
        }
        closedir(d);
    }
    return out;
}

// pid runs (it exists and is no zombie).
bool Running(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Sends SIGTERM to *pid and waits (bounded: 30 s) for its end: its exit
// status, or -1 when it did not end (it is then killed).
int StopBounded(pid_t* pid) {
    kill(*pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int st = 0;
    while (waitpid(*pid, &st, WNOHANG) != *pid) {
        if (std::chrono::steady_clock::now() >= until) {
            kill(*pid, SIGKILL);
            waitpid(*pid, &st, 0);
            *pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *pid = -1;
    return dctest::ExitStatus(st);
}

// A reconcile pass that runs when the stop comes, and does not look at the
// stop (held by a test seam, as a pass in its sorts and merges): the stop
// ends it (SIGTERM, then SIGKILL) instead of waiting for it, ends in order,
// and the catalogue stays as its last commit left it: the next start
// reconciles the volume, changes made meanwhile included.
TEST_F(ServiceTest, TheStopEndsAReconcilePassThatHoldsAtOnce) {
    const std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    ASSERT_NO_FATAL_FAILURE(Mount(b));
    const std::string hold = tmp_ / "passhold";
    env_ = {"DCCATALOG_WATCH_TEST_SEAMS=1", "DCCATALOG_PASS_HOLD=" + hold};
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return AllWatched({a, b}); })) << Log();
    Workload(a, "A", 50);
    dctest::WriteFile(hold, "");
    kill(pid_, SIGUSR1);  // an overflow: both volumes are reconciled
    for (const std::string& mp : {a, b})
        ASSERT_TRUE(WaitForLog("the reconcile pass of " + mp + " holds (test seam)")) << Log();
    std::vector<pid_t> passes;
    EXPECT_TRUE(WaitFor([&] { return (passes = ChildrenOf(pid_)).size() == 2; })) << passes.size();
    Workload(a, "A2", 50);
    Workload(b, "B2", 50);
    const int status = StopBounded(&pid_);
    EXPECT_EQ(status, 0) << "the stop waited for the held passes\n" << Log();
    for (pid_t p : passes) EXPECT_TRUE(WaitFor([&] { return !Running(p); })) << "pass " << p << " still runs";
    EXPECT_NE(Log().find("stopped; unapplied records are saved for the next start"), std::string::npos) << Log();
    unlink(hold.c_str());
    env_.clear();
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const std::string& mp : {a, b})
        EXPECT_NE(Log().find("; reconciling the catalogue of " + mp + " with the disk"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("rebuilding"), std::string::npos) << Log();
    ASSERT_TRUE(WaitFor([&] { return AllWatched({a, b}); })) << Log();
    ExpectClean(a);
    ExpectClean(b);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
}

// A request the database thread has taken, which waits for its volume's
// pass (held by a test seam), and then the stop: the pass is ended, the
// request is told that the service is ending, and the database thread goes
// on to the end of the records instead of holding its pause for an asker
// that is gone until the main thread gives up on it at the drain limit
// (here longer than the bounded stop waits). The request is taken while the
// volume is served: the database thread is stalled (a test seam) until the
// lost-events marker that starts the pass and the request's sync marker
// behind it are both in the buffer.
TEST_F(ServiceTest, AStopLetsGoThePauseOfARequestThatWaitsForAPass) {
    const std::string a = tmp_ / "va";
    ASSERT_NO_FATAL_FAILURE(Mount(a));
    const std::string hold = tmp_ / "passhold", stall = tmp_ / "stall";
    env_ = {"DCCATALOG_WATCH_TEST_SEAMS=" + stall, "DCCATALOG_PASS_HOLD=" + hold};
    ASSERT_NO_FATAL_FAILURE(Start({"--drain-seconds", "40"}));
    ASSERT_TRUE(WaitFor([&] { return AllWatched({a}); })) << Log();
    const std::string folder = DbFolder(a), synced = stall + ".synced", taken = stall + ".taken";
    dctest::WriteFile(hold, "");
    dctest::WriteFile(stall, "");
    dctest::WriteFile(stall + ".reader", "");
    ASSERT_TRUE(WaitFor([&] { return access((stall + ".reader.held").c_str(), F_OK) == 0; })) << Log();
    dctest::WriteFile(synced, "");
    dctest::WriteFile(taken, "");
    kill(pid_, SIGUSR1);  // an overflow: the volume is reconciled
    Result asked;
    std::thread client([&] { asked = Tool({"changed", a}); });
    const bool connected = WaitFor([&] { return Connections(folder) >= 1; });
    unlink((stall + ".reader").c_str());
    const bool sent = WaitFor([&] { return !ReadFile(synced).empty(); });
    unlink(stall.c_str());
    const bool waiting = WaitFor([&] { return !ReadFile(taken).empty(); });
    const bool holding = WaitForLog("the reconcile pass of " + a + " holds (test seam)");
    const int status = StopBounded(&pid_);
    client.join();
    unlink(hold.c_str());
    env_.clear();
    ASSERT_TRUE(connected && sent) << "the request never went out\n" << asked.out << Log();
    ASSERT_TRUE(waiting && holding) << "the request's pause never waited for the pass\n" << asked.out << Log();
    EXPECT_EQ(status, 0) << "the stop held the pause until the drain limit\n" << Log();
    EXPECT_EQ(asked.status, 1) << asked.out;
    EXPECT_NE(asked.out.find("the running watch is ending"), std::string::npos) << asked.out;
}

// The same for the watch of one tree, which waits for its passes where it
// starts them.
TEST_F(WatchClientsTest, TheStopEndsAReconcilePassThatHoldsAtOnce) {
    const std::string root = tmp_ / "tree";
    dctest::MakeDirs(root);
    Workload(root, "T", 50);
    ASSERT_TRUE(Launch({root})) << Log();
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    const std::string hold = tmp_ / "passhold";
    dctest::ChildEnv env = StateEnv();
    env.set.emplace_back("DCCATALOG_WATCH_TEST_SEAMS", "1");
    env.set.emplace_back("DCCATALOG_PASS_HOLD", hold);
    ASSERT_TRUE(Launch({root}, env)) << Log();
    // The start's own pass first, then one after lost events, which holds.
    ASSERT_TRUE(WaitForLog("reconciled " + root + ": ")) << Log();
    dctest::WriteFile(hold, "");
    kill(pid_, SIGUSR1);
    ASSERT_TRUE(WaitForLog("the reconcile pass of " + root + " holds (test seam)")) << Log();
    std::vector<pid_t> passes;
    EXPECT_TRUE(WaitFor([&] { return (passes = ChildrenOf(pid_)).size() == 1; })) << passes.size();
    Workload(root, "T2", 50);
    const int status = StopBounded(&pid_);
    EXPECT_EQ(status, 0) << "the stop waited for the held pass\n" << Log();
    for (pid_t p : passes) EXPECT_TRUE(WaitFor([&] { return !Running(p); })) << "pass " << p << " still runs";
    unlink(hold.c_str());
    ASSERT_TRUE(Launch({root})) << Log();
    EXPECT_EQ(Log().find("rebuilding"), std::string::npos) << Log();
    ExpectVerifyClean(root);
    EXPECT_EQ(Stop(SIGTERM), 0) << Log();
    ExpectSameAsFreshScanOf(root, DbFolder(), false);
}

}  // namespace
