// The reconcile pass walking on several threads against the same pass on
// one: on randomised trees changed while nothing watched (files and
// folders removed, moved, swapped, replaced under their old names, hard
// links made and removed, attributes changed), both passes start from
// copies of the same databases with the same stamp and must leave exactly
// the same rows (every column, the row keys and TIME included), the same
// change store records (in the same order) and the same counts; and the
// catalogue must equal a fresh scan (tests/support/catalogue_oracle.h).
// Also the integrity check beside the walk: a damaged file fails the pass
// with the check's reason and nothing written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/catalogue_oracle.h"
#include "support/fixtures.h"
#include "tools/core/change_store.h"
#include "tools/core/exit_codes.h"
#include "tools/core/reconcile.h"
#include "tools/core/scan.h"

namespace {

// Writes a file; false when its folder is gone.
bool Touch(const std::string& p, const std::string& content) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    close(fd);
    return ok;
}

// The rows of a query, every column as text, one line per row.
std::string Query(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + file;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) out = std::string("cannot read: ") + sqlite3_errmsg(db);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            const unsigned char* t = sqlite3_column_text(s, i);
            out += t ? reinterpret_cast<const char*>(t) : "NULL";
            out += '|';
        }
        out += '\n';
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// Everything the pass writes: both tables whole, and the change store's
// records in their order. A TIME (or a record's BORN, OLD_TIME) from the
// second `since` on reads "now": a row the pass inserts takes the clock's
// second, and two passes need not run in the same one; the rows before
// keep their own. The store's own clock seconds (a record's TIME, a
// mark's second) are left out for the same reason.
std::string State(const std::string& db, long long since) {
    const std::string s = std::to_string(since);
    auto now = [&](const char* c) { return std::string("CASE WHEN ") + c + ">=" + s + " THEN 'now' ELSE " + c + " END"; };
    return Query(db + "/.db.qz", ("SELECT INODE,FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME," +
                                  now("TIME") + ",FILE_TYPE,NAME FROM FILES ORDER BY INODE").c_str()) +
           Query(db + "/.fid.qz", "SELECT * FROM FIDS ORDER BY FIDS_ROWID") +
           Query(db + "/" + changes::kStoreName,
                 ("SELECT SEQ,KIND,INODE,FILE_TYPE,hex(FID),hex(PATH),hex(NEW_PATH)," + now("BORN") + "," +
                  now("OLD_TIME") + ",OLD_MODE,OLD_UID,OLD_GID,OLD_SIZE,OLD_MTIME FROM DC_CHANGE ORDER BY SEQ")
                     .c_str()) +
           Query(db + "/" + changes::kStoreName, "SELECT INODE FROM DC_MARK ORDER BY TIME,INODE");
}

// "" when equal, else the first line that differs in each.
std::string FirstDifference(const std::string& want, const std::string& got) {
    if (want == got) return "";
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    size_t from = want.rfind('\n', i == 0 ? 0 : i - 1);
    from = from == std::string::npos ? 0 : from + 1;
    auto line = [&](const std::string& s) { return s.substr(from, s.find('\n', from) - from); };
    return "want: " + line(want) + "\ngot:  " + line(got);
}

std::string Counts(const reconcile::Result& r) {
    char line[256];
    snprintf(line, sizeof line, "entries %llu unchanged %llu added %llu removed %llu moved %llu changed %llu "
             "atime %llu repaired %llu duplicates %llu",
             (unsigned long long)r.walk.entries, (unsigned long long)r.unchanged, (unsigned long long)r.added,
             (unsigned long long)r.removed, (unsigned long long)r.moved, (unsigned long long)r.changed,
             (unsigned long long)r.atimeOnly, (unsigned long long)r.repaired, (unsigned long long)r.duplicates);
    return line;
}

class ReconcileThreadsTest : public dctest::StateDirTest {
protected:
    void SetUp() override {
        StateDirTest::SetUp();
        static bool installed = false;
        if (!installed) changes::InstallCapture();
        installed = true;
        root_ = tmp_ / "tree";
        dctest::MakeDirs(root_);
    }

    std::string P(const std::string& rel) const { return root_ + "/" + rel; }

    void Scan(const std::string& db) {
        scan::ScanOptions so;
        so.root = root_;
        so.dbFolder = db;
        so.force = true;
        so.skipFolders = {db};
        scan::ScanResult sr;
        ASSERT_EQ(scan::ScanTree(so, &sr), kExitOk) << sr.error;
    }

    reconcile::Options Pass(const std::string& db, unsigned threads, size_t sortBytes) {
        reconcile::Options o;
        o.root = root_;
        o.dbFolder = db;
        o.skipFolders = {db};
        o.walkThreads = threads;
        o.sortBytes = sortBytes;
        o.stamp = 2000000000;
        o.checkIntegrity = true;
        return o;
    }

    void Copy(const std::string& from, const std::string& to) {
        ASSERT_EQ(system(("rm -rf '" + to + "' && cp -a '" + from + "' '" + to + "'").c_str()), 0);
    }

    // A tree of folders up to four deep: files, hard links across folders,
    // symbolic links.
    void Build(std::mt19937& rng) {
        folders_ = {""};
        for (int i = 0; i < 60; ++i) {
            const std::string parent = folders_[rng() % folders_.size()];
            if (std::count(parent.begin(), parent.end(), '/') >= 3) continue;
            const std::string f = (parent.empty() ? "" : parent + "/") + "d" + std::to_string(i);
            ASSERT_EQ(mkdir(P(f).c_str(), 0755), 0);
            folders_.push_back(f);
        }
        for (int i = 0; i < 900; ++i) {
            const std::string f = folders_[rng() % folders_.size()];
            const std::string path = (f.empty() ? "" : f + "/") + "f" + std::to_string(i);
            ASSERT_TRUE(Touch(P(path), std::string(rng() % 3000, 'x'))) << path;
            files_.push_back(path);
        }
        for (int i = 0; i < 60; ++i) {
            const std::string f = folders_[rng() % folders_.size()];
            const std::string path = (f.empty() ? "" : f + "/") + "h" + std::to_string(i);
            if (link(P(files_[rng() % files_.size()]).c_str(), P(path).c_str()) == 0) files_.push_back(path);
            const std::string sl = (f.empty() ? "" : f + "/") + "s" + std::to_string(i);
            ASSERT_EQ(symlink("somewhere", P(sl).c_str()), 0);
        }
    }

    // Changes made while nothing watched; each picks live paths, and one
    // that fails (its path went with a folder) is simply not made.
    void Change(std::mt19937& rng) {
        auto pickFile = [&] { return files_[rng() % files_.size()]; };
        auto pickFolder = [&] { return folders_[1 + rng() % (folders_.size() - 1)]; };
        auto in = [&](const std::string& f, const std::string& n) { return (f.empty() ? "" : f + "/") + n; };
        for (int i = 0; i < 160; ++i) {
            const std::string n = "n" + std::to_string(i);
            switch (rng() % 10) {
                case 0: unlink(P(pickFile()).c_str()); break;
                case 1: rename(P(pickFile()).c_str(), P(in(folders_[rng() % folders_.size()], n)).c_str()); break;
                case 2: {  // two names swapped
                    const std::string a = pickFile(), b = pickFile();
                    rename(P(a).c_str(), P(in("", "swap")).c_str());
                    rename(P(b).c_str(), P(a).c_str());
                    rename(P(in("", "swap")).c_str(), P(b).c_str());
                    break;
                }
                case 3: {  // a folder moved, a new one made under its old name
                    const std::string f = pickFolder();
                    if (rename(P(f).c_str(), P(in(folders_[rng() % folders_.size()], n)).c_str()) == 0 &&
                        mkdir(P(f).c_str(), 0755) == 0)
                        Touch(P(in(f, "again")), "again");
                    break;
                }
                case 4: {  // a folder's content moved, the folder replaced
                    const std::string f = pickFolder();
                    system(("rm -rf '" + P(f) + "'").c_str());
                    mkdir(P(f).c_str(), 0700);
                    break;
                }
                case 5: link(P(pickFile()).c_str(), P(in(folders_[rng() % folders_.size()], n)).c_str()); break;
                case 6: chmod(P(pickFile()).c_str(), 0600); break;
                case 7: {
                    int fd = open(P(pickFile()).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                    if (fd >= 0) {
                        if (write(fd, "more", 4) != 4) ADD_FAILURE() << "write";
                        close(fd);
                    }
                    break;
                }
                case 8: mkdir(P(in(folders_[rng() % folders_.size()], n)).c_str(), 0755); break;
                default: Touch(P(in(folders_[rng() % folders_.size()], n)), "new"); break;
            }
        }
    }

    std::string root_;
    std::vector<std::string> folders_, files_;
};

// The same result on any number of threads, with the chunks of the sorters
// in memory and spilled in many runs.
TEST_F(ReconcileThreadsTest, ThreadedPassLeavesWhatTheOneThreadPassLeaves) {
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        dctest::RemoveTree(root_);
        dctest::MakeDirs(root_);
        folders_.clear();
        files_.clear();
        std::mt19937 rng(seed);
        ASSERT_NO_FATAL_FAILURE(Build(rng));
        const std::string db = tmp_ / "db";
        ASSERT_NO_FATAL_FAILURE(Scan(db));
        ASSERT_NO_FATAL_FAILURE(Change(rng));
        // Every folder read once, so that no pass moves an access time the
        // next one reads.
        {
            scan::WalkOptions wo;
            wo.root = root_;
            scan::WalkStats ws;
            std::string error;
            ASSERT_TRUE(scan::WalkTree(wo, [](scan::WalkItem&&) { return true; }, &ws, &error)) << error;
        }
        // The passes run in a later second than the scan, so that a TIME
        // the pass kept and one it wrote differ.
        const long long scanned = (long long)time(nullptr);
        while ((long long)time(nullptr) <= scanned) usleep(10000);
        const long long since = (long long)time(nullptr);
        const size_t sortBytes = seed % 2 ? (16u << 20) : 3000;
        const std::string one = tmp_ / "one";
        ASSERT_NO_FATAL_FAILURE(Copy(db, one));
        reconcile::Result want;
        ASSERT_EQ(reconcile::Reconcile(Pass(one, 1, sortBytes), &want), kExitOk) << want.error;
        ASSERT_GT(want.moved, 0u);
        ASSERT_GT(want.removed, 0u);
        const std::string wantState = State(one, since);
        for (unsigned threads : {2u, 4u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const std::string many = tmp_ / "many";
            ASSERT_NO_FATAL_FAILURE(Copy(db, many));
            reconcile::Result got;
            ASSERT_EQ(reconcile::Reconcile(Pass(many, threads, sortBytes), &got), kExitOk) << got.error;
            EXPECT_EQ(Counts(got), Counts(want));
            EXPECT_EQ(FirstDifference(wantState, State(many, since)), "");
        }
        const std::string fresh = tmp_ / "fresh";
        ASSERT_NO_FATAL_FAILURE(Scan(fresh));
        EXPECT_EQ(dctest::CompareCatalogues(fresh, one), "");
        dctest::RemoveTree(fresh);
    }
}

// A file that fails the integrity check fails the pass with the check's
// reason, whichever file it is, and the databases keep what they held.
TEST_F(ReconcileThreadsTest, FailedIntegrityCheckDropsThePass) {
    std::mt19937 rng(7);
    ASSERT_NO_FATAL_FAILURE(Build(rng));
    const std::string db = tmp_ / "db";
    ASSERT_NO_FATAL_FAILURE(Scan(db));
    ASSERT_NO_FATAL_FAILURE(Change(rng));
    struct Damage {
        const char* file;
        const char* sql;
    };
    // An index whose text no longer matches its entries: the file opens,
    // the check fails.
    for (const Damage& d : {Damage{"/.fid.qz", "PRAGMA writable_schema=ON; UPDATE sqlite_master SET "
                                                "sql='CREATE INDEX IN_FID ON FIDS (FID2,FID1,FID3,FID4)' "
                                                "WHERE name='IN_FID'"},
                            Damage{"/.db.qz", "PRAGMA writable_schema=ON; UPDATE sqlite_master SET "
                                              "sql='CREATE INDEX IN_PINODE ON FILES(NAME)' WHERE name='IN_PINODE'"}}) {
        SCOPED_TRACE(d.file);
        const std::string copy = tmp_ / "copy";
        ASSERT_NO_FATAL_FAILURE(Copy(db, copy));
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open((copy + d.file).c_str(), &h), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(h, d.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
        sqlite3_close(h);
        const std::string before = State(copy, 0);
        std::string why;
        EXPECT_TRUE(reconcile::Trusted(copy, &why, false)) << why;
        EXPECT_FALSE(reconcile::Trusted(copy, &why));
        for (unsigned threads : {1u, 4u}) {
            reconcile::Result r;
            EXPECT_EQ(reconcile::Reconcile(Pass(copy, threads, 16u << 20), &r), kExitError);
            EXPECT_TRUE(r.untrusted);
            EXPECT_EQ(r.error.find(copy + d.file + ": the integrity check failed: "), 0u) << r.error;
            EXPECT_EQ(State(copy, 0), before);
        }
    }
}

}  // namespace
