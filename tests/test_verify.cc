// Database-versus-disk verification on real temporary trees scanned with the
// real getFID through the insert path: a clean tree, a table of changes made
// behind the databases' back with the lines each must produce, entries that
// vanish while the pass examines them, a tree deeper than PATH_MAX, the atime
// switch file (in a private /tmp), failures of the pass, and names that do not
// fit the buffers. Every case also checks that no stored FILES column changed
// and that the difference sink saw exactly what the log says.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "dc/DCSqliteDBSortedInsert.h"
#include "dc/verify_seam.h"
#include "dc/verify_sink.h"
#include "platform/EvDebug.h"
#include "platform/FlrDriver.h"
#include "platform/UDCException.h"
#include "tests/support/fixtures.h"
#include "tests/support/tree_builder.h"

namespace {

const long long kT = 1000000000;  // every entry's atime and mtime before the scan

// Sets the times of the entry itself, not of what a symlink points to, with the nanoseconds at
// zero. Setting them moves the entry's change time to the clock, so the fixture does this before
// its scan.
void SetTimes(const std::string& path, long long atime, long long mtime) {
    struct timespec ts[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW)) << path;
}

// Everything the pass hands to its sink.
struct Collector : VerifySink {
    // diffs and kinds run in parallel: each call of Difference appends one element to both, so the
    // same index describes the same difference. The stale lists take the text only and ignore the
    // row numbers.
    std::vector<std::string> diffs, staleFids, staleFiles;
    std::vector<VerifyDiffKind> kinds;
    VerifyCounts counts;
    // Set only by Done, so a pass that ends early leaves it false and Run notices that the final
    // report is missing.
    bool done = false;
    void Difference(const VerifyDifference& d) override {
        diffs.push_back(d.line);
        kinds.push_back(d.kind);
    }
    void StaleFidsRow(unsigned long long, const std::string& line) override { staleFids.push_back(line); }
    void StaleFilesRow(unsigned long long, const std::string&, const std::string& line) override {
        staleFiles.push_back(line);
    }
    void Done(const VerifyCounts& c) override {
        counts = c;
        done = true;
    }
};

// Scans like dctest::ScanTree, depth first and relative to folder
// descriptors, so trees whose paths exceed PATH_MAX can be catalogued.
void ScanAt(DCSqliteDB* db, int dirfd, unsigned long long parentRow) {
    // closedir closes the duplicate and leaves dirfd open for the fstatat and openat calls below.
    // The duplicate shares its read position with dirfd, so after this loop dirfd stands at the
    // end of the folder and cannot be listed again without rewinding.
    DIR* d = fdopendir(dup(dirfd));
    ASSERT_NE(nullptr, d);
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    // The names are gathered and the stream closed before the recursion, so a level keeps only its
    // folder descriptor open while its children are scanned.
    closedir(d);
    for (const std::string& n : names) {
        StatFidName_s rec;
        ASSERT_EQ(0, fstatat(dirfd, n.c_str(), &rec.stat, AT_SYMLINK_NOFOLLOW)) << n;
        ASSERT_EQ(0, FidAt(dirfd, n.c_str(), &rec.fid)) << n;
        rec.name = n;
        bool folder = S_ISDIR(rec.stat.st_mode);
        // The last argument is the entry's type: 1 for a folder and 7 for anything else, symlinks
        // included, because the stat above does not follow them.
        db->Insert(&rec, parentRow, folder ? 1 : 7);
        if (!folder) continue;
        int fd = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << n;
        // The key just given to the folder becomes the parent of its children. It is read here,
        // before the recursion inserts more rows and LastInsertRowId moves on.
        ScanAt(db, fd, db->FilesHandle()->LastInsertRowId());
        close(fd);
    }
}

// What one run of the pass logged, sorted into groups. The difference lines keep the order of the
// log because the order within one entry is part of the expectation; the stale lines are sorted
// because their order is not.
struct Lines {
    std::vector<std::string> diffs;       // VerifyFile / VerifyFolder report lines
    std::vector<std::string> staleFids;   // sorted
    std::vector<std::string> staleFiles;  // sorted
    std::vector<std::string> errors;
};

// Fixture with a small tree, its catalogue and an open database object on that catalogue. SetUp
// scans the tree, a test changes the disk or the rows, and Run makes the pass and returns its
// lines. Rows are looked up through the identifier read from disk, so keys have to be fetched
// while the entry still exists.
class VerifyTest : public dctest::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        sink = Collector();
        ++generation;  // a case table reruns SetUp in the same temporary folder
        // The first SetUp of a test uses tree1 and db1, a second one tree2 and db2, so what an
        // earlier case did to its tree or its rows cannot reach the next case.
        root = tmp_.path() + "/tree" + std::to_string(generation);
        dctest::BuildTree(root, {2, 2, 3, true, true, true});
        dctest::MakeDirs(root + "/vanish");
        for (const char* n : {"a", "b", "c", "d", "e"}) dctest::WriteFile(root + "/vanish/" + n, "v");
        // Done after the last entry is created, because creating an entry moves its folder's
        // modification time. Setting a child's times leaves the parent's modification time alone,
        // so the order of the paths does not matter.
        for (const auto& [path, st] : dctest::ListTree(root)) SetTimes(path, kT, kT);
        folder = tmp_.path() + "/db" + std::to_string(generation);
        {
            // The scanning object lives only in this block, so it has closed its handles and is
            // gone before the object under test opens the same databases.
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
        // GoogleTest calls TearDown even when SetUp stopped at a failed assertion, and then db may
        // still be empty or not open, hence both checks.
        if (db && db->FilesHandle()) db->CloseHandle(0, false);
        db.reset();
        RegistryTest::TearDown();
    }
    // FILES keys and FIDS keys of the rows carrying the entry's identifier.
    std::pair<std::list<unsigned long long>, std::list<unsigned long long>> RowsOf(
        const std::string& path) {
        // The identifier comes from the disk at the time of the call, so the path has to exist.
        // Names that are hard links to one file share an identifier, and the lists then hold a row
        // for each catalogued name.
        fsf_fid fid = driver.getFID(path.c_str(), false);
        std::list<unsigned long long> files, fids;
        db->GetFidTuple(&fid, &files, nullptr, nullptr, nullptr, nullptr, &fids);
        return {files, fids};
    }
    // Gives the INODE column of FILES, which is a database key and not the st_ino of the disk. The
    // entry must have at least one row, since front() on an empty list is undefined. For a
    // hard-linked file it is simply the first row found; InodeOfName picks by name.
    unsigned long long InodeOf(const std::string& path) { return RowsOf(path).first.front(); }
    // FILES key of the row with this name among the rows of path's identifier.
    unsigned long long InodeOfName(const std::string& path, const std::string& name) {
        for (auto r : RowsOf(path).first)
            for (const auto& row : dctest::ReadFilesRows(db->FilesHandle()->db_m))
                if (static_cast<unsigned long long>(row.inode) == r && row.name == name) return r;
        // Zero means that none of the identifier's rows has this name.
        return 0;
    }
    std::string P(const std::string& rel) const { return root + "/" + rel; }
    static struct stat Lstat(const std::string& path) {
        // Zeroed first, so a failed lstat is recorded as a test failure and the caller still gets
        // defined values.
        struct stat st{};
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
        return st;
    }
    // The lines of a folder whose content changed since the scan (stored: its
    // state then): link count, size and modification time, in the pass's
    // order. Change times move with the clock and are left out by the case.
    static std::vector<std::string> FolderLines(const std::string& path, const struct stat& stored) {
        // Read when the function is called, so a case makes its change first and passes the stat
        // it took before as stored. The texts below repeat the pass's own spelling, including the
        // missing space after "differs.", because they are compared exactly.
        struct stat now = Lstat(path);
        std::vector<std::string> v;
        const std::string p = "[" + path + "] ";
        // How link count and size of a folder react to a change depends on the file system, so
        // both are measured instead of written down. Deleting a file from a folder, for example,
        // often gives the modification time line alone.
        if (now.st_nlink != stored.st_nlink)
            v.push_back(p + "Nlink Differs. DB has[" + std::to_string(stored.st_nlink) + "]. Current[" +
                        std::to_string(now.st_nlink) + "]");
        if (now.st_size != stored.st_size)
            v.push_back(p + "Size differs.DB has[" + std::to_string(stored.st_size) + "]. Current[" +
                        std::to_string(now.st_size) + "]");
        // Whole seconds only. After SetTimes the stored value is 1000000000, far behind the clock,
        // so adding or removing an entry is sure to show here.
        if (now.st_mtim.tv_sec != stored.st_mtim.tv_sec)
            v.push_back(p + "Mtime differs.DB has[" + std::to_string(stored.st_mtim.tv_sec) + "]. Current[" +
                        std::to_string(now.st_mtim.tv_sec) + "]");
        return v;
    }

    // Makes one pass over root with the log captured, splits the logged lines by the function that
    // wrote them, and checks the result three ways: against the stored rows, against the sink and
    // against the RESCAN marks. keepCtime leaves change time lines in the returned differences.
    Lines Run(bool keepCtime = false) {
        // Taken after the case has made its change, so a row the case itself edited does not count
        // as altered by the pass.
        auto before = dctest::ReadFilesRows(db->FilesHandle()->db_m);
        LogCapture log;
        db->Verify(root, &sink);
        Lines out;
        std::vector<std::string> logged;  // every line the sink must have seen as a difference
        for (const LogLine& l : log.Lines()) {
            if (l.kind == 'E') {
                out.errors.push_back(l.message);
                // An error line from Verify itself, such as the one for a vanished entry, is also
                // handed to the sink as a difference. It therefore lands in errors and in logged,
                // but not in diffs.
                if (l.function == "DCSqliteDB :: Verify") logged.push_back(l.message);
            }
            if (l.kind != 'D') continue;
            // The pass's own lines for a folder's link count, size and times
            // start with the path in brackets, like the file lines.
            bool folderAttribute = l.function == "DCSqliteDB :: Verify" && l.message.rfind("[", 0) == 0;
            // The framing lines come from the same function as the folder attribute lines. They
            // begin with line feeds or number signs, so the opening bracket tells the two apart.
            if (l.function == "DCSqliteDB :: VerifyFile" || l.function == "DCSqliteDB :: VerifyFolder" ||
                folderAttribute) {
                logged.push_back(l.message);
                // The change time filter applies to the returned lines only. logged keeps them, so
                // the comparison with the sink stays complete whatever keepCtime says.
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
        // The pass may change RESCAN in FIDS, but FILES has to come out exactly as it went in.
        auto after = dctest::ReadFilesRows(db->FilesHandle()->db_m);
        EXPECT_TRUE(before == after) << "a stored FILES column changed";
        // The sink saw what the log says, and its counts add up.
        EXPECT_TRUE(sink.done);
        // Compared unsorted, so the sink must receive the differences in the same order as the
        // log, not just the same set.
        EXPECT_EQ(logged, sink.diffs);
        std::sort(sink.staleFids.begin(), sink.staleFids.end());
        std::sort(sink.staleFiles.begin(), sink.staleFiles.end());
        EXPECT_EQ(out.staleFids, sink.staleFids);
        EXPECT_EQ(out.staleFiles, sink.staleFiles);
        EXPECT_EQ(sink.diffs.size(), sink.counts.differences);
        EXPECT_EQ(out.staleFids.size(), sink.counts.staleFids);
        EXPECT_EQ(out.staleFiles.size(), sink.counts.staleFiles);
        // Ties the marks to the count: a row left with RESCAN=1 from before the pass, or a
        // compared row left unmarked, makes the two numbers differ.
        EXPECT_EQ(dctest::QueryInt(db->FidHandle()->db_m, "SELECT COUNT(*) FROM FIDS WHERE RESCAN=1"),
                  static_cast<long long>(sink.counts.compared));
        return out;
    }
    // The stale lines expected for rows that the pass must not reach.
    static std::vector<std::string> FidLines(const std::set<unsigned long long>& filesRows) {
        std::vector<std::string> v;
        for (auto r : filesRows) v.push_back("FILES_ROWID[" + std::to_string(r) + "]");
        // The set yields keys in numeric order, but Run sorts lines as text, where FILES_ROWID[10]
        // comes before FILES_ROWID[9]. Sorting here in the same way makes the lists comparable.
        std::sort(v.begin(), v.end());
        return v;
    }
    std::vector<std::string> FileLines(const std::set<unsigned long long>& inodes) {
        std::vector<std::string> v;
        // The names come from the table as it stands now, and a key without a row gives no line. A
        // case that deletes a FILES row thus has nothing to expect here.
        for (const auto& r : dctest::ReadFilesRows(db->FilesHandle()->db_m))
            if (inodes.count(static_cast<unsigned long long>(r.inode)))
                v.push_back("INODE[" + std::to_string(r.inode) + "] ANAME[" + r.name + "]");
        std::sort(v.begin(), v.end());
        return v;
    }
    long long Unmarked() {
        // IS NOT counts a NULL mark as unmarked too. With <> the comparison would yield NULL for
        // such rows and they would drop out of the count.
        return dctest::QueryInt(db->FidHandle()->db_m, "SELECT COUNT(*) FROM FIDS WHERE RESCAN IS NOT 1");
    }

    // root is the tree on disk that Run verifies, and folder holds the databases made from it. A
    // test that builds its own tree must change root before calling Run.
    std::string root, folder;
    int generation = 0;
    // Collects without ever clearing itself; SetUp replaces it. A second Run without a SetUp in
    // between would find the lines of both passes in it.
    Collector sink;
    FlrDriver driver;
    std::unique_ptr<DCSqliteDB> db;
};

TEST_F(VerifyTest, CleanTreeHasNoDifferencesAndMarksEveryRow) {
    db->MarkForSelectiveRescan(1);  // a mark left by someone else is cleared first
    // Nothing has touched the tree since the scan, so even the change times must agree and their
    // lines are kept.
    Lines l = Run(true);
    EXPECT_EQ(std::vector<std::string>{}, l.diffs);
    EXPECT_EQ(std::vector<std::string>{}, l.staleFids);
    EXPECT_EQ(std::vector<std::string>{}, l.staleFiles);
    EXPECT_EQ(std::vector<std::string>{}, l.errors);
    EXPECT_EQ(0, Unmarked());
}

TEST_F(VerifyTest, FramingLines) {
    LogCapture log;
    // The sink is left out here, so this also covers a pass that only logs. On a clean tree no
    // attribute or error line is logged under this function name, which is why the whole list can
    // be compared.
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
    // One row of the table: a change, the lines it must lead to and the stale keys. The change
    // runs after the scan and before the pass, on a tree of its own.
    struct Case {
        const char* what;
        // Makes the change; returns the expected difference lines and fills
        // the FILES keys / inodes whose rows must be reported stale.
        std::function<std::vector<std::string>(std::set<unsigned long long>& staleFidFilesRows,
                                               std::set<unsigned long long>& staleInodes)>
            change;
        // True where the case edits only the databases, so that change times on disk stay as
        // scanned and can be checked. Where the case touches the disk, the kernel sets change
        // times from the clock, and their lines are left out.
        bool keepCtime;
    };
    std::vector<Case> cases = {
        {"deleted file: its folder's row is behind too",
         [&](auto& fids, auto& files) {
             // Fetched before the unlink, because the lookup needs the file's identifier from
             // disk. The row is in neither list by itself: the pass never meets the file, so its
             // FIDS and FILES rows must both be reported.
             unsigned long long i = InodeOf(P("d0/f1"));
             fids.insert(i);
             files.insert(i);
             struct stat d0 = Lstat(P("d0"));
             EXPECT_EQ(0, unlink(P("d0/f1").c_str()));
             return FolderLines(P("d0"), d0);
         },
         false},
        {"deleted file whose FIDS row carried a mark before the pass (another one a NULL mark)",
         [&](auto& fids, auto& files) {
             unsigned long long i = InodeOf(P("d0/f2"));
             fids.insert(i);
             files.insert(i);
             // With the marks all set beforehand, the deleted file would pass for visited unless
             // the pass clears them first. The NULL mark on f2 checks that a row without a value
             // is cleared and marked like the others.
             db->FidHandle()->exec_query("UPDATE FIDS SET RESCAN=1");
             db->FidHandle()->exec_query(
                 ("UPDATE FIDS SET RESCAN=NULL WHERE FILES_ROWID=" + std::to_string(InodeOf(P("f2")))).c_str());
             struct stat d0 = Lstat(P("d0"));
             EXPECT_EQ(0, unlink(P("d0/f2").c_str()));
             return FolderLines(P("d0"), d0);
         },
         false},
        {"FILES row of a file deleted (its neighbours' rows stay)",
         [&](auto& fids, auto&) {
             unsigned long long i = InodeOf(P("d1/f1"));
             fids.insert(i);
             // Removes the FILES row and leaves the FIDS row behind. The identifier is still found
             // but leads to no entry, hence the [0], and only the FIDS side can be stale.
             db->DeleteInode(i);
             return std::vector<std::string>{"[" + P("d1/f1") + "] has one/more[0] entries in the FILES DB"};
         },
         true},
        {"changed size",
         [&](auto&, auto&) {
             EXPECT_EQ(0, truncate(P("f2").c_str(), 100));
             // truncate also moves the modification time. Setting it back leaves the size, 2 in
             // the database against 100 on disk, as the only difference.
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
             // A change time cannot be set through utimensat, so the stored value is moved 100
             // seconds back instead of the disk's forward.
             db->FilesHandle()->exec_query(
                 ("UPDATE FILES SET CTIME=CTIME-100 WHERE INODE=" + std::to_string(i)).c_str());
             return std::vector<std::string>{"[" + P("f1") + "] Ctime differs.DB has[" +
                                             std::to_string(st.st_ctim.tv_sec - 100) + "]. Current[" +
                                             std::to_string(st.st_ctim.tv_sec) + "]"};
         },
         true},
        {"changed nlink",
         [&](auto&, auto&) {
             // The new name lies beside the root, not in it. The pass sees the link count go from
             // 1 to 2 but meets no additional entry, and the time of d0 stays put.
             EXPECT_EQ(0, link(P("d0/f2").c_str(), (root + ".outside").c_str()));
             return std::vector<std::string>{"[" + P("d0/f2") + "] Nlink Differs. DB has[1]. Current[2]"};
         },
         false},
        {"renamed file",
         [&](auto&, auto&) {
             struct stat top = Lstat(root);
             // A rename keeps the identifier, so the row is still found and only its name is
             // behind. No row becomes stale, but the root folder's own modification time has
             // moved.
             EXPECT_EQ(0, rename(P("f1").c_str(), P("f1renamed").c_str()));
             std::vector<std::string> v = FolderLines(root, top);
             v.push_back("[" + P("f1renamed") + "] ShortName differs. DB[f1] . Current[f1renamed]");
             return v;
         },
         false},
        {"file moved to another folder",
         [&](auto&, auto&) {
             // The Pinode line shows FILES keys, so the keys of both folders are needed. They and
             // the two stats are taken before the rename alters the folders.
             std::string d0 = std::to_string(InodeOf(P("d0"))), d1 = std::to_string(InodeOf(P("d1")));
             struct stat from = Lstat(P("d0")), to = Lstat(P("d1"));
             EXPECT_EQ(0, rename(P("d0/f2").c_str(), P("d1/moved").c_str()));
             std::vector<std::string> v = FolderLines(P("d0"), from);
             for (const std::string& l : FolderLines(P("d1"), to)) v.push_back(l);
             v.push_back("[" + P("d1/moved") + "] Pinode differs. DB has[" + d0 + "]. Current[" + d1 + "]");
             v.push_back("[" + P("d1/moved") + "] ShortName differs. DB[f2] . Current[moved]");
             return v;
         },
         false},
        {"folder moved into another: both folders' link counts and times",
         [&](auto&, auto&) {
             std::string d0 = std::to_string(InodeOf(P("d0"))), d1 = std::to_string(InodeOf(P("d1")));
             struct stat from = Lstat(P("d1")), to = Lstat(P("d0"));
             // Taken under the old path, since some file systems may touch the moved folder itself
             // when its parent changes. FolderLines adds a line for it only if something really
             // moved.
             struct stat moved = Lstat(P("d1/d0"));
             EXPECT_EQ(0, rename(P("d1/d0").c_str(), P("d0/in").c_str()));
             std::vector<std::string> v = FolderLines(P("d0"), to);
             for (const std::string& l : FolderLines(P("d1"), from)) v.push_back(l);
             v.push_back("[" + P("d0/in") + "] Pinode differs. DB has[" + d1 + "]. Current[" + d0 + "]");
             // A folder's name difference is worded otherwise than a file's, which says ShortName
             // differs. The parent line comes first, then the name, then the folder's own
             // attributes.
             v.push_back("[" + P("d0/in") + "] Name in DB[d0] Name on Disk[in]");
             for (const std::string& l : FolderLines(P("d0/in"), moved)) v.push_back(l);
             return v;
         },
         false},
        {"folder row behind in every attribute the pass compares",
         [&](auto&, auto&) {
             unsigned long long d1 = InodeOf(P("d1"));
             struct stat st = Lstat(P("d1"));
             // The stored values are shifted in different directions, so a mix-up of columns or of
             // the two sides shows. A modification time of 1000000000 on disk is stored as
             // 999999997, for example.
             db->FilesHandle()->exec_query(("UPDATE FILES SET NLINK=NLINK+5,SIZE=SIZE+1,MTIME=MTIME-3,"
                                            "CTIME=CTIME-100 WHERE INODE=" + std::to_string(d1))
                                               .c_str());
             const std::string p = "[" + P("d1") + "] ";
             auto n = [](long long v) { return std::to_string(v); };
             return std::vector<std::string>{
                 p + "Nlink Differs. DB has[" + n(st.st_nlink + 5) + "]. Current[" + n(st.st_nlink) + "]",
                 p + "Size differs.DB has[" + n(st.st_size + 1) + "]. Current[" + n(st.st_size) + "]",
                 p + "Mtime differs.DB has[" + n(st.st_mtim.tv_sec - 3) + "]. Current[" + n(st.st_mtim.tv_sec) + "]",
                 p + "Ctime differs.DB has[" + n(st.st_ctim.tv_sec - 100) + "]. Current[" + n(st.st_ctim.tv_sec) +
                     "]"};
         },
         true},
        {"folder row with a NULL size: reported, and its subtree still compared",
         [&](auto&, auto&) {
             // One NULL stands in for the attribute comparison: this single line replaces the
             // separate ones. The empty stale sets show that the pass still went into the folder.
             db->FilesHandle()->exec_query(
                 ("UPDATE FILES SET SIZE=NULL WHERE INODE=" + std::to_string(InodeOf(P("d1")))).c_str());
             return std::vector<std::string>{"[" + P("d1") + "]  NLINK/SIZE/ATIME/MTIME/CTIME is NULL"};
         },
         true},
        {"folder without a FIDS row",
         [&](auto& fids, auto& files) {
             auto d1 = RowsOf(P("d1"));
             // The pass does not descend into a folder it cannot identify, so the rows below it
             // stay unvisited and become stale. d1 itself goes only into files, because its FIDS
             // row is deleted below. The rows are gathered first, while the identifiers can still
             // be looked up.
             for (const auto& [path, st] : dctest::ListTree(P("d1"))) {
                 auto rows = RowsOf(path);
                 for (auto r : rows.first) {
                     files.insert(r);
                     if (path != P("d1")) fids.insert(r);
                 }
             }
             db->DeleteFidGivenRowId(d1.second.front());
             return std::vector<std::string>{"[" + P("d1") +
                                             "] has multiple or no entries [0] in the FIDS DB"};
         },
         true},
        {"folder with a duplicate row: reported, and its subtree still compared",
         [&](auto& fids, auto& files) {
             auto d1 = RowsOf(P("d1"));
             // INODE is left out of the list, so the copy gets a key of its own, which
             // LastInsertRowId returns.
             const char* cols = "FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,TIME,FILE_TYPE,NAME";
             db->FilesHandle()->exec_query((std::string("INSERT INTO FILES (") + cols + ") SELECT " + cols +
                                            " FROM FILES WHERE INODE=" + std::to_string(d1.first.front()))
                                               .c_str());
             unsigned long long copy = db->FilesHandle()->LastInsertRowId();
             // The copied row carries the same identifier as the first but points to the new FILES
             // key. A lookup of d1 then finds two rows, hence the [2] in the expected line.
             db->FidHandle()->exec_query(
                 ("INSERT INTO FIDS (FILES_ROWID,SEQNUM,RESCAN,FID1,FID2,FID3,FID4) SELECT " +
                  std::to_string(copy) + ",SEQNUM,RESCAN,FID1,FID2,FID3,FID4 FROM FIDS WHERE FIDS_ROWID=" +
                  std::to_string(d1.second.front()))
                     .c_str());
             fids.insert(copy);
             files.insert(copy);
             return std::vector<std::string>{"[" + P("d1") + "] has multiple or no entries [2] in the FIDS DB"};
         },
         true},
        {"hard link renamed: no row for its parent and name",
         [&](auto& fids, auto& files) {
             auto rows = RowsOf(P("link0"));
             unsigned long long linkRow = 0;
             // f0 and link0 are two names of one file, so the lookup returns both rows. The one
             // that is not f0's belongs to the link.
             for (auto r : rows.first)
                 if (r != InodeOfName(P("f0"), "f0")) linkRow = r;
             fids.insert(linkRow);
             files.insert(linkRow);
             struct stat top = Lstat(root);
             EXPECT_EQ(0, rename(P("link0").c_str(), P("link0x").c_str()));
             std::string q = "Query[SELECT INODE FROM FILES WHERE PINODE=" +
                             std::to_string(InodeOf(root)) + " AND NAME='link0x']";
             std::vector<std::string> v = FolderLines(root, top);
             // With several rows for one identifier the pass searches by parent and name. No row
             // is called link0x, so it logs the query and a count of 0, and the row of the old
             // name link0 stays unvisited.
             v.push_back(q);
             v.push_back("[" + P("link0x") + "] has multiple entries in the FILES DB[0] ");
             return v;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // GoogleTest has already run SetUp once, so a case begins by undoing the previous state.
        // The last case's state is left for the final TearDown.
        TearDown();
        SetUp();
        std::set<unsigned long long> fids, files;
        std::vector<std::string> expected = c.change(fids, files);
        Lines l = Run(c.keepCtime);
        // Entries are met breadth first, in the order their folders are read:
        // compare the lines grouped by the entry they name, each entry's in
        // the pass's order.
        auto byEntry = [](std::vector<std::string> v) {
            // The key is the bracketed path at the start: "[/x/d0] Size differs..." gives
            // "[/x/d0]". A line without it, like the logged query, gets an empty key and sorts to
            // the front on both sides.
            auto key = [](const std::string& line) {
                return line.rfind("[", 0) == 0 ? line.substr(0, line.find(']') + 1) : std::string();
            };
            // A stable sort is needed: it keeps the lines of one entry in the order they came, and
            // that order is being checked.
            std::stable_sort(v.begin(), v.end(),
                             [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
            return v;
        };
        EXPECT_EQ(byEntry(expected), byEntry(l.diffs));
        EXPECT_EQ(FidLines(fids), l.staleFids);
        EXPECT_EQ(FileLines(files), l.staleFiles);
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
    // Makes sure that both names were catalogued under one identifier. With a single row the pass
    // would not need the parent and name, and the test would prove nothing.
    for (const auto& [a, b] : pairs) EXPECT_EQ(2u, RowsOf(dir + "/" + a).first.size());
    Lines l = Run();
    EXPECT_EQ(std::vector<std::string>{}, l.diffs);
    EXPECT_EQ(std::vector<std::string>{}, l.staleFids);
    EXPECT_EQ(std::vector<std::string>{}, l.staleFiles);
    EXPECT_EQ(0, Unmarked());
}

// Acts once, when the pass reaches entry `name` of the folder with inode
// `folder`: after its stat, before its identifier is read.
struct VanishHook {
    // An inode number of the disk, as fstat reports it, and not a FILES key like the one InodeOf
    // returns.
    ino_t folder;
    std::string name;
    std::function<void()> act;
    bool done = false;
    static void OnEntry(int dirfd, const char* name, void* arg) {
        VanishHook* h = static_cast<VanishHook*>(arg);
        struct stat st;
        // The folder is recognised by its inode, so an entry with the same name in another folder
        // does not set off the action.
        if (h->done || fstat(dirfd, &st) != 0 || st.st_ino != h->folder || h->name != name) return;
        // Set before acting, so the hook cannot act again. The test reads it afterwards to make
        // sure that the moment was reached at all.
        h->done = true;
        h->act();
    }
};

// Lists a folder in the order the system returns it. The tests use it to foresee which entry the
// pass reaches first, last or next, which holds as long as the folder is not changed in between.
std::vector<std::string> ReaddirOrder(const std::string& dir) {
    std::vector<std::string> order;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) order.push_back(e->d_name);
    closedir(d);
    return order;
}

// Entries removed while the pass examines them: each is reported once with
// the vanish line, its rows are stale, and the pass goes on to its report.
TEST_F(VerifyTest, EntriesVanishingDuringThePass) {
    struct Case {
        const char* what;
        // Sets up the hook; fills the entry whose vanishing is reported and the
        // FILES keys whose rows must be stale.
        std::function<void(VanishHook&, std::string& victim, std::set<unsigned long long>& stale)> arrange;
    };
    auto inoOf = [](const std::string& path) {
        struct stat st;
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
        return st.st_ino;
    };
    // The last file "vanish" lists is removed when the pass comes to its
    // first entry (before the file's stat) or to the file itself (between
    // its stat and its identifier).
    auto lastFileRemovedAt = [&](bool atItself) {
        // The returned function outlives this call, so atItself is copied; the other captures
        // refer to the test body and remain valid.
        return [&, atItself](VanishHook& h, std::string& victim, std::set<unsigned long long>& stale) {
            auto order = ReaddirOrder(P("vanish"));
            victim = P("vanish/" + order.back());
            stale.insert(InodeOf(victim));
            // The keys are already looked up at this point; the unlink happens later, from within
            // the pass. Firing at the first entry removes the file before its turn, firing at the
            // file itself removes it after its stat.
            h = {inoOf(P("vanish")), atItself ? order.back() : order.front(), [victim] { unlink(victim.c_str()); }};
        };
    };
    std::vector<Case> cases = {
        {"a file removed before its stat", lastFileRemovedAt(false)},
        {"a file removed between its stat and its identifier", lastFileRemovedAt(true)},
        {"a folder moved away between being queued and being read",
         [&](VanishHook& h, std::string& victim, std::set<unsigned long long>& stale) {
             auto order = ReaddirOrder(root);
             size_t i = 0;
             struct stat st;
             while (lstat(P(order[i]).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) ++i;
             // The hook needs an entry after the folder. When the pass reaches it, the folder has
             // been compared and queued, but its contents are not read until the root folder is
             // finished.
             ASSERT_LT(i + 1, order.size());
             victim = P(order[i]);
             for (const auto& [path, pst] : dctest::ListTree(victim))
                 if (path != victim)
                     for (auto r : RowsOf(path).first) stale.insert(r);
             std::string away = root + ".away";
             // The new place is outside the root, so the pass cannot meet the folder again under
             // another name.
             h = {inoOf(root), order[i + 1], [victim, away] { rename(victim.c_str(), away.c_str()); }};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        VanishHook hook{0, "", nullptr};
        std::string victim;
        std::set<unsigned long long> stale;
        c.arrange(hook, victim, stale);
        dcverify::SetEntryHook(&VanishHook::OnEntry, &hook);
        Lines l;
        try {
            // An exception is caught here so that the hook is still taken out and the remaining
            // cases run.
            l = Run();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the pass ended: " << e.what();
        }
        // The hook object is local to this loop, so the pointer to it must not stay registered
        // after the case.
        dcverify::SetEntryHook(nullptr, nullptr);
        EXPECT_TRUE(hook.done);
        // The removal does change the folder's time, but the folder's own attributes were compared
        // before its entries were read, so no difference line may appear.
        EXPECT_EQ(std::vector<std::string>{}, l.diffs);
        EXPECT_EQ(std::vector<std::string>{"stat failed on [" + victim + "]. Is any I/O running?"}, l.errors);
        EXPECT_EQ(FidLines(stale), l.staleFids);
        EXPECT_EQ(FileLines(stale), l.staleFiles);
        EXPECT_EQ(1u, sink.counts.vanished);
        EXPECT_EQ(std::vector<VerifyDiffKind>{VerifyDiffKind::kVanished}, sink.kinds);
    }
}

// Removes what a descriptor-relative walk built, however deep.
void RemoveAt(int dirfd, const char* name) {
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        for (const std::string& n : [&] {
                 std::vector<std::string> v;
                 DIR* d = fdopendir(dup(fd));
                 while (struct dirent* e = readdir(d))
                     if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) v.push_back(e->d_name);
                 closedir(d);
                 return v;
             }()) {
            // Removing as a file fails for a folder, and that failure is what leads into the
            // recursion. The folder is removed after its contents.
            if (unlinkat(fd, n.c_str(), 0) != 0) RemoveAt(fd, n.c_str());
        }
        close(fd);
    }
    unlinkat(dirfd, name, AT_REMOVEDIR);
}

// A catalogued tree whose paths are longer than PATH_MAX is compared like
// any other (a path-based walk ends with "File name too long").
TEST_F(VerifyTest, TreeDeeperThanPathMax) {
    const int levels = 30;  // 30 names of 200 bytes: paths of over 6,000 bytes
    std::string deep = tmp_.path() + "/deep";
    dctest::MakeDirs(deep);
    {
        int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int i = 0; i < levels; ++i) {
            close(openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            // Names run from 201 to 202 bytes, within the limit for one name. Thirty of them with
            // their slashes add 10 x 202 + 20 x 203 = 6080 bytes to the path.
            std::string n = std::to_string(i) + std::string(200, 'n');
            ASSERT_EQ(0, mkdirat(fd, n.c_str(), 0755));
            // The next folder is opened relative to the current one before that is closed, so the
            // full path is never needed.
            int next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        close(openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        close(fd);
    }
    db->CloseHandle(0, false);
    db.reset();
    std::string deepDb = tmp_.path() + "/deepdb";
    {
        DCSqliteDBSortedInsert scan(deepDb);
        scan.CreateDb();
        ASSERT_TRUE(scan.OpenHandle(false, false));
        StatFidName_s rec;
        ASSERT_EQ(0, lstat(deep.c_str(), &rec.stat));
        ASSERT_EQ(0, FidAt(AT_FDCWD, deep.c_str(), &rec.fid));
        rec.name = deep;
        // The top folder is inserted by hand, with parent 0 and its full path as its name. ScanAt
        // then adds the entries below it with bare names.
        scan.Insert(&rec, 0, 1);
        int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ScanAt(&scan, fd, scan.FilesHandle()->LastInsertRowId());
        close(fd);
        scan.CloseHandle(0, false);
    }
    db.reset(new DCSqliteDB(deepDb));
    ASSERT_TRUE(db->OpenHandle(false, false));
    // Run and Verify work on root, so it must point to the new tree, as db already points to the
    // new databases.
    root = deep;
    Lines l;
    try {
        l = Run(true);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the pass ended: " << e.what();
    }
    EXPECT_EQ(std::vector<std::string>{}, l.diffs);
    EXPECT_EQ(std::vector<std::string>{}, l.errors);
    EXPECT_EQ(std::vector<std::string>{}, l.staleFids);
    EXPECT_EQ(std::vector<std::string>{}, l.staleFiles);
    EXPECT_EQ(0, Unmarked());
    // The top folder, a file and a folder on each of the 30 levels, and the file in the deepest
    // folder: 1 + 60 + 1 = 62 rows.
    EXPECT_EQ(static_cast<unsigned long long>(1 + 2 * levels + 1), sink.counts.compared);
    RemoveAt(AT_FDCWD, deep.c_str());
}

// The access-time switch counts only when root or the user running the pass
// owns it. The cases run in a child with a private mount namespace and its
// own tmpfs on /tmp, so no other verify on the machine ever sees the switch.
TEST_F(VerifyTest, AtimeOnlyWhenTheSwitchIsOwnedByRootOrTheCaller) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a private /tmp (unshare -m) and files of another owner";
    // Changed after the scan, so the database still has 1000000000 while the disk has 1000000007.
    // The modification time is unchanged and adds no line.
    SetTimes(P("d0/f1"), kT + 7, kT);
    const std::string line = "[" + P("d0/f1") + "] Atime differs.DB has[1000000000]. Current[1000000007]";
    // A folder's access time is compared under the switch as well (reading
    // the folder may move it again, so only the stored side is known).
    SetTimes(P("d0"), kT + 7, kT);
    const std::string folderLine = "[" + P("d0") + "] Atime differs.DB has[1000000000]. Current[";
    // Closed before the fork, because an SQLite connection must not be carried into a child
    // process. Parent and child each open their own.
    db->CloseHandle(0, false);
    db.reset();
    const std::string sw = "/tmp/verifyatime", other = "/tmp/rootfile";
    // name, then how the switch is left before the pass.
    std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"absent", [&] { unlink(sw.c_str()); }},
        {"root's file", [&] { dctest::WriteFile(sw, ""); }},
        {"another user's file", [&] { (void)!chown(sw.c_str(), 65534, 65534); }},
        {"another user's link to root's file",
         [&] {
             unlink(sw.c_str());
             dctest::WriteFile(other, "");
             (void)!symlink(other.c_str(), sw.c_str());
             (void)!lchown(sw.c_str(), 65534, 65534);
         }},
        {"a second name of root's file",
         [&] {
             unlink(sw.c_str());
             (void)!link(other.c_str(), sw.c_str());
         }},
        {"root's file again",
         [&] {
             unlink(sw.c_str());
             dctest::WriteFile(sw, "");
         }},
    };
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // From here on the child leaves only through _exit, so it runs neither the test
        // framework's end nor the fixture's destructors, which belong to the parent. Status 2
        // means the private /tmp could not be set up, 3 means a real failure.
        close(p[0]);
        int rc = 0;
        try {
            int keep = -1;
            // The descriptor is opened inside the new namespace, so the bind
            // below takes a mount of this namespace.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                (keep = open(tmp_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 ||
                mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m,mode=1777") != 0) {
                dprintf(p[1], "no private /tmp: %s\n", strerror(errno));
                _exit(2);
            }
            // The fresh tmpfs hides a test folder that lies under /tmp. The descriptor opened
            // before still reaches it, and the bind mount puts it back at its old path, so the
            // paths in the catalogue stay valid.
            if (tmp_.path().rfind("/tmp/", 0) == 0) {
                // The test's own folder, seen again through the new /tmp.
                dctest::MakeDirs(tmp_.path());
                std::string from = "/proc/self/fd/" + std::to_string(keep);
                if (mount(from.c_str(), tmp_.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    dprintf(p[1], "no bind mount: %s\n", strerror(errno));
                    _exit(2);
                }
            }
            DCSqliteDB d(folder);
            if (!d.OpenHandle(false, false)) _exit(3);
            for (const auto& [name, arrange] : cases) {
                arrange();
                // A new capture for each case, so the counts below belong to this pass alone.
                LogCapture log;
                d.Verify(root);
                int n = 0, folderN = 0;
                for (const std::string& m : log.Messages('D')) {
                    // The file's line is known in full and has to match exactly; the folder's is
                    // compared only up to the current value.
                    n += m == line;
                    folderN += m.rfind(folderLine, 0) == 0;
                }
                dprintf(p[1], "%s\t%d\t%d\n", name.c_str(), n, folderN);
            }
            d.CloseHandle(0, false);
        } catch (const std::exception& e) {
            dprintf(p[1], "failed: %s\n", e.what());
            rc = 3;
        }
        _exit(rc);
    }
    // The parent must close its copy of the write end, or the read loop would never see the end of
    // the data. It reads to the end before waiting, so the child cannot block on a full pipe.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // Reopened before the child's status is judged, so TearDown finds a database whether the test
    // then passes, fails or is skipped.
    db.reset(new DCSqliteDB(folder));
    ASSERT_TRUE(db->OpenHandle(false, false));
    ASSERT_TRUE(WIFEXITED(status)) << out;
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << out;
    ASSERT_EQ(0, WEXITSTATUS(status)) << out;
    // Only a plain file of root's with a single name turns the comparison on. The last case
    // repeats the second to show that the refusals in between depend on the switch as it is now
    // and leave nothing behind.
    EXPECT_EQ("absent\t0\t0\nroot's file\t1\t1\nanother user's file\t0\t0\nanother user's link to root's file\t0\t0\n"
              "a second name of root's file\t0\t0\nroot's file again\t1\t1\n",
              out);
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
    // Proves that the marks are cleared before the root is examined, since the pass above gave up
    // at the root.
    EXPECT_EQ(0, dctest::QueryInt(db->FidHandle()->db_m, "SELECT COUNT(*) FROM FIDS WHERE RESCAN=1"));
    // A root that is no folder cannot be opened: type 5 with the message.
    std::string file = P("f1");
    LogCapture log;
    try {
        // f1 is a regular file, so its stat succeeds and the failure comes only when it is opened
        // as a folder. This one ends in an exception, whereas a missing root is merely logged.
        db->Verify(file);
        FAIL() << "no exception";
    } catch (const UDCException& e) {
        EXPECT_EQ(UDCE_RETHROWN, e.GetType());
        EXPECT_EQ(0, e.GetCode());
        EXPECT_EQ("Failed to open dir " + file + ": Not a directory", std::string(e.GetErrorMsg()));
    }
    EXPECT_TRUE(log.Contains("eRRoR -- Failed to open dir " + file + ": Not a directory "));
    // A folder reached twice: the second visit is refused.
    unsigned long long rowId = 0;
    struct stat st;
    lstat(P("d0").c_str(), &st);
    // VerifyFolder takes the name as a writable character buffer, so a vector with its own
    // terminating zero is passed instead of a string constant.
    std::vector<char> name{'d', '0', '\0'};
    // Called directly, without a pass around it. The marks are clear at this point, so the first
    // visit is accepted, marks the row and returns the folder's FILES key in rowId.
    EXPECT_TRUE(db->VerifyFolder(P("d0"), InodeOf(root), name.data(), rowId, st));
    EXPECT_EQ(InodeOf(P("d0")), rowId);
    LogCapture again;
    // The same arguments again: the mark left by the first call is what makes this visit a repeat.
    EXPECT_FALSE(db->VerifyFolder(P("d0"), InodeOf(root), name.data(), rowId, st));
    EXPECT_EQ(std::vector<std::string>{"Fid for [" + P("d0") + "] has already been visited"},
              again.Messages('D'));
    // getFID failure of an entry: type 5 with the driver's message.
    std::vector<char> n2{'x', '\0'};
    EXPECT_THROW(db->VerifyFile(P("nonexistent"), 1, n2.data(), st), UDCException);
}

}  // namespace
