// The dccatalog tool with its databases on a small tmpfs that fills up, at
// many sizes, in a private mount namespace, and with each of its syncs made
// to fail in turn (strace's fault injection): `scan` and `apply` either
// finish and leave a trusted pair holding everything they report, or fail
// and leave a pair that the next check does not trust, and say so.
#include <fcntl.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dc/db_access.h"
#include "tests/support/catalogue_oracle.h"
#include "tests/support/fixtures.h"
#include "tests/support/record_builder.h"
#include "tests/support/tool_runner.h"
#include "tests/support/watch_process.h"

namespace {

using Result = dctest::ToolResult;
using dctest::RunCaptured;

long long Count(const std::string& db, const char* table) {
    sqlite3* h = nullptr;
    long long v = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
        if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            v = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return v;
}

bool Good(const std::string& folder) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return false;
    bool onVolume = false;
    fsf_fid a, b;
    return DCSqliteDB::IsDbGood(folder, "/nonexistent-volume", nullptr, onVolume, a, b);
}

std::string Field(const std::string& text, const std::string& key) {
    size_t p = text.find(key + "=");
    if (p == std::string::npos) return "";
    p += key.size() + 1;
    return text.substr(p, text.find('\n', p) - p);
}

class FullDisk : public dctest::StateDirTest {
protected:
    void SetUp() override {
        StateDirTest::SetUp();
        if (geteuid() == 0 && system("unshare -m true 2>/dev/null") == 0)
            unshare_ = {"unshare", "-m"};
        else if (system("unshare -rm true 2>/dev/null") == 0)
            unshare_ = {"unshare", "-rm"};
    }
    std::vector<std::string> unshare_;
};

constexpr int kFiles = 1200;
constexpr int kCreates = 700;

TEST_F(FullDisk, ScanAndApplyAreHonestAtEverySize) {
    if (unshare_.empty()) GTEST_SKIP() << "no private mount namespace for a small tmpfs";
    const std::string tree = tmp_.path() + "/tree";
    dctest::MakeDirs(tree);
    const std::string longName(80, 'n');
    for (int i = 0; i < kFiles; ++i) dctest::WriteFile(tree + "/" + longName + std::to_string(i), "");
    // kCreates CREATE records below the root, framed as a swap file.
    std::string journal = tmp_.path() + "/journal.swap";
    {
        fsf_fid root;
        ASSERT_EQ(0, FidAt(AT_FDCWD, tree.c_str(), &root));
        std::vector<recbuild::Bytes> recs;
        recbuild::Header h{1, 1, static_cast<int32_t>(time(nullptr))};
        for (int i = 0; i < kCreates; ++i) {
            ++h.seq;
            recs.push_back(
                recbuild::Create(h, root, recbuild::MakeFid(5000000 + i), "made" + longName + std::to_string(i)));
        }
        dctest::WriteFile(journal, recbuild::SwapFile(recs));
    }
    const std::string small = tmp_.path() + "/small";
    dctest::MakeDirs(small);
    // Coarse steps over the whole range, fine ones where the scan's and the
    // apply's commits meet the limit.
    std::vector<int> sizes;
    for (int kb = 48; kb <= 1200; kb += 96) sizes.push_back(kb);
    for (int kb = 260; kb <= 500; kb += 12) sizes.push_back(kb);
    int scanFailed = 0, scanDone = 0, applyFailed = 0, applyDone = 0;
    for (size_t i = 0; i < sizes.size() * 2; ++i) {
        const int kb = sizes[i / 2];
        const bool cumulative = i % 2 == 1;
        SCOPED_TRACE("tmpfs of " + std::to_string(kb) + " KiB" + (cumulative ? ", cumulative apply" : ""));
        const std::string out = tmp_.path() + "/copy" + std::to_string(i);
        dctest::MakeDirs(out + "/scan");
        dctest::MakeDirs(out + "/apply");
        // Each step's databases are copied out before the namespace goes.
        std::string script = "mount -t tmpfs -o size=" + std::to_string(kb) + "k tmpfs '" + small +
                             "' || exit 99; \"$0\" scan --db '" + small + "/db' '" + tree +
                             "'; echo scan=$? >&2; cp -a '" + small + "/db/.' '" + out + "/scan/' 2>/dev/null; " +
                             "\"$0\" apply " + (cumulative ? "--cumulative " : "") + "--db '" + small + "/db' '" + tree + "' '" + journal +
                             "'; echo apply=$? >&2; cp -a '" + small + "/db/.' '" + out + "/apply/' 2>/dev/null; exit 0";
        std::vector<std::string> argv = unshare_;
        for (const char* a : {"sh", "-c"}) argv.push_back(a);
        argv.push_back(script);
        argv.push_back(dctest::ToolBinary());
        Result r = RunCaptured(tmp_.path(), argv);
        if (r.status == 99 || r.err.find("mount:") != std::string::npos) GTEST_SKIP() << r.err;
        ASSERT_EQ(0, r.status) << r.err;
        const std::string scan = Field(r.err, "scan"), apply = Field(r.err, "apply");
        EXPECT_EQ(std::string::npos, r.err.find("wrote the complete scan")) << r.err;
        if (scan == "0") {
            ++scanDone;
            ASSERT_TRUE(Good(out + "/scan")) << r.err;
            EXPECT_EQ(kFiles + 1, Count(out + "/scan/.db.qz", "FILES")) << r.err;
            EXPECT_EQ(kFiles + 1, Count(out + "/scan/.fid.qz", "FIDS")) << r.err;
        } else {
            ++scanFailed;
            EXPECT_EQ("1", scan) << r.err;
            EXPECT_FALSE(Good(out + "/scan")) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("incomplete")) << r.err;
            continue;
        }
        // apply: a trusted pair holds exactly the rows of the records it
        // reports applied; a failed close leaves the pair untrusted.
        unsigned long long applied = 0, ignored = 0, failed = 0, malformed = 0;
        size_t at = r.out.find("applied ");
        bool counted = at != std::string::npos && sscanf(r.out.c_str() + at, "applied %llu, ignored %llu, failed %llu records (%llu", &applied,
                              &ignored, &failed, &malformed) == 4;
        if (Good(out + "/apply") && !counted) {
            // Refused before it changed anything (the disk filled while the
            // databases were opened for work): the scan's pair stands.
            ++applyFailed;
            EXPECT_EQ("1", apply) << r.err;
            EXPECT_EQ(static_cast<long long>(kFiles + 1), Count(out + "/apply/.db.qz", "FILES")) << r.err;
            EXPECT_EQ(static_cast<long long>(kFiles + 1), Count(out + "/apply/.fid.qz", "FIDS")) << r.err;
        } else if (Good(out + "/apply")) {
            EXPECT_TRUE(apply == "0" || apply == "3") << r.err;
            ASSERT_TRUE(counted) << r.out << r.err;
            EXPECT_EQ(static_cast<long long>(kFiles + 1 + applied), Count(out + "/apply/.db.qz", "FILES")) << r.err;
            EXPECT_EQ(static_cast<long long>(kFiles + 1 + applied), Count(out + "/apply/.fid.qz", "FIDS")) << r.err;
            if (apply == "0") {
                ++applyDone;
                EXPECT_EQ(static_cast<unsigned long long>(kCreates), applied);
            } else {
                ++applyFailed;
                EXPECT_NE(std::string::npos, r.err.find("records failed")) << r.err;
            }
        } else {
            ++applyFailed;
            EXPECT_EQ("1", apply) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("marked as incomplete")) << r.err;
        }
    }
    // The sizes reach from a scan that cannot finish to an apply that can.
    EXPECT_GT(scanFailed, 0);
    EXPECT_GT(scanDone, 0);
    EXPECT_GT(applyFailed, 0);
    EXPECT_GT(applyDone, 0);
}

// `scan --reconcile` on a database disk that fills, at many sizes: a pass
// that fails leaves a pair the next pass reconciles (it lost only its own
// work), so `changed` names `scan --reconcile`, not a full scan, and the
// next pass with room brings the catalogue exactly to the disk.
TEST_F(FullDisk, AFailedPassLeavesAPairTheNextPassReconciles) {
    if (unshare_.empty()) GTEST_SKIP() << "no private mount namespace for a small tmpfs";
    const std::string tree = tmp_.path() + "/tree", base = tmp_.path() + "/base";
    dctest::MakeDirs(tree);
    const std::string longName(80, 'n');
    for (int i = 0; i < 600; ++i) dctest::WriteFile(tree + "/" + longName + std::to_string(i), "");
    Result scanned = RunCaptured(tmp_.path(), {dctest::ToolBinary(), "scan", "--db", base, tree});
    ASSERT_EQ(0, scanned.status) << scanned.err;
    // What the pass has to write: many new entries, some gone, some changed.
    dctest::MakeDirs(tree + "/more");
    for (int i = 0; i < 1500; ++i) dctest::WriteFile(tree + "/more/" + longName + "m" + std::to_string(i), "x");
    for (int i = 0; i < 600; i += 3) unlink((tree + "/" + longName + std::to_string(i)).c_str());
    for (int i = 1; i < 600; i += 3) chmod((tree + "/" + longName + std::to_string(i)).c_str(), 0600);
    const std::string fresh = tmp_.path() + "/fresh";
    Result f = RunCaptured(tmp_.path(), {dctest::ToolBinary(), "scan", "--db", fresh, tree});
    ASSERT_EQ(0, f.status) << f.err;
    long long baseBytes = 0;
    for (const char* n : {"/.db.qz", "/.fid.qz", "/changes.dcq"}) {
        struct stat st;
        if (stat((base + n).c_str(), &st) == 0) baseBytes += st.st_size;
    }
    const std::string small = tmp_.path() + "/small";
    dctest::MakeDirs(small);
    int failed = 0, done = 0;
    for (int extra = 16; extra <= 1600; extra += 48) {
        const long long kb = baseBytes / 1024 + extra;
        SCOPED_TRACE("tmpfs of " + std::to_string(kb) + " KiB");
        const std::string out = tmp_.path() + "/copy" + std::to_string(extra);
        dctest::MakeDirs(out);
        std::string script = "mount -t tmpfs -o size=" + std::to_string(kb) + "k tmpfs '" + small +
                             "' || exit 99; mkdir '" + small + "/db' && cp -a '" + base + "/.' '" + small +
                             "/db/' || exit 98; \"$0\" scan --reconcile --db '" + small + "/db' '" + tree +
                             "'; echo rec=$? >&2; \"$0\" changed --since 0 --db '" + small + "/db' '" + tree +
                             "' >/dev/null; echo changed=$? >&2; cp -a '" + small + "/db/.' '" + out +
                             "/' 2>/dev/null; exit 0";
        std::vector<std::string> argv = unshare_;
        for (const char* a : {"sh", "-c"}) argv.push_back(a);
        argv.push_back(script);
        argv.push_back(dctest::ToolBinary());
        Result r = RunCaptured(tmp_.path(), argv);
        if (r.status == 99 || r.err.find("mount:") != std::string::npos) GTEST_SKIP() << r.err;
        if (r.status == 98) continue;  // the pair itself does not fit
        ASSERT_EQ(0, r.status) << r.err;
        const std::string rec = Field(r.err, "rec"), changed = Field(r.err, "changed");
        if (rec == "0") {
            ++done;
            EXPECT_EQ("0", changed) << r.err;
        } else {
            ++failed;
            EXPECT_EQ("1", rec) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("the disk is full")) << r.err;
            // Not usable as it is, but only a pass is needed.
            EXPECT_EQ("3", changed) << r.err;
            size_t at = r.err.find("dccatalog: changed: ");
            ASSERT_NE(std::string::npos, at) << r.err;
            const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
            EXPECT_NE(std::string::npos, line.find("run 'dccatalog scan --reconcile " + tree + "'")) << line;
            EXPECT_EQ(std::string::npos, line.find("--force")) << line;
        }
        // With room, the next pass reconciles what the failed one left.
        Result again = RunCaptured(tmp_.path(), {dctest::ToolBinary(), "scan", "--reconcile", "--db", out, tree});
        ASSERT_EQ(0, again.status) << again.err << r.err;
        ASSERT_TRUE(Good(out)) << again.err;
        dctest::OracleOptions options;
        options.atime = false;
        EXPECT_EQ("", dctest::CompareCatalogues(fresh, out, options)) << r.err;
    }
    printf("reconcile passes: %d failed, %d done\n", failed, done);
    // The sizes reach from a pass that cannot finish to one that can.
    EXPECT_GT(failed, 0);
    EXPECT_GT(done, 0);
}

// The watch with its databases on a small tmpfs: the tree grows until the
// databases cannot keep up, then the watch is stopped. Whatever it reports,
// the pair it leaves is trusted only when it holds every entry of the tree.
TEST_F(FullDisk, WatchNeverLeavesAnIncompletePairTrusted) {
    if (geteuid() != 0 || unshare_.size() != 2 || unshare_[1] != "-m") GTEST_SKIP() << "the watch needs root";
    const std::string missing = dctest::FanotifyMarksMissing(tmp_.path());
    if (!missing.empty()) GTEST_SKIP() << missing;
    const std::string longName(100, 'w');
    int failures = 0;
    for (int kb : {160, 240, 320, 400}) {
        SCOPED_TRACE("tmpfs of " + std::to_string(kb) + " KiB");
        const std::string run = tmp_.path() + "/watch" + std::to_string(kb);
        const std::string tree = run + "/tree", small = run + "/small", out = run + "/copy";
        dctest::MakeDirs(tree);
        dctest::MakeDirs(small);
        dctest::MakeDirs(out);
        for (int i = 0; i < 200; ++i) dctest::WriteFile(tree + "/" + longName + std::to_string(i), "");
        const std::string pidFile = run + "/pid", errFile = run + "/err";
        std::string script = "mount -t tmpfs -o size=" + std::to_string(kb) + "k tmpfs '" + small +
                             "' || exit 99; \"$0\" watch --stats-interval 0 --db '" + small + "/db' '" + tree +
                             "' 2>'" + errFile + "' & echo $! > '" + pidFile + "'; wait $!; echo watch=$? >&2; " +
                             "cp -a '" + small + "/db/.' '" + out + "/' 2>/dev/null; exit 0";
        std::vector<std::string> argv = unshare_;
        for (const char* a : {"sh", "-c"}) argv.push_back(a);
        argv.push_back(script);
        argv.push_back(dctest::ToolBinary());
        pid_t sh = dctest::StartProcess(argv, "", run + "/sh.err");
        ASSERT_GT(sh, 0);
        auto exited = [&](int* status) { return waitpid(sh, status, WNOHANG) == sh; };
        int status = 0;
        bool done = false;
        // Until the watch says it is watching (or gives up at once).
        for (int i = 0; i < 300 && !done; ++i) {
            if (dctest::ReadFile(errFile).find("watching ") != std::string::npos) break;
            done = exited(&status);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Grow the tree past what the databases can hold.
        for (int i = 0; i < 4000 && !done; ++i) {
            dctest::WriteFile(tree + "/grown" + longName + std::to_string(i), "");
            if (i % 200 == 0) done = exited(&status);
        }
        for (int i = 0; i < 40 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            done = exited(&status);
        }
        if (!done) {
            std::string pid = dctest::ReadFile(pidFile);
            long p = atol(pid.c_str());
            if (p > 1) kill(static_cast<pid_t>(p), SIGTERM);
            waitpid(sh, &status, 0);
        }
        std::string shErr = dctest::ReadFile(run + "/sh.err"), err = dctest::ReadFile(errFile);
        if (shErr.find("mount:") != std::string::npos) GTEST_SKIP() << shErr;
        const std::string watch = Field(shErr, "watch");
        if (watch != "0") ++failures;
        if (Good(out)) {
            // Trusted: every entry of the (now still) tree is there.
            long long entries = 1;
            for (int i = 0; i < 4000; ++i) {
                struct stat st;
                if (lstat((tree + "/grown" + longName + std::to_string(i)).c_str(), &st) == 0) ++entries;
            }
            entries += 200;
            EXPECT_EQ(entries, Count(out + "/.db.qz", "FILES")) << "watch=" << watch << "\n" << err;
            EXPECT_EQ(entries, Count(out + "/.fid.qz", "FIDS")) << "watch=" << watch << "\n" << err;
        } else {
            EXPECT_NE("0", watch) << "an orderly end must leave a trusted pair\n" << err;
        }
        if (watch != "0" && err.find("closing the databases failed") != std::string::npos) {
            EXPECT_NE(std::string::npos, err.find("marked as incomplete")) << err;
        }
    }
    // At least one size must have run out of room.
    EXPECT_GT(failures, 0);
}

// ---- Failed syncs ----------------------------------------------------------

// One run of argv under strace with the nth call of `syscall` failing with
// EIO; the path of the descriptor that call was made on ("" when the run
// made fewer than n such calls).
struct SyncRun {
    Result r;
    std::string path;
};

SyncRun RunWithFailedSync(const std::string& tmp, const std::string& syscall, int n,
                          const std::vector<std::string>& argv) {
    const std::string trace = tmp + "/strace.out";
    std::vector<std::string> full = {"strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=" + syscall, "-e",
                                     "inject=" + syscall + ":error=EIO:when=" + std::to_string(n)};
    full.insert(full.end(), argv.begin(), argv.end());
    // LeakSanitizer cannot run in a traced process (a sanitizer build).
    const char* asan = std::getenv("ASAN_OPTIONS");
    dctest::ChildEnv env;
    env.set.push_back({"ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0"});
    SyncRun run;
    run.r = RunCaptured(tmp, full, env);
    for (const std::string& line : dctest::SplitText(dctest::ReadFile(trace), '\n')) {
        if (line.find("(INJECTED)") == std::string::npos) continue;
        size_t open = line.find(syscall + "(");
        size_t lt = open == std::string::npos ? open : line.find('<', open);
        size_t gt = lt == std::string::npos ? lt : line.find(">)", lt);
        if (gt != std::string::npos) run.path = line.substr(lt + 1, gt - lt - 1);
    }
    return run;
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// strace with fault injection, and the right to trace a child here.
bool StraceInjects() {
    return system("strace -f -qq -o /dev/null -e trace=fdatasync -e inject=fdatasync:error=EIO:when=1 true "
                  ">/dev/null 2>&1") == 0;
}

class FailedSync : public dctest::StateDirTest {
protected:
    void SetUp() override {
        StateDirTest::SetUp();
        if (!StraceInjects()) GTEST_SKIP() << "strace is missing or cannot trace here";
        tree_ = tmp_.path() + "/tree";
        for (const char* d : {"/a", "/a/b"}) dctest::MakeDirs(tree_ + d);
        for (const char* f : {"/f", "/a/g", "/a/b/h"}) dctest::WriteFile(tree_ + f, "x");
        db_ = tmp_.path() + "/db";
    }
    std::string tree_, db_;
    static constexpr long long kEntries = 6;
};

// Every sync of a scan fails once, in turn, on every path it is made on.
// Only a sync that SQLite itself ignores (a folder's, after it created a
// journal) or the change store's (the store is then removed and the answer
// says it cannot know) may leave a scan that reports success; any other
// makes the scan fail and leaves a pair that the next check refuses.
TEST_F(FailedSync, ScanNeverReportsAFailedSyncAsDone) {
    for (const std::string syscall : {"fdatasync", "fsync"}) {
        int injected = 0, folder = 0, failed = 0;
        for (int n = 1; n <= 400; ++n) {
            SCOPED_TRACE(syscall + " number " + std::to_string(n));
            dctest::RemoveTree(db_);
            SyncRun run = RunWithFailedSync(tmp_.path(), syscall, n, {dctest::ToolBinary(), "scan", "--db", db_, tree_});
            if (run.path.empty()) {
                ASSERT_EQ(0, run.r.status) << run.r.err;
                break;
            }
            ++injected;
            const bool isFolder = IsFolder(run.path);
            const bool isStore = run.path.find("/changes.dcq") != std::string::npos;
            folder += isFolder;
            const std::string what = run.path + "\n" + run.r.out + run.r.err;
            if (run.r.status == 0) {
                EXPECT_TRUE(isFolder || isStore) << "a failed sync reported as a complete scan: " << what;
                EXPECT_TRUE(Good(db_)) << what;
                EXPECT_EQ(kEntries, Count(db_ + "/.db.qz", "FILES")) << what;
                EXPECT_EQ(kEntries, Count(db_ + "/.fid.qz", "FIDS")) << what;
                if (isStore) {
                    EXPECT_NE(std::string::npos, run.r.err.find("cannot start the change store")) << what;
                    EXPECT_NE(0, access((db_ + "/changes.dcq").c_str(), F_OK)) << what;
                }
            } else {
                ++failed;
                EXPECT_EQ(1, run.r.status) << what;
                EXPECT_FALSE(Good(db_)) << what;
                EXPECT_EQ(std::string::npos, run.r.out.find("scanned ")) << what;
                // The cause is named.
                EXPECT_TRUE(run.r.err.find("I/O error") != std::string::npos ||
                            run.r.err.find("Input/output error") != std::string::npos)
                    << what;
            }
        }
        // SQLite syncs with fdatasync: each commit syncs its journal, the
        // folder and the database.
        if (syscall == "fdatasync") {
            EXPECT_GE(injected, 12);
            EXPECT_GT(folder, 0);
            EXPECT_GT(failed, 0);
        }
    }
}

// The same for the closes of `apply` and `scan --reconcile` on a scanned
// pair (opening for work, the rows, the commit of both databases and of the
// change store attached to the files database). Each adds one row.
TEST_F(FailedSync, CloseNeverReportsAFailedSyncAsDone) {
    Result scan = RunCaptured(tmp_.path(), {dctest::ToolBinary(), "scan", "--db", db_, tree_});
    ASSERT_EQ(0, scan.status) << scan.err;
    const std::string good = tmp_.path() + "/good";
    ASSERT_EQ(0, system(("cp -a '" + db_ + "' '" + good + "'").c_str()));
    fsf_fid root;
    ASSERT_EQ(0, FidAt(AT_FDCWD, tree_.c_str(), &root));
    const std::string journal = tmp_.path() + "/journal.swap";
    recbuild::Header h{1, 1, static_cast<int32_t>(time(nullptr))};
    dctest::WriteFile(journal, recbuild::SwapFile({recbuild::Create(h, root, recbuild::MakeFid(5000000), "made")}));
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"apply", {dctest::ToolBinary(), "apply", "--db", db_, tree_, journal}},
        {"scan --reconcile", {dctest::ToolBinary(), "scan", "--reconcile", "--db", db_, tree_}},
    };
    dctest::WriteFile(tree_ + "/a/new", "x");  // what the reconcile finds
    for (const Case& c : cases) {
        for (const std::string syscall : {"fdatasync", "fsync"}) {
            int injected = 0;
            for (int n = 1; n <= 400; ++n) {
                SCOPED_TRACE(std::string(c.name) + ", " + syscall + " number " + std::to_string(n));
                dctest::RemoveTree(db_);
                ASSERT_EQ(0, system(("cp -a '" + good + "' '" + db_ + "'").c_str()));
                SyncRun run = RunWithFailedSync(tmp_.path(), syscall, n, c.args);
                if (run.path.empty()) {
                    ASSERT_EQ(0, run.r.status) << run.r.err;
                    break;
                }
                ++injected;
                const std::string what = run.path + "\n" + run.r.out + run.r.err;
                if (run.r.status == 0) {
                    // Besides a folder's: the change store's own commit that
                    // begins a run, done before the rows are touched; the run
                    // then begins with the rows, and the store is there.
                    const bool storeRun = run.path.find("/changes.dcq") != std::string::npos;
                    EXPECT_TRUE(IsFolder(run.path) || storeRun) << "a failed sync reported as done: " << what;
                    if (storeRun) {
                        EXPECT_EQ(0, access((db_ + "/changes.dcq").c_str(), F_OK)) << what;
                        EXPECT_LE(1, Count(db_ + "/changes.dcq", "DC_EPOCH")) << what;
                    }
                    EXPECT_TRUE(Good(db_)) << what;
                    EXPECT_EQ(kEntries + 1, Count(db_ + "/.db.qz", "FILES")) << what;
                    EXPECT_EQ(kEntries + 1, Count(db_ + "/.fid.qz", "FIDS")) << what;
                } else {
                    EXPECT_EQ(1, run.r.status) << what;
                }
            }
            if (syscall == "fdatasync") {
                EXPECT_GE(injected, 8);
            }
        }
    }
}

}  // namespace
