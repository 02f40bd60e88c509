// The tool's full scan (`dccatalog scan`: folders read on several threads,
// identifier batches in index order, one INSERT per FILES row, IN_PINODE and
// IN_FID built after the load) against
// the library's plain per-entry DCSqliteDB::Insert on the same tree: every
// FILES and FIDS column but the keys and TIME must be equal, with the same
// storage classes, entry by entry (matched by path), and both databases
// must carry exactly the schema CreateDb writes (plus the tool's IN_TIME).
// And the walk on many threads while folders are renamed, moved and swapped
// for symbolic links under it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dc/db_access.h"
#include "tests/support/catalogue_oracle.h"
#include "tests/support/fixtures.h"
#include "tests/support/tree_builder.h"
#include "tests/support/tool_runner.h"

namespace {

int RunTool(const std::vector<std::string>& args, const std::string& errPath) {
    return dctest::RunProcess(args, "", errPath);
}

sqlite3* Open(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr)) << path;
    return db;
}

// Rows of a query, each row's columns joined by '|' (quote() in the query
// keeps the storage class visible: 5 and 5.0 and '5' differ).
std::vector<std::vector<std::string>> Rows(sqlite3* db, const char* sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql, -1, &st, nullptr)) << sql << ": " << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> r;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            r.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
        }
        out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return out;
}

std::vector<std::vector<std::string>> Schema(const std::string& db) {
    sqlite3* c = Open(db);
    auto rows = Rows(c, "SELECT type,name,tbl_name,sql FROM sqlite_master ORDER BY rowid");
    sqlite3_close(c);
    return rows;
}

class ScanSameTest : public dctest::RegistryTest {};

TEST_F(ScanSameTest, ToolScanEqualsPlainInsertsColumnByColumnWithTheFixedSchema) {
    std::string root = tmp_.path() + "/tree";
    dctest::BuildTree(root, {3, 3, 6, true, true, true});
    dctest::WriteFile(root + "/it's\nodd\xff", "q");
    dctest::WriteFile(root + "/big", std::string(70000, 'b'));
    ASSERT_EQ(0, truncate((root + "/big").c_str(), 5LL << 30));  // sparse: SIZE and BLOCKSUSED differ
    ASSERT_EQ(0, chmod((root + "/f1").c_str(), 04751));
    // Reading a folder for the first time moves its access time (relatime:
    // it was not after its change time yet); read every folder once, so all
    // the scans below see the same access times.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) (void)e;

    // The reference: one plain Insert per entry, indexes kept all along.
    const std::string ref = tmp_.path() + "/ref";
    {
        DCSqliteDB db(ref);
        db.CreateDb();
        ASSERT_TRUE(db.OpenHandle(false, false));
        dctest::ScanTree(&db, root);
        db.UpdateTimesForFullScan();
        db.CloseHandle(static_cast<unsigned long>(time(nullptr)), false);
    }
    dctest::Catalogue want;
    std::string error;
    ASSERT_TRUE(dctest::ReadCatalogue(ref, &want, &error)) << error;
    ASSERT_GT(want.rows.size(), 150u);
    dctest::OracleOptions everyColumn;  // TIME aside: each scan writes its own
    everyColumn.rescan = true;

    // The fixed schema, as CreateDb writes it.
    const std::string fresh = tmp_.path() + "/fresh";
    DCSqliteDB(fresh).CreateDb();
    auto filesSchema = Schema(fresh + "/.db.qz");
    filesSchema.push_back({"index", "IN_TIME", "FILES", "CREATE INDEX IN_TIME ON FILES(TIME,PINODE,NAME)"});
    const auto fidSchema = Schema(fresh + "/.fid.qz");
    ASSERT_EQ(2u, fidSchema.size());

    setenv("DCCATALOG_STATE_DIR", (tmp_.path() + "/state").c_str(), 1);
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"four walking threads and the inserting one, default batch", {}},
        {"one walking thread, a flush every 7 entries", {"--walk-threads", "1", "--batch", "7"}},
        {"eight walking threads, a flush every 7 entries", {"--walk-threads", "8", "--batch", "7"}},
        {"one thread, library batch of 5", {"--one-thread", "--batch", "0"}},
    };
    WriteSettings({{"SortedInsertMapSize", "5"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string db = tmp_.path() + "/scan";
        std::vector<std::string> args = {dctest::ToolBinary(), "scan", "--force", "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(root);
        ASSERT_EQ(0, RunTool(args, tmp_.path() + "/err")) << dctest::ReadFile(tmp_.path() + "/err");
        EXPECT_EQ("", dctest::CompareCatalogues(ref, db, everyColumn));
        EXPECT_EQ(filesSchema, Schema(db + "/.db.qz"));
        EXPECT_EQ(fidSchema, Schema(db + "/.fid.qz"));
    }
    unsetenv("DCCATALOG_STATE_DIR");
}

// Another user renames folders at full speed while the walk runs on eight
// threads: folders move between parents (listed in one, entered after they
// left: through their handle; moved into a part still to be read: listed
// twice), and one is swapped, again and again, for a symbolic link to a
// folder outside the tree. Every scan completes; no entry from outside the
// tree is ever listed; every row has its parent row and its FIDS row, and no
// folder has two rows. Once the renames stop, a scan on eight threads equals
// one on a single thread in every column, and verify finds it right.
TEST_F(ScanSameTest, AWalkOnManyThreadsUnderRenamesStaysInsideTheTree) {
    if (geteuid() != 0) GTEST_SKIP() << "entering a moved folder by its handle needs root";
    const std::string root = tmp_.path() + "/tree", outside = tmp_.path() + "/outside";
    dctest::MakeDirs(outside + "/deep");
    dctest::WriteFile(outside + "/deep/secret-outside", "s");
    std::vector<int> parentOf(24);  // folder b<k> lies in a<parentOf[k]>
    for (int a = 0; a < 4; ++a) {
        for (int b = a * 6; b < a * 6 + 6; ++b) {
            parentOf[b] = a;
            const std::string dir = root + "/a" + std::to_string(a) + "/b" + std::to_string(b);
            dctest::MakeDirs(dir + "/c");
            for (int i = 0; i < 40; ++i) dctest::WriteFile(dir + "/f" + std::to_string(i), "");
            for (int i = 0; i < 10; ++i) dctest::WriteFile(dir + "/c/g" + std::to_string(i), "");
        }
    }
    dctest::MakeDirs(root + "/swap");
    dctest::WriteFile(root + "/swap/inside", "");
    setenv("DCCATALOG_STATE_DIR", (tmp_.path() + "/state").c_str(), 1);

    std::atomic<bool> done{false};
    std::thread mover([&] {
        std::mt19937 rng(11);
        while (!done.load()) {
            // A folder from one parent to another, subtree and all.
            const int k = rng() % 24, to = rng() % 4;
            const std::string name = "/b" + std::to_string(k);
            if (rename((root + "/a" + std::to_string(parentOf[k]) + name).c_str(),
                       (root + "/a" + std::to_string(to) + name).c_str()) == 0)
                parentOf[k] = to;
            // The folder swapped for a symbolic link to the outside, and back.
            if (rename((root + "/swap").c_str(), (root + "/swapped").c_str()) == 0) {
                symlink(outside.c_str(), (root + "/swap").c_str());
                std::this_thread::yield();
                unlink((root + "/swap").c_str());
                rename((root + "/swapped").c_str(), (root + "/swap").c_str());
            }
        }
    });
    struct Joiner {
        std::atomic<bool>& done;
        std::thread& t;
        ~Joiner() {
            done.store(true);
            if (t.joinable()) t.join();
        }
    } joiner{done, mover};
    const std::string db = tmp_.path() + "/scan", err = tmp_.path() + "/err";
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("scan " + std::to_string(round));
        ASSERT_EQ(0, RunTool({dctest::ToolBinary(), "scan", "--force", "--walk-threads", "8", "--db", db, root}, err))
            << dctest::ReadFile(err);
        dctest::Catalogue got;
        std::string error;
        ASSERT_TRUE(dctest::ReadCatalogue(db, &got, &error)) << error;
        // Every row's parent and FIDS row, one row a path.
        EXPECT_TRUE(got.faults.empty()) << ::testing::PrintToString(got.faults);
        EXPECT_GT(got.rows.size(), 100u);
        std::map<std::string, std::string> folderFid;  // identifier of each folder -> its path
        for (const auto& [below, rows] : got.rows) {
            const std::string path = got.rootName + "/" + below;
            EXPECT_EQ(1u, rows.size()) << "rows for " << path;
            EXPECT_EQ(std::string::npos, path.find("secret-outside")) << path;
            EXPECT_EQ(std::string::npos, path.find("/deep")) << path;
            // A folder's identifier is met once.
            for (const dctest::CatalogueRow& r : rows) {
                if (r.type != 1) continue;
                std::string fid;
                for (long long part : r.fid) fid += std::to_string(part) + "|";
                auto seen = folderFid.emplace(fid, path);
                EXPECT_TRUE(seen.second) << "folder rows " << seen.first->second << " and " << path;
            }
        }
    }
    done.store(true);
    mover.join();

    // Read every folder once, so that the two scans below see the same
    // access times (relatime moves a folder's on its first read after a
    // change).
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) (void)e;
    const std::string one = tmp_.path() + "/one";
    ASSERT_EQ(0, RunTool({dctest::ToolBinary(), "scan", "--force", "--walk-threads", "8", "--db", db, root}, err))
        << dctest::ReadFile(err);
    ASSERT_EQ(0, RunTool({dctest::ToolBinary(), "scan", "--force", "--walk-threads", "1", "--db", one, root}, err))
        << dctest::ReadFile(err);
    EXPECT_EQ("", dctest::CompareCatalogues(one, db));
    EXPECT_EQ(0, RunTool({dctest::ToolBinary(), "verify", "--quiet", "--db", db, root}, err))
        << dctest::ReadFile(err);
    unsetenv("DCCATALOG_STATE_DIR");
}

// A disk that fills up at any point of the scan, while rows are loaded or
// while the indexes are built after the load: the scan either completes
// (and verify finds the catalogue right) or fails with its message and
// leaves databases that nothing trusts. `changed --since 0` reads every row
// without writing (verify itself would need room on the full disk).
TEST_F(ScanSameTest, FullDiskAtEverySizeGivesACompleteScanOrNone) {
    // The small file system lives in a private mount namespace of the child
    // only, never in the machine's.
    std::vector<std::string> unshare;
    if (geteuid() == 0 && system("unshare -m true 2>/dev/null") == 0)
        unshare = {"unshare", "-m"};
    else if (system("unshare -rm true 2>/dev/null") == 0)
        unshare = {"unshare", "-rm"};
    else
        GTEST_SKIP() << "no mount namespace for a small file system";
    const std::string tree = tmp_.path() + "/tree";
    mkdir(tree.c_str(), 0755);
    for (int d = 0; d < 10; ++d) {
        const std::string dir = tree + "/d" + std::to_string(d);
        mkdir(dir.c_str(), 0755);
        for (int i = 0; i < 300; ++i) dctest::WriteFile(dir + "/file number " + std::to_string(i), "");
    }
    setenv("DCCATALOG_STATE_DIR", (tmp_.path() + "/state").c_str(), 1);
    const std::string small = tmp_.path() + "/small";
    mkdir(small.c_str(), 0755);
    int failed = 0, completed = 0;
    // Around the size the scan needs (about 380 KiB), in small steps, and
    // far from it on both sides.
    std::vector<int> sizes = {100, 200, 1400};
    for (int kib = 300; kib <= 420; kib += 8) sizes.push_back(kib);
    for (int kib : sizes) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        const std::string script = "mount -t tmpfs -o size=" + std::to_string(kib) + "k tmpfs '" + small +
                                   "' && \"$0\" scan --db '" + small + "/db' '" + tree +
                                   "'; rc=$?; n=$(\"$0\" changed --since 0 --db '" + small + "/db' '" + tree +
                                   "' | wc -l); echo \"scan=$rc rows=$n\" >&2";
        const std::string err = tmp_.path() + "/err";
        std::vector<std::string> argv = unshare;
        for (const std::string& a : {std::string("/bin/sh"), std::string("-c"), script, dctest::ToolBinary()})
            argv.push_back(a);
        RunTool(argv, err);
        const std::string out = dctest::ReadFile(err);
        if (out.find("mount:") != std::string::npos) GTEST_SKIP() << out;
        if (out.find("scan=0 ") != std::string::npos) {
            ++completed;
            EXPECT_NE(std::string::npos, out.find("rows=3011")) << out;  // root, 10 folders, 3000 files
        } else {
            ++failed;
            EXPECT_NE(std::string::npos, out.find("scan=1 ")) << out;
            EXPECT_NE(std::string::npos, out.find("rows=0")) << out;
            EXPECT_NE(std::string::npos, out.find("are incomplete and will be rebuilt by the next scan")) << out;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(completed, 0);
    unsetenv("DCCATALOG_STATE_DIR");
}

}  // namespace
