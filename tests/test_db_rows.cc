// Row operations of DCSqliteDB on a real, open pair: Insert (key prediction,
// type request, stub check, TIME rule, SIZE and BLOCKSUSED), updates,
// identifier lookups, rescan marks, sequence numbers, deletions, recursive
// removals, and names and times that do not fit the easy case.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "dc/db_access.h"
#include "platform/EvDebug.h"
#include "platform/KQHSM.h"
#include "platform/TextUtil.h"
#include "platform/UDCException.h"
#include "tests/support/db_fixture.h"
#include "tests/support/tree_builder.h"

namespace {

using dctest::MakeFid;
using dctest::MakeRecord;
using dctest::QueryInt;

// The checks read FILES and FIDS through the raw SQLite handles Files() and Fids(), so a wrong
// write is not hidden by a matching mistake in the DCSqliteDB method that reads it back.
class DbRowsTest : public dctest::OpenDbTest<DCSqliteDB> {
protected:
    // The stub answer is static state of the HSM client and would outlive the test. Tests install
    // lambdas that refer to their own local variables, so the answer is replaced here before
    // another test can call it with those variables gone.
    void TearDown() override {
        KQHSMLowLevelKQFS::SetStubAnswer({});
        OpenDbTest::TearDown();
    }
    // Finds the row by scanning the whole table. The inode is unsigned in the DCSqliteDB interface
    // but signed in a row, hence the cast.
    dctest::FilesRow Row(unsigned long long inode) {
        for (const auto& r : dctest::ReadFilesRows(Files()))
            if (r.inode == static_cast<long long>(inode)) return r;
        // ADD_FAILURE is used because FAIL() returns without a value and cannot stand in a
        // function that returns a row. The test goes on with an empty row, so later mismatches in
        // the same test may only follow from this one.
        ADD_FAILURE() << "no FILES row " << inode;
        return {};
    }
};

TEST_F(DbRowsTest, FirstInsertAfterOpeningCorrectsThePredictedKey) {
    // On an empty pair these rows take FIDS keys 1 to 3, which makes 4 the next real key.
    for (int i = 0; i < 3; ++i) Add(MakeRecord("f" + std::to_string(i), 0100644, 10), 0);
    Reopen();
    auto rec = MakeRecord("after-reopen", 0100644, 5);
    // The fresh connection knows no key yet, so the row starts with the
    // pending key; the real key is 4 and FID_ROWID is set to it.
    EXPECT_EQ(4u, db->Insert(&rec, 0, 7));
    // FID_ROWID in FILES has to equal the key Insert returned. If the correction were skipped, the
    // FILES row would point at no FIDS row.
    EXPECT_EQ(4, Row(db->FilesHandle()->LastInsertRowId()).fidRowId);
    // Deleting the newest FIDS row makes the next prediction (5) wrong: SQLite
    // hands out 4 again.
    db->DeleteEntry(4, 4);
    auto rec2 = MakeRecord("after-delete", 0100644, 5);
    // The return value must be the key SQLite really assigned, not the predicted 5, and the FILES
    // row has to be linked to that same key.
    EXPECT_EQ(4u, db->Insert(&rec2, 0, 7));
    ExpectLinked();
    // Inside one open connection the prediction holds.
    auto rec3 = MakeRecord("next", 0100644, 5);
    EXPECT_EQ(5u, db->Insert(&rec3, 0, 7));
    ExpectLinked();
    // Covers the older rows and the corrected ones together: no pending value may be left in
    // SEQNUM, and no row starts with a rescan mark.
    EXPECT_EQ(0, QueryInt(Fids(), "SELECT COUNT(*) FROM FIDS WHERE SEQNUM<>0 OR RESCAN<>0"));
}

// Insert's last argument requests a file type: 7 means derive it from the mode, while 0 and 1 are
// stored as given. If the outcome is 0 and the stub flag is on, the HSM client is asked, and only
// the answer 1 turns type 0 into 8.
TEST_F(DbRowsTest, TypeRequestAndStubCheck) {
    int asked = 0;
    int answer = 0;
    // Both variables are captured by reference, so the loop can change the answer and reset the
    // counter without installing a new function.
    KQHSMLowLevelKQFS::SetStubAnswer([&](unsigned long long, const fsf_fid&) {
        ++asked;
        return answer;
    });
    struct Case {
        const char* name;
        unsigned int mode;
        int request;
        bool stubFlag;
        int hsmAnswer;
        int type;
        int askedTimes;
    };
    // Two rows show that the request wins over the mode. "req0" is a folder by mode, but request 0
    // makes it type 0, so the client is asked once. "req1" is a regular file, but request 1 makes
    // it type 1, so the client is not asked although the flag is on. "odd" has no file type bits
    // in its mode and falls through to 7.
    std::vector<Case> cases = {
        {"plain", 0100644, 7, false, 1, 0, 0},     {"stub", 0100644, 7, true, 1, 8, 1},
        {"notstub", 0100644, 7, true, 0, 0, 1},    {"other-answer", 0100644, 7, true, 2, 0, 1},
        {"dir", 040755, 7, true, 1, 1, 0},         {"sym", 0120777, 7, true, 1, 2, 0},
        {"chr", 020644, 7, false, 0, 3, 0},        {"blk", 060644, 7, false, 0, 4, 0},
        {"fifo", 010644, 7, true, 1, 5, 0},        {"sock", 0140755, 7, false, 0, 6, 0},
        {"odd", 0, 7, false, 0, 7, 0},             {"req0", 040755, 0, true, 0, 0, 1},
        {"req1", 0100644, 1, true, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reopened for each case so that the stub flag is on only where the case turns it on.
        Reopen();
        if (c.stubFlag) db->LookForStubsDuringInsert();
        // Reset just before the insert, so the count belongs to this one row.
        asked = 0;
        answer = c.hsmAnswer;
        unsigned long long inode = Add(MakeRecord(c.name, c.mode, 3), 0, c.request);
        EXPECT_EQ(c.type, Row(inode).fileType);
        EXPECT_EQ(c.askedTimes, asked);
    }
    Reopen();
    db->LookForStubsDuringInsert();
    // A negative answer is an error rather than "not a stub": Insert must throw instead of storing
    // a guessed type.
    answer = -3;
    LogCapture log;
    auto rec = MakeRecord("cannot-tell", 0100644);
    try {
        db->Insert(&rec, 0, 7);
        FAIL() << "no exception";
    } catch (const UDCException& e) {
        EXPECT_EQ(UDCE_LOGIC, e.GetType());
        // The client's -3 is not carried in the exception, whose code is 0. It shows up only in
        // the first log line checked below.
        EXPECT_EQ(0, e.GetCode());
        EXPECT_STREQ("isStub failed", e.GetErrorMsg());
    }
    EXPECT_EQ((std::vector<std::string>{"eRRoR -- isStub failed.error[-3]", "eRRoR -- isStub failed",
                                        "eRRoR -- isStub failed"}),
              log.Messages('E'));
}

// TIME gets the later of mtime and ctime, unless both lie before the moment the database was
// opened; then it gets the current time. With +10 and +70 the result is open+70. An mtime equal to
// the open time counts as recent enough and is kept.
TEST_F(DbRowsTest, TimeColumnRule) {
    long long open = db->OpenTime();
    struct Case {
        long long mtime, ctime;
        long long expected;  // -1: the current time
    };
    for (const Case& c : std::vector<Case>{{open - 1000, open - 2000, -1},
                                           {open + 100, open + 50, open + 100},
                                           {open + 10, open + 70, open + 70},
                                           {open, open - 5, open}}) {
        auto rec = MakeRecord("t", 0100644);
        rec.stat.st_mtim.tv_sec = c.mtime;
        rec.stat.st_ctim.tv_sec = c.ctime;
        // The clock may tick during the insert, so the stored value is checked against a reading
        // taken before and one taken after it.
        long long before = time(nullptr);
        auto row = Row(Add(rec, 0));
        if (c.expected < 0) {
            EXPECT_GE(row.time, before);
            EXPECT_LE(row.time, static_cast<long long>(time(nullptr)));
        } else {
            EXPECT_EQ(c.expected, row.time);
        }
        // The rule affects TIME alone; MTIME and CTIME keep the file's own values even when TIME
        // comes from the clock.
        EXPECT_EQ(c.mtime, row.mtime);
        EXPECT_EQ(c.ctime, row.ctime);
    }
}

// Folders store their real size and blocks just as files do. The file size needs more than 32
// bits, and its block count is that size in 512-byte units rounded up: 241126541 * 512 =
// 123456788992, which leaves 20 bytes for one more block.
TEST_F(DbRowsTest, SizeAndBlocksOfFoldersAndFiles) {
    auto dir = MakeRecord("dir", 040755, 4096);
    dir.stat.st_blocks = 8;
    auto file = MakeRecord("file", 0100644, 123456789012LL);
    file.stat.st_blocks = 241126542;
    for (auto* rec : {&dir, &file}) {
        auto row = Row(Add(*rec, 0));
        EXPECT_EQ(rec->stat.st_size, row.size) << rec->name;
        EXPECT_EQ(rec->stat.st_blocks, row.blocks) << rec->name;
        EXPECT_EQ(1, row.nlink);
        EXPECT_EQ(1000, row.uid);
        EXPECT_EQ(100, row.gid);
        EXPECT_EQ(rec->stat.st_mode, static_cast<unsigned int>(row.mode));
    }
    // The folder's FIDS row got SEQNUM 0 after the pending value.
    EXPECT_EQ(0, QueryInt(Fids(), "SELECT MAX(SEQNUM) FROM FIDS"));
}

// 4102444800 is above the signed 32-bit limit of 2147483647; cut to 32 signed bits it would read
// back as -192522496. Insert, Update and UpdateAtime are each checked, since they write the times
// separately.
TEST_F(DbRowsTest, TimesAfter2038AreKeptExactly) {
    const long long y2100 = 4102444800LL;  // 2100-01-01
    auto rec = MakeRecord("future", 0100644, 1, y2100);
    auto row = Row(Add(rec, 0));
    EXPECT_EQ(y2100, row.atime);
    EXPECT_EQ(y2100, row.mtime);
    EXPECT_EQ(y2100, row.ctime);
    EXPECT_EQ(y2100, row.time);
    struct stat st = rec.stat;
    st.st_mtim.tv_sec = y2100 + 1;
    // The offsets 1, 2 and 3 differ so that a value written to the wrong column is noticed.
    db->Update(row.inode, &st, static_cast<unsigned long>(y2100 + 2));
    EXPECT_EQ(y2100 + 1, Row(row.inode).mtime);
    EXPECT_EQ(y2100 + 2, Row(row.inode).time);
    std::list<unsigned long long> rows{static_cast<unsigned long long>(row.inode)};
    db->UpdateAtime(rows, static_cast<unsigned long>(y2100 + 3));
    EXPECT_EQ(y2100 + 3, Row(row.inode).atime);
}

TEST_F(DbRowsTest, UpdatesRewriteTheAttributes) {
    auto rec = MakeRecord("u", 0100644, 10);
    unsigned long long inode = Add(rec, 7);
    struct stat st = rec.stat;
    // The record was added as a regular file and now gets a folder mode. This shows which update
    // recomputes FILE_TYPE: Update keeps 0, Update1 changes it to 1.
    st.st_mode = 040700;
    st.st_nlink = 0x100000003ULL;  // low 32 bits stored
    st.st_size = 77;
    st.st_blocks = 9;
    st.st_atim.tv_sec = 11;
    st.st_mtim.tv_sec = 12;
    st.st_ctim.tv_sec = 13;
    EXPECT_EQ(SQLITE_DONE, db->Update(inode, &st, 555));
    auto r = Row(inode);
    EXPECT_EQ(040700, r.mode);
    EXPECT_EQ(3, r.nlink);
    EXPECT_EQ(77, r.size);
    EXPECT_EQ(9, r.blocks);
    EXPECT_EQ(11, r.atime);
    EXPECT_EQ(12, r.mtime);
    EXPECT_EQ(13, r.ctime);
    EXPECT_EQ(555, r.time);
    EXPECT_EQ(0, r.fileType);  // Update leaves FILE_TYPE
    EXPECT_EQ(7, r.pinode);
    long long before = time(nullptr);
    // Update1 takes the identifier instead of a time. The file times here are 12 and 13, long
    // past, so TIME must come from the clock.
    EXPECT_EQ(SQLITE_DONE, db->Update1(inode, &st, &rec.fid));
    EXPECT_EQ(1, Row(inode).fileType);
    EXPECT_GE(Row(inode).time, before);
    // A time of 0 is not stored as such; it stands for the current time.
    db->Update(inode, &st, 0);
    EXPECT_GE(Row(inode).time, before);
    // Update1 asks the HSM client for regular files when the update flag is set.
    int asked = 0;
    // The comma expression counts the call and then answers 1, "is a stub".
    KQHSMLowLevelKQFS::SetStubAnswer([&](unsigned long long, const fsf_fid&) { return ++asked, 1; });
    st.st_mode = 0100600;
    // With the update flag still off, the type comes from the mode alone. The final count of 1
    // proves that this call did not ask.
    db->Update1(inode, &st, &rec.fid);
    EXPECT_EQ(0, Row(inode).fileType);
    db->LookForStubsDuringUpdate();
    db->Update1(inode, &st, &rec.fid);
    EXPECT_EQ(8, Row(inode).fileType);
    EXPECT_EQ(1, asked);
    // Three rows, one ATIME.
    std::list<unsigned long long> rows{inode, Add(MakeRecord("v", 0100644), 0),
                                       Add(MakeRecord("w", 0100644), 0)};
    db->UpdateAtime(rows, 424242);
    EXPECT_EQ(3, QueryInt(Files(), "SELECT COUNT(*) FROM FILES WHERE ATIME=424242"));
    std::list<unsigned long long> none;
    // An empty list must be accepted without an exception.
    db->UpdateAtime(none, 1);
    db->UpdateSizeAndBlocks(inode, 1, 2);
    EXPECT_EQ(1, Row(inode).size);
    EXPECT_EQ(2, Row(inode).blocks);
}

// Three rows share one identifier, as hard links do. Outputs are seeded with values that differ
// from the expected ones, so the test can tell a written output from an untouched one.
TEST_F(DbRowsTest, IdentifierLookups) {
    fsf_fid shared = MakeFid(42), absent = MakeFid(43);
    std::vector<unsigned long long> inodes;
    for (const char* n : {"a", "b", "c"}) {
        auto rec = MakeRecord(n, 0100644);
        rec.fid = shared;
        inodes.push_back(Add(rec, 1));
    }
    // The scalar outputs carry the last row; lists are appended to.
    std::list<unsigned long long> filesList{99}, fidsList{98};
    unsigned long long filesRow = 0, seq = 7, fidsRow = 0;
    bool rescan = true;
    // The return value is the number of matching rows. The seeds 7 and true must be overwritten
    // with the stored 0 and false.
    EXPECT_EQ(3, db->GetFidTuple(&shared, &filesList, &filesRow, &seq, &rescan, &fidsRow, &fidsList));
    EXPECT_EQ((std::list<unsigned long long>{99, inodes[0], inodes[1], inodes[2]}), filesList);
    EXPECT_EQ((std::list<unsigned long long>{98, 1, 2, 3}), fidsList);
    EXPECT_EQ(inodes[2], filesRow);
    EXPECT_EQ(3u, fidsRow);
    EXPECT_EQ(0u, seq);
    EXPECT_FALSE(rescan);
    unsigned long long u1 = 11, u2 = 12, u3 = 13;
    bool r1 = true;
    std::list<unsigned long long> l1, l2;
    // With no match the count is 0 and every output keeps its seed, so callers must look at the
    // return value before using the outputs.
    EXPECT_EQ(0, db->GetFidTuple(&absent, &l1, &u1, &u2, &r1, &u3, &l2));
    EXPECT_TRUE(l1.empty() && l2.empty());
    EXPECT_EQ(11u, u1);
    EXPECT_EQ(12u, u2);
    EXPECT_EQ(13u, u3);
    EXPECT_TRUE(r1);

    fsf_fid out = absent;
    EXPECT_TRUE(db->GetFidGivenFidsRowId(2, &out));
    EXPECT_TRUE(out == shared);
    // Set back to the absent identifier so that a leftover from the successful lookup cannot pass
    // for an untouched output.
    out = absent;
    EXPECT_FALSE(db->GetFidGivenFidsRowId(77, &out));
    EXPECT_TRUE(out == absent);

    unsigned long long fr = 5;
    out = absent;
    EXPECT_TRUE(db->GetFidAndFilesRowId(3, &out, &fr));
    EXPECT_EQ(inodes[2], fr);
    EXPECT_TRUE(out == shared);
    fr = 5;
    out = absent;
    EXPECT_FALSE(db->GetFidAndFilesRowId(9, &out, &fr));
    EXPECT_EQ(5u, fr);
    EXPECT_TRUE(out == absent);
}

// CheckSeqNum returns true only if exactly one row has the identifier and the given number is
// greater than the stored one. With 5 stored, 6 passes while 5 and 4 do not. The count output is
// optional and may be null.
TEST_F(DbRowsTest, SequenceNumbers) {
    auto one = MakeRecord("one", 0100644);
    Add(one, 0);
    EXPECT_EQ(SQLITE_DONE, db->UpdateSeqNum(1, 5));
    int count = 0;
    EXPECT_TRUE(db->CheckSeqNum(&one.fid, 6, &count));
    EXPECT_EQ(1, count);
    EXPECT_FALSE(db->CheckSeqNum(&one.fid, 5, &count));
    EXPECT_FALSE(db->CheckSeqNum(&one.fid, 4, nullptr));
    auto twin = MakeRecord("twin", 0100644);
    twin.fid = MakeFid(500);
    Add(twin, 0);
    Add(twin, 0);
    LogCapture log;
    // 100 is greater than the stored 0, yet two rows make the answer ambiguous, so the result is
    // false and an error is logged. An unknown identifier is treated the same way, with a count of
    // 0.
    EXPECT_FALSE(db->CheckSeqNum(&twin.fid, 100, &count));
    EXPECT_EQ(2, count);
    fsf_fid none = MakeFid(501);
    EXPECT_FALSE(db->CheckSeqNum(&none, 100, &count));
    EXPECT_EQ(0, count);
    EXPECT_EQ((std::vector<std::string>{"Db has multiple or no entries with this fid:" + fid2str(twin.fid),
                                        "Db has multiple or no entries with this fid:" + fid2str(none)}),
              log.Messages('E'));

    // 9223372036854775806 is 2^63 - 2, the largest number accepted. The next one, 2^63 - 1, is
    // refused even though it would still fit SQLite's signed 64-bit integer.
    EXPECT_EQ(SQLITE_DONE, db->UpdateSeqNum(1, 9223372036854775806ULL));
    EXPECT_EQ(9223372036854775806LL, QueryInt(Fids(), "SELECT SEQNUM FROM FIDS WHERE FIDS_ROWID=1"));
    for (unsigned long long bad : {9223372036854775807ULL, 18446744073709551615ULL}) {
        try {
            db->UpdateSeqNum(1, bad);
            FAIL() << "no exception";
        } catch (const UDCException& e) {
            EXPECT_EQ(UDCE_LOGIC, e.GetType());
            EXPECT_STREQ("Sqlite cannot handle this large SeqNo. Wait till it is rolled over",
                         e.GetErrorMsg());
        }
    }
    // The refused numbers must leave the stored value as it was.
    EXPECT_EQ(9223372036854775806LL, QueryInt(Fids(), "SELECT SEQNUM FROM FIDS WHERE FIDS_ROWID=1"));
}

// Marks are set by FIDS key but queried by identifier, so recs[1] belongs to key 2. IsFidFile
// follows the mark: the same stored identifier gives false before marking, true after it, and
// false again once ClearRescan has run.
TEST_F(DbRowsTest, RescanMarks) {
    std::vector<StatFidName_s> recs;
    for (int i = 0; i < 3; ++i) {
        recs.push_back(MakeRecord("r" + std::to_string(i), 0100644));
        Add(recs.back(), 0);
    }
    EXPECT_FALSE(db->IsFidFile(&recs[1].fid));
    EXPECT_EQ(0, db->MarkForSelectiveRescan(2));
    EXPECT_EQ(0, db->MarkForSelectiveRescan(3));
    // A key without a row is no error; the update just matches nothing, and 999 does not appear in
    // the list below.
    EXPECT_EQ(0, db->MarkForSelectiveRescan(999));
    EXPECT_TRUE(db->IsFidFile(&recs[1].fid));
    fsf_fid none = MakeFid(77777);
    EXPECT_FALSE(db->IsFidFile(&none));
    std::list<unsigned long long> list{100};
    EXPECT_EQ(0, db->GetRescanList(&list));
    // Keys are appended, so a caller that reuses a list keeps its old entries.
    EXPECT_EQ((std::list<unsigned long long>{100, 2, 3}), list);
    db->ClearRescan();
    std::list<unsigned long long> after{1};
    db->GetRescanList(&after);
    EXPECT_EQ(std::list<unsigned long long>{1}, after);
    EXPECT_FALSE(db->IsFidFile(&recs[1].fid));
}

TEST_F(DbRowsTest, SingleRowDeletions) {
    auto a = MakeRecord("a", 0100644);
    a.fid = MakeFid(1);
    // The declarators run in order, so the three rows get FIDS keys 1, 2 and 3. The first two
    // share an identifier.
    unsigned long long ia = Add(a, 0), ib = Add(a, 0), ic = Add(MakeRecord("c", 0100644), 0);
    LogCapture log;
    // Deleting a pair that does not exist still ends in SQLITE_DONE, so the result does not tell
    // whether a row was removed. The pair is logged either way.
    EXPECT_EQ(SQLITE_DONE, db->DeleteEntry(99, 98));
    EXPECT_EQ(std::vector<std::string>{"Inode[99] FidRowId[98]"}, log.Messages('L'));
    EXPECT_EQ(3, QueryInt(Files(), "SELECT COUNT(*) FROM FILES"));
    // Exactly the pair named, whatever else carries the identifier.
    db->DeleteEntry(ia, 1);
    // QueryInt gives -1 when the query returns no row.
    EXPECT_EQ(-1, QueryInt(Files(), "SELECT INODE FROM FILES WHERE INODE=" + std::to_string(ia)));
    EXPECT_EQ(1, db->GetFidTuple(&a.fid));
    // This removes only the FIDS row of the second file; its FILES row stays behind and is the
    // single one counted at the end.
    EXPECT_EQ(SQLITE_DONE, db->DeleteFid(ib));
    EXPECT_EQ(0, db->GetFidTuple(&a.fid));
    db->DeleteInode(ic);
    db->DeleteFidGivenRowId(3);
    // Inode 0 matches no row and must not disturb the row that is left.
    db->DeleteInode(0);
    EXPECT_EQ(1, QueryInt(Files(), "SELECT COUNT(*) FROM FILES"));
    EXPECT_EQ(0, QueryInt(Fids(), "SELECT COUNT(*) FROM FIDS"));
}

// root / a / b / c, each folder with two files; a sibling folder beside a.
class DbRemovalTest : public DbRowsTest {
protected:
    // A folder's keys in both tables, which RemoveFolderGivenInode needs as a pair.
    struct Node {
        unsigned long long inode, fidsRow;
    };
    // Calls Insert directly because both keys are needed: Insert returns the FIDS key, and the
    // inode is the last row id of the FILES handle, which has to be read before another insert
    // replaces it.
    Node Dir(const std::string& name, unsigned long long parent) {
        auto rec = MakeRecord(name, 040755, 4096);
        unsigned long long fr = db->Insert(&rec, parent, 1);
        return {db->FilesHandle()->LastInsertRowId(), fr};
    }
    // Makes five folders with two files each, 15 FILES rows in all. Parents come first because a
    // child needs its parent's inode. File names contain the folder's inode, so no two are alike.
    void Build() {
        root = Dir("/vol", 0);
        a = Dir("a", root.inode);
        b = Dir("b", a.inode);
        c = Dir("c", b.inode);
        sibling = Dir("sibling", root.inode);
        for (const Node& n : {root, a, b, c, sibling})
            for (int i = 0; i < 2; ++i)
                Add(MakeRecord("f" + std::to_string(n.inode) + "_" + std::to_string(i), 0100644), n.inode);
    }
    Node root, a, b, c, sibling;
};

TEST_F(DbRemovalTest, RemoveFolderThreeLevelsDeep) {
    Build();
    EXPECT_EQ(15, QueryInt(Files(), "SELECT COUNT(*) FROM FILES"));
    // Takes a, b, c and their six files, nine rows, which leaves 15 - 9 = 6.
    db->RemoveFolderGivenInode(a.inode, a.fidsRow);
    // root, sibling and their four files stay.
    EXPECT_EQ(6, QueryInt(Files(), "SELECT COUNT(*) FROM FILES"));
    // A removal that deleted a folder but not its children would leave rows with these parents
    // behind.
    EXPECT_EQ(0, QueryInt(Files(), "SELECT COUNT(*) FROM FILES WHERE PINODE IN (" +
                                       std::to_string(a.inode) + "," + std::to_string(b.inode) +
                                       "," + std::to_string(c.inode) + ")"));
    ExpectLinked();
}

TEST_F(DbRemovalTest, NullFileTypeStopsItsLevel) {
    Build();
    // Written with plain SQL to put both of c's files into a state that the inserts in these tests
    // do not produce.
    sqlite3_exec(Files(),
                 ("UPDATE FILES SET FILE_TYPE=NULL WHERE PINODE=" + std::to_string(c.inode)).c_str(),
                 nullptr, nullptr, nullptr);
    LogCapture log;
    db->RemoveFolderGivenInode(c.inode, c.fidsRow);
    // Both children have a NULL type but there is one message, because the walk ends at the first.
    // No exception is thrown.
    EXPECT_EQ(std::vector<std::string>{"INODE,FID_ROWID,FILE_TYPE cannot be NULL"}, log.Messages('E'));
    // The query of c's level stopped at the first child; c's own rows went.
    EXPECT_EQ(2, QueryInt(Files(), "SELECT COUNT(*) FROM FILES WHERE PINODE=" + std::to_string(c.inode)));
    EXPECT_EQ(-1, QueryInt(Files(), "SELECT INODE FROM FILES WHERE INODE=" + std::to_string(c.inode)));
}

// A child that cannot be removed must not leave its folder's rows deleted
// over it: the removal fails with the child's exception.
TEST_F(DbRemovalTest, FailedChildRemovalIsReportedAndKeepsTheFolder) {
    Build();
    Reopen();  // no statement prepared yet on this object
    // SQLite consults the authorizer while it compiles a statement, so any DELETE on the FIDS
    // database fails in prepare. Other actions are allowed, which lets the removal still read its
    // way down to the first child.
    sqlite3_set_authorizer(
        Fids(),
        [](void*, int action, const char*, const char*, const char*, const char*) {
            return action == SQLITE_DELETE ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
    LogCapture log;
    try {
        db->RemoveFolderGivenInode(a.inode, a.fidsRow);
        FAIL() << "no exception";
    } catch (const UDCException& e) {
        EXPECT_EQ(UDCE_SQLITE, e.GetType());
        EXPECT_STREQ("Could not prepeare the Remove Row query", e.GetErrorMsg());
    }
    // Lifted again so that the connection is back to normal for the rest of the test and the
    // teardown.
    sqlite3_set_authorizer(Fids(), nullptr, nullptr);
    EXPECT_TRUE(log.Contains("eRRoR -- Could not prepeare the Remove Row query"));
    EXPECT_EQ(static_cast<long long>(a.inode),
              QueryInt(Files(), "SELECT INODE FROM FILES WHERE INODE=" + std::to_string(a.inode)));
    // Both rows of a must survive, not just the one in FILES, or the folder would lose its
    // identifier.
    EXPECT_EQ(1, QueryInt(Fids(), "SELECT COUNT(*) FROM FIDS WHERE FIDS_ROWID=" +
                                      std::to_string(a.fidsRow)));
}

TEST_F(DbRemovalTest, RemoveDuplicateFidHardLinksAndFolders) {
    Build();
    auto l = MakeRecord("link-a", 0100644);
    l.fid = MakeFid(1234);
    Add(l, a.inode);
    // Only the name changes; the identifier stays, which makes the second row a hard link in
    // another folder.
    l.name = "link-b";
    Add(l, sibling.inode);
    EXPECT_EQ(2, db->GetFidTuple(&l.fid));
    LogCapture log;
    db->RemoveDuplicateFid(&l.fid);
    EXPECT_EQ(0, db->GetFidTuple(&l.fid));
    EXPECT_EQ(0, QueryInt(Files(), "SELECT COUNT(*) FROM FILES WHERE NAME LIKE 'link-%'"));
    auto lines = log.Messages('L');
    // One log line per row removed, so two for the two links.
    EXPECT_EQ(2, std::count(lines.begin(), lines.end(), "Fid[" + fid2str(l.fid) + "]"));
    fsf_fid none = MakeFid(4321);
    // An identifier without rows is a no-op. The 15 rows are the tree from Build, now without the
    // links.
    db->DeleteDBEntries(&none);
    EXPECT_EQ(15, QueryInt(Files(), "SELECT COUNT(*) FROM FILES"));
    // A folder's identifier takes its whole subtree.
    auto bRec = MakeRecord("b", 040755, 4096);
    // MakeRecord gives the same identifier for the same name, so this one matches the folder that
    // Build stored. It takes b, c and their four files: 15 - 6 = 9.
    db->DeleteDBEntries(&bRec.fid);
    EXPECT_EQ(9, QueryInt(Files(), "SELECT COUNT(*) FROM FILES"));
    ExpectLinked();
}

TEST_F(DbRowsTest, AwkwardNamesAreStoredAndFoundExactly) {
    // Quotes and semicolons would break SQL text put together without escaping, and 255 quotes
    // would double to 510 characters with it. Two names are not valid UTF-8.
    std::vector<std::string> names = {"it's", "''", "new\nline", "bad\xff\xfe", "\xc3\x28",
                                      "tab\tand space ", "semi;colon--", std::string(255, '\'')};
    for (const std::string& n : names) {
        auto rec = MakeRecord(n, 0100644);
        unsigned long long inode = Add(rec, 5);
        std::string utf;
        // NAME holds the converted text, while the lookup below is given the raw bytes. Insert and
        // GetRowIdAndFileType must therefore convert in the same way, or a stored file would not
        // be found.
        mbeToUtf(n.c_str(), &utf);
        EXPECT_EQ(utf, Row(inode).name);
        unsigned long long found = 0, fidRow = 0;
        bool notFolder = false;
        EXPECT_TRUE(db->GetRowIdAndFileType(5, n.c_str(), &found, &notFolder, &fidRow));
        EXPECT_EQ(inode, found);
        EXPECT_TRUE(notFolder);
    }
    // Distinct names stay distinct.
    EXPECT_EQ(static_cast<long long>(names.size()),
              QueryInt(Files(), "SELECT COUNT(DISTINCT NAME) FROM FILES"));
}

TEST(DbPaths, LongFolderPathsNeverOverrunABuffer) {
    dctest::TempDir tmp;
    // The lengths sit on and around 512, 1024 and 4096, common buffer sizes. Each is the length of
    // the last component alone; the temporary folder and the database file name come on top.
    for (size_t len : {1ul, 200ul, 511ul, 512ul, 1023ul, 1024ul, 1025ul, 4095ul, 4096ul, 10000ul}) {
        std::string folder = tmp.path() + "/" + std::string(len, 'p');
        DCSqliteDB db(folder);
        std::string a, b;
        db.GetDbPaths(&a, &b);
        EXPECT_EQ(folder + "/.db.qz", a);
        EXPECT_EQ(folder + "/.fid.qz", b);
        EXPECT_FALSE(db.DoesDbExist());
        // File names on Linux are usually limited to 255 bytes, so these folders cannot be
        // created: CreateDb has to throw, while OpenHandle reports false. Lengths 1 and 200 are
        // left out because creating those could succeed.
        if (len > 255) {
            EXPECT_THROW(db.CreateDb(), UDCException);
            EXPECT_FALSE(db.OpenHandle(false, false));
        }
    }
}

}  // namespace
