// The verification pass with its folders read by the host's threads
// (tools/core/verify_walk.h) against the same pass reading every folder
// itself, on a real temporary tree scanned with the real getFID, changed
// behind the databases' back: every log line in the same order, the same
// sink calls and counts, the same rescan marks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "dc/DCSqliteDBSortedInsert.h"
#include "dc/verify_sink.h"
#include "dc/verify_source.h"
#include "platform/EvDebug.h"
#include "platform/FlrDriver.h"
#include "tests/support/fixtures.h"
#include "tests/support/tree_builder.h"
#include "tools/core/verify_walk.h"

namespace {

// Everything the pass hands to its sink.
struct Collector : VerifySink {
    std::vector<std::string> diffs, staleFids, staleFiles;
    VerifyCounts counts;
    void Difference(const VerifyDifference& d) override { diffs.push_back(d.line); }
    void StaleFidsRow(unsigned long long, const std::string& line) override { staleFids.push_back(line); }
    void StaleFilesRow(unsigned long long, const std::string&, const std::string& line) override {
        staleFiles.push_back(line);
    }
    void Done(const VerifyCounts& c) override { counts = c; }
};

class VerifyWalkTest : public dctest::RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        root = tmp_.path() + "/tree";
        folder = tmp_.path() + "/db";
    }
    void TearDown() override {
        if (db && db->FilesHandle()) db->CloseHandle(0, false);
        db.reset();
        RegistryTest::TearDown();
    }
    void Catalogue() {
        DCSqliteDBSortedInsert scan(folder);
        scan.CreateDb();
        ASSERT_TRUE(scan.OpenHandle(false, false));
        dctest::ScanTree(&scan, root);
        scan.UpdateTimesForFullScan();
        scan.CloseHandle(0, false);
        db.reset(new DCSqliteDB(folder));
        ASSERT_TRUE(db->OpenHandle(false, false));
    }
    unsigned long long InodeOf(const std::string& path) {
        fsf_fid fid = driver.getFID(path.c_str(), false);
        std::list<unsigned long long> files, fids;
        db->GetFidTuple(&fid, &files, nullptr, nullptr, nullptr, nullptr, &fids);
        return files.empty() ? 0 : files.front();
    }
    std::string P(const std::string& rel) const { return root + "/" + rel; }

    std::string root, folder;
    FlrDriver driver;
    std::unique_ptr<DCSqliteDB> db;
};

// With its folders read by the host's threads (tools/core/verify_walk.h)
// the pass must say exactly what it says reading them itself: every log
// line in the same order, the same sink calls and counts, the same marks.
// The tree gets many folders (so that reads run ahead and side by side), a
// folder larger than a listing may hold (the pass then reads it itself), and
// changes of every kind the pass reports.
TEST_F(VerifyWalkTest, HostReadFoldersGiveTheSameLinesInTheSameOrder) {
    dctest::BuildTree(root, {2, 2, 3, true, true, true});
    for (int d = 0; d < 40; ++d) {
        const std::string f = P("many/m" + std::to_string(d));
        dctest::MakeDirs(f);
        for (int i = 0; i < 12; ++i) dctest::WriteFile(f + "/x" + std::to_string(i), "x");
    }
    dctest::MakeDirs(P("big"));
    for (int i = 0; i < 40; ++i) dctest::WriteFile(P("big/b" + std::to_string(i)), "b");
    ASSERT_NO_FATAL_FAILURE(Catalogue());
    ASSERT_EQ(0, unlink(P("d0/f1").c_str()));
    dctest::WriteFile(P("many/m3/x2"), "longer now");
    dctest::WriteFile(P("many/m7/new"), "n");
    ASSERT_EQ(0, rename(P("many/m9/x1").c_str(), P("many/m10/x1moved").c_str()));
    db->DeleteInode(InodeOf(P("many/m12/x4")));
    db->DeleteInode(InodeOf(P("many/m20")));  // a folder the pass does not walk
    ASSERT_EQ(0, system(("rm -rf '" + P("d1") + "'").c_str()));

    struct Pass {
        std::vector<std::string> lines;  // kind, function, message of every line, in order
        Collector sink;
        std::vector<long long> marks;    // RESCAN of every FIDS row, by key
    };
    auto run = [&](VerifyEntrySource* source) {
        Pass out;
        LogCapture log;
        db->Verify(root, &out.sink, source);
        for (const LogLine& l : log.Lines()) out.lines.push_back(std::string(1, l.kind) + " " + l.function + ": " + l.message);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db->FidHandle()->db_m,
                                                "SELECT FIDS_ROWID,RESCAN FROM FIDS ORDER BY FIDS_ROWID", -1, &st,
                                                nullptr));
        while (sqlite3_step(st) == SQLITE_ROW) {
            out.marks.push_back(sqlite3_column_int64(st, 0));
            out.marks.push_back(sqlite3_column_int64(st, 1));
        }
        sqlite3_finalize(st);
        return out;
    };
    const Pass own = run(nullptr);
    ASSERT_FALSE(own.sink.diffs.empty());
    ASSERT_FALSE(own.sink.staleFids.empty());
    struct Config {
        unsigned threads;
        size_t ahead, maxEntries;
    };
    for (const Config& c : std::vector<Config>{{1, 1, 20000}, {4, 64, 20000}, {3, 5, 20}, {8, 2, 1}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + ", ahead " + std::to_string(c.ahead) +
                     ", listing at most " + std::to_string(c.maxEntries));
        verifywalk::ParallelListings listings(c.threads, c.ahead, c.maxEntries);
        const Pass host = run(&listings);
        EXPECT_EQ(own.lines, host.lines);
        EXPECT_EQ(own.sink.diffs, host.sink.diffs);
        EXPECT_EQ(own.sink.staleFids, host.sink.staleFids);
        EXPECT_EQ(own.sink.staleFiles, host.sink.staleFiles);
        EXPECT_EQ(own.sink.counts.entries, host.sink.counts.entries);
        EXPECT_EQ(own.sink.counts.folders, host.sink.counts.folders);
        EXPECT_EQ(own.sink.counts.compared, host.sink.counts.compared);
        EXPECT_EQ(own.marks, host.marks);
    }
}

}  // namespace
