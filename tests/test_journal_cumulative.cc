// The coalescing CumulativeJournal on its own: the bound on pending journals,
// what writes a pending journal early, the TIME rules of a flush, the setting
// that turns coalescing off, and the flush statistics.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dc/db_access.h"
#include "platform/EvDebug.h"
#include "tests/test_journal_support.h"

using namespace jtest;
namespace rb = recbuild;

namespace {

// Each test drives records through Apply and then looks at two places: JournalMap_m for what is
// still pending, and Stored for what has reached the tables. Stored reads through the same open
// object without flushing, so an old value there shows that a journal has not been written yet.
class Cumulative : public dctest::RegistryTest {
protected:
    // Opens a CumulativeJournal on the base catalogue plus `extra` rows.
    void Open(const Rows& extra = {}) {
        folder_ = tmp_.path() + "/vol";
        Rows rows = BaseCatalogue();
        rows.insert(rows.end(), extra.begin(), extra.end());
        Seed(folder_, rows);
        db_.reset(new CumulativeJournal(folder_));
        // ASSERT macros need a function returning void, which is why Open and Apply report
        // failures this way instead of returning a status.
        ASSERT_TRUE(db_->OpenHandle(false, false));
        // The tests look up their flush counters under this number, so it has to be set before the
        // first record is applied.
        db_->SetDevt(devt_);
        lo_ = time(nullptr);
    }
    void TearDown() override {
        // Some tests close the databases themselves, and db_ is null if Open never ran; both
        // checks keep this from closing twice or through a null pointer.
        if (db_ && db_->FilesHandle()) db_->CloseHandle(0, false);
        db_.reset();
        RegistryTest::TearDown();
    }
    // Parses the raw bytes first, then expects ApplyJournal to return 1, also for records that are
    // only queued or whose file is unknown.
    void Apply(const Bytes& b) {
        rb::Record r(b);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(1, ApplyJournal(db_.get(), r.cmd));
    }
    // One identifier has a row per name, so the rows are walked until the name matches. Fields of
    // Row not set here keep their defaults. A missing name is a non-fatal failure and yields a
    // default Row, so the caller's own comparisons still run.
    Row Stored(unsigned long long fid, const std::string& name) {
        fsf_fid f = MakeFid(fid);
        std::list<unsigned long long> rows;
        db_->GetFidTuple(&f, &rows);
        for (unsigned long long row : rows) {
            std::string n;
            db_->GetNameFileTypePInodeAndFidRowId(row, &n, nullptr, nullptr, nullptr);
            if (n != name) continue;
            struct stat st;
            unsigned long t = 0;
            EXPECT_TRUE(db_->GetStatInfo(row, &st, &t));
            Row r;
            r.fid = fid;
            r.name = n;
            r.mode = st.st_mode;
            r.nlink = st.st_nlink;
            r.uid = st.st_uid;
            r.size = st.st_size;
            r.atime = st.st_atim.tv_sec;
            r.mtime = st.st_mtim.tv_sec;
            r.ctime = st.st_ctim.tv_sec;
            r.time = (long long)t;
            return r;
        }
        ADD_FAILURE() << "no row f" << fid << " " << name;
        return Row();
    }
    // Builds a record that carries a size and no times. With coalescing on, such a journal counts
    // as older than the opening when it is flushed.
    static rb::SetAttrArgs Size(unsigned long long fid, unsigned long long size) {
        rb::SetAttrArgs a;
        a.fid = MakeFid(fid);
        a.size = size;
        return a;
    }

    std::string folder_;
    std::unique_ptr<CumulativeJournal> db_;
    // Second at which Open finished; used as the lower end of the time range given to ReadFolder.
    long long lo_ = 0;
    uint64_t devt_ = 3131;
};

// Reaching the limit does not flush by itself. The flush comes when a record for a further file
// finds the map full, and that record then starts a new map of one entry.
TEST_F(Cumulative, TenFilesStayPendingAndTheEleventhFlushesThem) {
    Rows extra;
    for (unsigned long long f = 100; f <= 110; ++f)
        extra.push_back({f, 1, "file" + std::to_string(f), 0100644, 1, 0, 0, 1, 1, 1, 1, 1, kSeedTime, 0});
    Open(extra);
    EXPECT_EQ(10u, db_->JournalMapLimit_m);
    // The statistics map is global and outlives a single object, so the test compares against a
    // starting value instead of assuming zero.
    const unsigned long long flushesBefore = JournalPerfStatMap_g[devt_].FlushJournalCounter;
    // File 100 gets size 600 and file 109 gets 609, while the stored size stays at the seeded 1
    // until the flush.
    for (unsigned long long f = 100; f < 110; ++f) Apply(rb::SetAttr(H(), Size(f, 500 + f)));
    EXPECT_EQ(10u, db_->JournalMap_m.size());
    EXPECT_TRUE(db_->IsJournalMapFull());
    for (unsigned long long f = 100; f < 110; ++f) EXPECT_EQ(1, Stored(f, "file" + std::to_string(f)).size);

    Apply(rb::SetAttr(H(), Size(110, 610)));
    EXPECT_EQ(1u, db_->JournalMap_m.size());
    EXPECT_EQ(1u, db_->JournalMap_m.count(MakeFid(110)));
    for (unsigned long long f = 100; f < 110; ++f)
        EXPECT_EQ((long long)(500 + f), Stored(f, "file" + std::to_string(f)).size);
    EXPECT_EQ(1, Stored(110, "file110").size);
    // Ten journals written together count as one flush, not ten.
    EXPECT_EQ(flushesBefore + 1, JournalPerfStatMap_g[devt_].FlushJournalCounter);

    // Closing writes the journal of file 110 that is still pending, which is the second flush
    // counted below.
    db_->CloseHandle(0, false);
    EXPECT_EQ(flushesBefore + 2, JournalPerfStatMap_g[devt_].FlushJournalCounter);
    std::vector<std::string> rows = ReadFolder(folder_, lo_, time(nullptr));
    bool found = false;
    // rfind with position 0 is a prefix test: the line must start with these fields, and whatever
    // follows the size is not compared.
    for (const std::string& r : rows) found |= r.rfind("f110 p1 'file110' m100644 n1 u0 g0 s610 ", 0) == 0;
    EXPECT_TRUE(found) << Join(rows);
}

// The remove leaves no links (last argument 0), so the pending create and size change of file 50
// cancel out and nothing is left for the close to write.
TEST_F(Cumulative, CreateThenRemoveLeavesBothDatabasesUnchanged) {
    Open();
    std::vector<std::string> before = ReadOpen(*db_, 0, 0);
    Apply(rb::Create(H(), MakeFid(1), MakeFid(50), "tmp", 0100644, 0, 0, 1, 2));
    Apply(rb::SetAttr(H(), Size(50, 9)));
    Apply(rb::Remove(H(), MakeFid(1), "tmp", MakeFid(50), 0));
    EXPECT_TRUE(db_->JournalMap_m.empty());
    db_->CloseHandle(0, false);
    EXPECT_EQ(Join(before), Join(ReadFolder(folder_, 0, 0)));
}

// These three operations need the row up to date first, so the pending journal of that one file is
// written before the operation itself.
TEST_F(Cumulative, StubUnstubAndLinkWriteTheFilesJournalFirst) {
    Open();
    Apply(rb::SetAttr(H(), Size(3, 77)));
    Apply(rb::SetAttr(H(), Size(6, 66)));
    Apply(rb::Stub(H(), MakeFid(3)));
    EXPECT_EQ(77, Stored(3, "a").size);
    EXPECT_EQ(5, Stored(6, "x").size);  // another file's journal stays pending
    EXPECT_EQ(1u, db_->JournalMap_m.size());

    Apply(rb::SetAttr(H(), Size(3, 78)));
    Apply(rb::UnStub(H(), MakeFid(3)));
    EXPECT_EQ(78, Stored(3, "a").size);

    Apply(rb::SetAttr(H(), Size(3, 79)));
    Apply(rb::Link(H(), MakeFid(3), MakeFid(2), "a2"));
    EXPECT_EQ(79, Stored(3, "a2").size);  // the new name copies the written size
    // The link count is kept on each name's row, so the old name must be raised to 2 as well.
    EXPECT_EQ(2u, Stored(3, "a").nlink);
}

// Unlike a stub or a link, a rename empties the whole map, including files 3 and 6 that it does
// not touch. File 60 was created just before, so its row has to exist before it can be moved.
TEST_F(Cumulative, RenameWritesEveryPendingJournal) {
    Open();
    Apply(rb::SetAttr(H(), Size(3, 11)));
    Apply(rb::SetAttr(H(), Size(6, 12)));
    Apply(rb::Create(H(), MakeFid(2), MakeFid(60), "new", 0100644, 0, 0, 1, 2));
    Apply(rb::Rename(H(), MakeFid(60), MakeFid(2), "new", MakeFid(1), "moved"));
    EXPECT_TRUE(db_->JournalMap_m.empty());
    EXPECT_EQ(11, Stored(3, "a").size);
    EXPECT_EQ(12, Stored(6, "x").size);
    EXPECT_EQ(kTs, Stored(60, "moved").ctime);
}

// Sizes 1 and 3 and one mtime merge into a single journal: the later size wins and the mtime from
// the middle record survives.
TEST_F(Cumulative, ThreeRecordsOfOneFileBecomeOneUpdatePerName) {
    Open();
    LogCapture cap;
    Apply(rb::SetAttr(H(), Size(4, 1)));
    rb::SetAttrArgs m;
    m.fid = MakeFid(4);
    // A time later than the opening makes this a regular journal; the size records alone would
    // not.
    m.mtime = time(nullptr) + 100;
    Apply(rb::SetAttr(H(), m));
    Apply(rb::SetAttr(H(), Size(4, 3)));
    db_->FlushAllJournals();
    std::vector<std::string> lines;
    for (const LogLine& l : cap.Lines())
        if (l.function == "CumulativeJournal :: UpdateFileAttribs") lines.push_back(l.message);
    unsigned long long h1 = 0;
    fsf_fid f4 = MakeFid(4);
    std::list<unsigned long long> rows;
    db_->GetFidTuple(&f4, &rows);
    h1 = rows.front();
    // The whole list is compared, so order matters and an extra line fails. File 4 has two names,
    // yet only the first row is named in the log.
    EXPECT_EQ((std::vector<std::string>{"Count=3", "DB Inode[" + std::to_string(h1) + "] Mtime Changed",
                                        "DB Inode[" + std::to_string(h1) + "] Regular Journal"}),
              lines);
    for (const char* n : {"h1", "h2"}) {
        Row r = Stored(4, n);
        EXPECT_EQ(3, r.size);
        EXPECT_EQ(m.mtime.value(), (unsigned long long)r.mtime);
        EXPECT_EQ((long long)m.mtime.value(), r.time);  // the newest change time the journal carries
        // No record carried a ctime, and the flush must not invent one.
        EXPECT_EQ(310, r.ctime);
        EXPECT_EQ(2u, r.nlink);
    }
}

// The cases run in order on the same row of file 3, so each one starts from the attributes the
// previous one left. Only TIME is reset between them.
TEST_F(Cumulative, TimeRulesOfAFlush) {
    Open();
    const long long future = time(nullptr) + 1000;
    struct Case {
        const char* name;
        rb::SetAttrArgs args;
        long long storedTime;  // TIME of the row before the flush
        long long wantTime;    // kNow: the wall-clock time
        const char* line;
    };
    auto args = [](unsigned long long fid) {
        rb::SetAttrArgs a;
        a.fid = MakeFid(fid);
        return a;
    };
    std::vector<Case> cases;
    {
        Case c{"regular journal", args(3), kSeedTime, future, "Regular Journal"};
        c.args.mtime = future;
        cases.push_back(c);
    }
    {
        Case c{"newest time older than the stored TIME", args(3), future + 500, kNow, "Regular Journal"};
        // One second more than the mtime left by the first case, so it is still a change, yet 499
        // seconds below the stored TIME of future + 500. The flush then falls back to the clock.
        c.args.mtime = future + 1;
        cases.push_back(c);
    }
    {
        Case c{"journal older than the opening", args(3), kSeedTime, kNow, "Journal created before DB was opened"};
        c.args.size = 4444;
        cases.push_back(c);
    }
    {
        Case c{"only the ctime changed", args(3), 1234, 1234, "UtimeJournal"};
        // A change of ctime alone must leave TIME at 1234 instead of moving it to 987 or to the
        // clock.
        c.args.ctime = 987;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sql = "UPDATE FILES SET TIME=" + std::to_string(c.storedTime) + " WHERE NAME='a'";
        db_->FilesHandle()->exec_query(sql.c_str());
        LogCapture cap;
        // Taken before the record is applied and again after the flush, so a TIME from the clock
        // must lie between the two, ends included.
        long long lo = time(nullptr);
        Apply(rb::SetAttr(H(), c.args));
        db_->FlushAllJournals();
        long long hi = time(nullptr);
        Row r = Stored(3, "a");
        if (c.wantTime == kNow) {
            EXPECT_GE(r.time, lo);
            EXPECT_LE(r.time, hi);
        } else {
            EXPECT_EQ(c.wantTime, r.time);
        }
        unsigned long long row = 0;
        fsf_fid f3 = MakeFid(3);
        db_->GetFidTuple(&f3, nullptr, &row);
        EXPECT_TRUE(cap.Contains("DB Inode[" + std::to_string(row) + "] " + c.line));
    }
}

TEST_F(Cumulative, AtimeJournalChangesOnlyTheAtime) {
    Open();
    rb::SetAttrArgs a;
    a.fid = MakeFid(3);
    a.mode = 0100644;  // equal to the stored mode
    a.atime = 4321;
    LogCapture cap;
    Apply(rb::SetAttr(H(), a));
    db_->FlushAllJournals();
    Row r = Stored(3, "a");
    EXPECT_EQ(4321, r.atime);
    EXPECT_EQ(kSeedTime, r.time);
    EXPECT_EQ(300, r.ctime);
    // The number in the brackets is a row number, not the file identifier; other tests look it up
    // with GetFidTuple.
    EXPECT_TRUE(cap.Contains("DB Inode[3] AtimeJournal"));

    // The same without an atime leaves the stored atime alone.
    rb::SetAttrArgs b;
    b.fid = MakeFid(3);
    b.mode = 0100644;
    Apply(rb::SetAttr(H(), b));
    db_->FlushAllJournals();
    EXPECT_EQ(4321, Stored(3, "a").atime);
}

// One journal that cannot be written must not stop the others: file 7 is still updated, and the
// skipped journal is dropped rather than kept for a later flush.
TEST_F(Cumulative, JournalOfAVanishedRowIsSkipped) {
    Open();
    Apply(rb::SetAttr(H(), Size(6, 42)));
    Apply(rb::SetAttr(H(), Size(7, 43)));
    // The identifier's FIDS row stays, its FILES row goes.
    db_->FilesHandle()->exec_query("DELETE FROM FILES WHERE NAME='x'");
    unsigned long long row = 0;
    fsf_fid f6 = MakeFid(6);
    db_->GetFidTuple(&f6, nullptr, &row);
    LogCapture cap;
    db_->FlushAllJournals();
    EXPECT_TRUE(cap.Contains("Could not find an entry with Inode:" + std::to_string(row) + ". Journal skipped"));
    EXPECT_EQ(43, Stored(7, "y").size);
    EXPECT_TRUE(db_->JournalMap_m.empty());
}

// Identifier 500 has no row. The record is accepted and queued, and the flush discards it without
// adding anything.
TEST_F(Cumulative, JournalOfAnIdentifierWithoutRowsWritesNothing) {
    Open();
    std::vector<std::string> before = ReadOpen(*db_, 0, 0);
    Apply(rb::SetAttr(H(), Size(500, 1)));
    db_->FlushAllJournals();
    EXPECT_TRUE(db_->JournalMap_m.empty());
    EXPECT_EQ(Join(before), Join(ReadOpen(*db_, 0, 0)));
}

TEST_F(Cumulative, SettingZeroAppliesEveryRecordAtOnce) {
    // The settings have to be in place before Open, which constructs the object that takes its
    // limit from them.
    WriteSettings({{"SimultaneousFileAcess", "0"}});
    Open();
    EXPECT_EQ(0u, db_->JournalMapLimit_m);
    const unsigned long long flushesBefore = JournalPerfStatMap_g[devt_].FlushJournalCounter;
    Apply(rb::SetAttr(H(), Size(3, 5)));
    EXPECT_TRUE(db_->JournalMap_m.empty());
    EXPECT_EQ(5, Stored(3, "a").size);
    EXPECT_EQ(kTs, Stored(3, "a").ctime);  // the plain object's auto ctime
    Apply(rb::Create(H(), MakeFid(1), MakeFid(70), "c", 0100644));
    Apply(rb::Remove(H(), MakeFid(1), "c", MakeFid(70), 0));
    Apply(rb::Create(H(), MakeFid(1), MakeFid(71), "d", 0100644));
    EXPECT_EQ(1u, Stored(71, "d").nlink);
    db_->CloseHandle(0, false);
    // With the limit at 0 nothing is ever pending, so neither the records nor the close counts as
    // a flush.
    EXPECT_EQ(flushesBefore, JournalPerfStatMap_g[devt_].FlushJournalCounter);
}

// Files 3 and 6 fill the map of two; the record for file 7 writes both out and stays pending
// alone.
TEST_F(Cumulative, SettingSetsTheLimit) {
    WriteSettings({{"SimultaneousFileAcess", "2"}});
    Open();
    EXPECT_EQ(2u, db_->JournalMapLimit_m);
    EXPECT_EQ(devt_, db_->Devt());
    CumulativeJournal fresh(folder_);
    EXPECT_EQ(0u, fresh.Devt());
    Apply(rb::SetAttr(H(), Size(3, 1)));
    Apply(rb::SetAttr(H(), Size(6, 2)));
    Apply(rb::SetAttr(H(), Size(7, 3)));
    EXPECT_EQ(1u, db_->JournalMap_m.size());
    EXPECT_EQ(1, Stored(3, "a").size);
    // The 7 is the seeded size; the pending record would make it 3.
    EXPECT_EQ(7, Stored(7, "y").size);
}

}  // namespace
