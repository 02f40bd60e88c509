// Volume removal and volume lists: StopAndFilter, RmDir, the list file
// readers and the small helpers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>

#include "platform/EvDebug.h"
#include "platform/KQHSM.h"
#include "platform/UDCException.h"
#include "tests/test_volumes_common.h"
#include "volumes/DCHelper.h"

using voltest::CatalogueTest;
using voltest::Exec;
using voltest::Lit;
using voltest::Query;

namespace {

// DbFolder creates these four names, and the tests expect StopAndFilter to delete them even when
// something else keeps the folder alive.
const char* const kDbFiles[] = {".db.qz", ".db.qz.lock", ".fid.qz", ".fid.qz.lock"};

// access follows symbolic links, so a link whose target is missing counts as not existing.
bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// Rows are inserted straight into the catalogue, without a scan, so a test can pair a mount point
// with whatever database folder it needs, including none or a duplicate.
class StopAndFilterTest : public CatalogueTest {
protected:
    void AddRow(const std::string& mp, const std::string& folder) {
        // The text "<NULL>" stands for SQL NULL, while an empty string is stored as ''. The two
        // are different values in SQLite, and both occur in the tests.
        Exec(VolumeDb(), "INSERT INTO VOLUME (DEVLABEL, MOUNT_POINT, PATH_TO_DB) VALUES ('/dev/x', " +
                             Lit(mp) + ", " + (folder == "<NULL>" ? "NULL" : Lit(folder)) + ")");
    }
    std::string DbFolder(const std::string& rel) {
        std::string f = Dir(rel);
        for (const char* n : kDbFiles) dctest::WriteFile(f + "/" + n, "x");
        return f;
    }
    // Returns the count as text, since Query delivers its cells as strings.
    std::string Count(const std::string& mp) {
        return Query(VolumeDb(), "SELECT COUNT(*) FROM VOLUME WHERE MOUNT_POINT=" + Lit(mp))[0][0];
    }
};

TEST_F(StopAndFilterTest, RemovesRowAndDatabases) {
    std::string mp = Dir("data");
    std::string folder = DbFolder("data/.DATACLASS_3");
    AddRow(mp, folder);
    AddRow("/other", "/other/.DATACLASS_1");
    LogCapture log;
    StopAndFilter(mp.c_str(), nullptr);
    EXPECT_EQ(Count(mp), "0");
    EXPECT_EQ(Count("/other"), "1");
    EXPECT_FALSE(Exists(folder));
    // Only the database folder below the mount point goes. The mount point itself must stay.
    EXPECT_TRUE(Exists(mp));
    ASSERT_FALSE(log.Lines().empty());
    // The first line logged is the function's own and consists of the bare mount point.
    EXPECT_EQ(log.Lines()[0].function, "StopAndFilter");
    EXPECT_EQ(log.Lines()[0].message, mp);
    EXPECT_EQ(log.Messages('E'), std::vector<std::string>{});
}

// The four database files and the row go, but keep.txt leaves the folder non-empty, so the folder
// survives.
TEST_F(StopAndFilterTest, FolderWithOtherFilesStays) {
    std::string mp = Dir("data");
    std::string folder = DbFolder("data/.DATACLASS_3");
    dctest::WriteFile(folder + "/keep.txt", "k");
    AddRow(mp, folder);
    StopAndFilter(mp.c_str(), nullptr);
    EXPECT_EQ(Count(mp), "0");
    for (const char* n : kDbFiles) EXPECT_FALSE(Exists(folder + "/" + n)) << n;
    EXPECT_TRUE(Exists(folder + "/keep.txt"));
}

// Removal needs exactly one row for the mount point. The first call finds none and the second
// finds two, and in both cases the rows and the files stay as they were.
TEST_F(StopAndFilterTest, NoRowOrSeveralRowsChangeNothing) {
    std::string mp = Dir("data");
    std::string folder = DbFolder("data/.DATACLASS_3");
    StopAndFilter(mp.c_str(), nullptr);
    EXPECT_TRUE(Exists(folder + "/.db.qz"));
    AddRow(mp, folder);
    AddRow(mp, folder);
    StopAndFilter(mp.c_str(), nullptr);
    EXPECT_EQ(Count(mp), "2");
    EXPECT_TRUE(Exists(folder + "/.db.qz"));
}

TEST_F(StopAndFilterTest, NullOrEmptyFolderRemovesOnlyTheRow) {
    // Each round must delete its row, or the second round would find two rows for /vol and change
    // nothing.
    for (const char* f : {"<NULL>", ""}) {
        AddRow("/vol", f);
        StopAndFilter("/vol", nullptr);
        EXPECT_EQ(Count("/vol"), "0") << f;
    }
}

TEST_F(StopAndFilterTest, QuotedNameMatchesOnlyItself) {
    // Put into a statement without doubling, the first quote would end the literal after /mnt/it
    // and the rest would run as SQL. The two near names catch a match that stops at the quote or
    // drops it.
    std::string mp = "/mnt/it's'; DELETE FROM VOLUME; --";
    AddRow(mp, "");
    AddRow("/mnt/it", "");
    AddRow("/mnt/its", "");
    StopAndFilter(mp.c_str(), nullptr);
    EXPECT_EQ(Count(mp), "0");
    // Three rows went in and one was removed. A count of 2 shows that the DELETE inside the name
    // did not run.
    EXPECT_EQ(Query(VolumeDb(), "SELECT COUNT(*) FROM VOLUME")[0][0], "2");
}

TEST_F(StopAndFilterTest, CatalogueFailureIsLoggedAndThrown) {
    // With the table gone, the catalogue access fails inside SQLite, which gives the exception
    // type checked below.
    Exec(VolumeDb(), "DROP TABLE VOLUME");
    LogCapture log;
    try {
        StopAndFilter("/vol", nullptr);
        FAIL() << "no exception";
    } catch (const UDCException& e) {
        EXPECT_EQ(e.GetType(), UDCE_SQLITE);
        EXPECT_EQ(log.Messages('E'), std::vector<std::string>{
                                         std::string("eRRoR -- UDCException: ") + e.GetErrorMsg() +
                                         " on /vol"});
    }
}

TEST_F(StopAndFilterTest, OversizeMountPointIsRefused) {
    // The 601 characters would fit into 1024 bytes as they are, but doubling the 600 quotes makes
    // 1201. The limit therefore applies to the quoted text.
    std::string mp = "/" + std::string(600, '\'');
    LogCapture log;
    try {
        StopAndFilter(mp.c_str(), nullptr);
        FAIL() << "no exception";
    } catch (const UDCException& e) {
        // The refusal comes as a logic error and not as an SQLite one.
        EXPECT_EQ(e.GetType(), UDCE_LOGIC);
        std::string msg = "The statement for volume [" + mp + "] does not fit in 1024 bytes";
        // Both the exception and the log line name the mount point with its quotes undoubled.
        EXPECT_EQ(e.GetErrorMsg(), msg);
        EXPECT_EQ(log.Messages('E'),
                  std::vector<std::string>{"eRRoR -- UDCException: " + msg + " on " + mp});
    }
}

class RmDirTest : public dctest::RegistryTest {};

TEST_F(RmDirTest, PlainFilesGoSubfolderStays) {
    std::string f = tmp_ / "f";
    dctest::MakeDirs(f + "/sub");
    dctest::WriteFile(f + "/one", "1");
    dctest::WriteFile(f + "/two", "2");
    // RmDir doesn't descend into subfolders. It deletes the plain files first, and the result is
    // -1 because the folder still holds sub.
    EXPECT_EQ(RmDir(f.c_str()), -1);
    EXPECT_FALSE(Exists(f + "/one"));
    EXPECT_FALSE(Exists(f + "/two"));
    EXPECT_TRUE(Exists(f + "/sub"));
}

TEST_F(RmDirTest, FolderOfPlainFilesIsRemoved) {
    std::string f = tmp_ / "f";
    dctest::MakeDirs(f);
    dctest::WriteFile(f + "/one", "1");
    // The link points nowhere, so removing it has to work on the entry itself and not on its
    // target.
    ASSERT_EQ(symlink("/nonexistent", (f + "/link").c_str()), 0);
    EXPECT_EQ(RmDir(f.c_str()), 0);
    EXPECT_FALSE(Exists(f));
}

// A folder that can't be opened is an exception carrying the errno, unlike a folder that can't be
// emptied, which is reported by the result -1.
TEST_F(RmDirTest, MissingFolderThrows) {
    std::string f = tmp_ / "missing";
    LogCapture log;
    try {
        RmDir(f.c_str());
        FAIL() << "no exception";
    } catch (const UDCException& e) {
        EXPECT_EQ(e.GetType(), UDCE_SYSTEM);
        EXPECT_EQ(e.GetCode(), ENOENT);
        EXPECT_EQ(e.GetErrorMsg(), f);
        EXPECT_EQ(e.GetFunctions()[0], "RmDir");
        EXPECT_EQ(log.Messages('E'),
                  std::vector<std::string>{"eRRoR -- " + f + ": " + strerror(ENOENT)});
    }
}

// An entry whose path does not fit the 2048-byte buffer is not removed and
// the folder stays.
TEST_F(RmDirTest, OversizePathIsReportedNotCut) {
    // Each step adds 101 characters and the loop ends at 1900 or more, so the folder path is 1900
    // to 2000 long here. With a slash and the 200-character name it comes to at least 2101, past
    // the 2048-byte buffer, while "/short" reaches 2006 at the most and fits.
    std::string f = tmp_.path();
    while (f.size() < 1900) f += "/" + std::string(100, 'd');
    dctest::MakeDirs(f);
    std::string name(200, 'n');
    dctest::WriteFile(f + "/" + name, "x");
    dctest::WriteFile(f + "/short", "x");
    LogCapture log;
    EXPECT_EQ(RmDir(f.c_str()), -1);
    EXPECT_TRUE(Exists(f + "/" + name));
    // One entry that is too long doesn't stop the loop over the others.
    EXPECT_FALSE(Exists(f + "/short"));
    EXPECT_EQ(log.Messages('E'), std::vector<std::string>{"The path of [" + name + "] in [" + f +
                                                          "] does not fit in 2048 bytes; it is "
                                                          "not removed"});
}

class ListFiles : public dctest::RegistryTest {};

TEST_F(ListFiles, SharedVolumeList) {
    // A line is taken in pieces of at most 2047 characters. A line of 2049 gives 2047 and then
    // "yy", and one of 4094 gives two full pieces. A line feed right after a full piece adds no
    // empty entry, although a line that is blank from the start does.
    const std::string x2047(2047, 'x');
    struct Case {
        std::string name, content;
        std::list<std::string> want;
    } cases[] = {
        {"LastLineWithoutLineFeed", "/a\n/b", {"/a", "/b"}},
        {"BlankLinesAreEntries", "/a\n\n/b\n", {"/a", "", "/b"}},
        {"BlanksKept", " /a b \n", {" /a b "}},
        {"Empty", "", {}},
        {"Exactly2047", x2047 + "\n/b\n", {x2047, "/b"}},
        {"Exactly2047AtEnd", x2047, {x2047}},
        {"Over2047", x2047 + "yy\n", {x2047, "yy"}},
        {"Twice2047", x2047 + x2047 + "\n", {x2047, x2047}},
    };
    for (const Case& c : cases) {
        std::string f = tmp_ / "list";
        dctest::WriteFile(f, c.content);
        // The old entry must vanish in each case, which shows that the reader replaces the list
        // and doesn't append to it.
        std::list<std::string> got = {"stale"};
        ReadVolListFromFile(f, got);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// An unreadable file is not an error for either reader. It gives an empty list, so the caller
// can't tell it from an empty file.
TEST_F(ListFiles, MissingFileEmptiesTheList) {
    std::list<std::string> got = {"stale", "entries"};
    ReadVolListFromFile(tmp_ / "missing", got);
    EXPECT_TRUE(got.empty());
    got = {"stale"};
    ReadVolListFromFailOverHookFile(tmp_ / "missing", got);
    EXPECT_TRUE(got.empty());
    got = {"stale"};
    ReadVolListFromFile(tmp_.path(), got);  // a folder cannot be read as a list
    EXPECT_TRUE(got.empty());
}

// Here an entry is the first word of a line, with leading blanks skipped. "  /d e\t/x" gives "/d",
// and a line of blanks gives nothing, where the shared list would keep it. A line over 2047
// characters is cut as in the other reader, and the remainder "/e\t/x" is parsed as a line of its
// own, giving "/e".
TEST_F(ListFiles, FailOverHookFile) {
    const std::string w2047(2047, 'w');
    struct Case {
        std::string name, content;
        std::list<std::string> want;
    } cases[] = {
        {"MountPointAndPath", "/a\t/db/a\n/b\t/db/b", {"/a", "/b"}},
        {"BlankLinesYieldNothing", "\n/a\t/x\n   \n\t\n", {"/a"}},
        {"NoSecondField", "/c\n", {"/c"}},
        {"FirstWordOnly", "  /d e\t/x\n", {"/d"}},
        {"LongLinePieces", w2047 + "/e\t/x\n", {w2047, "/e"}},
    };
    for (const Case& c : cases) {
        std::string f = tmp_ / "hook";
        dctest::WriteFile(f, c.content);
        std::list<std::string> got = {"stale"};
        ReadVolListFromFailOverHookFile(f, got);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(Helpers, FindInList) {
    std::list<unsigned long long> empty;
    // The largest 64-bit value would be missed if the search narrowed it to a smaller type.
    std::list<unsigned long long> values = {3, 0xFFFFFFFFFFFFFFFFull, 7};
    EXPECT_FALSE(FindInList(&empty, 0));
    // A null list counts as empty.
    EXPECT_FALSE(FindInList(nullptr, 0));
    EXPECT_TRUE(FindInList(&values, 7));
    EXPECT_TRUE(FindInList(&values, 0xFFFFFFFFFFFFFFFFull));
    EXPECT_FALSE(FindInList(&values, 4));
}

TEST(Helpers, AppenSingleQuote) {
    struct Case {
        std::string in, want;
    } cases[] = {{"", ""}, {"plain", "plain"}, {"it's", "it''s"}, {"''", "''''"}};
    for (const Case& c : cases) {
        char buf[32];
        // The filler reveals a write past the terminator. "it's" becomes five characters, its
        // terminator sits at index 5, and index 6 must still hold 'Z'.
        std::memset(buf, 'Z', sizeof buf);
        AppenSingleQuote(buf, c.in);
        EXPECT_STREQ(buf, c.want.c_str());
        EXPECT_EQ(buf[c.want.size() + 1], 'Z');
    }
}

TEST(Helpers, IsKQHSMInstalled) {
    // The loaded flag is set through a static call, so it outlives the test. The last call leaves
    // it false.
    KQHSMServiceHelper::SetDriverLoaded(true);
    EXPECT_TRUE(isKQHSMInstalled());
    KQHSMServiceHelper::SetDriverLoaded(false);
    EXPECT_FALSE(isKQHSMInstalled());
}

}  // namespace
