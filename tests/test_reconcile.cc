// The catalogue across stops: a real `dccatalog watch` on a real temporary
// tree is stopped (in order, or by SIGKILL), the tree is changed, and the
// next start reconciles. Then `changed --since T` must list exactly what
// changed, and the catalogue must equal a fresh scan of the quiet tree on
// every column but TIME (tests/support/scan_compare.h). Also the standalone
// `scan --reconcile`, scans and reconciles beside a workload that moves
// folders, and the cases that must rebuild. Needs root and fanotify with
// file-system marks and names; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/scan_compare.h"
#include "support/watch_process.h"

namespace {

using dctest::ReadFile;

using Result = dctest::ToolResult;

// Writes a file; false when it cannot (the name is a folder, or gone).
bool Touch(const std::string& p, const std::string& content = "data") {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    close(fd);
    return ok;
}

std::string Join(const std::set<std::string>& s) {
    std::string o;
    for (const auto& x : s) o += "  " + x + "\n";
    return o;
}

class ReconcileTest : public dctest::ToolProcessTest {
protected:
    ReconcileTest() : ToolProcessTest(dctest::ToolBinary()) {}
    void SetUp() override {
        const std::string why = WatchUnsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        root_ = tmp_ / "tree";
        db_ = tmp_ / "db";
        dctest::MakeDirs(root_);
        dctest::MakeDirs(tmp_ / "outside");
    }

    std::string P(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

    // Starts the watch and waits (bounded) until its start-up pass is done.
    void Start(const std::vector<std::string>& extra = {}, const char* until = nullptr) {
        dctest::ChildEnv env = SeamEnv();
        // Every other start sorts in chunks of a dozen entries, so the
        // pass spills its runs and merges them in rounds on these trees.
        if ((runs_ + 1) % 2 == 0) env.set.emplace_back("DCCATALOG_RECONCILE_SORT_BYTES", "2000");
        std::vector<std::string> args = {"--stats-interval", "0", "--db", db_};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(root_);
        ASSERT_TRUE(Launch(args, env)) << Log();
        if (until) {
            ASSERT_TRUE(WaitForLog(until)) << Log();
        }
    }

    std::set<std::string> Changed(long long since) {
        Result c = Tool("changed --db '" + db_ + "' --since " + std::to_string(since) + " '" + root_ + "'");
        EXPECT_EQ(c.status, 0) << c.out;
        std::set<std::string> paths;
        size_t i = 0;
        while (i < c.out.size()) {
            size_t nl = c.out.find('\n', i);
            if (nl == std::string::npos) nl = c.out.size();
            std::string line = c.out.substr(i, nl - i);
            if (line == root_) paths.insert("");
            else if (line.compare(0, root_.size() + 1, root_ + "/") == 0) paths.insert(line.substr(root_.size() + 1));
            i = nl + 1;
        }
        return paths;
    }

    dctest::Catalog Read(const std::string& folder) {
        dctest::Catalog c;
        std::string error;
        EXPECT_TRUE(dctest::ReadCatalog(folder, &c, &error)) << error;
        return c;
    }

    // The catalogue (no watch running) against a fresh scan of the tree.
    // folderCounts false: see CompareCatalogs.
    std::vector<std::string> DiffWithFreshScan(bool folderCounts = true) {
        std::string fresh = FreshScan(root_, {"--force"});
        return dctest::CompareCatalogs(Read(db_), Read(fresh), folderCounts);
    }

    static long long NextSecond() {
        long long t = time(nullptr) + 1;
        while (time(nullptr) < t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return t;
    }

    std::string root_, db_;
};

// ---- The restart table ----------------------------------------------------

// The tree of a restart case and the folder outside it.
struct Paths {
    std::string root, outside;
    std::string Q(const std::string& r) const { return root + "/" + r; }
    std::string Out(const std::string& r) const { return outside + "/" + r; }
};

struct Change {
    const char* name;
    std::function<void(const Paths*)> make;  // run while no watch runs
    std::set<std::string> expected;             // what `changed` lists after
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class RestartTest : public ReconcileTest, public ::testing::WithParamInterface<Change> {};

void BaseTree(const Paths* t) {
    for (const char* d : {"a", "b", "sub", "sub/x", "sub/x/z"}) mkdir(t->Q(d).c_str(), 0755);
    for (const char* f : {"a/f1", "a/f2", "a/old", "a/mv", "a/out", "a/link1", "a/rep", "b/keep", "sub/x/y",
                          "sub/x/z/w"})
        Touch(t->Q(f), "0123456789");
    link(t->Q("a/link1").c_str(), t->Q("a/link2").c_str());
    symlink("f1", t->Q("a/sl").c_str());
    Touch(t->Out("inf"), "from outside");
}

// Orderly stop, one change while stopped, restart: `changed` lists exactly
// what changed (and the folders whose rows the change touched), TIME moved
// on exactly those rows, and every other column equals a fresh scan.
TEST_P(RestartTest, ChangeWhileStoppedIsListedExactly) {
    Paths paths{root_, tmp_ / "outside"};
    BaseTree(&paths);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
    long long since = NextSecond();
    GetParam().make(&paths);
    ASSERT_NO_FATAL_FAILURE(Start({}, "reconciled "));
    EXPECT_NE(ReadFile(errFile_).find("ended in order; its saved records are replayed first; reconciling the "
                                      "catalogue of " + root_ + " with the disk"),
              std::string::npos)
        << ReadFile(errFile_);
    EXPECT_EQ(ReadFile(errFile_).find("rebuilding"), std::string::npos) << ReadFile(errFile_);
    std::set<std::string> listed = Changed(since);
    EXPECT_EQ(listed, GetParam().expected) << "listed:\n" << Join(listed);
    ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
    EXPECT_EQ(dctest::RowsSince(Read(db_), since), GetParam().expected);
    std::vector<std::string> diff = DiffWithFreshScan();
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestartTest,
    ::testing::Values(
        Change{"Created", [](const Paths* t) { Touch(t->Q("a/new")); }, {"a", "a/new"}},
        Change{"Written",
               [](const Paths* t) {
                   FILE* f = fopen(t->Q("a/f1").c_str(), "a");
                   fputs("more", f);
                   fclose(f);
               },
               {"a/f1"}},
        Change{"Removed", [](const Paths* t) { unlink(t->Q("a/f2").c_str()); }, {"a"}},
        Change{"Chmod", [](const Paths* t) { chmod(t->Q("a/f1").c_str(), 0600); }, {"a/f1"}},
        Change{"Chown", [](const Paths* t) { EXPECT_EQ(chown(t->Q("a/f1").c_str(), 1234, 5678), 0); }, {"a/f1"}},
        Change{"RenamedInItsFolder", [](const Paths* t) { rename(t->Q("a/old").c_str(), t->Q("a/old2").c_str()); },
               {"a", "a/old2"}},
        Change{"MovedToAnotherFolder", [](const Paths* t) { rename(t->Q("a/mv").c_str(), t->Q("b/mv").c_str()); },
               {"a", "b", "b/mv"}},
        Change{"MovedOutOfTheTree",
               [](const Paths* t) { rename(t->Q("a/out").c_str(), t->Out("out").c_str()); }, {"a"}},
        Change{"MovedInFromOutside", [](const Paths* t) { rename(t->Out("inf").c_str(), t->Q("a/inf").c_str()); },
               {"a", "a/inf"}},
        Change{"FolderMovedWithItsSubtree",
               [](const Paths* t) { rename(t->Q("sub/x").c_str(), t->Q("b/x").c_str()); },
               {"sub", "b", "b/x", "b/x/y", "b/x/z", "b/x/z/w"}},
        Change{"HardLinkAdded", [](const Paths* t) { link(t->Q("a/f1").c_str(), t->Q("b/f1l").c_str()); },
               {"a/f1", "b", "b/f1l"}},
        Change{"HardLinkRemoved", [](const Paths* t) { unlink(t->Q("a/link2").c_str()); }, {"a", "a/link1"}},
        Change{"SymlinkRetargeted",
               [](const Paths* t) {
                   unlink(t->Q("a/sl").c_str());
                   symlink("f2", t->Q("a/sl").c_str());
               },
               {"a", "a/sl"}},
        Change{"FileReplacedByFolder",
               [](const Paths* t) {
                   unlink(t->Q("a/rep").c_str());
                   mkdir(t->Q("a/rep").c_str(), 0755);
               },
               {"a", "a/rep"}},
        Change{"Nothing", [](const Paths*) {}, {}}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// ---- Crash loop -------------------------------------------------------------

class CrashLoopTest : public ReconcileTest, public ::testing::WithParamInterface<unsigned> {};

// A random workload under the watch, SIGKILL at a random moment, changes
// while it is down, restart: after each round the catalogue equals a fresh
// scan, and `changed` since the round's start lists every touched path that
// still exists and nothing outside what the changes and their rules reach.
TEST_P(CrashLoopTest, KilledAtRandomMomentsTheCatalogueStaysExact) {
    const std::vector<std::string> dirs = {"", "d0/", "d1/", "d0/e0/", "d1/e1/"};
    for (const char* d : {"d0", "d1", "d0/e0", "d1/e1"}) mkdir(P(d).c_str(), 0755);
    for (int i = 0; i < 8; ++i) Touch(P("d0/n" + std::to_string(i)));
    link(P("d0/n0").c_str(), P("d1/n0").c_str());
    link(P("d0/n0").c_str(), P("d1/e1/n1").c_str());
    std::mt19937 rng(GetParam());
    ASSERT_NO_FATAL_FAILURE(Start());
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        long long since = NextSecond();
        // Paths a successful change surely changed; files (by inode) whose
        // other names a change may have reached (their link count).
        std::set<std::string> touched;
        std::set<std::pair<dev_t, ino_t>> touchedFiles;
        auto name = [&] { return dirs[rng() % dirs.size()] + "n" + std::to_string(rng() % 6); };
        auto parent = [](const std::string& r) {
            size_t s = r.rfind('/');
            return s == std::string::npos ? std::string() : r.substr(0, s);
        };
        auto step = [&] {
            std::string a = name(), b = name();
            struct stat sa, sb;
            bool hadA = lstat(P(a).c_str(), &sa) == 0, hadB = lstat(P(b).c_str(), &sb) == 0;
            if (hadA) touchedFiles.insert({sa.st_dev, sa.st_ino});
            if (hadB) touchedFiles.insert({sb.st_dev, sb.st_ino});
            switch (rng() % 8) {
                case 0: {
                    // Through a symbolic link the write reaches its target
                    // "t" beside it, and the link itself stays as it was.
                    bool viaLink = hadA && S_ISLNK(sa.st_mode);
                    std::string t = viaLink ? (parent(a).empty() ? "t" : parent(a) + "/t") : a;
                    struct stat stt;
                    bool hadT = lstat(P(t).c_str(), &stt) == 0;
                    if (Touch(P(a), std::string(rng() % 64, 'x'))) {
                        touched.insert(t);
                        if (!hadT) touched.insert(parent(a));
                    }
                    break;
                }
                case 1:
                    if (mkdir(P(a).c_str(), 0755) == 0) touched.insert({a, parent(a)});
                    break;
                case 2:
                    if (chmod(P(a).c_str(), 0600 + rng() % 0100) == 0) {
                        // chmod follows a symbolic link to its target "t".
                        if (S_ISLNK(sa.st_mode)) touched.insert(parent(a).empty() ? "t" : parent(a) + "/t");
                        else touched.insert(a);
                    }
                    break;
                case 3:
                    // Renaming a name onto another name of the same file
                    // succeeds and changes nothing.
                    if (hadA && hadB && sa.st_ino == sb.st_ino) break;
                    if (rename(P(a).c_str(), P(b).c_str()) == 0) touched.insert({b, parent(a), parent(b)});
                    break;
                case 4:
                    if (link(P(a).c_str(), P(b).c_str()) == 0) touched.insert({a, b, parent(b)});
                    break;
                case 5:
                    if (unlink(P(a).c_str()) == 0) touched.insert(parent(a));
                    break;
                case 6:
                    if (rmdir(P(a).c_str()) == 0) touched.insert(parent(a));
                    break;
                default:
                    if (symlink("t", P(a).c_str()) == 0) touched.insert({a, parent(a)});
                    break;
            }
        };
        int before = 50 + rng() % 300;
        std::atomic<bool> done{false};
        const int delayMs = static_cast<int>(rng() % 150);  // drawn here: rng is the workload's
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            done.store(true);
        });
        for (int i = 0; i < before || !done.load(); ++i) step();
        killer.join();
        ASSERT_EQ(Stop(SIGKILL), 128 + SIGKILL);
        for (int i = 0; i < 20; ++i) step();  // while no watch runs
        ASSERT_NO_FATAL_FAILURE(Start({}, "reconciled "));
        EXPECT_NE(ReadFile(errFile_).find("did not end in order (records may be lost); reconciling"),
                  std::string::npos)
            << ReadFile(errFile_);
        std::set<std::string> listed = Changed(since);
        // Everything touched that still exists is listed.
        for (const std::string& t : touched) {
            struct stat st;
            if (lstat(P(t).c_str(), &st) == 0) {
                EXPECT_TRUE(listed.count(t)) << t << " is not listed";
            }
        }
        // Nothing is listed that no change reached: a listed path is touched,
        // lies below a touched folder (moved with it), or shares its file
        // with a touched name (a link count changed).
        for (const std::string& t : touched) {
            struct stat st;
            if (lstat(P(t).c_str(), &st) == 0) touchedFiles.insert({st.st_dev, st.st_ino});
        }
        for (const std::string& l : listed) {
            bool reached = touched.count(l) > 0;
            for (std::string p = l; !reached && !p.empty(); p = parent(p)) reached = touched.count(p) > 0;
            struct stat st;
            if (!reached && lstat(P(l).c_str(), &st) == 0) reached = touchedFiles.count({st.st_dev, st.st_ino}) > 0;
            EXPECT_TRUE(reached) << l << " is listed but no change reached it; listed:\n" << Join(listed)
                                 << "touched:\n" << Join(touched);
        }
        ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
        std::vector<std::string> diff = DiffWithFreshScan();
        EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
        ASSERT_NO_FATAL_FAILURE(Start({}, "reconciled "));
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CrashLoopTest, ::testing::Values(11u, 12u, 13u, 14u));

// ---- Beside a live workload ---------------------------------------------------

struct Live {
    const char* name;
    std::vector<std::string> options;  // of the start that runs beside the workload
    const char* message;               // what that start says
    bool awayAndBack = false;          // also `mv A B/A; mv B/A A` in a loop
    bool fileRenames = false;          // also files renamed over other files
};

void PrintTo(const Live& l, std::ostream* os) { *os << l.name; }

class LiveTest : public ReconcileTest, public ::testing::WithParamInterface<Live> {};

// A start that rebuilds or reconciles while folders move, names change and
// hard links come and go: after the workload stops and the watch has caught
// up, the catalogue equals a fresh scan of the quiet tree.
TEST_P(LiveTest, PassBesideMovingFoldersEndsExact) {
    for (int d = 0; d < 6; ++d) {
        std::string dir = "s" + std::to_string(d);
        mkdir(P(dir).c_str(), 0755);
        mkdir(P(dir + "/in").c_str(), 0755);
        for (int i = 0; i < 150; ++i) Touch(P(dir + "/f" + std::to_string(i)));
        for (int i = 0; i < 50; ++i) Touch(P(dir + "/in/g" + std::to_string(i)));
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::atomic<bool> done{false};
        std::thread mutator([&] {
            std::mt19937 rng(seed);
            while (!done.load()) {
                int d = rng() % 6, e = rng() % 6, i = rng() % 150;
                std::string sd = P("s" + std::to_string(d)), se = P("s" + std::to_string(e));
                switch (rng() % 6) {
                    case 0:  // a folder moves away and back
                        if (!GetParam().awayAndBack) break;
                        if (rename((sd + "/in").c_str(), (se + "/in" + std::to_string(d)).c_str()) == 0)
                            rename((se + "/in" + std::to_string(d)).c_str(), (sd + "/in").c_str());
                        break;
                    case 1: rename((sd + "/in").c_str(), (se + "/in/in").c_str()); break;
                    case 2:
                        if (GetParam().fileRenames)
                            rename((sd + "/f" + std::to_string(i)).c_str(), (se + "/f" + std::to_string(i)).c_str());
                        else
                            rename((sd + "/f" + std::to_string(i)).c_str(), (sd + "/r" + std::to_string(i)).c_str());
                        break;
                    case 3: link((sd + "/f" + std::to_string(i)).c_str(), (se + "/l" + std::to_string(i)).c_str()); break;
                    case 4: unlink((se + "/l" + std::to_string(i)).c_str()); break;
                    default: rename((se + "/in/in").c_str(), (se + "/in" + std::to_string(rng() % 3)).c_str()); break;
                }
            }
        });
        Start(GetParam().options, GetParam().message);
        bool started = !HasFatalFailure();
        done.store(true);
        mutator.join();
        ASSERT_TRUE(started);
        Changed(0);  // caught up: every event so far is applied
        ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
        std::vector<std::string> diff = DiffWithFreshScan();
        EXPECT_TRUE(diff.empty()) << diff.size() << " differences: " << ::testing::PrintToString(diff)
                                  << "\nwatch log:\n" << ReadFile(errFile_);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Passes, LiveTest,
    ::testing::Values(Live{"Rescan", {"--rescan"}, "full scan of "}, Live{"Reconcile", {}, "reconciled "}),
    [](const ::testing::TestParamInfo<Live>& info) { return std::string(info.param.name); });

// Two patterns of the workload that the kernel reports with events merged
// away: a folder moved away and back at once, in a loop, and files renamed
// over files that have other names. fanotify merges an event into an
// identical one still queued, so a rename repeated while the first is unread
// arrives once, at the first one's place, and the order of the moves is
// lost; the settle rules then follow the disk.
INSTANTIATE_TEST_SUITE_P(
    MergedEvents, LiveTest,
    ::testing::Values(Live{"AwayAndBackRescan", {"--rescan"}, "full scan of ", true, false},
                      Live{"AwayAndBackReconcile", {}, "reconciled ", true, false},
                      Live{"RenamedOverRescan", {"--rescan"}, "full scan of ", false, true},
                      Live{"RenamedOverReconcile", {}, "reconciled ", false, true}),
    [](const ::testing::TestParamInfo<Live>& info) { return std::string(info.param.name); });

// ---- Loss of events while running --------------------------------------------

struct Loss {
    const char* name;
    int signal;  // the watch's test seam
    const char* message;
};

void PrintTo(const Loss& l, std::ostream* os) { *os << l.name; }

class LossTest : public ReconcileTest, public ::testing::WithParamInterface<Loss> {};

// An overflow or a record that fails to apply reconciles (no rebuild): rows
// that did not change keep their TIME.
TEST_P(LossTest, ReconcilesInsteadOfRebuilding) {
    for (int i = 0; i < 50; ++i) Touch(P("k" + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(Start());
    long long since = NextSecond();
    ASSERT_TRUE(Touch(P("poke")));  // the root's row is stale from here on
    ASSERT_GT(pid_, 0);
    kill(pid_, GetParam().signal);
    int pokes = 0;
    ASSERT_TRUE(WaitForLog("reconciled ", [&] { Touch(P("poke"), std::to_string(pokes++)); })) << ReadFile(errFile_);
    EXPECT_NE(ReadFile(errFile_).find(std::string(GetParam().message)), std::string::npos) << ReadFile(errFile_);
    const std::string log = ReadFile(errFile_);
    size_t first = log.find("rebuilding");
    EXPECT_EQ(log.find("rebuilding", first + 1), std::string::npos) << "only the first start rebuilds:\n" << log;
    std::set<std::string> listed = Changed(since);
    EXPECT_EQ(listed, (std::set<std::string>{"", "poke"}));
    ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
    std::vector<std::string> diff = DiffWithFreshScan();
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
}

INSTANTIATE_TEST_SUITE_P(
    Seams, LossTest,
    ::testing::Values(Loss{"Overflow", SIGUSR1, "the kernel's event queue overflowed and events were lost; "
                                                "reconciling the catalogue of "},
                      Loss{"ApplyFailure", SIGUSR2, "could not be applied; reconciling the catalogue of "}),
    [](const ::testing::TestParamInfo<Loss>& info) { return std::string(info.param.name); });

// ---- What the pass repairs and when it must rebuild ----------------------------

// Runs sql on one of the catalogue's two files (no watch running).
void Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
    sqlite3_close(db);
}

// A death between the two commits leaves FILES rows without FIDS row, or
// FIDS rows without FILES row: a start after SIGKILL repairs both, and the
// repaired rows keep their TIME.
TEST_F(ReconcileTest, PairBrokenBetweenTheTwoCommitsIsRepaired) {
    mkdir(P("p").c_str(), 0755);
    for (int i = 0; i < 20; ++i) Touch(P("p/f" + std::to_string(i)));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Stop(SIGKILL), 128 + SIGKILL);
    long long since = NextSecond();
    // FIDS rows of three files lost, FILES rows of two others lost.
    std::string keys;
    for (const char* n : {"f3", "f4", "f5"})
        keys += (keys.empty() ? "" : ",") + std::to_string(Read(db_).rows.at(std::string("p/") + n).at(0).inode);
    Exec(db_ + "/.fid.qz", "DELETE FROM FIDS WHERE FILES_ROWID IN (" + keys + ")");
    Exec(db_ + "/.db.qz", "DELETE FROM FILES WHERE INODE IN (SELECT INODE FROM FILES WHERE NAME IN ('f1','f2'))");
    dctest::Catalog broken = Read(db_);
    EXPECT_EQ(broken.faults.size(), 5u) << ::testing::PrintToString(broken.faults);
    ASSERT_NO_FATAL_FAILURE(Start({}, "reconciled "));
    std::set<std::string> listed = Changed(since);
    EXPECT_EQ(listed, (std::set<std::string>{"p/f1", "p/f2"}));  // only the rows that were gone
    ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
    std::vector<std::string> diff = DiffWithFreshScan();
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
}

struct Damage {
    const char* name;
    std::function<void(ReconcileTest*, const std::string& db)> make;
    const char* message;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class RebuildTest : public ReconcileTest, public ::testing::WithParamInterface<Damage> {};

// Databases that cannot be trusted are rebuilt, and the start says why.
TEST_P(RebuildTest, UntrustedDatabasesAreRebuiltWithTheirReason) {
    for (int i = 0; i < 200; ++i) Touch(P("r" + std::to_string(i)), std::string(200, 'r'));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
    GetParam().make(this, db_);
    ASSERT_NO_FATAL_FAILURE(Start({}, "full scan of "));
    const std::string log = ReadFile(errFile_);
    size_t at = log.find("the databases of " + root_ + " cannot be trusted (" + db_ + "/" + GetParam().message);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("); rebuilding the catalogue of " + root_ + " by a full scan", at), std::string::npos) << log;
    Changed(0);
    ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
    std::vector<std::string> diff = DiffWithFreshScan();
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildTest,
    ::testing::Values(
        Damage{"SchemaVersion",
               [](ReconcileTest*, const std::string& db) { Exec(db + "/.db.qz", "UPDATE TIME SET VERSION='9.0'"); },
               ".db.qz: the schema version is '9.0', not 10.1"},
        Damage{"IntegrityCheck",
               [](ReconcileTest*, const std::string& db) {
                   // An index entry that points at no row: the file still
                   // opens, but the integrity check fails.
                   Exec(db + "/.fid.qz", "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql="
                                         "'CREATE INDEX IN_FID ON FIDS (FID2,FID1,FID3,FID4)' WHERE name='IN_FID'");
               },
               ".fid.qz: the integrity check failed: "},
        Damage{"IdentifierFileMissing",
               [](ReconcileTest*, const std::string& db) { unlink((db + "/.fid.qz").c_str()); },
               ".fid.qz: No such file or directory"},
        Damage{"NoFullScan",
               [](ReconcileTest*, const std::string& db) { Exec(db + "/.db.qz", "UPDATE TIME SET FULL_SCAN=0"); },
               ".db.qz: no full scan was completed"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// ---- scan --reconcile ------------------------------------------------------

// The command on its own: same rules as the watch's pass, and a clear
// refusal on databases it cannot trust.
TEST_F(ReconcileTest, ScanReconcileCommand) {
    mkdir(P("c").c_str(), 0755);
    Touch(P("c/a"));
    Touch(P("c/b"));
    Result s = Tool("scan --db '" + db_ + "' '" + root_ + "'");
    ASSERT_EQ(s.status, 0) << s.out;
    long long since = NextSecond();
    Touch(P("c/new"));
    rename(P("c/b").c_str(), P("b2").c_str());
    Result r = Tool("scan --reconcile --json --db '" + db_ + "' '" + root_ + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"added\":1,\"removed\":0,\"moved\":1"), std::string::npos) << r.out;
    EXPECT_EQ(Changed(since), (std::set<std::string>{"", "c", "c/new", "b2"}));
    std::vector<std::string> diff = DiffWithFreshScan();
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
    // A second pass changes nothing.
    long long later = NextSecond();
    r = Tool("scan --reconcile --json --db '" + db_ + "' '" + root_ + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\"added\":0,\"removed\":0,\"moved\":0,\"changed\":0"), std::string::npos) << r.out;
    EXPECT_EQ(Changed(later), std::set<std::string>());

    Exec(db_ + "/.db.qz", "UPDATE TIME SET VERSION='11.0'");
    r = Tool("scan --reconcile --db '" + db_ + "' '" + root_ + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("dccatalog: scan: cannot reconcile: " + db_ +
                         "/.db.qz: the schema version is '11.0', not 10.1: run 'dccatalog scan --force " + root_ +
                         "'"),
              std::string::npos)
        << r.out;
    r = Tool("scan --reconcile --force '" + root_ + "'");
    EXPECT_EQ(r.status, 2) << r.out;
}

// The periodic commit: a reader that opens the files directly while the
// watch runs sees recent work, and GRACEFUL_SHUTDOWN stays 0.
TEST_F(ReconcileTest, PeriodicCommitsKeepTheFilesRecent) {
    ASSERT_NO_FATAL_FAILURE(Start({"--commit-seconds", "1"}));
    Touch(P("committed"));
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dctest::Catalog c;
        std::string error;
        if (dctest::ReadCatalog(db_, &c, &error)) seen = c.rows.count("committed") > 0;
    }
    EXPECT_TRUE(seen) << "the new row never reached the files";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((db_ + "/.db.qz").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT GRACEFUL_SHUTDOWN FROM TIME", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    // Killed now, the next start finds the committed row and only reconciles.
    ASSERT_EQ(Stop(SIGKILL), 128 + SIGKILL);
    ASSERT_NO_FATAL_FAILURE(Start({}, "reconciled "));
    EXPECT_NE(ReadFile(errFile_).find(" 0 added, 0 removed"), std::string::npos) << ReadFile(errFile_);
}

// ---- Bursts of renames ------------------------------------------------------

// The count in "walked in N" of the watch's statistics line.
long long WalkedIn(const std::string& log) {
    static const std::regex re("walked in ([0-9]+)");
    std::string last;
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) last = (*it)[1];
    return last.empty() ? -1 : std::stoll(last);
}

// RENAME_EXCHANGE of a full folder and a symbolic link, many times: applied
// as exchanges, nothing is walked in and the catalogue ends exact. A folder
// moved in from outside that holds more entries than the walk budget is
// added by one reconcile pass, before the next answer.
TEST_F(ReconcileTest, RenameBurstsAreBoundedAndEndExact) {
    dctest::WriteFile(tmp_ / "registry/settings.ini", "[DataClassification]\nnWatchWalkBudget = 500\n");
    mkdir(P("x").c_str(), 0755);
    for (int i = 0; i < 300; ++i) Touch(P("x/f" + std::to_string(i)));
    symlink("x", P("s").c_str());
    std::string big = tmp_ / "outside/big";
    mkdir(big.c_str(), 0755);
    for (int d = 0; d < 4; ++d) {
        mkdir((big + "/d" + std::to_string(d)).c_str(), 0755);
        for (int i = 0; i < 300; ++i) Touch(big + "/d" + std::to_string(d) + "/g" + std::to_string(i));
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    for (int i = 0; i < 201; ++i)
        ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, P("x").c_str(), AT_FDCWD, P("s").c_str(), 2 /* RENAME_EXCHANGE */),
                  0)
            << strerror(errno);
    Changed(0);
    ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
    // Nothing is walked in (an exchange that overtakes the read of its two
    // names may leave the odd entry to add).
    EXPECT_LE(WalkedIn(ReadFile(errFile_)), 5) << ReadFile(errFile_);
    EXPECT_EQ(ReadFile(errFile_).find("reconciling"), std::string::npos) << ReadFile(errFile_);
    std::vector<std::string> diff = DiffWithFreshScan(false);
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);

    ASSERT_NO_FATAL_FAILURE(Start({}, "reconciled "));
    long long since = NextSecond();
    ASSERT_EQ(rename(big.c_str(), P("big").c_str()), 0);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, P("x").c_str(), AT_FDCWD, P("s").c_str(), 2), 0);
    std::set<std::string> listed = Changed(since);
    EXPECT_NE(ReadFile(errFile_).find("folders moved into the tree hold more than 500 entries to add one by one; "
                                      "reconciling the catalogue of " + root_),
              std::string::npos)
        << ReadFile(errFile_);
    EXPECT_TRUE(listed.count("big/d3/g299")) << Join(listed).substr(0, 400);
    ASSERT_EQ(Stop(), 0) << ReadFile(errFile_);
    EXPECT_LE(WalkedIn(ReadFile(errFile_)), 510) << ReadFile(errFile_);
    diff = DiffWithFreshScan();
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
}

}  // namespace

namespace {

// Every column but TIME and ATIME of both tables, in key order.
std::string Rows(const std::string& dbFolder) {
    std::string out;
    for (const char* q : {"SELECT INODE,FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,MTIME,CTIME,FILE_TYPE,NAME "
                          "FROM FILES ORDER BY INODE",
                          "SELECT * FROM FIDS ORDER BY FIDS_ROWID"}) {
        bool files = q[7] == 'I';
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((dbFolder + (files ? "/.db.qz" : "/.fid.qz")).c_str(), &db, SQLITE_OPEN_READONLY,
                            nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return "cannot open " + dbFolder;
        }
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, q, -1, &s, nullptr) != SQLITE_OK) out += "cannot read " + dbFolder;
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const unsigned char* t = sqlite3_column_text(s, i);
                out += t ? reinterpret_cast<const char*>(t) : "NULL";
                out += '|';
            }
            out += '\n';
        }
        sqlite3_finalize(s);
        sqlite3_close(db);
    }
    return out;
}

}  // namespace

// The pass's sorted runs on a disk that fills: with the databases on a small
// tmpfs (a private mount namespace) at many sizes, the pass either ends with
// the rows a pass on a roomy disk gives, or fails with its cause and leaves
// the rows as they were.
TEST_F(ReconcileTest, SortedRunsOnAFullDiskEndExactOrChangeNothing) {
    if (system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no private mount namespace";
    const std::string longName(80, 'n');
    for (int d = 0; d < 6; ++d) {
        mkdir(P("d" + std::to_string(d)).c_str(), 0755);
        for (int i = 0; i < 200; ++i) Touch(P("d" + std::to_string(d) + "/" + longName + std::to_string(i)));
    }
    Result s = Tool("scan --db '" + db_ + "' '" + root_ + "'");
    ASSERT_EQ(s.status, 0) << s.out;
    for (int i = 0; i < 200; i += 4) {
        unlink(P("d1/" + longName + std::to_string(i)).c_str());
        Touch(P("d2/new" + longName + std::to_string(i)));
        chmod(P("d3/" + longName + std::to_string(i)).c_str(), 0600);
    }
    rename(P("d4").c_str(), P("d5/d4").c_str());
    const std::string before = Rows(db_);
    // The pass on a roomy disk, on a copy.
    const std::string roomy = tmp_ / "roomy";
    ASSERT_EQ(system(("cp -a '" + db_ + "' '" + roomy + "'").c_str()), 0);
    Result r = Tool("scan --reconcile --db '" + roomy + "' '" + root_ + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string after = Rows(roomy);
    ASSERT_NE(before, after);

    const std::string small = tmp_ / "small";
    dctest::MakeDirs(small);
    const std::string script = tmp_ / "full.sh";
    // $1 size in KiB, $2 where the databases are copied back to.
    dctest::WriteFile(script, "mount -t tmpfs -o size=$1k tmpfs '" + small + "' || exit 99\n"
                              "cp -a '" + db_ + "/.' '" + small + "/' || exit 98\n"
                              "DCCATALOG_RECONCILE_SORT_BYTES=2000 DCCATALOG_STATE_DIR='" + (tmp_ / "state") +
                              "' QZ_REGISTRY_ROOT='" + (tmp_ / "registry") + "' " + DCCATALOG_BIN +
                              " scan --reconcile --db '" + small + "' '" + root_ + "' 2>&1\n"
                              "echo \"status=$?\"\ncp -a '" + small + "/.' \"$2/\"\n");
    uint64_t dbBytes = 0;
    for (const char* f : {"/.db.qz", "/.fid.qz"}) {
        struct stat st;
        ASSERT_EQ(stat((db_ + f).c_str(), &st), 0);
        dbBytes += (uint64_t)st.st_size;
    }
    int done = 0, failed = 0, spillFailed = 0;
    for (uint64_t kb = dbBytes / 1024 + 16; kb <= dbBytes / 1024 + 1600; kb += 48) {
        SCOPED_TRACE("tmpfs of " + std::to_string(kb) + " KiB");
        const std::string out = tmp_ / ("out" + std::to_string(kb));
        dctest::MakeDirs(out);
        Result t = Tool("--version >/dev/null; unshare -m sh '" + script + "' " + std::to_string(kb) + " '" + out + "'");
        if (t.out.find("status=") == std::string::npos) {
            ASSERT_NE(t.status, 99) << t.out;  // tmpfs could not be mounted
            continue;  // the databases alone did not fit
        }
        if (t.out.find("status=0") != std::string::npos) {
            ++done;
            EXPECT_EQ(Rows(out), after) << t.out;
        } else {
            ++failed;
            EXPECT_NE(t.out.find("status=1"), std::string::npos) << t.out;
            EXPECT_NE(t.out.find("reconciling failed"), std::string::npos) << t.out;
            if (t.out.find("the pass's temporary file") != std::string::npos) ++spillFailed;
            EXPECT_EQ(Rows(out), before) << t.out;
            for (const char* f : {"/.db.qz", "/.fid.qz"}) {
                sqlite3* db = nullptr;
                sqlite3_stmt* st = nullptr;
                std::string ok;
                if (sqlite3_open_v2((out + f).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
                    sqlite3_step(st) == SQLITE_ROW)
                    ok = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                sqlite3_finalize(st);
                sqlite3_close(db);
                EXPECT_EQ(ok, "ok") << f;
            }
        }
    }
    EXPECT_GT(done, 0);
    EXPECT_GT(spillFailed, 0);
    EXPECT_GE(failed, spillFailed);
}

// ---- TIME and ATIME of the pass, against a stamped expected result ----------

namespace {

// What a case sees: the tree, the catalogue's folder and the catalogue as
// the scan left it.
struct StampCtx {
    std::string root, db;
    dctest::Catalog scanned;
    std::string Inode(const std::string& rel) const { return std::to_string(scanned.rows.at(rel).at(0).inode); }
};

struct Stamp {
    const char* name;
    std::function<void(const StampCtx&)> make;  // the change while nothing watches
    std::set<std::string> stamped;              // the rows whose TIME becomes the pass's
};

void PrintTo(const Stamp& s, std::ostream* os) { *os << s.name; }

class StampTest : public ReconcileTest, public ::testing::WithParamInterface<Stamp> {};

// One change the pass must see, no other: afterwards every column but TIME
// equals a fresh scan, TIME is the pass's own on exactly the stamped rows
// and unchanged on every other, ATIME of every file is the disk's, and
// `changed` lists exactly the stamped rows.
TEST_P(StampTest, TimeAndAtimeAreTheStampedResult) {
    mkdir(P("d").c_str(), 0755);
    for (const char* f : {"f", "g", "d/h"}) ASSERT_TRUE(Touch(P(f), "0123456789"));
    Result s = Tool("scan --db '" + db_ + "' '" + root_ + "'");
    ASSERT_EQ(s.status, 0) << s.out;
    StampCtx ctx{root_, db_, Read(db_)};
    const long long since = NextSecond();
    GetParam().make(ctx);
    Result r = Tool("scan --reconcile --db '" + db_ + "' '" + root_ + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    const long long end = time(nullptr);
    dctest::Catalog after = Read(db_);
    EXPECT_TRUE(after.faults.empty()) << ::testing::PrintToString(after.faults);
    for (const auto& kv : after.rows) {
        SCOPED_TRACE("row '" + kv.first + "'");
        ASSERT_EQ(kv.second.size(), 1u);
        const dctest::CatalogRow& row = kv.second[0];
        if (GetParam().stamped.count(kv.first)) {
            EXPECT_GE(row.time, since);
            EXPECT_LE(row.time, end);
        } else {
            ASSERT_TRUE(ctx.scanned.rows.count(kv.first));
            EXPECT_EQ(row.time, ctx.scanned.rows.at(kv.first).at(0).time);
        }
        struct stat st;
        ASSERT_EQ(lstat(P(kv.first).c_str(), &st), 0);
        // A folder's ATIME moves with every walk that reads it.
        if (!S_ISDIR(st.st_mode)) {
            EXPECT_EQ(row.atime, (int64_t)st.st_atime);
        }
    }
    EXPECT_EQ(Changed(since), GetParam().stamped);
    std::vector<std::string> diff = DiffWithFreshScan();
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
}

INSTANTIATE_TEST_SUITE_P(
    OneColumn, StampTest,
    ::testing::Values(
        // Only the catalogue's ATIME is off (an access that was never
        // recorded): the pass writes the disk's, and it is no change.
        Stamp{"AtimeOnly",
              [](const StampCtx& c) {
                  Exec(c.db + "/.db.qz", "UPDATE FILES SET ATIME=ATIME-1000 WHERE INODE=" + c.Inode("f"));
              },
              {}},
        // chmod to the mode the file has: only the change time moves.
        Stamp{"CtimeOnly",
              [](const StampCtx& c) {
                  struct stat st;
                  ASSERT_EQ(lstat((c.root + "/f").c_str(), &st), 0);
                  ASSERT_EQ(chmod((c.root + "/f").c_str(), st.st_mode & 07777), 0);
              },
              {"f"}},
        // The name's identifier row names another file (the file was
        // replaced under the same name by one with equal attributes): a
        // new file, so its TIME is the pass's.
        Stamp{"IdentifierOnly",
              [](const StampCtx& c) {
                  Exec(c.db + "/.fid.qz", "UPDATE FIDS SET FID4=FID4+1 WHERE FILES_ROWID=" + c.Inode("g"));
              },
              {"g"}},
        // A FILES row whose FID_ROWID is another row's FIDS row: repaired,
        // and no change of the file.
        Stamp{"WrongFidsRow",
              [](const StampCtx& c) {
                  Exec(c.db + "/.db.qz", "UPDATE FILES SET FID_ROWID=(SELECT FID_ROWID FROM FILES WHERE INODE=" +
                                             c.Inode("g") + ") WHERE INODE=" + c.Inode("f"));
              },
              {}},
        // A subfolder's identifier only: the folder row is a new folder.
        Stamp{"FolderIdentifierOnly",
              [](const StampCtx& c) {
                  Exec(c.db + "/.fid.qz", "UPDATE FIDS SET FID4=FID4+1 WHERE FILES_ROWID=" + c.Inode("d"));
              },
              {"d"}}),
    [](const ::testing::TestParamInfo<Stamp>& info) { return std::string(info.param.name); });

}  // namespace
