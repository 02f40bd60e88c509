// A real full scan: a temporary tree of a few hundred entries (folders,
// files, hard links, a symbolic link, a FIFO) walked with lstat and the real
// FlrDriver::getFID, inserted through DCSqliteDBSortedInsert, closed, and
// every row read back from the files and compared with the disk.
#include <gtest/gtest.h>
#include <libgen.h>

#include <ctime>
#include <map>

#include "dc/DCSqliteDBSortedInsert.h"
#include "platform/FlrDriver.h"
#include "platform/TextUtil.h"
#include "tests/support/fixtures.h"
#include "tests/support/tree_builder.h"

namespace {

class ScanTest : public dctest::RegistryTest {};

TEST_F(ScanTest, EveryRowMatchesTheDiskAfterReopening) {
    WriteSettings({{"SortedInsertMapSize", "64"}});  // several batches plus the last one
    std::string root = tmp_.path() + "/tree";
    size_t entries = dctest::BuildTree(root, {3, 3, 5, true, true, true});
    ASSERT_GT(entries, 250u);
    // A name that needs quoting and one that is not valid UTF-8.
    dctest::WriteFile(root + "/it's\nodd\xff", "q");
    ++entries;
    std::string folder = tmp_.path() + "/db";
    {
        DCSqliteDBSortedInsert db(folder);
        db.CreateDb();
        ASSERT_TRUE(db.OpenHandle(false, false));
        auto stats = dctest::ScanTree(&db, root);
        EXPECT_EQ(entries + 1, stats.folders + stats.others);
        db.UpdateTimesForFullScan();
        db.CloseHandle(static_cast<unsigned long>(time(nullptr)), false);
    }
    bool onVol = false;
    fsf_fid x{}, y{};
    FlrDriver driver;
    ASSERT_TRUE(DCSqliteDB::IsDbGood(folder, root, &driver, onVol, x, y));

    auto files = dctest::ReadFilesRows(folder + "/.db.qz");
    auto fids = dctest::ReadFidsRows(folder + "/.fid.qz");
    auto disk = dctest::ListTree(root);
    ASSERT_EQ(disk.size(), files.size());
    ASSERT_EQ(disk.size(), fids.size());

    std::map<std::pair<long long, std::string>, const dctest::FilesRow*> byParentName;
    for (const auto& r : files) byParentName[{r.pinode, r.name}] = &r;
    std::map<long long, const dctest::FidsRow*> fidsByKey;
    for (const auto& f : fids) fidsByKey[f.fidsRowId] = &f;

    std::map<std::string, long long> inodeOf;
    for (const auto& [path, st] : disk) {  // parents sort before their children
        SCOPED_TRACE(path);
        long long parent = 0;
        std::string name = path;
        if (path != root) {
            size_t slash = path.rfind('/');
            parent = inodeOf.at(path.substr(0, slash));
            mbeToUtf(path.substr(slash + 1).c_str(), &name);
        }
        auto it = byParentName.find({parent, name});
        ASSERT_NE(byParentName.end(), it);
        const dctest::FilesRow& r = *it->second;
        inodeOf[path] = r.inode;
        EXPECT_EQ(static_cast<long long>(st.st_mode), r.mode);
        EXPECT_EQ(static_cast<long long>(st.st_nlink), r.nlink);
        EXPECT_EQ(static_cast<long long>(st.st_uid), r.uid);
        EXPECT_EQ(static_cast<long long>(st.st_gid), r.gid);
        EXPECT_EQ(static_cast<long long>(st.st_size), r.size);
        EXPECT_EQ(static_cast<long long>(st.st_blocks), r.blocks);
        // Reading a folder during the scan may move its atime (relatime), so
        // only the atime of other entries must be exactly as scanned.
        if (!S_ISDIR(st.st_mode)) {
            EXPECT_EQ(st.st_atim.tv_sec, r.atime);
        }
        EXPECT_EQ(st.st_mtim.tv_sec, r.mtime);
        EXPECT_EQ(st.st_ctim.tv_sec, r.ctime);
        EXPECT_EQ(GetFileType(st.st_mode), r.fileType);
        ASSERT_TRUE(fidsByKey.count(r.fidRowId));
        const dctest::FidsRow& f = *fidsByKey[r.fidRowId];
        EXPECT_EQ(r.inode, f.filesRowId);
        EXPECT_TRUE(driver.getFID(path.c_str(), false) == f.fid);
        EXPECT_EQ(0, f.seqNum);
        EXPECT_EQ(0, f.rescan);
    }
    // Hard links: two names, one identifier, two FIDS rows.
    DCSqliteDB db(folder);
    ASSERT_TRUE(db.OpenHandle(true, false));
    fsf_fid f0 = driver.getFID((root + "/d1/f0").c_str(), false);
    std::list<unsigned long long> rows;
    EXPECT_EQ(2, db.GetFidTuple(&f0, &rows));
    EXPECT_EQ(2u, rows.size());
    db.CloseHandle(0, true);
}

}  // namespace
