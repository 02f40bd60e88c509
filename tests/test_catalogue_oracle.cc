// The catalogue oracle (tests/support/catalogue_oracle.h) against one change
// at a time: a real scan of a small tree is copied, one column of one row of
// the copy (or the pairing of FILES and FIDS rows) is changed, and the
// comparison must name it, unless the options say that column is left out.
// A test that asks "is the catalogue right" is only as strong as this.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "dc/DCSqliteDBSortedInsert.h"
#include "tests/support/catalogue_oracle.h"
#include "tests/support/fixtures.h"
#include "tests/support/tree_builder.h"

namespace {

// Rows of the tree below: f0 of the root (the first f0 scanned), the folder
// d0 and the symbolic link sym.
#define F0 "INODE=(SELECT MIN(INODE) FROM FILES WHERE NAME='f0')"
// Reaches the FIDS row of f0 through the FID_ROWID of its FILES row. The pieces are joined as
// adjacent string literals, so the macro can only follow another literal, as in "... WHERE "
// F0_FIDS.
#define F0_FIDS "FIDS_ROWID=(SELECT FID_ROWID FROM FILES WHERE " F0 ")"

// One change to the copied catalogue and what the comparison has to say about it. The SQL must
// alter at least one row, or Exec fails the case.
struct Case {
    const char* name;
    const char* sql;   // on the copy's .db.qz, its .fid.qz attached as F
    const char* seen;  // a text of the differences; nullptr: there must be none
    // Adjusts the default options before the comparison; an empty function leaves them as they
    // are.
    std::function<void(dctest::OracleOptions*)> options;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs one statement on the catalogue in folder. A failed ASSERT only returns from this helper, so
// the caller has to wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void Exec(const std::string& folder, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((folder + "/.db.qz").c_str(), &db));
    sqlite3_stmt* attach = nullptr;
    // The path is bound as a parameter, so it needs no quoting whatever characters the temporary
    // folder's name holds.
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS F", -1, &attach, nullptr));
    const std::string fid = folder + "/.fid.qz";
    sqlite3_bind_text(attach, 1, fid.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(attach)) << sqlite3_errmsg(db);
    sqlite3_finalize(attach);
    char* err = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "") << ": " << sql;
    // An UPDATE or DELETE whose WHERE clause matches nothing still succeeds in SQLite. Without
    // this check, a case that expects no difference would pass without having changed anything.
    EXPECT_GT(sqlite3_total_changes(db), 0) << sql;
    sqlite3_free(err);
    sqlite3_close(db);
}

// Holds two catalogues for each case: want_ comes from a real scan and stays as it is, while got_
// starts as a copy of its files and takes the change.
class CatalogueOracleTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        dctest::BuildTree(tmp_ / "tree", {1, 1, 2, true, true, false});
        DCSqliteDBSortedInsert db(want_);
        db.CreateDb();
        ASSERT_TRUE(db.OpenHandle(false, false));
        dctest::ScanTree(&db, tmp_ / "tree");
        db.UpdateTimesForFullScan();
        // The handle has to be closed before the copy below, so that both database files are
        // complete on disk when they are read.
        db.CloseHandle(static_cast<unsigned long>(time(nullptr)), false);
        std::filesystem::create_directory(got_);
        // Copying the files, rather than scanning twice, keeps times and row numbers equal, so a
        // difference can come only from the case's SQL.
        for (const char* f : {"/.db.qz", "/.fid.qz"}) std::filesystem::copy_file(want_ + f, got_ + f);
    }

    // Declared before the two paths because members are initialised in this order and both paths
    // are built from it.
    dctest::TempDir tmp_;
    const std::string want_ = tmp_ / "want", got_ = tmp_ / "got";
};

TEST_P(CatalogueOracleTest, OneChangeIsNamedUnlessLeftOut) {
    const Case& c = GetParam();
    dctest::OracleOptions o;
    // Checked with the default options before anything changes: the copy has to match, or a later
    // difference would prove nothing about the change.
    ASSERT_EQ("", dctest::CompareCatalogues(want_, got_, o));
    if (c.options) c.options(&o);
    ASSERT_NO_FATAL_FAILURE(Exec(got_, c.sql));
    const std::string diff = dctest::CompareCatalogues(want_, got_, o);
    // With no expected text the whole report has to be empty, which shows that the option, or the
    // default, really leaves the column out.
    if (!c.seen) {
        EXPECT_EQ("", diff);
        return;
    }
    // Only a part of the report is looked for, since one change can lead to more than one line.
    EXPECT_NE(diff.find(c.seen), std::string::npos) << diff;
    // The unchanged copy still agrees with itself under the same options.
    EXPECT_EQ("", dctest::CompareCatalogues(want_, want_, o));
}

void NoAtime(dctest::OracleOptions* o) { o->atime = false; }
// Covers d0 and sym only; the access time of a regular file such as f0 is still compared.
void NoFolderAtime(dctest::OracleOptions* o) { o->folderAndLinkAtime = false; }
void NoCtime(dctest::OracleOptions* o) { o->ctime = false; }
// Leaves out NLINK, SIZE, BLOCKSUSED, MTIME and CTIME of a folder. Its owner is still compared,
// and so are the counts of files.
void NoFolderCounts(dctest::OracleOptions* o) { o->folderCounts = false; }
// TIME and RESCAN are left out by default, so this option and the next switch a comparison on
// where the others switch one off.
void WithTime(dctest::OracleOptions* o) { o->time = true; }
void WithRescan(dctest::OracleOptions* o) { o->rescan = true; }

// Most columns get one case with a value the scan would not give. Modes are reported in octal:
// 33152 is 32768 + 384, which reads 100600. The options are tested from both sides, once where the
// change must stay unseen and once where a neighbouring row or column must still be reported. The
// last cases break the links between rows: RowTwice omits INODE from its column list, so the
// second row gets a number of its own, while path and FID_ROWID are the same. The case name
// becomes part of the test name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Columns, CatalogueOracleTest,
    ::testing::Values(
        Case{"Mode", "UPDATE FILES SET MODE=33152 WHERE " F0, "MODE=100600", nullptr},
        Case{"Nlink", "UPDATE FILES SET NLINK=9 WHERE " F0, "NLINK=9", nullptr},
        Case{"Uid", "UPDATE FILES SET UID=4321 WHERE " F0, "UID=4321", nullptr},
        Case{"Gid", "UPDATE FILES SET GID=4321 WHERE " F0, "GID=4321", nullptr},
        Case{"Size", "UPDATE FILES SET SIZE=999 WHERE " F0, "SIZE=999", nullptr},
        Case{"Blocks", "UPDATE FILES SET BLOCKSUSED=999 WHERE " F0, "BLOCKSUSED=999", nullptr},
        Case{"Atime", "UPDATE FILES SET ATIME=7 WHERE " F0, "ATIME=7", nullptr},
        Case{"Mtime", "UPDATE FILES SET MTIME=7 WHERE " F0, "MTIME=7", nullptr},
        Case{"Ctime", "UPDATE FILES SET CTIME=7 WHERE " F0, "CTIME=7", nullptr},
        Case{"FileType", "UPDATE FILES SET FILE_TYPE=5 WHERE " F0, "FILE_TYPE=5", nullptr},
        Case{"Name", "UPDATE FILES SET NAME='g0' WHERE " F0, "/g0: ", nullptr},
        Case{"Parent", "UPDATE FILES SET PINODE=(SELECT INODE FROM FILES WHERE NAME='d0') WHERE NAME='sym'",
             "/d0/sym: ", nullptr},
        Case{"RootName", "UPDATE FILES SET NAME='/elsewhere' WHERE PINODE=0", "+ /elsewhere/", nullptr},
        Case{"Fid1", "UPDATE F.FIDS SET FID1=FID1+1 WHERE " F0_FIDS, "FID=", nullptr},
        Case{"Fid2", "UPDATE F.FIDS SET FID2=FID2+1 WHERE " F0_FIDS, "FID=", nullptr},
        Case{"Fid3", "UPDATE F.FIDS SET FID3=FID3+1 WHERE " F0_FIDS, "FID=", nullptr},
        Case{"Fid4", "UPDATE F.FIDS SET FID4=FID4+1 WHERE " F0_FIDS, "FID=", nullptr},
        Case{"SeqNum", "UPDATE F.FIDS SET SEQNUM=5 WHERE " F0_FIDS, "SEQNUM=5", nullptr},
        // The same value read back, in another storage class (f0 is empty).
        Case{"SizeStoredAsNull", "UPDATE FILES SET SIZE=NULL WHERE " F0, "SIZE:null", nullptr},
        Case{"NameStoredAsBlob", "UPDATE FILES SET NAME=CAST(NAME AS BLOB) WHERE " F0, "NAME:blob", nullptr},
        Case{"SeqNumStoredAsNull", "UPDATE F.FIDS SET SEQNUM=NULL WHERE " F0_FIDS, "SEQNUM:null", nullptr},
        Case{"TimeLeftOut", "UPDATE FILES SET TIME=7 WHERE " F0, nullptr, nullptr},
        Case{"TimeAsked", "UPDATE FILES SET TIME=7 WHERE " F0, "TIME=7", WithTime},
        Case{"RescanLeftOut", "UPDATE F.FIDS SET RESCAN=1 WHERE " F0_FIDS, nullptr, nullptr},
        Case{"RescanAsked", "UPDATE F.FIDS SET RESCAN=1 WHERE " F0_FIDS, "RESCAN=1", WithRescan},
        Case{"AtimeLeftOut", "UPDATE FILES SET ATIME=7 WHERE " F0, nullptr, NoAtime},
        Case{"FolderAtimeLeftOut", "UPDATE FILES SET ATIME=7 WHERE NAME IN ('d0','sym')", nullptr, NoFolderAtime},
        Case{"FileAtimeKeptWithoutFolderAtime", "UPDATE FILES SET ATIME=7 WHERE " F0, "ATIME=7", NoFolderAtime},
        Case{"CtimeLeftOut", "UPDATE FILES SET CTIME=7 WHERE " F0, nullptr, NoCtime},
        Case{"FolderCountsLeftOut",
             "UPDATE FILES SET NLINK=9, SIZE=9, BLOCKSUSED=9, MTIME=9, CTIME=9 WHERE NAME='d0'", nullptr,
             NoFolderCounts},
        Case{"FileCountsKeptWithoutFolderCounts", "UPDATE FILES SET NLINK=9 WHERE " F0, "NLINK=9", NoFolderCounts},
        Case{"FolderOwnerKeptWithoutFolderCounts", "UPDATE FILES SET UID=4321 WHERE NAME='d0'", "UID=4321",
             NoFolderCounts},
        Case{"RowMissing", "DELETE FROM FILES WHERE " F0, "+ FIDS row ", nullptr},
        Case{"RowTwice",
             "INSERT INTO FILES (FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,TIME,"
             "FILE_TYPE,NAME) SELECT FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,TIME,"
             "FILE_TYPE,NAME FROM FILES WHERE " F0,
             "/f0: 2 rows", nullptr},
        Case{"FidsRowMissing", "DELETE FROM F.FIDS WHERE " F0_FIDS, "has no FIDS row of its own", nullptr},
        Case{"FidsRowTwice",
             "INSERT INTO F.FIDS (FILES_ROWID,SEQNUM,RESCAN,FID1,FID2,FID3,FID4) SELECT FILES_ROWID,SEQNUM,RESCAN,"
             "FID1,FID2,FID3,FID4 FROM F.FIDS WHERE " F0_FIDS,
             "has 2 FIDS rows", nullptr},
        Case{"FidsRowOfAnother",
             "UPDATE FILES SET FID_ROWID=(SELECT FID_ROWID FROM FILES WHERE NAME='sym') WHERE " F0,
             "has no FIDS row of its own", nullptr},
        Case{"ParentMissing", "UPDATE FILES SET PINODE=999999 WHERE NAME='sym'", "has no parent row", nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
