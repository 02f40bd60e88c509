// Volume catalogue: the FSTYPE lookup, the text of a new VOLUME row with its
// database folder name, and the list test.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>

#include "platform/EvDebug.h"
#include "platform/UDCException.h"
#include "tests/test_volumes_common.h"
#include "volumes/DCHelper.h"

using voltest::CatalogueTest;
using voltest::Exec;
using voltest::Lit;
using voltest::Query;

namespace {

class FsType : public CatalogueTest {};

// Being listed and having flag Y are separate answers: vfat is found, so the result is true, but
// its flag is N.
TEST_F(FsType, DefaultTypesAndExactMatch) {
    LogCapture log;
    char flag = '?';
    EXPECT_TRUE(supported_fs_type("ext4", &flag));
    EXPECT_EQ(flag, 'Y');
    EXPECT_TRUE(supported_fs_type("vfat", &flag));
    EXPECT_EQ(flag, 'N');
    // No row holds a question mark, so finding it unchanged shows that a failed lookup does not
    // write to the flag.
    flag = '?';
    // Near misses in case, blanks and length, plus a type that is not listed. Only the exact name
    // may match.
    for (const char* t : {"EXT4", "ext4 ", " ext4", "ext", "tmpfs", ""}) {
        EXPECT_FALSE(supported_fs_type(t, &flag)) << t;
        EXPECT_EQ(flag, '?') << t;
    }
    auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].kind, 'L');
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].function, "supported_fs_type");
    EXPECT_EQ(lines[0].message, "Exec Query: SELECT * FROM FSTYPE");
}

TEST_F(FsType, FirstRowWinsAndOnlyFirstFlagCharacter) {
    Exec(FsTypeDb(), "DELETE FROM FSTYPE");
    char flag = '?';
    EXPECT_FALSE(supported_fs_type("ext4", &flag));
    EXPECT_EQ(flag, '?');
    // 'Yes' must come back as Y, and the second zfs row must not replace it with N. The doubled
    // quote in the last row stores the name x'y.
    Exec(FsTypeDb(),
         "INSERT INTO FSTYPE VALUES ('zfs', 'Yes'), ('zfs', 'No'), ('odd', NULL), ('x''y', 'Q')");
    EXPECT_TRUE(supported_fs_type("zfs", &flag));
    EXPECT_EQ(flag, 'Y');
    // A NULL flag still makes the type monitorable; the flag is empty.
    EXPECT_TRUE(supported_fs_type("odd", &flag));
    EXPECT_EQ(flag, '\0');
    EXPECT_TRUE(supported_fs_type("x'y", &flag));
    EXPECT_EQ(flag, 'Q');
}

TEST_F(FsType, MissingDatabaseThrowsWithTrail) {
    // With the file gone the lookup has to fail. It must throw instead of returning false, which
    // would look like an unsupported type.
    ASSERT_EQ(unlink(FsTypeDb().c_str()), 0);
    LogCapture log;
    char flag = '?';
    try {
        supported_fs_type("ext4", &flag);
        FAIL() << "no exception";
    } catch (const UDCException& e) {
        EXPECT_EQ(e.GetType(), UDCE_SQLITE);
        // The size is asserted first so that index 1 exists. The lookup's own name stands second
        // in the trail.
        ASSERT_EQ(e.GetFunctions().size(), 2u);
        EXPECT_EQ(e.GetFunctions()[1], "UDC_volume_db::supported_fs_type");
    }
    EXPECT_EQ(flag, '?');
    bool logged = false;
    for (const auto& l : log.Lines())
        if (l.function == "UDCException :: LogErrors" &&
            l.message.find("UDC_volume_db::supported_fs_type") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

// Runs create_volume_insert_query, then the statement, and returns the new
// row's nineteen columns and the typeof of DB_CREATION_TIME.
class InsertQuery : public CatalogueTest {
protected:
    // Runs the generated statement for real and reads the row back, so quoting and column order
    // are tested through SQLite and not by comparing SQL text. base is taken by value because the
    // function wants a writable buffer.
    std::vector<std::string> InsertAndRead(const std::string& mp, const std::string& dev,
                                           const std::string& type, char flag, int row,
                                           std::string base, int local) {
        char query[1024];
        create_volume_insert_query(query, mp.c_str(), dev.c_str(), type.c_str(), flag, row,
                                   &base[0], local);
        Exec(VolumeDb(), query);
        // The highest ROWID is the row just added, so tests may insert several in turn. The result
        // has 21 fields: the nineteen columns and two typeof values.
        auto rows = Query(VolumeDb(),
                          "SELECT *, typeof(DB_CREATION_TIME), typeof(DEVTYPE) FROM VOLUME "
                          "WHERE ROWID=(SELECT MAX(ROWID) FROM VOLUME)");
        // An empty vector means the row was not found, so callers check for 21 fields before they
        // index.
        return rows.size() == 1 ? rows[0] : std::vector<std::string>{};
    }
};

TEST_F(InsertQuery, AllNineteenColumns) {
    std::string mp = Dir("data");
    struct stat st;
    ASSERT_EQ(lstat(mp.c_str(), &st), 0);
    auto r = InsertAndRead(mp, "/dev/sdb1", "ext4", 'Y', 7, "NULL", 1);
    // The order is that of the table's columns. Other tests index into it: 6 is the database
    // folder, 14 the local flag passed in, and 15 the number that differs when a failover folder
    // is used.
    std::vector<std::string> want = {"/dev/sdb1",
                                     mp,
                                     "ext4",
                                     std::to_string(static_cast<long long>(st.st_dev)),
                                     std::to_string(static_cast<unsigned long>(st.st_blksize)),
                                     "Y",
                                     mp + "/.DATACLASS_7",
                                     "DC_NOT_SCANNED",
                                     "DC_NOT_SCANNED",
                                     "0",
                                     "0",
                                     "0",
                                     "0",
                                     "0",
                                     "1",
                                     "37",
                                     "0",
                                     "0",
                                     "0",
                                     "text",
                                     "integer"};
    EXPECT_EQ(r, want);
}

// A base of "NULL" is the four-letter word, not a null pointer, and puts the database folder under
// the mount point. For the mount point "/" no second slash is added, giving /.DATACLASS_7.
TEST_F(InsertQuery, DatabaseFolderRules) {
    std::string data = Dir("data");
    struct Case {
        std::string mp, base, want;
    } cases[] = {
        {data, "NULL", data + "/.DATACLASS_7"},
        {"/", "NULL", "/.DATACLASS_7"},
        {data, "/var/dc", "/var/dc/.DATACLASS_7"},
        {"/", "/var/dc", "/var/dc.DATACLASS_7"},
        {data, "", "/.DATACLASS_7"},
    };
    for (const Case& c : cases) {
        auto r = InsertAndRead(c.mp, "/dev/x", "ext4", 'Y', 7, c.base, 1);
        ASSERT_EQ(r.size(), 21u);
        EXPECT_EQ(r[6], c.want) << c.mp << " base " << c.base;
    }
}

TEST_F(InsertQuery, SharedVolumeAndFailoverPath) {
    std::string a = Dir("a"), b = Dir("b");
    // Each entry is a mount point, a tab and the database folder. Only a is listed, so b shows
    // what a shared volume without an entry gets.
    dctest::WriteFile(qzpaths::FailOverFile(), a + "\t/shared/db1\n");
    LogCapture log;
    auto ra = InsertAndRead(a, "/dev/a", "ext4", 'Y', 3, "NULL", 0);
    auto rb = InsertAndRead(b, "/dev/b", "ext4", 'Y', 4, "NULL", 0);
    auto rc = InsertAndRead(a, "/dev/a", "ext4", 'Y', 5, "NULL", 1);
    ASSERT_EQ(ra.size(), 21u);
    ASSERT_EQ(rb.size(), 21u);
    ASSERT_EQ(rc.size(), 21u);
    // The listed folder is used as it stands, with no .DATACLASS_ part and without the row number
    // 3.
    EXPECT_EQ(ra[6], "/shared/db1");
    EXPECT_EQ(ra[14], "0");
    EXPECT_EQ(ra[15], "42");
    EXPECT_EQ(rb[6], b + "/.DATACLASS_4");
    EXPECT_EQ(rb[14], "0");
    EXPECT_EQ(rb[15], "37");
    // A local volume never looks at the failover list.
    EXPECT_EQ(rc[6], a + "/.DATACLASS_5");
    EXPECT_EQ(rc[15], "37");
    // The full list also proves that the third call, for a local volume, logged nothing here.
    std::vector<std::string> want = {a + " is a Shared volume ",
                                     "Trying to reuse the DB:/shared/db1 for " + a + " ",
                                     b + " is a Shared volume "};
    EXPECT_EQ(log.Messages('D'), want);
}

// Exec would run every statement in the text, so one quote left single would let the DROP or
// DELETE take effect. The flag character is a quote as well and needs the same doubling.
TEST_F(InsertQuery, QuotesSemicolonsAndCommentsAreStoredExactly) {
    std::string mp = Dir("it's; DROP TABLE VOLUME; --x");
    std::string dev = "/dev/o'brien'; DELETE FROM VOLUME; --";
    std::string type = "we'ird";
    auto r = InsertAndRead(mp, dev, type, '\'', 2, "NULL", 1);
    ASSERT_EQ(r.size(), 21u);
    EXPECT_EQ(r[0], dev);
    EXPECT_EQ(r[1], mp);
    EXPECT_EQ(r[2], type);
    EXPECT_EQ(r[5], "'");
    EXPECT_EQ(r[6], mp + "/.DATACLASS_2");
    // The table still exists and holds exactly the one new row, so nothing but the insert ran.
    EXPECT_EQ(Query(VolumeDb(), "SELECT COUNT(*) FROM VOLUME")[0][0], "1");
}

TEST_F(InsertQuery, UnstatableMountPointThrowsAndLeavesQuery) {
    char query[1024];
    // Fills the buffer so that any write shows. The mount point is examined before the statement
    // is built, so this failure leaves the buffer as it was, unlike the oversize failures in the
    // next test.
    std::memset(query, 'Z', sizeof query);
    char base[] = "NULL";
    std::string mp = tmp_.path() + "/missing";
    try {
        create_volume_insert_query(query, mp.c_str(), "/dev/x", "ext4", 'Y', 1, base, 1);
        FAIL() << "no exception";
    } catch (const UDCException& e) {
        EXPECT_EQ(e.GetType(), UDCE_SYSTEM);
        EXPECT_EQ(e.GetCode(), ENOENT);
        EXPECT_STREQ(e.GetErrorMsg(), "Unable to stat the volume");
        EXPECT_EQ(e.GetFunctions()[0], "create_volume_insert_query");
    }
    EXPECT_EQ(query[0], 'Z');
    EXPECT_EQ(query[sizeof query - 1], 'Z');
}

TEST_F(InsertQuery, OversizeStatementOrFolderIsRefused) {
    std::string mp = Dir("v");
    char base[] = "NULL";
    // Each case breaks one limit. The failover text is used only by the last case, which therefore
    // passes local as 0; the list is not read for a local volume.
    struct Case {
        std::string dev;
        std::string failover;
        std::string want;
    } cases[] = {
        {std::string(700, 'd'), "", "the insert statement does not fit in 1024 bytes"},
        // 350 quotes become 700 characters in the literal.
        {std::string(350, '\''), "", "the insert statement does not fit in 1024 bytes"},
        {"/dev/x", std::string(2100, 'f'), "the failover database folder does not fit in 2048 bytes"},
    };
    for (const Case& c : cases) {
        if (!c.failover.empty())
            dctest::WriteFile(qzpaths::FailOverFile(), mp + "\t/" + c.failover + "\n");
        // Guard bytes after the 1024-byte buffer show any write past its end.
        char buf[1024 + 64];
        std::memset(buf, 'G', sizeof buf);
        try {
            create_volume_insert_query(buf, mp.c_str(), c.dev.c_str(), "ext4", 'Y', 1, base,
                                       c.failover.empty() ? 1 : 0);
            FAIL() << "no exception";
        } catch (const UDCException& e) {
            EXPECT_EQ(e.GetType(), UDCE_LOGIC);
            EXPECT_EQ(std::string(e.GetErrorMsg()), "Volume [" + mp + "]: " + c.want);
        }
        // After a refusal the buffer holds an empty string, not a statement cut short that a
        // caller might run.
        EXPECT_EQ(buf[0], '\0');
        for (size_t i = 1024; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'G');
    }
    // The largest label that still fits gives a statement of exactly 1023 bytes.
    std::string fixedPart;
    {
        char q[1024];
        // An empty label measures everything else in the statement. Each d then adds exactly one
        // character, so 1023 minus this length is the longest label that fits.
        create_volume_insert_query(q, mp.c_str(), "", "ext4", 'Y', 1, base, 1);
        fixedPart = q;
    }
    std::string dev(1023 - fixedPart.size(), 'd');
    char q[1024];
    create_volume_insert_query(q, mp.c_str(), dev.c_str(), "ext4", 'Y', 1, base, 1);
    EXPECT_EQ(std::strlen(q), 1023u);
    // One more character makes 1024, which leaves no room for the terminating zero.
    dev += 'd';
    EXPECT_THROW(create_volume_insert_query(q, mp.c_str(), dev.c_str(), "ext4", 'Y', 1, base, 1),
                 UDCException);
}

class CatalogueFiles : public CatalogueTest {};

// The fixture has created both files once; a second call keeps every table
// and row as it is.
TEST_F(CatalogueFiles, CreatedOnceThenLeftAlone) {
    auto tables = Query(VolumeDb(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    EXPECT_EQ(tables, (std::vector<std::vector<std::string>>{{"FILTER"}, {"MONITOR"}, {"VOLUME"}}));
    EXPECT_EQ(Query(VolumeDb(), "SELECT COUNT(*) FROM pragma_table_info('VOLUME')")[0][0], "19");
    EXPECT_EQ(Query(FsTypeDb(), "SELECT COUNT(*) FROM pragma_table_info('FSTYPE')")[0][0], "2");
    // Removes default rows and adds one of the test's own. If the second call filled the tables
    // again, the deleted types would return; if it created them anew, /m would be lost.
    Exec(FsTypeDb(), "DELETE FROM FSTYPE WHERE NAME <> 'xfs'");
    Exec(VolumeDb(), "INSERT INTO MONITOR VALUES ('/m')");
    CreateCatalogueFiles();
    EXPECT_EQ(Query(FsTypeDb(), "SELECT * FROM FSTYPE"),
              (std::vector<std::vector<std::string>>{{"xfs", "Y"}}));
    EXPECT_EQ(Query(VolumeDb(), "SELECT VOLNAME FROM MONITOR"),
              (std::vector<std::vector<std::string>>{{"/m"}}));
}

// Only whole names count: /data must not match /data2, of which it is a prefix, and /srv/ must not
// match /srv. Against the empty list every name gives false.
TEST(VolShared, ExactElementsOnly) {
    std::list<std::string> empty;
    std::list<std::string> names = {"/data2", "/srv", "/mnt/a'b"};
    struct Case {
        std::string name;
        bool inNames;
    } cases[] = {{"/data", false}, {"/data2", true}, {"/srv/", false}, {"/sr", false},
                 {"/mnt/a'b", true}, {"", false}};
    for (const Case& c : cases) {
        std::string n = c.name;
        EXPECT_FALSE(VolShared(n, empty)) << c.name;
        EXPECT_EQ(VolShared(n, names), c.inNames) << c.name;
    }
}

}  // namespace
