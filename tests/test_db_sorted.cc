// DCSqliteDBSortedInsert on a real, open pair: identifier-ordered batches,
// the batch limit setting, folders beside pending entries, hard links, and
// removals that must keep the batch and the databases in agreement.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "dc/DCSqliteDBSortedInsert.h"
#include "platform/EvDebug.h"
#include "tests/support/db_fixture.h"
#include "tests/support/tree_builder.h"

namespace {

using dctest::MakeFid;
using dctest::MakeRecord;
using dctest::QueryInt;

class SortedTest : public dctest::OpenDbTest<DCSqliteDBSortedInsert> {
protected:
    long long FidRowOf(unsigned long long inode) {
        return QueryInt(Files(), "SELECT FID_ROWID FROM FILES WHERE INODE=" + std::to_string(inode));
    }
};

// The flush reports its elapsed whole seconds, which depend on the machine:
// the line's form is checked, its figure replaced by N.
std::vector<std::string> WithoutSeconds(std::vector<std::string> lines) {
    // A line is rewritten only when digits alone fill the brackets. For "Sorted inserts took[12]"
    // the head is 20 characters and the first non-digit sits at 22, the last index, so it becomes
    // took[N]. Empty brackets give length 21, which fails the last test and leaves the line
    // unchanged.
    const std::string head = "Sorted inserts took[";
    for (auto& l : lines)
        if (l.compare(0, head.size(), head) == 0 && l.back() == ']' &&
            l.find_first_not_of("0123456789", head.size()) == l.size() - 1 && l.size() > head.size() + 1)
            l = head + "N]";
    return lines;
}

TEST_F(SortedTest, BatchIsWrittenInIdentifierOrderAndLinkedBack) {
    std::mt19937_64 rng(7);
    std::map<unsigned long long, fsf_fid> byInode;
    for (int i = 0; i < 300; ++i) {
        auto rec = MakeRecord("n" + std::to_string(i), 0100644, i);
        rec.fid = MakeFid(rng());
        byInode[Add(rec, 1)] = rec.fid;
        // The FIDS key is assigned with the FILES row; its FIDS row waits.
        EXPECT_EQ(i + 1, FidRowOf(byInode.rbegin()->first));
    }
    EXPECT_EQ(300u, db->PendingCount());
    EXPECT_EQ(0, QueryInt(Fids(), "SELECT COUNT(*) FROM FIDS"));
    // Records the order in which the FIDS rows are written.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(Fids(),
                                      "CREATE TEMP TABLE W (N INTEGER PRIMARY KEY, F1, F2, F3, F4);"
                                      "CREATE TEMP TRIGGER WT AFTER INSERT ON main.FIDS BEGIN INSERT INTO "
                                      "W (F1,F2,F3,F4) VALUES (NEW.FID1,NEW.FID2,NEW.FID3,NEW.FID4); END;",
                                      nullptr, nullptr, nullptr));
    LogCapture log;
    db->FlushAllFids();
    EXPECT_EQ(0u, db->PendingCount());
    auto info = WithoutSeconds(log.Messages('D'));
    ASSERT_EQ(2u, info.size());
    EXPECT_EQ("SortMap_m Size[300]", info[0]);
    EXPECT_EQ("Sorted inserts took[N]", info[1]);
    auto fids = dctest::ReadFidsRows(Fids());
    ASSERT_EQ(300u, fids.size());
    // The rows were written in the IN_FID index order: FID1..FID4 as unsigned
    // integers (not the byte-wise order of fsf_fid's operator<).
    std::vector<std::vector<unsigned long long>> written;
    {
        sqlite3_stmt* q = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(Fids(), "SELECT F1,F2,F3,F4 FROM W ORDER BY N", -1, &q, nullptr));
        while (sqlite3_step(q) == SQLITE_ROW) {
            std::vector<unsigned long long> v;
            for (int i = 0; i < 4; ++i) v.push_back((unsigned long long)sqlite3_column_int64(q, i));
            written.push_back(v);
        }
        sqlite3_finalize(q);
    }
    ASSERT_EQ(300u, written.size());
    std::vector<fsf_fid> writtenFids;
    for (auto& v : written) {
        fsf_fid f;
        GetBlobForInt(v.data(), &f);
        writtenFids.push_back(f);
    }
    bool differsFromOperatorLess = false;
    for (size_t i = 1; i < written.size(); ++i) {
        EXPECT_LE(written[i - 1], written[i]) << i;
        if (writtenFids[i] < writtenFids[i - 1]) differsFromOperatorLess = true;
    }
    EXPECT_TRUE(differsFromOperatorLess);  // the case tells the two orders apart
    for (const auto& f : fids) {
        EXPECT_TRUE(byInode[f.filesRowId] == f.fid);
        EXPECT_EQ(0, f.seqNum);
        EXPECT_EQ(0, f.rescan);
    }
    ExpectLinked();
    // SIZE and BLOCKSUSED were set right away, not at the flush.
    EXPECT_EQ(299, QueryInt(Files(), "SELECT MAX(SIZE) FROM FILES"));
}

TEST_F(SortedTest, FolderGetsItsFidsRowAtOnce) {
    auto pending = MakeRecord("pending", 0100644);
    unsigned long long f1 = Add(pending, 1);
    auto dir = MakeRecord("dir", 040755, 4096);
    unsigned long long key = db->Insert(&dir, 1, 7);
    unsigned long long dirInode = db->FilesHandle()->LastInsertRowId();
    EXPECT_EQ(2u, key);  // key 1 is the pending entry's
    EXPECT_EQ(2, FidRowOf(dirInode));
    EXPECT_EQ(1, FidRowOf(f1));
    EXPECT_EQ(1u, db->PendingCount());
    EXPECT_EQ(1, db->GetFidTuple(&dir.fid));
    EXPECT_EQ(0, db->GetFidTuple(&pending.fid));
    EXPECT_EQ(1, QueryInt(Fids(), "SELECT COUNT(*) FROM FIDS"));
    db->FlushAllFids();
    EXPECT_EQ(1, FidRowOf(f1));
    EXPECT_EQ(1, db->GetFidTuple(&pending.fid));
    ExpectLinked();
}

TEST_F(SortedTest, AFlushThatFailedHalfWayWritesEveryRowOnceWhenRunAgain) {
    std::mt19937_64 rng(3);
    for (int i = 0; i < 10; ++i) {
        auto rec = MakeRecord("n" + std::to_string(i), 0100644);
        rec.fid = MakeFid(rng());
        Add(rec, 1);
    }
    // The sixth FIDS row written fails, once.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(Fids(),
                                      "CREATE TEMP TABLE C (N); INSERT INTO C VALUES (0);"
                                      "CREATE TEMP TRIGGER F BEFORE INSERT ON main.FIDS BEGIN UPDATE C SET N=N+1;"
                                      "SELECT RAISE(FAIL, 'disk full') WHERE (SELECT N FROM C)=6; END;",
                                      nullptr, nullptr, nullptr));
    EXPECT_THROW(db->FlushAllFids(), std::exception);
    EXPECT_EQ(10u, db->PendingCount());
    EXPECT_EQ(5, QueryInt(Fids(), "SELECT COUNT(*) FROM FIDS"));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(Fids(), "DROP TRIGGER F", nullptr, nullptr, nullptr));
    db->FlushAllFids();
    EXPECT_EQ(0u, db->PendingCount());
    EXPECT_EQ(10, QueryInt(Fids(), "SELECT COUNT(*) FROM FIDS"));
    EXPECT_EQ(10, QueryInt(Fids(), "SELECT MAX(FIDS_ROWID) FROM FIDS"));
    ExpectLinked();
}

TEST_F(SortedTest, AKeyTakenMeanwhileGivesTheRowANewOne) {
    unsigned long long f1 = Add(MakeRecord("pending", 0100644), 1);
    ASSERT_EQ(1, FidRowOf(f1));
    // A plain insert on the same object while the entry waits: SQLite gives
    // its FIDS row the next free key, the one the pending entry holds.
    auto other = MakeRecord("other", 0100644);
    db->DCSqliteDB::Insert(&other, 1, 0);
    ASSERT_EQ(1, QueryInt(Fids(), "SELECT FIDS_ROWID FROM FIDS"));
    db->FlushAllFids();
    EXPECT_EQ(2, FidRowOf(f1));
    ExpectLinked();
}

// Every failing step of a row's write: afterwards no FILES row names a FIDS
// row of another entry, and once the fault is gone a flush and a later insert
// leave the pair linked.
TEST_F(SortedTest, AFailedWriteLeavesNoRowNamingAnotherEntrysFidsRow) {
    const std::string failOnce =
        "CREATE TEMP TABLE IF NOT EXISTS C (N); DELETE FROM C; INSERT INTO C VALUES (0);";
    struct Case {
        const char* name;
        std::function<void()> run;  // sets the fault up and runs the failing write
    };
    std::vector<Case> cases = {
        {"folder, its FIDS insert fails",
         [&] {
             ASSERT_EQ(SQLITE_OK, sqlite3_exec(Fids(),
                                               "CREATE TEMP TRIGGER T BEFORE INSERT ON main.FIDS BEGIN "
                                               "SELECT RAISE(FAIL, 'disk full'); END;",
                                               nullptr, nullptr, nullptr));
             auto rec = MakeRecord("dir", 040755, 4096);
             EXPECT_THROW(db->Insert(&rec, 1, 1), std::exception);
             EXPECT_EQ(0, QueryInt(Files(), "SELECT COUNT(*) FROM FILES WHERE NAME='dir'"));
         }},
        {"file, its FILES insert fails after the row went in",
         [&] {
             ASSERT_EQ(SQLITE_OK, sqlite3_exec(Files(),
                                               "CREATE TEMP TRIGGER T AFTER INSERT ON main.FILES WHEN NEW.NAME='bad' "
                                               "BEGIN SELECT RAISE(FAIL, 'disk full'); END;",
                                               nullptr, nullptr, nullptr));
             auto rec = MakeRecord("bad", 0100644);
             EXPECT_THROW(db->Insert(&rec, 1, 7), std::exception);
             EXPECT_EQ(0, QueryInt(Files(), "SELECT COUNT(*) FROM FILES WHERE NAME='bad'"));
             EXPECT_EQ(0u, db->PendingCount());
         }},
        {"key taken meanwhile, the FIDS row under a new key fails",
         [&] {
             Add(MakeRecord("pending", 0100644), 1);
             auto other = MakeRecord("other", 0100644);
             db->DCSqliteDB::Insert(&other, 1, 0);
             ASSERT_EQ(SQLITE_OK, sqlite3_exec(Fids(),
                                               (failOnce + "CREATE TEMP TRIGGER T BEFORE INSERT ON main.FIDS "
                                                           "BEGIN UPDATE C SET N=N+1; SELECT RAISE(FAIL, "
                                                           "'disk full') WHERE (SELECT N FROM C)=2; END;")
                                                   .c_str(),
                                               nullptr, nullptr, nullptr));
             EXPECT_THROW(db->FlushAllFids(), std::exception);
             EXPECT_EQ(1u, db->PendingCount());
         }},
        {"key taken meanwhile, the FILES row's new key fails",
         [&] {
             Add(MakeRecord("pending", 0100644), 1);
             auto other = MakeRecord("other", 0100644);
             db->DCSqliteDB::Insert(&other, 1, 0);
             ASSERT_EQ(SQLITE_OK, sqlite3_exec(Files(),
                                               "CREATE TEMP TRIGGER T BEFORE UPDATE OF FID_ROWID ON main.FILES "
                                               "WHEN NEW.FID_ROWID < 9223372036854775807 BEGIN "
                                               "SELECT RAISE(FAIL, 'disk full'); END;",
                                               nullptr, nullptr, nullptr));
             EXPECT_THROW(db->FlushAllFids(), std::exception);
             EXPECT_EQ(1u, db->PendingCount());
             EXPECT_EQ(1, QueryInt(Fids(), "SELECT COUNT(*) FROM FIDS"));  // the other entry's only
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (db->FilesHandle()) db->CloseHandle(0, false);
        db.reset();
        RemoveDCDb(Folder());
        Reopen(true);
        c.run();
        std::map<long long, long long> owner;
        for (const auto& f : dctest::ReadFidsRows(Fids())) owner[f.fidsRowId] = f.filesRowId;
        for (const auto& r : dctest::ReadFilesRows(Files()))
            if (owner.count(r.fidRowId)) {
                EXPECT_EQ(r.inode, owner[r.fidRowId]) << r.name;
            }
        for (sqlite3* h : {Files(), Fids()})
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(h, "DROP TRIGGER IF EXISTS T", nullptr, nullptr, nullptr));
        db->FlushAllFids();
        auto later = MakeRecord("later", 0100644);
        db->DCSqliteDB::Insert(&later, 1, 0);
        ExpectLinked();
    }
}

// The batch must hold the same identifier more than once, and equal identifiers must keep their
// insert order: the first name gets FIDS row 1, the second row 2.
TEST_F(SortedTest, HardLinksPendingTogetherGetOwnRowsInInsertOrder) {
    auto a = MakeRecord("a", 0100644);
    a.fid = MakeFid(9);
    unsigned long long ia = Add(a, 1);
    a.name = "b";
    unsigned long long ib = Add(a, 1);
    db->FlushAllFids();
    std::list<unsigned long long> files, fidsList;
    EXPECT_EQ(2, db->GetFidTuple(&a.fid, &files, nullptr, nullptr, nullptr, nullptr, &fidsList));
    EXPECT_EQ((std::list<unsigned long long>{ia, ib}), files);
    EXPECT_EQ(1, FidRowOf(ia));
    EXPECT_EQ(2, FidRowOf(ib));
}

TEST_F(SortedTest, RemoveDuplicateFidOfPendingAndStoredEntries) {
    auto a = MakeRecord("a", 0100644);
    a.fid = MakeFid(5);
    Add(a, 1000);
    db->FlushAllFids();  // one stored name
    a.name = "b";
    Add(a, 1000);
    a.name = "c";
    Add(a, 1000);  // two pending names
    unsigned long long keep = Add(MakeRecord("keep", 0100644), 1000);
    EXPECT_EQ(3u, db->PendingCount());
    db->RemoveDuplicateFid(&a.fid);
    EXPECT_EQ(1u, db->PendingCount());
    EXPECT_EQ(0, db->GetFidTuple(&a.fid));
    EXPECT_EQ(1, QueryInt(Files(), "SELECT COUNT(*) FROM FILES"));
    // This flush would write any removed name still in the batch, so the lookup is repeated after
    // it and only the row of "keep" may exist.
    db->FlushAllFids();
    EXPECT_EQ(0, db->GetFidTuple(&a.fid));
    EXPECT_EQ(1, QueryInt(Fids(), "SELECT COUNT(*) FROM FIDS"));
    EXPECT_EQ(static_cast<long long>(keep), QueryInt(Fids(), "SELECT FILES_ROWID FROM FIDS"));
}

TEST_F(SortedTest, RemovingAFolderDropsItsPendingChildrenThreeLevelsDeep) {
    auto mk = [&](const char* n, unsigned long long parent) {
        auto rec = MakeRecord(n, 040755, 4096);
        // Insert runs in its own statement because the order in which make_pair's arguments are
        // evaluated is unspecified, and the row id must be read after the insert.
        unsigned long long fr = db->Insert(&rec, parent, 1);
        return std::make_pair(db->FilesHandle()->LastInsertRowId(), fr);
    };
    auto root = mk("/vol", 0);
    auto a = mk("a", root.first);
    auto b = mk("b", a.first);
    auto c = mk("c", b.first);
    // Folder c gets no stored file, so its only children at removal time are pending ones.
    for (auto parent : {root.first, a.first, b.first})
        Add(MakeRecord("stored" + std::to_string(parent), 0100644), parent);
    db->FlushAllFids();
    for (auto parent : {root.first, a.first, b.first, c.first})
        for (int i = 0; i < 2; ++i)
            Add(MakeRecord("p" + std::to_string(parent) + "_" + std::to_string(i), 0100644), parent);
    EXPECT_EQ(8u, db->PendingCount());
    LogCapture log;
    // Of 15 FILES rows (4 folders, 3 stored and 8 pending files), 11 go: a, b, c, two stored files
    // and six pending ones.
    db->RemoveFolderGivenInode(a.first, a.second);
    EXPECT_EQ(2u, db->PendingCount());  // root's two
    EXPECT_EQ(4, QueryInt(Files(), "SELECT COUNT(*) FROM FILES"));  // root, its stored and pending files
    EXPECT_TRUE(log.Contains("Inode[" + std::to_string(a.first) + "] FidRowId[" +
                             std::to_string(a.second) + "]"));
    db->FlushAllFids();
    ExpectLinked();
    EXPECT_EQ(4, QueryInt(Fids(), "SELECT COUNT(*) FROM FIDS"));
}

TEST_F(SortedTest, DeleteFromMapDropsOnlyTheFirstMatch) {
    unsigned long long i1 = Add(MakeRecord("x", 0100644), 1);
    Add(MakeRecord("y", 0100644), 1);
    LogCapture log;
    db->DeleteFromMap(i1);
    // An inode that isn't in the batch changes nothing but is still logged.
    db->DeleteFromMap(12345);
    EXPECT_EQ(1u, db->PendingCount());
    EXPECT_EQ((std::vector<std::string>{"Inode[" + std::to_string(i1) + "]", "Inode[12345]"}),
              log.Messages('L'));
}

TEST_F(SortedTest, CloseHandleWritesTheBatchAndEmptyBatchesStillLog) {
    Add(MakeRecord("last", 0100644), 1);
    {
        LogCapture log;
        // Closing has to flush first, while the handle can still write; the row count read from
        // the file afterwards confirms it.
        db->CloseHandle(0, false);
        EXPECT_EQ((std::vector<std::string>{"Flush Remaining FIDS and close the DB Handle",
                                            "SortMap_m Size[1]", "Sorted inserts took[N]"}),
                  WithoutSeconds(log.Messages('D')));
    }
    EXPECT_EQ(1u, dctest::ReadFidsRows(Folder() + "/.fid.qz").size());
    Reopen();
    LogCapture log;
    db->CloseHandle(0, false);
    EXPECT_EQ((std::vector<std::string>{"Flush Remaining FIDS and close the DB Handle",
                                        "SortMap_m Size[0]", "Sorted inserts took[N]"}),
              WithoutSeconds(log.Messages('D')));
}

TEST_F(SortedTest, DestroyedWithoutCloseLeavesTheRowWithoutItsFidsRow) {
    unsigned long long inode = Add(MakeRecord("orphan", 0100644), 1);
    db.reset();
    auto rows = dctest::ReadFilesRows(Folder() + "/.db.qz");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(static_cast<long long>(inode), rows[0].inode);
    EXPECT_EQ(1, rows[0].fidRowId);
    EXPECT_TRUE(dctest::ReadFidsRows(Folder() + "/.fid.qz").empty());
    Reopen();
}

// Uses the settings fixture rather than an open pair, since each case must write its setting
// before constructing the database object.
class SortedLimitTest : public dctest::RegistryTest {};

TEST_F(SortedLimitTest, BatchLimitFromTheSetting) {
    struct Case {
        const char* setting;  // nullptr: no setting
        unsigned long long limit;
        // A zero means that the insert itself triggered a flush. With limit 3 the counts run 1, 2,
        // then 0 as the third entry reaches the limit, then 1, 2.
        std::vector<size_t> pendingAfterEach;  // for five inserts
    };
    // Limit 0 is accepted as a value and flushes on every insert, just like 1, while text that
    // isn't a number gives the same 1000000 as no setting.
    std::vector<Case> cases = {
        {nullptr, 1000000, {1, 2, 3, 4, 5}},
        {"3", 3, {1, 2, 0, 1, 2}},
        {"1", 1, {0, 0, 0, 0, 0}},
        {"0", 0, {0, 0, 0, 0, 0}},
        {"junk", 1000000, {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "none");
        if (c.setting)
            WriteSettings({{"SortedInsertMapSize", c.setting}});
        else
            WriteSettings({});
        std::string folder = tmp_.path() + "/db";
        DCSqliteDBSortedInsert db(folder);
        EXPECT_EQ(c.limit, db.BatchLimit());
        // The cases share one folder, so CreateDb must leave empty tables; otherwise the final
        // count of 5 would grow from case to case.
        db.CreateDb();
        ASSERT_TRUE(db.OpenHandle(false, false));
        for (size_t i = 0; i < 5; ++i) {
            auto rec = MakeRecord("e" + std::to_string(i), 0100644);
            db.Insert(&rec, 1, 7);
            EXPECT_EQ(c.pendingAfterEach[i], db.PendingCount()) << i;
        }
        // Writes what is left, for example the last two entries under limit 3, so the total is 5
        // whatever the limit.
        db.CloseHandle(0, false);
        EXPECT_EQ(5u, dctest::ReadFidsRows(folder + "/.fid.qz").size());
    }
}

}  // namespace
