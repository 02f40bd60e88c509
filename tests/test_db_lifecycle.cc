// Volume database pair: schema, TIME-row states against IsDbGood, close with a
// reference time, database on its own volume, existence checks, creation and
// removal failures, and a process killed while the pair is open for work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "dc/DCSqliteDBSortedInsert.h"
#include "dc/db_access.h"
#include "dc/db_health.h"
#include "platform/EvDebug.h"
#include "platform/UDCException.h"
#include "tests/support/fixtures.h"
#include "tests/support/tree_builder.h"

namespace {

// Fixture for the tests below. Only the parent folder vol is made here; the .DATACLASS_1 folder
// inside it is left for CreateDb, which creates the last path component but fails when the parent
// is absent.
class DbLifecycleTest : public dctest::RegistryTest {
protected:
    std::string Folder() const { return tmp_.path() + "/vol/.DATACLASS_1"; }
    void SetUp() override {
        RegistryTest::SetUp();
        dctest::MakeDirs(tmp_.path() + "/vol");
    }
    // A pair that passes IsDbGood: created, scanned (one root row), closed.
    void MakeGoodDb(const std::string& folder, unsigned long refTime) {
        // The order builds the TIME row up to a good state. CreateDb leaves FULL_SCAN=0 and
        // GRACEFUL_SHUTDOWN=1, OpenHandle drops the second to 0, UpdateTimesForFullScan raises the
        // first to 1, and CloseHandle puts the second back to 1. Leaving out the scan or the close
        // gives a pair that IsDbGood rejects.
        DCSqliteDB db(folder);
        db.CreateDb();
        // A failed ASSERT leaves only this helper, not the calling test, which then carries on and
        // fails at its own checks.
        ASSERT_TRUE(db.OpenHandle(false, false));
        db.UpdateTimesForFullScan();
        db.CloseHandle(refTime, false);
    }
    // Runs IsDbGood for its verdict alone and drops the on-volume flag and both FIDs. The default
    // volume does not contain the folder, so the on-volume branch stays out of tests that do not
    // ask for it.
    bool Good(const std::string& folder, const std::string& volume = "/nowhere") {
        bool onVol = false;
        fsf_fid a{}, b{};
        FlrDriver d;
        return DCSqliteDB::IsDbGood(folder, volume, &d, onVol, a, b);
    }
    // The column name is pasted into the SQL text, so pass fixed names only. No WHERE clause is
    // needed because TIME holds a single row.
    long long TimeCol(sqlite3* db, const char* col) {
        return dctest::QueryInt(db, std::string("SELECT ") + col + " FROM TIME");
    }
};

// Returns the stored schema texts in rowid order, which for a new database is the order of
// creation, so callers compare the sequence as well as the wording. Each entry must have SQL text:
// an automatic index would give NULL here, but these tables have none, since INTEGER PRIMARY KEY
// is the rowid itself.
std::vector<std::string> MasterSql(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master ORDER BY rowid", -1, &s, nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW)
        out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

TEST_F(DbLifecycleTest, SchemaReadBackEqualsTheFixedTexts) {
    DCSqliteDB db(Folder());
    db.CreateDb();
    // CreateDb is expected to leave the pair closed; working with it takes a separate OpenHandle.
    EXPECT_EQ(nullptr, db.FilesHandle());
    EXPECT_TRUE(db.DoesDbExist());
    std::vector<std::string> files = {
        "CREATE TABLE FILES ( INODE INTEGER PRIMARY KEY, FID_ROWID sqlite_uint64, PINODE "
        "sqlite_uint64, MODE INTEGER UNSIGNED, NLINK INTEGER UNSIGNED, UID INTEGER UNSIGNED, GID "
        "INTEGER UNSIGNED, SIZE sqlite_int64, BLOCKSUSED sqlite_int64, ATIME INTEGER UNSIGNED, "
        "MTIME INTEGER UNSIGNED, CTIME INTEGER UNSIGNED,TIME INTEGER UNSIGNED,FILE_TYPE INTEGER, "
        "NAME TEXT )",
        "CREATE TABLE TIME ( TIME INTEGER UNSIGNED , FULL_SCAN INTEGER UNSIGNED, DB_CREATION_TIME "
        "INTEGER UNSIGNED, TOTAL_CHANGES sqlite_uint64 , VERSION TEXT,GRACEFUL_SHUTDOWN INTEGER )",
        "CREATE INDEX IN_PINODE ON FILES(PINODE)"};
    std::vector<std::string> fids = {
        "CREATE TABLE FIDS ( FIDS_ROWID INTEGER PRIMARY KEY, FILES_ROWID sqlite_int64 , SEQNUM "
        "sqlite_unit64, RESCAN INTEGER,FID1 sqlite_uint64, FID2 sqlite_uint64,FID3 "
        "sqlite_uint64,FID4 sqlite_uint64 )",
        "CREATE INDEX IN_FID ON FIDS (FID1,FID2,FID3,FID4)"};
    // SQLite keeps an index's text without its IF NOT EXISTS clause.
    EXPECT_EQ(files, MasterSql(Folder() + "/.db.qz"));
    EXPECT_EQ(fids, MasterSql(Folder() + "/.fid.qz"));

    sqlite3* raw = nullptr;
    sqlite3_open_v2((Folder() + "/.db.qz").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Two counts are needed: this one shows there is a single row, the next that this row holds
    // the starting values. The second alone would still pass with an extra, different row beside
    // it.
    EXPECT_EQ(1, dctest::QueryInt(raw, "SELECT COUNT(*) FROM TIME"));
    EXPECT_EQ(1, dctest::QueryInt(raw,
                                  "SELECT COUNT(*) FROM TIME WHERE TIME=0 AND FULL_SCAN=0 AND "
                                  "DB_CREATION_TIME=0 AND TOTAL_CHANGES=0 AND VERSION='10.1' AND "
                                  "GRACEFUL_SHUTDOWN=1"));
    // With no SqlitePageSize setting written, the pair gets 1024-byte pages. The value is read
    // from the finished file through a fresh connection, so it is what was really stored.
    EXPECT_EQ(1024, dctest::QueryInt(raw, "PRAGMA page_size"));
    sqlite3_close(raw);
}

TEST_F(DbLifecycleTest, PageSizeSettingAndExecutingLines) {
    WriteSettings({{"SqlitePageSize", "4096"}});
    LogCapture log;
    DCSqliteDB db(Folder());
    db.CreateDb();
    for (const char* p : {"/.db.qz", "/.fid.qz"}) {
        sqlite3* raw = nullptr;
        sqlite3_open_v2((Folder() + p).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        EXPECT_EQ(4096, dctest::QueryInt(raw, "PRAGMA page_size")) << p;
        sqlite3_close(raw);
    }
    std::vector<std::string> executing;
    for (const LogLine& l : log.Lines())
        if (l.function == "DCSqliteDB :: CreateDb" && l.kind == 'L' && l.level == 3)
            executing.push_back(l.message);
    ASSERT_EQ(9u, executing.size());  // three pragmas once each, four + two statements
    EXPECT_EQ("Executing : PRAGMA case_sensitive_like=1 ", executing[0]);
    EXPECT_EQ("Executing : PRAGMA encoding = \"UTF-8\" ", executing[1]);
    EXPECT_EQ("Executing : PRAGMA legacy_file_format = OFF ", executing[2]);
    EXPECT_EQ("Executing : INSERT INTO TIME VALUES (0,0,0,0,'10.1',1) ", executing[5]);
    EXPECT_EQ("Executing : CREATE INDEX IN_FID ON FIDS (FID1,FID2,FID3,FID4) ", executing[8]);
}

// The TIME row through its life, one object, checked after each step through
// the object's own connection (while open) and with IsDbGood (while closed).
TEST_F(DbLifecycleTest, TimeRowStatesAgainstIsDbGood) {
    DCSqliteDB db(Folder());
    struct Step {
        const char* state;
        std::function<void()> act;
        long long fullScan, graceful;
        bool open;
        bool good;
        const char* errorLine;  // the GetReferenceTime line when not good and closed
    };
    // Each step starts from the state the one before it left, so the rows cannot be reordered.
    // FULL_SCAN goes 0, 0, 1 and then stays 1 through the reopen, while GRACEFUL_SHUTDOWN drops to
    // 0 at each open for work and returns to 1 at each close. The pair is good only when both are
    // 1 and it is closed.
    std::vector<Step> steps = {
        {"created", [&] { db.CreateDb(); }, 0, 1, false, false, "FULL_SCAN[0] GRACEFUL_SHUTDOWN[1]"},
        {"open, scanning", [&] { ASSERT_TRUE(db.OpenHandle(false, false)); }, 0, 0, true, false, ""},
        {"scanned, open", [&] { db.UpdateTimesForFullScan(); }, 1, 0, true, false, ""},
        {"closed gracefully", [&] { db.CloseHandle(5000, false); }, 1, 1, false, true, ""},
        {"reopened for work", [&] { ASSERT_TRUE(db.OpenHandle(false, false)); }, 1, 0, true, false, ""},
        {"closed again", [&] { db.CloseHandle(6000, false); }, 1, 1, false, true, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.state);
        s.act();
        if (s.open) {
            // The object's own connection also sees changes it has not committed yet, which a
            // second connection would not.
            sqlite3* c = db.FilesHandle()->db_m;
            EXPECT_EQ(s.fullScan, TimeCol(c, "FULL_SCAN"));
            EXPECT_EQ(s.graceful, TimeCol(c, "GRACEFUL_SHUTDOWN"));
            // A second opener is kept out by the lock file while the pair is open.
            EXPECT_FALSE(Good(Folder()));
            continue;
        }
        auto before = dctest::ReadFilesRows(Folder() + "/.db.qz");
        sqlite3* raw = nullptr;
        sqlite3_open_v2((Folder() + "/.db.qz").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        EXPECT_EQ(s.fullScan, TimeCol(raw, "FULL_SCAN"));
        EXPECT_EQ(s.graceful, TimeCol(raw, "GRACEFUL_SHUTDOWN"));
        long long t = TimeCol(raw, "TIME");
        sqlite3_close(raw);
        // The capture starts just before the check, so the error list compared below holds nothing
        // from the step itself.
        LogCapture log;
        EXPECT_EQ(s.good, Good(Folder(), "/vol"));
        if (!s.good) {
            EXPECT_EQ(std::vector<std::string>{s.errorLine}, log.Messages('E'));
            EXPECT_TRUE(log.Contains("Could not obtain RefTime on  DB[" + Folder() + "] for Vol[/vol] "));
        }
        // IsDbGood changes nothing.
        sqlite3_open_v2((Folder() + "/.db.qz").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        // Opening for work would have set this mark to 0, so an unchanged value shows that
        // IsDbGood does not open the pair that way.
        EXPECT_EQ(s.graceful, TimeCol(raw, "GRACEFUL_SHUTDOWN"));
        EXPECT_EQ(t, TimeCol(raw, "TIME"));
        sqlite3_close(raw);
    }
}

// The structured answer behind IsDbGood: each way a pair can be unusable has
// its own state, IsDbGood agrees with it, and a read-only reader that judges
// the TIME row itself (through ReadDbTimeRow) reaches the same verdict.
TEST_F(DbLifecycleTest, HealthStatesAndTheTimeRowRule) {
    struct Case {
        const char* name;
        const char* sql;     // run on the files database of a good pair ("" none)
        const char* remove;  // a file of the pair to delete ("" none)
        DbHealthState state;
    };
    // The rows also fix the order of judgement: with both flags at 0 the answer is kNoFullScan, so
    // the scan flag is looked at before the shutdown flag. A NULL flag counts as 0 rather than as
    // a read failure.
    const std::vector<Case> cases = {
        {"good", "", "", DbHealthState::kGood},
        {"no full scan", "UPDATE TIME SET FULL_SCAN=0", "", DbHealthState::kNoFullScan},
        {"not closed cleanly", "UPDATE TIME SET GRACEFUL_SHUTDOWN=0", "", DbHealthState::kNotClosedCleanly},
        {"both", "UPDATE TIME SET FULL_SCAN=0,GRACEFUL_SHUTDOWN=0", "", DbHealthState::kNoFullScan},
        {"NULL flags", "UPDATE TIME SET FULL_SCAN=NULL", "", DbHealthState::kNoFullScan},
        {"other version", "UPDATE TIME SET VERSION='10.2'", "", DbHealthState::kWrongVersion},
        {"no TIME row", "DELETE FROM TIME", "", DbHealthState::kNoTimeRow},
        {"missing file", "", "/.fid.qz", DbHealthState::kMissing},
        {"damaged", "", "", DbHealthState::kCannotOpen},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own folder, h0, h1 and so on, so damage done for one case cannot
        // reach the next.
        std::string folder = tmp_.path() + "/vol/h" + std::to_string(n++);
        MakeGoodDb(folder, 5000);
        if (*c.sql) {
            sqlite3* raw = nullptr;
            // A raw connection makes the change without going through OpenHandle and CloseHandle,
            // which would rewrite GRACEFUL_SHUTDOWN and spoil the cases that set it.
            ASSERT_EQ(SQLITE_OK, sqlite3_open((folder + "/.db.qz").c_str(), &raw));
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, c.sql, nullptr, nullptr, nullptr));
            sqlite3_close(raw);
        }
        if (*c.remove) {
            ASSERT_EQ(0, unlink((folder + c.remove).c_str()));
        }
        // The file is overwritten only after a good pair exists, so all four files are present and
        // the answer has to come from failing to open the database, not from kMissing.
        if (c.state == DbHealthState::kCannotOpen) dctest::WriteFile(folder + "/.db.qz", "not a database");
        bool onVol = false;
        fsf_fid a{}, b{};
        FlrDriver d;
        DbHealth h = CheckDbHealth(folder, "/nowhere", &d, onVol, a, b);
        EXPECT_EQ(static_cast<int>(c.state), static_cast<int>(h.state)) << h.cause;
        // The cause text is empty exactly when the state is kGood; every other state must explain
        // itself.
        EXPECT_EQ(c.state == DbHealthState::kGood, h.cause.empty()) << h.cause;
        EXPECT_EQ(c.state == DbHealthState::kGood, Good(folder));
        // These two states do not come from the TIME row. With only .fid.qz deleted, the row in
        // .db.qz is still a good one, so judging it alone would give kGood and not kMissing.
        if (c.state == DbHealthState::kMissing || c.state == DbHealthState::kCannotOpen) continue;
        sqlite3* ro = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((folder + "/.db.qz").c_str(), &ro, SQLITE_OPEN_READONLY, nullptr));
        DbTimeRow row;
        std::string error;
        bool read = ReadDbTimeRow(ro, &row, &error);
        sqlite3_close(ro);
        // An empty TIME table is reported by ReadDbTimeRow itself, through false and an error
        // text, so there is no row to hand to JudgeDbTimeRow.
        if (c.state == DbHealthState::kNoTimeRow) {
            EXPECT_FALSE(read);
            EXPECT_EQ("the TIME table has no row", error);
            continue;
        }
        ASSERT_TRUE(read) << error;
        EXPECT_EQ(static_cast<int>(c.state), static_cast<int>(JudgeDbTimeRow(row)));
        if (c.state == DbHealthState::kGood) {
            // CloseHandle stores the reference time less 600, so 5000 becomes 4400.
            EXPECT_EQ(5000u - 600u, row.time);
        }
    }
}

TEST_F(DbLifecycleTest, CloseHandleReferenceTime) {
    // A reference above 600 is stored less 600: 601 gives 1 and 1000000 gives 999400. At 600 the
    // value is stored as it is, so it does not turn into 0.
    struct Case {
        unsigned long ref;
        long long stored;
    };
    // 0 leaves the previous TIME (the value written just before) alone.
    for (const Case& c : std::vector<Case>{{600, 600}, {601, 1}, {0, 777}, {1000000, 999400}}) {
        SCOPED_TRACE(c.ref);
        DCSqliteDB db(Folder());
        db.CreateDb();
        ASSERT_TRUE(db.OpenHandle(false, false));
        // A new pair has TIME=0, so without this marker value the case with reference 0 could not
        // tell "left alone" from "stored as 0".
        db.FilesHandle()->exec_query("UPDATE TIME SET TIME=777");
        db.CloseHandle(c.ref, false);
        EXPECT_EQ(nullptr, db.FilesHandle());
        EXPECT_EQ(nullptr, db.FidHandle());
        sqlite3* raw = nullptr;
        sqlite3_open_v2((Folder() + "/.db.qz").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        EXPECT_EQ(c.stored, TimeCol(raw, "TIME"));
        EXPECT_EQ(1, TimeCol(raw, "GRACEFUL_SHUTDOWN"));
        sqlite3_close(raw);
    }
}

TEST_F(DbLifecycleTest, OpenAndCloseLogTheirGracefulMark) {
    MakeGoodDb(Folder(), 1000);
    DCSqliteDB db(Folder());
    auto level3 = [](const LogCapture& log) {
        std::vector<std::string> v;
        for (const LogLine& l : log.Lines())
            if (l.kind == 'L' && l.level == 3) v.push_back(l.function + ": " + l.message);
        return v;
    };
    {
        LogCapture log;
        long long before = time(nullptr);
        ASSERT_TRUE(db.OpenHandle(false, false));
        // The clock was read before the open, so the recorded open time may equal it or be later,
        // but not earlier.
        EXPECT_GE(static_cast<long long>(db.OpenTime()), before);
        EXPECT_EQ(std::vector<std::string>{"DCSqliteDB :: OpenHandle: Executing : UPDATE TIME SET "
                                           "GRACEFUL_SHUTDOWN=0 "},
                  level3(log));
    }
    LogCapture log;
    // Reference time 0 leaves TIME alone, so the shutdown mark is the only statement expected in
    // the log.
    db.CloseHandle(0, false);
    EXPECT_EQ(std::vector<std::string>{"DCSqliteDB :: CloseHandle: Executing : UPDATE TIME SET "
                                       "GRACEFUL_SHUTDOWN=1 "},
              level3(log));
    // The read-only pair writes nothing.
    LogCapture quiet;
    // The first argument of OpenHandle and the second of CloseHandle both select the read-only way
    // of working and have to agree. In that mode neither call touches GRACEFUL_SHUTDOWN, so a
    // reader cannot make a good pair look as if it had crashed.
    ASSERT_TRUE(db.OpenHandle(true, false));
    db.CloseHandle(0, true);
    EXPECT_EQ(std::vector<std::string>{}, level3(quiet));
}

TEST_F(DbLifecycleTest, GetReferenceTimeAndVersion) {
    MakeGoodDb(Folder(), 90600);
    DCSqliteDB db(Folder());
    ASSERT_TRUE(db.OpenHandle(true, false));
    unsigned long ref = 0;
    EXPECT_TRUE(db.GetReferenceTime(&ref));
    // 90600 less the 600 taken off at close.
    EXPECT_EQ(90000ul, ref);
    EXPECT_TRUE(db.DBVersionCheck());
    // '10.10' equals '10.1' as a number and also starts with it, so this value catches a numeric
    // or prefix comparison; the version must match as whole text. The UPDATE also shows that a
    // pair opened this way still accepts writes.
    db.FilesHandle()->exec_query("UPDATE TIME SET VERSION='10.10'");
    EXPECT_FALSE(db.DBVersionCheck());
    db.FilesHandle()->exec_query("UPDATE TIME SET VERSION=NULL");
    EXPECT_FALSE(db.DBVersionCheck());
    db.FilesHandle()->exec_query("UPDATE TIME SET VERSION='10.2'");
    db.CloseHandle(0, true);  // commits the change, leaves the marks
    LogCapture log;
    // The scan and shutdown flags are still 1 after that close, so the version '10.2' is the only
    // ground for refusal.
    EXPECT_FALSE(Good(Folder(), "/v"));
    EXPECT_TRUE(log.Contains("DBVersionCheck failed on  DB[" + Folder() + "] for Vol[/v] "));
}

TEST_F(DbLifecycleTest, IsDbGoodDatabaseOnItsVolume) {
    std::string vol = tmp_.path() + "/data";
    std::string folder = vol + "/.DATACLASS_3";
    dctest::MakeDirs(vol);
    MakeGoodDb(folder, 1000);
    FlrDriver d;
    fsf_fid dbFid = d.getFID((folder + "/.db.qz").c_str(), false);
    fsf_fid fidFid = d.getFID((folder + "/.fid.qz").c_str(), false);
    struct Case {
        std::string volume;
        bool onVolume;
    };
    // The folder lies under the first volume. The second, ending in "dat", is a plain string
    // prefix of "data" but not a parent directory, so a bare prefix comparison would get it wrong.
    // The root directory contains every path and still must not count as the database's volume.
    for (const Case& c : std::vector<Case>{{vol, true}, {tmp_.path() + "/dat", false}, {"/", false}}) {
        SCOPED_TRACE(c.volume);
        bool onVol = false;
        // The FIDs start zeroed, so comparing them with zero shows that nothing was filled in when
        // the database is not on the volume.
        fsf_fid a{}, b{}, zero{};
        EXPECT_TRUE(DCSqliteDB::IsDbGood(folder, c.volume, &d, onVol, a, b));
        EXPECT_EQ(c.onVolume, onVol);
        EXPECT_TRUE(c.onVolume ? a == dbFid : a == zero);
        EXPECT_TRUE(c.onVolume ? b == fidFid : b == zero);
    }
    // dbOnVolume is never reset to false.
    bool onVol = true;
    fsf_fid a{}, b{};
    EXPECT_TRUE(DCSqliteDB::IsDbGood(folder, "/", &d, onVol, a, b));
    EXPECT_TRUE(onVol);
}

TEST_F(DbLifecycleTest, DoesDbExistNeedsAllFourFilesReadWrite) {
    MakeGoodDb(Folder(), 1000);
    DCSqliteDB db(Folder());
    EXPECT_TRUE(db.DoesDbExist());
    for (const char* name : {"/.db.qz.lock", "/.fid.qz.lock", "/.db.qz"}) {
        SCOPED_TRACE(name);
        std::string p = Folder() + name, saved = p + ".saved";
        // Renaming instead of deleting lets the same pair be restored at the end of the round, so
        // each round lacks just one file.
        ASSERT_EQ(0, rename(p.c_str(), saved.c_str()));
        EXPECT_FALSE(db.DoesDbExist());
        LogCapture log;
        EXPECT_FALSE(Good(Folder(), "/v"));
        EXPECT_EQ(std::vector<std::string>{"DB[" + Folder() + "] for Vol[/v] does not exist"},
                  log.Messages('D'));
        ASSERT_EQ(0, rename(saved.c_str(), p.c_str()));
    }
    // A file without write permission. Root passes every access() test, so
    // the check runs in a child that gives up root when it has it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports through its exit code: bit 1 means the intact pair was refused, bit 2
        // that the read-only file was accepted, and 10 or 11 that giving up root failed. It leaves
        // by _exit so that the destructors and exit handlers copied from the parent do not run
        // twice.
        int rc = 0;
        if (geteuid() == 0) {
            // Once root is given up, the child needs search permission on the parent directories
            // to reach the pair at all.
            chmod(tmp_.path().c_str(), 0755);
            chmod((tmp_.path() + "/vol").c_str(), 0755);
            // The empty name stands for the folder itself, which must change owner along with its
            // four files.
            for (const char* n : {"", "/.db.qz", "/.db.qz.lock", "/.fid.qz", "/.fid.qz.lock"})
                if (chown((Folder() + n).c_str(), 65534, 65534) != 0) _exit(10);
            // The group has to change first; after setuid the process no longer has the right to
            // change it.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(11);
        }
        // The intact pair is checked first under the same user, so a refusal after the chmod can
        // only come from the missing write permission.
        if (!db.DoesDbExist()) rc |= 1;
        chmod((Folder() + "/.fid.qz").c_str(), 0400);
        if (db.DoesDbExist()) rc |= 2;
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so a child ended by a signal has to be
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(DbLifecycleTest, CreateDbFailures) {
    {
        // Something else in the folder keeps it alive through RemoveDCDb.
        MakeGoodDb(Folder(), 1000);
        dctest::WriteFile(Folder() + "/other", "x");
        DCSqliteDB db(Folder());
        LogCapture log;
        try {
            db.CreateDb();
            FAIL() << "no exception";
        } catch (const UDCException& e) {
            EXPECT_EQ(UDCE_LOGIC, e.GetType());
            // This failure is a logic error with code 0, since no errno belongs to it; the missing
            // parent directory below is a system error that carries ENOENT.
            EXPECT_EQ(0, e.GetCode());
            EXPECT_STREQ("Failed to clean up the stale db", e.GetErrorMsg());
        }
        EXPECT_TRUE(log.Contains("eRRoR -- Failed to clean up the stale db"));
        EXPECT_EQ(0, access((Folder() + "/other").c_str(), F_OK));
        // The old pair is already gone when the exception is thrown, so a failed CreateDb leaves
        // no database behind, while the foreign file survives.
        EXPECT_NE(0, access((Folder() + "/.db.qz").c_str(), F_OK));
        EXPECT_NE(0, access((Folder() + "/.fid.qz.lock").c_str(), F_OK));
    }
    {
        // Two levels above the folder are missing. CreateDb makes only the last one, so it stops
        // with ENOENT instead of building the path.
        DCSqliteDB db(tmp_.path() + "/missing/parent/.DATACLASS_2");
        try {
            db.CreateDb();
            FAIL() << "no exception";
        } catch (const UDCException& e) {
            EXPECT_EQ(UDCE_SYSTEM, e.GetType());
            EXPECT_EQ(ENOENT, e.GetCode());
            EXPECT_STREQ("Unable to Create the DATACLASS Dir", e.GetErrorMsg());
        }
    }
}

TEST_F(DbLifecycleTest, RemoveDCDb) {
    {
        LogCapture log;
        // A folder that does not exist is no error: the call logs its usual line and returns.
        RemoveDCDb(tmp_.path() + "/absent");
        EXPECT_EQ(std::vector<std::string>{"Removing DC DB [" + tmp_.path() + "/absent]"},
                  log.Messages('D'));
    }
    MakeGoodDb(Folder(), 1000);
    dctest::WriteFile(Folder() + "/keep", "x");
    RemoveDCDb(Folder());
    EXPECT_EQ(0, access((Folder() + "/keep").c_str(), F_OK));
    for (const char* n : {"/.db.qz", "/.db.qz.lock", "/.fid.qz", "/.fid.qz.lock"})
        EXPECT_NE(0, access((Folder() + n).c_str(), F_OK)) << n;
    unlink((Folder() + "/keep").c_str());
    // The folder is still there from the first removal, and CreateDb accepts an existing one. With
    // the extra file gone, the removal that follows can delete the folder as well.
    MakeGoodDb(Folder(), 1000);
    RemoveDCDb(Folder());
    EXPECT_NE(0, access(Folder().c_str(), F_OK));
}

TEST_F(DbLifecycleTest, CreateDbAfterAKilledWriter) {
    // A writer killed with changes not yet committed leaves hot rollback
    // journals; the rebuild after the crash must still get a fresh pair.
    MakeGoodDb(Folder(), 1000);
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t pid = fork();
    if (pid == 0) {
        DCSqliteDB db(Folder());
        if (!db.OpenHandle(false, false)) _exit(2);
        // Enough changed pages that SQLite writes them out before commit.
        db.FilesHandle()->exec_query("PRAGMA cache_size=10");
        // Five thousand rows need far more than the ten cached pages, so SQLite has to write
        // changed pages into the database file early, and it must first save the old pages in the
        // rollback journal.
        db.FilesHandle()->exec_query(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
            "INSERT INTO FILES (PINODE,NAME) SELECT 1, 'name' || i FROM n");
        (void)!write(ready[1], "x", 1);
        // The child waits here with its transaction open until it is killed; returning would run
        // the destructor of db.
        pause();
        _exit(0);
    }
    char c;
    // Blocks until the child has done its insert, so the kill cannot come before the journal
    // exists.
    ASSERT_EQ(1, read(ready[0], &c, 1));
    kill(pid, SIGKILL);
    // Waiting for the child makes sure the process is gone and its file locks are released before
    // the pair is rebuilt.
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // Confirms the crash left what the test is about. If this journal stayed beside a newly made
    // .db.qz, SQLite could take it for that file's own and roll old pages into it.
    ASSERT_EQ(0, access((Folder() + "/.db.qz-journal").c_str(), F_OK));
    DCSqliteDB db(Folder());
    ASSERT_NO_THROW(db.CreateDb());
    ASSERT_TRUE(db.OpenHandle(false, false));
    db.FilesHandle()->exec_query_get_table("SELECT COUNT(*) FROM FILES");
    // The result array starts with the column heading, so entry 1 is the count. Zero means that
    // none of the killed writer's rows came back.
    EXPECT_STREQ("0", db.FilesHandle()->result_m[1]);
    db.CloseHandle(0, false);
}

TEST_F(DbLifecycleTest, GetFileTypeCodes) {
    struct Case {
        unsigned int mode;
        int type;
    };
    // The type comes from the format bits as a whole value, not from single bits: 0140000 contains
    // the bits of both a regular file and a directory, yet gives 6. The permission bits play no
    // part, and a format with no known meaning, such as 0 or 0170000, gives 7.
    for (const Case& c : std::vector<Case>{{0100644, 0}, {040755, 1}, {0120777, 2}, {020600, 3},
                                           {060600, 4}, {010644, 5}, {0140755, 6}, {0, 7},
                                           {0170000, 7}})
        EXPECT_EQ(c.type, GetFileType(c.mode)) << std::oct << c.mode;
}

// A process that opens the pair for work and dies without CloseHandle must
// leave GRACEFUL_SHUTDOWN at 0, so the pair is rebuilt instead of trusted.
TEST_F(DbLifecycleTest, KilledProcessLeavesThePairUntrusted) {
    MakeGoodDb(Folder(), 1000);
    // Shows the pair is good beforehand, so the refusal at the end is due to the killed process.
    ASSERT_TRUE(Good(Folder()));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        DCSqliteDBSortedInsert db(Folder());
        if (!db.OpenHandle(false, false)) _exit(1);
        StatFidName_s rec{};
        rec.stat.st_mode = 0100644;
        rec.name = "lost";
        db.Insert(&rec, 1, 7);
        char c = 'r';
        if (write(fds[1], &c, 1) != 1) _exit(2);
        // The child stays alive with the pair open, so its end comes from SIGKILL, which cannot be
        // caught and lets no destructor or CloseHandle run.
        pause();
        _exit(3);
    }
    // With the parent's copy of the write end closed, the read below returns 0 if the child exits
    // early, instead of waiting forever.
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(1, read(fds[0], &c, 1));
    close(fds[0]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Confirms the child died by the signal and did not leave through one of its own exit codes.
    ASSERT_TRUE(WIFSIGNALED(status));

    sqlite3* raw = nullptr;
    sqlite3_open_v2((Folder() + "/.db.qz").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The mark survives the kill while the inserted row does not, so OpenHandle must commit the 0
    // on its own, before the work begins. If both shared one transaction, the rollback would bring
    // back 1 and the pair would pass as good.
    EXPECT_EQ(0, TimeCol(raw, "GRACEFUL_SHUTDOWN"));
    EXPECT_EQ(0, dctest::QueryInt(raw, "SELECT COUNT(*) FROM FILES WHERE NAME='lost'"));
    sqlite3_close(raw);
    LogCapture log;
    EXPECT_FALSE(Good(Folder(), "/v"));
    // FULL_SCAN is still 1 from the earlier scan, so the shutdown mark alone turns the pair down.
    EXPECT_EQ(std::vector<std::string>{"FULL_SCAN[1] GRACEFUL_SHUTDOWN[0]"}, log.Messages('E'));
}

// A statement left in a failed step makes sqlite3_finalize fail: the close
// logs that under FinalizePreCompiledStatements and still closes the pair.
class StuckStatementDb : public DCSqliteDB {
public:
    using DCSqliteDB::DCSqliteDB;
    // Steps the rescan-list query into SQLITE_INTERRUPT and leaves it so.
    int LeaveInterruptedQuery() {
        // The statement is prepared into the class's own member, so the close finds it among the
        // statements it finalizes.
        sqlite3_stmt* s = PrepareStmt(&GetRescanListStmt_m, FidDb_m,
                                      "SELECT FIDS_ROWID FROM FIDS WHERE RESCAN=1", "test", "prepare");
        // A nonzero return from the progress handler interrupts the query, and an interval of one
        // instruction makes that happen even though the FIDS table is empty.
        sqlite3_progress_handler(FidDb_m->db_m, 1, [](void*) { return 1; }, nullptr);
        int rc = sqlite3_step(s);
        // The handler must come off again, or it would interrupt the statements that the close
        // runs on this connection too. The query is not reset, because sqlite3_finalize reports
        // the error of the last failed step.
        sqlite3_progress_handler(FidDb_m->db_m, 0, nullptr, nullptr);
        return rc;
    }
};

TEST_F(DbLifecycleTest, FinalizeFailureIsLoggedAndTheCloseGoesOn) {
    StuckStatementDb db(Folder());
    db.CreateDb();
    ASSERT_TRUE(db.OpenHandle(false, false));
    ASSERT_EQ(SQLITE_INTERRUPT, db.LeaveInterruptedQuery());
    LogCapture log;
    db.CloseHandle(0, false);
    std::vector<std::string> errors;
    for (const LogLine& l : log.Lines())
        if (l.kind == 'E') errors.push_back(l.function + ": " + l.message);
    EXPECT_EQ(std::vector<std::string>{"DCSqliteDB :: FinalizePreCompiledStatements: eRRoR -- "
                                       "sqlite3_finalize failed"},
              errors);
    EXPECT_EQ(nullptr, db.FilesHandle());
    EXPECT_EQ(nullptr, db.FidHandle());
    sqlite3* raw = nullptr;
    sqlite3_open_v2((Folder() + "/.db.qz").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The failed finalize does not stop the rest of the close: the graceful mark is still written,
    // so the pair is not taken for one left by a crash.
    EXPECT_EQ(1, TimeCol(raw, "GRACEFUL_SHUTDOWN"));
    sqlite3_close(raw);
}

}  // namespace
