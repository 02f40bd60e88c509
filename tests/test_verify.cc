// Database-versus-disk verification on real temporary trees scanned with the
// real getFID through the insert path: a clean tree, a table of changes made
// behind the databases' back with the lines each must produce, the atime
// switch file, failures of the pass, and names that do not fit the buffers.
// Every case also checks that no stored FILES column changed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "dc/DCSqliteDBSortedInsert.h"
#include "platform/EvDebug.h"
#include "platform/FlrDriver.h"
#include "platform/UDCException.h"
#include "tests/support/fixtures.h"
#include "tests/support/tree_builder.h"

namespace {

// The expected messages spell this value out as 1000000000, so a change here means changing the
// Mtime and Atime strings in the tests too.
const long long kT = 1000000000;  // every entry's atime and mtime before the scan

// Sets the times of a symbolic link itself, not of its target. Setting times also moves the
// entry's ctime to now, so most cases that use this after the scan have to leave ctime lines out.
void SetTimes(const std::string& path, long long atime, long long mtime) {
    struct timespec ts[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

// What one Verify pass logged, sorted out by the function that wrote each line. The differences
// and errors keep the order of the log; the stale lines are sorted because the tests compare them
// as sets.
struct Lines {
    std::vector<std::string> diffs;       // VerifyFile / VerifyFolder report lines
    std::vector<std::string> staleFids;   // sorted
    std::vector<std::string> staleFiles;  // sorted
    std::vector<std::string> errors;
};

// Every test starts from a tree that was scanned into fresh databases, closed and opened again
// through a plain DCSqliteDB. A test then changes the disk or a row, calls Run, and compares the
// log lines and the rows left unmarked with what it expects.
class VerifyTest : public dctest::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ++generation;  // a case table reruns SetUp in the same temporary folder
        root = tmp_.path() + "/tree" + std::to_string(generation);
        dctest::BuildTree(root, {2, 2, 3, true, true, true});
        dctest::MakeDirs(root + "/vanish");
        for (const char* n : {"a", "b", "c", "d", "e"}) dctest::WriteFile(root + "/vanish/" + n, "v");
        // Times are set only after the last entry exists, because creating a file moves the mtime
        // of its folder. Setting a child's times leaves the folder's alone, so the order within
        // this loop does not matter.
        for (const auto& [path, st] : dctest::ListTree(root)) SetTimes(path, kT, kT);
        folder = tmp_.path() + "/db" + std::to_string(generation);
        {
            // The inner block closes and destroys the scanner before the object under test opens
            // the same database folder.
            DCSqliteDBSortedInsert scan(folder);
            scan.CreateDb();
            ASSERT_TRUE(scan.OpenHandle(false, false));
            dctest::ScanTree(&scan, root);
            scan.UpdateTimesForFullScan();
            scan.CloseHandle(0, false);
        }
        db.reset(new DCSqliteDB(folder));
        ASSERT_TRUE(db->OpenHandle(false, false));
    }
    void TearDown() override {
        // The handle is missing when SetUp stopped early at a failed assertion, so closing is
        // conditional. The case table also calls this in the middle of a test.
        if (db && db->FilesHandle()) db->CloseHandle(0, false);
        db.reset();
        RegistryTest::TearDown();
    }
    // FILES keys and FIDS keys of the rows carrying the entry's identifier.
    std::pair<std::list<unsigned long long>, std::list<unsigned long long>> RowsOf(
        const std::string& path) {
        // The identifier is read from the entry on disk, so the path must exist at the time of the
        // call. Cases that unlink or rename ask for the rows first.
        fsf_fid fid = driver.getFID(path.c_str(), false);
        std::list<unsigned long long> files, fids;
        db->GetFidTuple(&fid, &files, nullptr, nullptr, nullptr, nullptr, &fids);
        return {files, fids};
    }
    // Needs at least one row, since front() of an empty list is undefined. A hard-linked file has
    // one row per name and this takes whichever comes first; use InodeOfName where the name
    // matters.
    unsigned long long InodeOf(const std::string& path) { return RowsOf(path).first.front(); }
    // FILES key of the row with this name among the rows of path's identifier.
    unsigned long long InodeOfName(const std::string& path, const std::string& name) {
        for (auto r : RowsOf(path).first)
            for (const auto& row : dctest::ReadFilesRows(db->FilesHandle()->db_m))
                if (static_cast<unsigned long long>(row.inode) == r && row.name == name) return r;
        // No row of this identifier has the name.
        return 0;
    }
    std::string P(const std::string& rel) const { return root + "/" + rel; }

    // Runs one pass over root and returns its messages by kind. Unless keepCtime is set, ctime
    // lines are dropped, because truncate, link, rename and utimensat move ctime to the present
    // and would add a line that the case is not about.
    Lines Run(bool keepCtime = false) {
        // The snapshot is taken after the case made its own edits, such as CTIME=CTIME-100, so
        // only writes made during Verify count as a change.
        auto before = dctest::ReadFilesRows(db->FilesHandle()->db_m);
        LogCapture log;
        db->Verify(root);
        Lines out;
        for (const LogLine& l : log.Lines()) {
            if (l.kind == 'E') out.errors.push_back(l.message);
            if (l.kind != 'D') continue;
            if (l.function == "DCSqliteDB :: VerifyFile" || l.function == "DCSqliteDB :: VerifyFolder") {
                if (keepCtime || l.message.find("Ctime differs") == std::string::npos)
                    out.diffs.push_back(l.message);
            } else if (l.function == "StaleFidCallBack") {
                out.staleFids.push_back(l.message);
            } else if (l.function == "StaleFilesCallBack") {
                out.staleFiles.push_back(l.message);
            }
        }
        std::sort(out.staleFids.begin(), out.staleFids.end());
        std::sort(out.staleFiles.begin(), out.staleFiles.end());
        auto after = dctest::ReadFilesRows(db->FilesHandle()->db_m);
        EXPECT_TRUE(before == after) << "a stored FILES column changed";
        return out;
    }
    // The stale lines expected for rows that the pass must not reach.
    static std::vector<std::string> FidLines(const std::set<unsigned long long>& filesRows) {
        std::vector<std::string> v;
        for (auto r : filesRows) v.push_back("FILES_ROWID[" + std::to_string(r) + "]");
        // The set is ordered by number but the log lines are sorted as text: 9 comes before 10 in
        // the set, yet FILES_ROWID[10] sorts before FILES_ROWID[9].
        std::sort(v.begin(), v.end());
        return v;
    }
    // Stale FILES lines expected for these keys. The names come from the table as it is now, so a
    // key whose row is gone gives no line and the comparison with the log would fail if one was
    // reported.
    std::vector<std::string> FileLines(const std::set<unsigned long long>& inodes) {
        std::vector<std::string> v;
        for (const auto& r : dctest::ReadFilesRows(db->FilesHandle()->db_m))
            if (inodes.count(static_cast<unsigned long long>(r.inode)))
                v.push_back("INODE[" + std::to_string(r.inode) + "] ANAME[" + r.name + "]");
        std::sort(v.begin(), v.end());
        return v;
    }
    // Number of FIDS rows the last pass did not mark as seen. Zero after a pass means that every
    // row was matched with something on disk.
    long long Unmarked() {
        return dctest::QueryInt(db->FidHandle()->db_m, "SELECT COUNT(*) FROM FIDS WHERE RESCAN<>1");
    }

    std::string root, folder;
    // The first SetUp makes tree1 and db1, the next one tree2 and db2, so a case never meets the
    // entries or rows of the case before it.
    int generation = 0;
    FlrDriver driver;
    std::unique_ptr<DCSqliteDB> db;
};

TEST_F(VerifyTest, CleanTreeHasNoDifferencesAndMarksEveryRow) {
    db->MarkForSelectiveRescan(1);  // a mark left by someone else is cleared first
    // Nothing has touched the tree since the scan, so this run can compare ctime as well.
    Lines l = Run(true);
    EXPECT_EQ(std::vector<std::string>{}, l.diffs);
    EXPECT_EQ(std::vector<std::string>{}, l.staleFids);
    EXPECT_EQ(std::vector<std::string>{}, l.staleFiles);
    EXPECT_EQ(std::vector<std::string>{}, l.errors);
    EXPECT_EQ(0, Unmarked());
}

// Compares the whole list, so an extra line logged by Verify itself fails the test too. The blank
// lines are messages of their own, except before the end line, where they are part of the same
// message.
TEST_F(VerifyTest, FramingLines) {
    LogCapture log;
    db->Verify(root);
    std::vector<std::string> frame;
    for (const LogLine& l : log.Lines())
        if (l.function == "DCSqliteDB :: Verify") frame.push_back(l.message);
    EXPECT_EQ((std::vector<std::string>{
                  "\n\n\n\n\n",
                  "###################################  DOING VERIFY ON " + root + "  ################\n",
                  "\n\n\n\n\n",
                  "###################################  STALE ENTRIES IN FID DB  ################\n",
                  "\n\n\n\n\n",
                  "###################################  STALE ENTRIES IN FILES DB  ################\n",
                  "\n\n\n\n\n###################################  END OF VERIFY ON " + root +
                      "  ################\n"}),
              frame);
}

TEST_F(VerifyTest, ChangesBehindTheDatabasesBack) {
    struct Case {
        const char* what;
        // Makes the change; returns the expected difference lines and fills
        // the FILES keys / inodes whose rows must be reported stale.
        std::function<std::vector<std::string>(std::set<unsigned long long>& staleFidFilesRows,
                                               std::set<unsigned long long>& staleInodes)>
            change;
        // True where the change leaves the ctime of the compared files alone, or where ctime is
        // the subject. False where the change itself may move it.
        bool keepCtime;
    };
    // The lambdas run only after their own case has called SetUp, so P() and InodeOf() in them use
    // the new root and databases, not those that existed when this table was built.
    std::vector<Case> cases = {
        {"deleted file",
         [&](auto& fids, auto& files) {
             // The key must be taken before unlink. The same number goes into both sets, because
             // the FIDS report names a row by its FILES key and the FILES report by INODE.
             unsigned long long i = InodeOf(P("d0/f1"));
             fids.insert(i);
             files.insert(i);
             EXPECT_EQ(0, unlink(P("d0/f1").c_str()));
             return std::vector<std::string>{};
         },
         true},
        {"changed size",
         [&](auto&, auto&) {
             // truncate also moves mtime, so the next line puts it back to kT; otherwise an Mtime
             // line would appear beside the size line.
             EXPECT_EQ(0, truncate(P("f2").c_str(), 100));
             SetTimes(P("f2"), kT, kT);
             return std::vector<std::string>{"[" + P("f2") + "] Size differs.DB has[2]. Current[100]"};
         },
         false},
        {"changed mtime",
         [&](auto&, auto&) {
             SetTimes(P("d1/f1"), kT, kT + 5);
             return std::vector<std::string>{"[" + P("d1/f1") +
                                             "] Mtime differs.DB has[1000000000]. Current[1000000005]"};
         },
         false},
        {"changed ctime (stored value moved back)",
         [&](auto&, auto&) {
             unsigned long long i = InodeOf(P("f1"));
             struct stat st;
             lstat(P("f1").c_str(), &st);
             // No call can set a file's ctime to a chosen value, so the stored value is moved
             // instead. Stored 1700000000 becomes 1699999900, and the report must show both.
             db->FilesHandle()->exec_query(
                 ("UPDATE FILES SET CTIME=CTIME-100 WHERE INODE=" + std::to_string(i)).c_str());
             return std::vector<std::string>{"[" + P("f1") + "] Ctime differs.DB has[" +
                                             std::to_string(st.st_ctim.tv_sec - 100) + "]. Current[" +
                                             std::to_string(st.st_ctim.tv_sec) + "]"};
         },
         true},
        {"changed nlink",
         [&](auto&, auto&) {
             // The second name lies beside the tree, not in it. The link count goes from 1 to 2
             // without the pass meeting a name it does not know.
             EXPECT_EQ(0, link(P("d0/f2").c_str(), (root + ".outside").c_str()));
             return std::vector<std::string>{"[" + P("d0/f2") + "] Nlink Differs. DB has[1]. Current[2]"};
         },
         false},
        {"renamed file",
         [&](auto&, auto&) {
             // The identifier survives a rename and has a single row, so the row is still found
             // and marked. Only the name differs and nothing is stale.
             EXPECT_EQ(0, rename(P("f1").c_str(), P("f1renamed").c_str()));
             return std::vector<std::string>{"[" + P("f1renamed") +
                                             "] ShortName differs. DB[f1] . Current[f1renamed]"};
         },
         false},
        {"file moved to another folder",
         [&](auto&, auto&) {
             // The keys of both folders are read before the move. One move changes parent and name
             // together, and the two lines are expected in exactly this order.
             std::string d0 = std::to_string(InodeOf(P("d0"))), d1 = std::to_string(InodeOf(P("d1")));
             EXPECT_EQ(0, rename(P("d0/f2").c_str(), P("d1/moved").c_str()));
             return std::vector<std::string>{
                 "[" + P("d1/moved") + "] Pinode differs. DB has[" + d0 + "]. Current[" + d1 + "]",
                 "[" + P("d1/moved") + "] ShortName differs. DB[f2] . Current[moved]"};
         },
         false},
        {"folder without a FIDS row",
         [&](auto& fids, auto& files) {
             // All rows are collected before the deletion, because the lookup by identifier would
             // no longer find d1 afterwards.
             auto d1 = RowsOf(P("d1"));
             for (const auto& [path, st] : dctest::ListTree(P("d1"))) {
                 auto rows = RowsOf(path);
                 for (auto r : rows.first) {
                     files.insert(r);
                     // The pass does not go into a folder it cannot find, so everything below d1
                     // stays unmarked and is stale in both databases. d1 has lost its FIDS row, so
                     // it can only be stale in FILES.
                     if (path != P("d1")) fids.insert(r);
                 }
             }
             db->DeleteFidGivenRowId(d1.second.front());
             return std::vector<std::string>{"[" + P("d1") +
                                             "] has multiple or no entries [0] in the FIDS DB"};
         },
         true},
        {"hard link renamed: no row for its parent and name",
         [&](auto& fids, auto& files) {
             // link0 and f0 are the same file, so the identifier gives two rows. Only the row of
             // link0 becomes stale; f0 is still found under its own name.
             auto rows = RowsOf(P("link0"));
             unsigned long long linkRow = 0;
             for (auto r : rows.first)
                 if (r != InodeOfName(P("f0"), "f0")) linkRow = r;
             fids.insert(linkRow);
             files.insert(linkRow);
             EXPECT_EQ(0, rename(P("link0").c_str(), P("link0x").c_str()));
             // With several rows for one identifier the match goes by parent and name. link0x has
             // no such row, so the pass logs the query it ran and then the count 0.
             std::string q = "Query[SELECT INODE FROM FILES WHERE PINODE=" +
                             std::to_string(InodeOf(root)) + " AND NAME='link0x']";
             return std::vector<std::string>{q, "[" + P("link0x") + "] has multiple entries in the FILES DB[0] "};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This undoes the framework's own SetUp, or that of the case before, so the first case
        // already works on tree2 and db2. The framework's final TearDown closes the last case.
        TearDown();
        SetUp();
        std::set<unsigned long long> fids, files;
        std::vector<std::string> expected = c.change(fids, files);
        Lines l = Run(c.keepCtime);
        EXPECT_EQ(expected, l.diffs);
        EXPECT_EQ(FidLines(fids), l.staleFids);
        EXPECT_EQ(FileLines(files), l.staleFiles);
        // Ties the report to the marks: the rows still unmarked must be as many as the stale FIDS
        // rows expected.
        EXPECT_EQ(static_cast<long long>(fids.size()), Unmarked());
    }
}

TEST_F(VerifyTest, HardLinksAreMatchedByParentAndName) {
    // Names that need quoting, and names whose UTF-8 form is too long for the
    // name buffer, are matched as well.
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"it's", "it''s"}, {std::string(200, '\xff'), std::string(200, '\xfe')},
        {std::string(255, '\''), std::string(254, '\'') + "x"}};
    std::string dir = P("links");
    dctest::MakeDirs(dir);
    // Doubling the quote of it's gives it''s, which is the other name of the same file, so a
    // lookup that quotes wrongly finds the wrong row. The 255 quotes become 510 characters once
    // doubled.
    for (const auto& [a, b] : pairs) {
        dctest::WriteFile(dir + "/" + a, "h");
        ASSERT_EQ(0, link((dir + "/" + a).c_str(), (dir + "/" + b).c_str()));
    }
    // Rescan the whole tree with the new names.
    db->CloseHandle(0, false);
    db.reset();
    {
        DCSqliteDBSortedInsert scan(folder);
        scan.CreateDb();
        ASSERT_TRUE(scan.OpenHandle(false, false));
        dctest::ScanTree(&scan, root);
        scan.CloseHandle(0, false);
    }
    db.reset(new DCSqliteDB(folder));
    ASSERT_TRUE(db->OpenHandle(false, false));
    // Confirms that the identifier alone is ambiguous here, which is what forces the match by
    // parent and name.
    for (const auto& [a, b] : pairs) EXPECT_EQ(2u, RowsOf(dir + "/" + a).first.size());
    Lines l = Run();
    EXPECT_EQ(std::vector<std::string>{}, l.diffs);
    EXPECT_EQ(std::vector<std::string>{}, l.staleFids);
    EXPECT_EQ(std::vector<std::string>{}, l.staleFiles);
    EXPECT_EQ(0, Unmarked());
}

// The file vanishes between the read of its folder and its lstat: the update
// hook fires while the pass marks the folder's first entry and removes the
// last one.
TEST_F(VerifyTest, FileVanishingDuringThePass) {
    // Directory order is up to the file system, so the test reads it first. It relies on the pass
    // reading the unchanged folder in the same order, with the trigger first and the victim last.
    std::vector<std::string> order;
    {
        DIR* d = opendir(P("vanish").c_str());
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') order.push_back(e->d_name);
        closedir(d);
    }
    ASSERT_EQ(5u, order.size());
    std::string victim = P("vanish/" + order.back());
    unsigned long long victimRow = InodeOf(victim);
    // State for the callback, which is a plain function pointer and can capture nothing. The
    // trigger is a FIDS key, not a FILES key, because the hook watches the FIDS database.
    struct Hook {
        long long trigger;
        std::string victim;
        int hits;
        bool done;
    } hook{static_cast<long long>(RowsOf(P("vanish/" + order.front())).second.front()), victim, 0,
           false};
    // SQLite calls the hook from within the running update and forbids it to use the same
    // connection; this one only removes a file.
    sqlite3_update_hook(
        db->FidHandle()->db_m,
        [](void* arg, int op, const char*, const char*, sqlite3_int64 row) {
            Hook* h = static_cast<Hook*>(arg);
            // The first hit is the opening RESCAN=0, the second the mark.
            if (op == SQLITE_UPDATE && row == h->trigger && ++h->hits == 2) {
                h->done = true;
                unlink(h->victim.c_str());
            }
        },
        &hook);
    Lines l = Run();
    // The hook points at a local variable, so it is removed before that goes out of scope.
    sqlite3_update_hook(db->FidHandle()->db_m, nullptr, nullptr);
    EXPECT_TRUE(hook.done);
    EXPECT_EQ(std::vector<std::string>{}, l.diffs);
    // One vanished file gives one error and no exception. The pass goes on, and the victim's rows,
    // never marked, turn up in both stale reports.
    EXPECT_EQ(std::vector<std::string>{"stat failed on [" + victim + "]. Is any I/O running?"}, l.errors);
    EXPECT_EQ(FidLines({victimRow}), l.staleFids);
    EXPECT_EQ(FileLines({victimRow}), l.staleFiles);
}

TEST_F(VerifyTest, AtimeOnlyWhileTheSwitchFileExists) {
    SetTimes(P("d0/f1"), kT + 7, kT);
    std::string expected = "[" + P("d0/f1") + "] Atime differs.DB has[1000000000]. Current[1000000007]";
    // The switch is a fixed path outside the temporary folder, so a file left there earlier has to
    // go first.
    unlink("/tmp/verifyatime");
    EXPECT_EQ(std::vector<std::string>{}, Run().diffs);
    dctest::WriteFile("/tmp/verifyatime", "");
    Lines on = Run();
    // Removed before the checks. The last run then shows that the switch is looked up on each pass
    // and not remembered from the one before.
    unlink("/tmp/verifyatime");
    EXPECT_EQ(std::vector<std::string>{expected}, on.diffs);
    EXPECT_EQ(std::vector<std::string>{}, Run().diffs);
}

TEST_F(VerifyTest, RevisitsAndFailures) {
    // A missing root: one error line, no report, marks already cleared.
    db->MarkForSelectiveRescan(1);
    {
        LogCapture log;
        db->Verify(root + "/missing");
        EXPECT_EQ(std::vector<std::string>{"stat failed on [" + root +
                                           "/missing]. Is the mount point missing?"},
                  log.Messages('E'));
        EXPECT_FALSE(log.Contains(
            "###################################  STALE ENTRIES IN FID DB  ################\n"));
    }
    EXPECT_EQ(0, dctest::QueryInt(db->FidHandle()->db_m, "SELECT COUNT(*) FROM FIDS WHERE RESCAN=1"));
    // A root that is no folder cannot be opened: type 5 with the message.
    std::string file = P("f1");
    LogCapture log;
    try {
        db->Verify(file);
        FAIL() << "no exception";
    } catch (const UDCException& e) {
        EXPECT_EQ(UDCE_RETHROWN, e.GetType());
        EXPECT_EQ(0, e.GetCode());
        // The system error appears only in the text; the code stays 0.
        EXPECT_EQ("Failed to open dir " + file + ": Not a directory", std::string(e.GetErrorMsg()));
    }
    EXPECT_TRUE(log.Contains("eRRoR -- Failed to open dir " + file + ": Not a directory "));
    // A folder reached twice: the second visit is refused.
    unsigned long long rowId = 0;
    struct stat st;
    lstat(P("d0").c_str(), &st);
    std::vector<char> name{'d', '0', '\0'};
    // The first visit marks the folder and hands back its FILES key through rowId. The second
    // finds the mark and returns false, which is how a pass avoids walking a folder twice.
    EXPECT_TRUE(db->VerifyFolder(P("d0"), InodeOf(root), name.data(), rowId, st));
    EXPECT_EQ(InodeOf(P("d0")), rowId);
    LogCapture again;
    EXPECT_FALSE(db->VerifyFolder(P("d0"), InodeOf(root), name.data(), rowId, st));
    EXPECT_EQ(std::vector<std::string>{"Fid for [" + P("d0") + "] has already been visited"},
              again.Messages('D'));
    // getFID failure of an entry: type 5 with the driver's message.
    std::vector<char> n2{'x', '\0'};
    // The identifier lookup fails before the parent key 1 or the stat data of d0 could matter.
    EXPECT_THROW(db->VerifyFile(P("nonexistent"), 1, n2.data(), st), UDCException);
}

}  // namespace
