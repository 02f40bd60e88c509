// The catalogue across stops: a real `dccatalog watch` on a real temporary
// tree is stopped (in order, or by SIGKILL), the tree is changed, and the
// next start reconciles. Then `changed --since T` must list exactly what
// changed, and the catalogue must equal a fresh scan of the quiet tree on
// every column but TIME (tests/support/catalogue_oracle.h). Also the standalone
// `scan --reconcile`, scans and reconciles beside a workload that moves
// folders, and the cases that must rebuild. Needs root and fanotify with
// file-system marks and names; skipped otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/catalogue_oracle.h"
#include "support/fixtures.h"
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

    dctest::Catalogue Read(const std::string& folder) {
        dctest::Catalogue c;
        std::string error;
        EXPECT_TRUE(dctest::ReadCatalogue(folder, &c, &error)) << error;
        return c;
    }

    // The catalogue (no watch running) against a fresh scan of the tree,
    // the access times of folders and links aside (the passes walk them).
    // folderCounts false: see OracleOptions.
    std::vector<std::string> DiffWithFreshScan(bool folderCounts = true) {
        std::string fresh = FreshScan(root_, {"--force"});
        dctest::OracleOptions o;
        o.folderAndLinkAtime = false;
        o.folderCounts = folderCounts;
        return dctest::CatalogueDifferences(Read(fresh), Read(db_), o);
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
    dctest::Catalogue broken = Read(db_);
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

    // A file that fails the integrity check (which runs beside the pass's
    // walk): refused with the check's reason, the pass writes nothing, and
    // `changed` refuses the damaged databases; once mended, a pass brings
    // them to the disk.
    Touch(P("c/unseen"));
    const char* const fidIndex = "CREATE INDEX IN_FID ON FIDS (FID1,FID2,FID3,FID4)";
    Exec(db_ + "/.fid.qz", "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql="
                           "'CREATE INDEX IN_FID ON FIDS (FID2,FID1,FID3,FID4)' WHERE name='IN_FID'");
    r = Tool("scan --reconcile --db '" + db_ + "' '" + root_ + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("dccatalog: scan: cannot reconcile: " + db_ + "/.fid.qz: the integrity check failed: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(": run 'dccatalog scan --force " + root_ + "'"), std::string::npos) << r.out;
    Result c = Tool("changed --db '" + db_ + "' --since " + std::to_string(later) + " '" + root_ + "'");
    EXPECT_EQ(c.status, 3) << c.out;
    EXPECT_NE(c.out.find("run 'dccatalog scan --force " + root_ + "'"), std::string::npos) << c.out;
    Exec(db_ + "/.fid.qz",
         std::string("PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='") + fidIndex + "' WHERE name='IN_FID'");
    r = Tool("scan --reconcile --json --db '" + db_ + "' '" + root_ + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Changed(later), (std::set<std::string>{"c", "c/unseen"}));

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
        dctest::Catalogue c;
        std::string error;
        if (dctest::ReadCatalogue(db_, &c, &error)) seen = c.rows.count("committed") > 0;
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


// ---- The answer across a pass --------------------------------------------

namespace {

// What a copy holds of one path: kind, mode, owner, size, modification
// time and content (a symbolic link's target). ATIME and CTIME are left
// out: a copier does not keep them.
using Tree = std::map<std::string, std::string>;

// Runs a command of the test's own making; its status and output.
Result Sh(const std::string& cmd, const std::string& outFile) {
    int rc = system((cmd + " >'" + outFile + "' 2>&1").c_str());
    Result r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = ReadFile(outFile);
    return r;
}

void SnapshotInto(const std::string& root, const std::string& rel, Tree* t) {
    std::string p = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return;
    std::string sig = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                      std::to_string(st.st_mtim.tv_sec);
    if (S_ISREG(st.st_mode)) {
        sig += " " + std::to_string(st.st_size) + " ";
        int fd = open(p.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
        char buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) sig.append(buf, (size_t)n);
        if (fd >= 0) close(fd);
    } else if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink(p.c_str(), buf, sizeof buf);
        sig += " -> " + std::string(buf, n > 0 ? (size_t)n : 0);
    }
    if (!rel.empty()) (*t)[rel] = sig;
    if (!S_ISDIR(st.st_mode)) return;
    std::vector<std::string> names;
    if (DIR* d = opendir(p.c_str())) {
        while (dirent* de = readdir(d))
            if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
        closedir(d);
    }
    for (const std::string& n : names) SnapshotInto(root, rel.empty() ? n : rel + "/" + n, t);
}

Tree Snapshot(const std::string& root) {
    Tree t;
    SnapshotInto(root, "", &t);
    return t;
}

bool Below(const std::string& p, const std::string& top) {
    return p == top || (p.size() > top.size() && p.compare(0, top.size(), top) == 0 && p[top.size()] == '/');
}

// Removes p and everything below it from t; returns what it held, keyed
// relative to p ("" for p itself).
Tree Take(Tree* t, const std::string& p) {
    Tree out;
    for (auto it = t->lower_bound(p); it != t->end() && (it->first == p || it->first.compare(0, p.size(), p) == 0);) {
        if (!Below(it->first, p)) {
            ++it;
            continue;
        }
        out[it->first.substr(p.size())] = it->second;
        it = t->erase(it);
    }
    return out;
}

struct Line {
    char status;
    std::string path, from;
};

// The documented steps applied to a copy made at T: every D path is
// removed, the R entries are taken from their old paths (deepest first, so
// what left a folder that moved too is taken out before the folder), the R entries are put at their new paths (shallowest first), every A and M path is
// stored as it is now. Returns the copy.
Tree ApplyAnswer(Tree copy, const std::vector<Line>& lines, const Tree& now) {
    std::vector<const Line*> moves;
    for (const Line& l : lines)
        if (l.status == 'R') moves.push_back(&l);
    std::stable_sort(moves.begin(), moves.end(), [](const Line* a, const Line* b) {
        return std::count(a->from.begin(), a->from.end(), '/') > std::count(b->from.begin(), b->from.end(), '/');
    });
    // A D path holds nothing now, so it can go at any step; it goes before
    // the takes, or an entry removed from a folder that then moved would
    // travel with the folder.
    for (const Line& l : lines)
        if (l.status == 'D') Take(&copy, l.path);
    std::vector<std::pair<std::string, Tree>> taken;
    for (const Line* l : moves) taken.push_back({l->path, Take(&copy, l->from)});
    // Folders before what moved into them.
    std::stable_sort(taken.begin(), taken.end(), [](const std::pair<std::string, Tree>& a,
                                                    const std::pair<std::string, Tree>& b) {
        return std::count(a.first.begin(), a.first.end(), '/') < std::count(b.first.begin(), b.first.end(), '/');
    });
    for (auto& m : taken) {
        Take(&copy, m.first);
        for (auto& kv : m.second) copy[m.first + kv.first] = kv.second;
    }
    for (const Line& l : lines)
        if (l.status == 'A' || l.status == 'M') {
            auto it = now.find(l.path);
            if (it != now.end()) copy[l.path] = it->second;
            else copy.erase(l.path);
        }
    return copy;
}

// A random workload of namespace and content changes on a small tree of
// nested folders: files written (same size too), chmod, renames of files
// and of folders between levels, renames over existing names, hard links,
// removals of whole folders, exchanges of two names.
class Workload {
public:
    Workload(const std::string& root, unsigned seed) : root_(root), rng_(seed) {}

    void Step() {
        std::vector<std::string> dirs = {""}, all;
        Tree t = Snapshot(root_);
        for (auto& kv : t) {
            all.push_back(kv.first);
            struct stat st;
            if (lstat(P(kv.first).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(kv.first);
        }
        auto pick = [&](const std::vector<std::string>& v) { return v.empty() ? std::string() : v[rng_() % v.size()]; };
        auto fresh = [&] {
            std::string d = pick(dirs);
            return (d.empty() ? "" : d + "/") + std::string(1, (char)('a' + rng_() % 6)) + std::to_string(rng_() % 3);
        };
        std::string a = pick(all), b = fresh();
        switch (rng_() % 11) {
            case 0: Touch(P(b), std::string(rng_() % 40, 'c')); break;
            case 1: mkdir(P(b).c_str(), 0755); break;
            case 2:
                if (!a.empty()) Touch(P(a), std::string(8, (char)('0' + rng_() % 10)));
                break;
            case 3:
                if (!a.empty()) chmod(P(a).c_str(), 0600 + rng_() % 0100);
                break;
            case 4:
            case 5:
            case 6: rename(P(a).c_str(), P(rng_() % 3 == 0 && !all.empty() ? pick(all) : b).c_str()); break;
            case 7: link(P(a).c_str(), P(b).c_str()); break;
            case 8: Remove(a); break;
            case 9: symlink("t", P(b).c_str()); break;
            default:
                syscall(SYS_renameat2, AT_FDCWD, P(a).c_str(), AT_FDCWD, P(pick(all)).c_str(), 2 /* RENAME_EXCHANGE */);
                break;
        }
    }

private:
    std::string P(const std::string& r) const { return r.empty() ? root_ + "/none" : root_ + "/" + r; }
    void Remove(const std::string& r) {
        if (r.empty()) return;
        if (unlink(P(r).c_str()) == 0) return;
        Sh("rm -rf '" + P(r) + "'", root_ + "/../rm.out");
    }
    std::string root_;
    std::mt19937 rng_;
};

}  // namespace

struct Volume {
    const char* name;
    std::vector<std::string> mkfs;  // empty: the test's own folder; {"tmpfs"}: a tmpfs
};

void PrintTo(const Volume& v, std::ostream* os) { *os << v.name; }

class AnswerTest : public ReconcileTest, public ::testing::WithParamInterface<Volume> {
protected:
    // The tree on a fresh volume of the case's kind, in a private mount
    // namespace of this test process.
    void MountTree() {
        const Volume& v = GetParam();
        if (v.mkfs.empty()) return;
        if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
        if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        if (v.mkfs[0] == "tmpfs") {
            ASSERT_EQ(mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=32m"), 0) << strerror(errno);
            return;
        }
        if (system(("command -v " + v.mkfs[0] + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "no " << v.mkfs[0];
        std::string img = tmp_ / "volume.img";
        ASSERT_EQ(Sh("truncate -s 320M '" + img + "'", tmp_ / "cmd.out").status, 0);
        std::string mk;
        for (const std::string& a : v.mkfs) mk += a + " ";
        Result m = Sh(mk + "'" + img + "'", tmp_ / "cmd.out");
        ASSERT_EQ(m.status, 0) << m.out;
        Result r = Sh("mount -o loop '" + img + "' '" + root_ + "'", tmp_ / "cmd.out");
        if (r.status != 0) GTEST_SKIP() << "cannot mount a loop volume: " << r.out;
    }

    std::vector<Line> Answer(long long since, int* status, std::string* out) {
        Result c = Tool("changed --all --db '" + db_ + "' --since " + std::to_string(since) + " '" + root_ + "'");
        *status = c.status;
        *out = c.out;
        std::vector<Line> lines;
        std::istringstream in(c.out);
        std::string line;
        const std::string prefix = root_ + "/";
        auto rel = [&](const std::string& p) { return p.compare(0, prefix.size(), prefix) == 0 ? p.substr(prefix.size()) : p; };
        while (std::getline(in, line)) {
            if (line.size() < 3 || line[1] != '\t' || !strchr("ADMR", line[0])) continue;
            Line l{line[0], "", ""};
            std::string rest = line.substr(2);
            if (l.status == 'R') {
                size_t tab = rest.find('\t');
                l.from = rel(rest.substr(0, tab));
                rest = rest.substr(tab + 1);
            }
            if (rest == root_) continue;  // the tree's own folder
            l.path = rel(rest);
            lines.push_back(l);
        }
        return lines;
    }
};

// The contract of `changed --all` across changes made while nothing
// watched: for a copy made at T, the documented steps give the tree as it
// is now, exactly, and every path that held an entry at T and holds none now
// is on a D line or is an R line's old path. Rounds of a random workload
// (folder moves between levels, renames over names, hard links, removed
// folders, exchanged names), each followed by one pass; also the catalogue
// against a fresh scan. On the test's own file system, tmpfs, ext4, xfs and
// btrfs.
TEST_P(AnswerTest, CopyAtTBroughtToNowExactly) {
    ASSERT_NO_FATAL_FAILURE(MountTree());
    for (const char* d : {"p", "p/q", "p/q/r", "s", "s/t"}) mkdir(P(d).c_str(), 0755);
    for (const char* f : {"p/f", "p/q/g", "p/q/r/h", "s/i", "s/t/j", "k"}) Touch(P(f), f);
    Result s = Tool("scan --db '" + db_ + "' '" + root_ + "'");
    ASSERT_EQ(s.status, 0) << s.out;
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        long long since = NextSecond();
        Tree atT = Snapshot(root_);
        Workload w(root_, seed);
        for (int i = 0; i < 12; ++i) w.Step();
        Result r = Tool("scan --reconcile --db '" + db_ + "' '" + root_ + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        Tree now = Snapshot(root_);
        int status = 0;
        std::string out;
        std::vector<Line> lines = Answer(since, &status, &out);
        EXPECT_EQ(status, 0) << out;
        Tree copy = ApplyAnswer(atT, lines, now);
        std::vector<std::string> wrong;
        for (auto& kv : now)
            if (!copy.count(kv.first) || copy[kv.first] != kv.second)
                wrong.push_back("stale or missing: " + kv.first + " (copy: " +
                                (copy.count(kv.first) ? copy[kv.first] : std::string("none")) + "; now: " + kv.second +
                                ")");
        for (auto& kv : copy)
            if (!now.count(kv.first)) wrong.push_back("left over: " + kv.first);
        std::set<std::string> named;
        for (const Line& l : lines)
            if (l.status == 'D') named.insert(l.path);
            else if (l.status == 'R') named.insert(l.from);
        for (auto& kv : atT)
            if (!now.count(kv.first) && !named.count(kv.first)) wrong.push_back("gone, on no line: " + kv.first);
        std::string before, after;
        for (auto& kv : atT) before += "  " + kv.first + "\n";
        for (auto& kv : now) after += "  " + kv.first + "\n";
        EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong) << "\nanswer:\n" << out << "at T:\n" << before
                                   << "now:\n" << after;
        std::vector<std::string> diff = DiffWithFreshScan();
        EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, AnswerTest,
    ::testing::Values(Volume{"Here", {}}, Volume{"Tmpfs", {"tmpfs"}}, Volume{"Ext4", {"mkfs.ext4", "-q", "-F"}},
                      Volume{"Xfs", {"mkfs.xfs", "-q", "-f"}}, Volume{"Btrfs", {"mkfs.btrfs", "-q", "-f"}}),
    [](const ::testing::TestParamInfo<Volume>& info) { return std::string(info.param.name); });

// The deletion records of a folder removed while nothing watched: every
// path below it is named (its rows go before their folders' rows, so each
// path can still be built), whatever order the rows come in.
TEST_F(ReconcileTest, RemovedFolderNamesEveryPathBelowIt) {
    std::set<std::string> expected;
    for (const char* d : {"src", "src/a", "src/a/b", "src/c"}) {
        mkdir(P(d).c_str(), 0755);
        expected.insert(d);
    }
    for (int i = 0; i < 40; ++i) {
        std::string f = std::string(i % 3 == 0 ? "src" : i % 3 == 1 ? "src/a/b" : "src/c") + "/f" + std::to_string(i);
        Touch(P(f));
        expected.insert(f);
    }
    Result s = Tool("scan --db '" + db_ + "' '" + root_ + "'");
    ASSERT_EQ(s.status, 0) << s.out;
    long long since = NextSecond();
    ASSERT_EQ(Sh("rm -rf '" + P("src") + "'", tmp_ / "rm.out").status, 0);
    Result r = Tool("scan --reconcile --db '" + db_ + "' '" + root_ + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    Result c = Tool("changed --all --db '" + db_ + "' --since " + std::to_string(since) + " '" + root_ + "'");
    ASSERT_EQ(c.status, 0) << c.out;
    std::set<std::string> deleted;
    std::istringstream in(c.out);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 2, "D\t") == 0 && line.compare(2, root_.size() + 1, root_ + "/") == 0)
            deleted.insert(line.substr(root_.size() + 3));
    EXPECT_EQ(deleted, expected) << c.out;
    // Every record of the store has its path.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((db_ + "/changes.dcq").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM DC_CHANGE WHERE PATH IS NULL", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
}


// verify sorts out an entry whose access time was set (touch -a): the kernel
// moves its change time with it and reports only an access event, which no
// watch takes. Such an entry is listed apart ("access time set: PATH"), is no
// difference (exit 0), and the next pass brings its row in line. A change
// time moved with the access time as the catalogue has it (a chmod to the
// same mode) stays a difference.
TEST_F(ReconcileTest, VerifyTellsAnAccessTimeSetApart) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        int status;
        bool accessLine;
    };
    const std::vector<Case> cases = {
        {"AccessTimeSet",
         [](const std::string& p) {
             struct timespec ts[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
             ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
         },
         0, true},
        {"SameModeChmod", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0644), 0); }, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = P(c.name);
        Touch(f);
        chmod(f.c_str(), 0644);
        Result s = Tool("scan --force --db '" + db_ + "' '" + root_ + "'");
        ASSERT_EQ(s.status, 0) << s.out;
        NextSecond();
        c.make(f);
        Result v = Tool("verify --db '" + db_ + "' '" + root_ + "'");
        EXPECT_EQ(v.status, c.status) << v.out;
        EXPECT_EQ(v.out.find("access time set: " + f + "\n") != std::string::npos, c.accessLine) << v.out;
        EXPECT_EQ(v.out.find("1 entries whose access and change times alone differ") != std::string::npos,
                  c.accessLine)
            << v.out;
        Result r = Tool("scan --reconcile --db '" + db_ + "' '" + root_ + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        v = Tool("verify --db '" + db_ + "' '" + root_ + "'");
        EXPECT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(v.out.find("access time set"), std::string::npos) << v.out;
        std::vector<std::string> diff = DiffWithFreshScan();
        EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
        unlink(f.c_str());
    }
}



// The racy rule: a row's TIME is the catalogue's last look at its entry,
// never earlier than the second its values were read in, so a change later
// in that second precedes every T the row is not listed for. A row whose
// entry changed in a later second than its TIME, every column still equal
// (as a pass that stamped rows with its start before reading them left it),
// may hide a change: the pass treats it as changed and moves its TIME to
// that second. Set up exactly: after a same-size rewrite, the row is given
// the entry's columns and a TIME a second before its change time (racy), or
// equal to it (not racy: kept as it is).
TEST_F(ReconcileTest, RacyRowIsListedFromTheSecondOfItsChange) {
    for (int before : {1, 0}) {
        SCOPED_TRACE(before ? "TIME before the change" : "TIME in the second of the change");
        Touch(P("f"), "0123456789");
        NextSecond();
        Result s = Tool("scan --force --db '" + db_ + "' '" + root_ + "'");
        ASSERT_EQ(s.status, 0) << s.out;
        NextSecond();
        Touch(P("f"), "abcdefghij");  // same size
        struct stat st;
        ASSERT_EQ(lstat(P("f").c_str(), &st), 0);
        const long long c = st.st_ctim.tv_sec;
        Exec(db_ + "/.db.qz", "UPDATE FILES SET SIZE=" + std::to_string(st.st_size) + ",BLOCKSUSED=" +
                                  std::to_string(st.st_blocks) + ",ATIME=" + std::to_string(st.st_atim.tv_sec) +
                                  ",MTIME=" + std::to_string(st.st_mtim.tv_sec) + ",CTIME=" + std::to_string(c) +
                                  ",TIME=" + std::to_string(c - before) + " WHERE NAME='f'");
        NextSecond();
        Result r = Tool("scan --reconcile --json --db '" + db_ + "' '" + root_ + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(std::string("\"changed\":") + (before ? "1" : "0")), std::string::npos) << r.out;
        Result t = Sh("sqlite3 '" + db_ + "/.db.qz' \"SELECT TIME FROM FILES WHERE NAME='f'\"", tmp_ / "q.out");
        EXPECT_EQ(t.out, std::to_string(c) + "\n");
        // A copy made in the second of the change gets it; one made later
        // already holds it.
        EXPECT_EQ(Changed(c), std::set<std::string>{"f"});
        EXPECT_EQ(Changed(c + 1), std::set<std::string>());
        std::vector<std::string> diff = DiffWithFreshScan();
        EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
        unlink(P("f").c_str());
    }
}


// An entry whose identifier has a row under another name or folder keeps
// that row and moves: `changed --all` gives an R line from its path at T,
// never D and A, also for a second name of a hard-linked file (whose
// identifier is shared, so the walk cannot pair it by identifier alone) and
// for names exchanged while nothing watched.
TEST_F(ReconcileTest, EntryFoundElsewhereIsAMoveNotANewEntry) {
    struct Case {
        const char* name;
        std::function<void()> make;
        std::set<std::string> moves;  // "old -> new"
    };
    const std::vector<Case> cases = {
        {"SecondNameRenamed", [&] { rename(P("h/b").c_str(), P("h/c").c_str()); }, {"h/b -> h/c"}},
        {"SecondNameMovedAway", [&] { rename(P("h/b").c_str(), P("o/b").c_str()); }, {"h/b -> o/b"}},
        {"BothNamesMoved",
         [&] {
             rename(P("h/a").c_str(), P("o/a").c_str());
             rename(P("h/b").c_str(), P("o/b").c_str());
         },
         {"h/a -> o/a", "h/b -> o/b"}},
        {"NamesExchanged",
         [&] {
             ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, P("p").c_str(), AT_FDCWD, P("q").c_str(), 2), 0);
         },
         {"p -> q", "q -> p"}},
        {"LeftAFolderThatMovedToo",
         [&] {
             rename(P("o/x").c_str(), P("x").c_str());
             rename(P("o").c_str(), P("o2").c_str());
         },
         {"o/x -> x", "o -> o2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sh("rm -rf '" + root_ + "'/* '" + db_ + "'", tmp_ / "rm.out");
        for (const char* d : {"h", "o"}) mkdir(P(d).c_str(), 0755);
        Touch(P("h/a"), "linked");
        link(P("h/a").c_str(), P("h/b").c_str());
        Touch(P("o/x"), "x");
        Touch(P("p"), "pp");
        Touch(P("q"), "qqq");
        NextSecond();
        Result s = Tool("scan --db '" + db_ + "' '" + root_ + "'");
        ASSERT_EQ(s.status, 0) << s.out;
        long long since = NextSecond();
        c.make();
        Result r = Tool("scan --reconcile --db '" + db_ + "' '" + root_ + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        Result a = Tool("changed --all --db '" + db_ + "' --since " + std::to_string(since) + " '" + root_ + "'");
        EXPECT_EQ(a.status, 0) << a.out;
        std::set<std::string> moves;
        std::istringstream in(a.out);
        const std::string prefix = root_ + "/";
        for (std::string line; std::getline(in, line);) {
            EXPECT_NE(line.compare(0, 2, "A\t"), 0) << line << "\n" << a.out;
            if (line.compare(0, 2, "R\t") != 0) continue;
            size_t tab = line.find('\t', 2);
            std::string from = line.substr(2, tab - 2), to = line.substr(tab + 1);
            moves.insert(from.substr(prefix.size()) + " -> " + to.substr(prefix.size()));
        }
        EXPECT_EQ(moves, c.moves) << a.out;
        std::vector<std::string> diff = DiffWithFreshScan();
        EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
    }
}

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
    dctest::Catalogue scanned;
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
    dctest::Catalogue after = Read(db_);
    EXPECT_TRUE(after.faults.empty()) << ::testing::PrintToString(after.faults);
    for (const auto& kv : after.rows) {
        SCOPED_TRACE("row '" + kv.first + "'");
        ASSERT_EQ(kv.second.size(), 1u);
        const dctest::CatalogueRow& row = kv.second[0];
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
