// Integrity check and vacuum repair of database files, on real SQLite files
// damaged in known ways.
#include <dirent.h>
#include <sqlite3.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/UDC_DBMS.h"
#include "tests/support/fixtures.h"
#include "tests/test_volumes_common.h"
#include "volumes/DCHelper.h"

using voltest::Exec;
using voltest::Query;

namespace {

// Messages compares this with the function field of captured log lines, so lines logged under
// another function name stay out of the expected lists.
const char* kFn = "VerifyDBIntegrity";

// Fixture whose helpers build a sound SQLite file and then damage it in one chosen way. GoogleTest
// makes a new fixture object for each test, so every test has its own tmp_ and file names such as
// "sound.db" can repeat between tests.
class Integrity : public ::testing::Test {
protected:
    // A table with an index over 1024-byte pages, 2000 rows.
    std::string MakeDb(const std::string& name) {
        std::string p = tmp_ / name;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        // The page size must be set before the first table is created, because it does not change
        // a database that already has content. The recursion adds i+1 while i<1999, so i runs from
        // 0 to 1999 and B from name00000 to name01999.
        std::string sql =
            "PRAGMA page_size=1024; CREATE TABLE T(A INTEGER, B TEXT); CREATE INDEX IA ON T(B);"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<1999) "
            "INSERT INTO T SELECT i, printf('name%05d', i) FROM n;";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
        sqlite3_free(err);
        // Closed before the path is returned, so Patch edits the file with no connection of the
        // fixture's open on it.
        sqlite3_close(db);
        return p;
    }
    // Overwrites bytes in place and keeps the file's length, so pages stay at their offsets. The
    // bound matters because replace would lengthen the data if the new bytes ran past its end.
    void Patch(const std::string& p, size_t offset, const std::string& bytes) {
        std::string data = dctest::ReadFile(p);
        ASSERT_LE(offset + bytes.size(), data.size());
        data.replace(offset, bytes.size(), bytes);
        dctest::WriteFile(p, data);
    }
    // Half the rows deleted, then the header's free-list pointer and count
    // cleared: the free pages are leaked ("Page N is never used"), which a
    // rebuild by VACUUM removes.
    std::string LeakedPagesDb() {
        std::string p = MakeDb("leaked.db");
        Exec(p, "DELETE FROM T WHERE A < 1000");
        // In the SQLite header, bytes 32 to 35 hold the first free-list page and bytes 36 to 39
        // the number of free pages, so eight zero bytes clear both.
        Patch(p, 32, std::string(8, '\0'));
        return p;
    }
    // One key of the table changed in place: the index no longer matches the
    // table. VACUUM copies the index as it is, so the damage stays.
    std::string IndexMismatchDb() {
        std::string p = MakeDb("mismatch.db");
        std::string data = dctest::ReadFile(p);
        size_t at = data.find("name00500");
        EXPECT_NE(at, std::string::npos);
        // Offset 8 is the last digit of the nine-character key: name00500 becomes name00509. The
        // length is unchanged, so the record stays readable and only its value disagrees.
        Patch(p, at + 8, "9");
        return p;
    }
    // Keeps the log order, so comparing the result with a full list also fails on an extra,
    // missing or reordered line.
    std::vector<std::string> Messages(const LogCapture& log, char kind) {
        std::vector<std::string> out;
        for (const auto& l : log.Lines())
            if (l.function == kFn && l.kind == kind) out.push_back(l.message);
        return out;
    }

    dctest::TempDir tmp_;
};

TEST_F(Integrity, SoundDatabase) {
    std::string p = MakeDb("sound.db");
    LogCapture log;
    EXPECT_TRUE(VerifyDBIntegrity(p.c_str()));
    EXPECT_EQ(Messages(log, 'D'),
              (std::vector<std::string>{"Executing Query : PRAGMA integrity_check",
                                        "Integrity Check on " + p + " returned TRUE"}));
    EXPECT_TRUE(Messages(log, 'L').empty());
    EXPECT_TRUE(log.Messages('E').empty());
}

TEST_F(Integrity, VacuumRepairs) {
    std::string p = LeakedPagesDb();
    // Read before the call, because the vacuum removes these problems; the rows are needed below
    // to build the expected log lines.
    auto problems = Query(p, "PRAGMA integrity_check");
    ASSERT_FALSE(problems.empty());
    // A sound file gives the single row "ok"; without real damage here the repair would not be
    // exercised.
    ASSERT_NE(problems[0][0], "ok");
    LogCapture log;
    EXPECT_TRUE(VerifyDBIntegrity(p.c_str()));
    EXPECT_EQ(Messages(log, 'D'),
              (std::vector<std::string>{"Executing Query : PRAGMA integrity_check",
                                        "Integrity check on " + p + " Failed : Trying Vacuum ",
                                        "Vacuum Got rid of the corruption for " + p + " "}));
    std::vector<std::string> rows;
    // Each problem row gives one 'L' line, in the order SQLite returned them and with a trailing
    // space.
    for (const auto& r : problems) rows.push_back("Integrity Check on " + p + " returned " + r[0] + " ");
    EXPECT_EQ(Messages(log, 'L'), rows);
    for (const auto& l : log.Lines())
        if (l.function == kFn && l.kind == 'L') {
            EXPECT_EQ(l.level, 2);
        }
    EXPECT_TRUE(log.Messages('E').empty());
    // The rebuilt file is sound and kept its rows.
    EXPECT_EQ(Query(p, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    // Of the 2000 rows, those with A from 0 to 999 were deleted before the damage, which leaves
    // 1000.
    EXPECT_EQ(Query(p, "SELECT COUNT(*) FROM T")[0][0], "1000");
}

TEST_F(Integrity, StaysCorruptAfterVacuum) {
    std::string p = IndexMismatchDb();
    LogCapture log;
    EXPECT_FALSE(VerifyDBIntegrity(p.c_str()));
    EXPECT_EQ(Messages(log, 'D'),
              (std::vector<std::string>{"Executing Query : PRAGMA integrity_check",
                                        "Integrity check on " + p + " Failed : Trying Vacuum ",
                                        p + " is corrupt"}));
    EXPECT_FALSE(Messages(log, 'L').empty());
}

TEST_F(Integrity, TooDamagedToCheck) {
    std::string p = MakeDb("garbage.db");
    // SQLite counts pages from 1, so offset 1024 is the start of page 2. Page 1, with the header
    // and the schema, stays intact.
    Patch(p, 1024, std::string(1024, '\xAB'));  // the table's root page
    LogCapture log;
    EXPECT_FALSE(VerifyDBIntegrity(p.c_str()));
    auto errors = log.Messages('E');
    ASSERT_EQ(errors.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(errors[0].rfind("eRRoR -- UDCException: database disk image is malformed", 0), 0u)
        << errors[0];
}

TEST_F(Integrity, NotADatabase) {
    std::string p = tmp_ / "text.db";
    const std::string content(4096, 'T');
    dctest::WriteFile(p, content);
    LogCapture log;
    EXPECT_FALSE(VerifyDBIntegrity(p.c_str()));
    EXPECT_EQ(Messages(log, 'D'), std::vector<std::string>{"open db failed for " + p});
    // A file that is not a database must keep its content byte for byte.
    EXPECT_EQ(dctest::ReadFile(p), content);
}

TEST_F(Integrity, MissingFileIsNotSoundAndNothingIsCreated) {
    // A missing file, and a file in a missing folder: opening either for
    // writing would create an empty database that checks "ok".
    const std::vector<std::string> paths = {tmp_ / "gone.db", tmp_ / "nofolder/gone.db"};
    for (const std::string& p : paths) {
        LogCapture log;
        EXPECT_FALSE(VerifyDBIntegrity(p.c_str())) << p;
        EXPECT_EQ(Messages(log, 'D'), std::vector<std::string>{"open db failed for " + p}) << p;
        // The test puts no file in the folder itself, so any entry besides "." and ".." was
        // created by the call, a journal file included.
        DIR* d = opendir(tmp_.path().c_str());
        ASSERT_NE(d, nullptr);
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
        EXPECT_TRUE(names.empty()) << p << ": " << (names.empty() ? "" : names[0]);
    }
}

TEST_F(Integrity, CheckThroughOpenHandle) {
    std::string sound = MakeDb("sound.db");
    std::string leaked = LeakedPagesDb();
    {
        UDC_DBMS db(sound.c_str(), 2, 0, false);
        ASSERT_TRUE(db.opendb(false));
        EXPECT_TRUE(CheckDBIntegrity(&db));
        // The integrity check of a sound database returns exactly one row.
        EXPECT_EQ(db.rows_m, 1);
        db.closedb(false);
    }
    {
        UDC_DBMS db(leaked.c_str(), 2, 0, false);
        ASSERT_TRUE(db.opendb(false));
        EXPECT_FALSE(CheckDBIntegrity(&db));
        // A failed check leaves the handle open, and closing it remains the caller's task.
        EXPECT_TRUE(db.IsOpen());
        db.closedb(false);
    }
    // A handle whose query throws: false, nothing logged.
    UDC_DBMS closed(sound.c_str(), 2, 0, false);
    LogCapture log;
    EXPECT_FALSE(CheckDBIntegrity(&closed));
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
