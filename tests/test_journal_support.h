// Shared pieces of the journal tests: a volume database folder seeded with a
// small catalogue, the database object under test (plain or cumulative),
// records applied through ApplyJournal, and the FILES/FIDS rows read back as
// comparable text.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dc/db_access.h"
#include "tests/support/fixtures.h"
#include "tests/support/record_builder.h"

namespace jtest {

using recbuild::Bytes;
using recbuild::MakeFid;

constexpr long long kNow = -1;         // expected TIME: the wall-clock time of the run
constexpr long long kSeedTime = 1000;  // TIME of every seeded row
constexpr int32_t kTs = 1700000000;    // timestamp of the records

// One FILES row with its identifier, as the tests describe and compare it.
// fid and par are the numbers given to MakeFid (par 0: PINODE 0).
struct Row {
    unsigned long long fid = 0;
    unsigned long long par = 0;
    std::string name;
    unsigned mode = 0100644;
    unsigned nlink = 1;
    unsigned uid = 0, gid = 0;
    long long size = 0, blocks = 0;
    long long atime = 0, mtime = 0, ctime = 0;
    long long time = kSeedTime;
    int type = 0;
};
using Rows = std::vector<Row>;

inline unsigned long long FidNumber(const fsf_fid& f) {
    unsigned long long n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | f.bytes[i];
    return n;
}

// Rendering; a TIME inside [lo, hi] prints as NOW when the row expects it.
inline std::string Render(const Row& r, bool timeIsNow) {
    std::ostringstream o;
    o << "f" << r.fid << " p" << r.par << " '" << r.name << "' m" << std::oct << r.mode << std::dec << " n" << r.nlink
      << " u" << r.uid << " g" << r.gid << " s" << r.size << " b" << r.blocks << " a" << r.atime << " mt" << r.mtime
      << " c" << r.ctime << " t";
    if (timeIsNow)
        o << "NOW";
    else
        o << r.time;
    o << " y" << r.type;
    return o.str();
}

inline std::vector<std::string> RenderExpected(const Rows& rows) {
    std::vector<std::string> out;
    for (const Row& r : rows) out.push_back(Render(r, r.time == kNow));
    std::sort(out.begin(), out.end());
    return out;
}

// Reads every FILES row with its FIDS row from two open connections. Rows
// whose FIDS link is broken render as "BROKEN ...". A row's TIME renders as
// NOW when it lies in [lo, hi].
inline std::vector<std::string> ReadRows(sqlite3* files, sqlite3* fids, long long lo, long long hi) {
    std::map<long long, unsigned long long> fidOfFidsRow;  // FIDS_ROWID -> fid number
    std::map<long long, long long> filesOfFidsRow;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(fids, "SELECT FIDS_ROWID,FILES_ROWID,FID1,FID2,FID3,FID4 FROM FIDS", -1,
                                            &s, nullptr));
    while (sqlite3_step(s) == SQLITE_ROW) {
        unsigned long long ints[4];
        for (int i = 0; i < 4; ++i) ints[i] = (unsigned long long)sqlite3_column_int64(s, 2 + i);
        fsf_fid f;
        GetBlobForInt(ints, &f);
        fidOfFidsRow[sqlite3_column_int64(s, 0)] = FidNumber(f);
        filesOfFidsRow[sqlite3_column_int64(s, 0)] = sqlite3_column_int64(s, 1);
    }
    sqlite3_finalize(s);

    struct Raw {
        Row row;
        long long fidRowId, pinode;
    };
    std::map<long long, Raw> byInode;
    EXPECT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(files,
                                 "SELECT INODE,FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,"
                                 "TIME,FILE_TYPE,NAME FROM FILES",
                                 -1, &s, nullptr));
    while (sqlite3_step(s) == SQLITE_ROW) {
        Raw r;
        r.fidRowId = sqlite3_column_int64(s, 1);
        r.pinode = sqlite3_column_int64(s, 2);
        r.row.mode = (unsigned)sqlite3_column_int64(s, 3);
        r.row.nlink = (unsigned)sqlite3_column_int64(s, 4);
        r.row.uid = (unsigned)sqlite3_column_int64(s, 5);
        r.row.gid = (unsigned)sqlite3_column_int64(s, 6);
        r.row.size = sqlite3_column_int64(s, 7);
        r.row.blocks = sqlite3_column_int64(s, 8);
        r.row.atime = sqlite3_column_int64(s, 9);
        r.row.mtime = sqlite3_column_int64(s, 10);
        r.row.ctime = sqlite3_column_int64(s, 11);
        r.row.time = sqlite3_column_int64(s, 12);
        r.row.type = sqlite3_column_int(s, 13);
        const unsigned char* n = sqlite3_column_text(s, 14);
        r.row.name = n ? (const char*)n : "";
        byInode[sqlite3_column_int64(s, 0)] = r;
    }
    sqlite3_finalize(s);

    std::vector<std::string> out;
    for (auto& e : byInode) {
        Raw& r = e.second;
        auto f = fidOfFidsRow.find(r.fidRowId);
        if (f == fidOfFidsRow.end() || filesOfFidsRow[r.fidRowId] != e.first) {
            out.push_back("BROKEN inode " + std::to_string(e.first) + " '" + r.row.name + "'");
            continue;
        }
        r.row.fid = f->second;
        if (r.pinode == 0) {
            r.row.par = 0;
        } else {
            auto p = byInode.find(r.pinode);
            if (p == byInode.end()) {
                r.row.par = 999999;  // parent row gone
            } else {
                auto pf = fidOfFidsRow.find(p->second.fidRowId);
                r.row.par = pf == fidOfFidsRow.end() ? 999998 : pf->second;
            }
        }
        out.push_back(Render(r.row, r.row.time >= lo && r.row.time <= hi));
    }
    if (fidOfFidsRow.size() != byInode.size())
        out.push_back("FIDS rows " + std::to_string(fidOfFidsRow.size()) + " FILES rows " +
                      std::to_string(byInode.size()));
    std::sort(out.begin(), out.end());
    return out;
}

// Reads the rows of a closed database folder.
inline std::vector<std::string> ReadFolder(const std::string& folder, long long lo, long long hi) {
    sqlite3 *files = nullptr, *fids = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2((folder + "/.db.qz").c_str(), &files, SQLITE_OPEN_READONLY, nullptr));
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2((folder + "/.fid.qz").c_str(), &fids, SQLITE_OPEN_READONLY, nullptr));
    std::vector<std::string> out = ReadRows(files, fids, lo, hi);
    sqlite3_close(files);
    sqlite3_close(fids);
    return out;
}

inline std::vector<std::string> ReadOpen(DCSqliteDB& db, long long lo, long long hi) {
    return ReadRows(db.FilesHandle()->db_m, db.FidHandle()->db_m, lo, hi);
}

inline std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
}

// Creates the database pair in `folder` and inserts `rows` in order (a row's
// parent must come before it); every row gets TIME = its time field.
inline void Seed(const std::string& folder, const Rows& rows) {
    DCSqliteDB db(folder);
    db.CreateDb();
    ASSERT_TRUE(db.OpenHandle(false, false));
    for (const Row& r : rows) {
        StatFidName_s rec;
        memset(&rec.stat, 0, sizeof rec.stat);
        rec.fid = MakeFid(r.fid);
        rec.name = r.name;
        rec.stat.st_mode = r.mode;
        rec.stat.st_nlink = r.nlink;
        rec.stat.st_uid = r.uid;
        rec.stat.st_gid = r.gid;
        rec.stat.st_size = r.size;
        rec.stat.st_blocks = r.blocks;
        rec.stat.st_atim.tv_sec = r.atime;
        rec.stat.st_mtim.tv_sec = r.mtime;
        rec.stat.st_ctim.tv_sec = r.ctime;
        unsigned long long parent = 0;
        if (r.par) {
            fsf_fid pf = MakeFid(r.par);
            db.GetFidTuple(&pf, nullptr, &parent);
        }
        db.Insert(&rec, parent, r.type == 8 ? 8 : 7);
        char sql[128];
        snprintf(sql, sizeof sql, "UPDATE FILES SET TIME=%lld WHERE INODE=%llu", r.time,
                 (unsigned long long)db.FilesHandle()->LastInsertRowId());
        db.FilesHandle()->exec_query(sql);
    }
    db.UpdateTimesForFullScan();
    db.CloseHandle(0, false);
}

// The catalogue most scenarios start from:
//   f1 root/ ; f2 d/ ; f3 a ; f4 h1 and d/h2 (two names) ; f5 d/e/ ; f6 d/e/x ; f7 d/y
inline Rows BaseCatalogue() {
    Rows r;
    r.push_back({1, 0, "root", 040755, 2, 0, 0, 4096, 8, 10, 20, 30, kSeedTime, 1});
    r.push_back({2, 1, "d", 040755, 2, 0, 0, 4096, 8, 11, 21, 31, kSeedTime, 1});
    r.push_back({3, 1, "a", 0100644, 1, 1, 2, 10, 1, 100, 200, 300, kSeedTime, 0});
    r.push_back({4, 1, "h1", 0100600, 2, 3, 4, 20, 2, 110, 210, 310, kSeedTime, 0});
    r.push_back({4, 2, "h2", 0100600, 2, 3, 4, 20, 2, 110, 210, 310, kSeedTime, 0});
    r.push_back({5, 2, "e", 040700, 2, 0, 0, 4096, 8, 12, 22, 32, kSeedTime, 1});
    r.push_back({6, 5, "x", 0100644, 1, 0, 0, 5, 1, 120, 220, 320, kSeedTime, 0});
    r.push_back({7, 2, "y", 0100644, 1, 0, 0, 7, 1, 130, 230, 330, kSeedTime, 0});
    return r;
}

inline Row& Find(Rows& rows, unsigned long long fid, const std::string& name) {
    for (Row& r : rows)
        if (r.fid == fid && r.name == name) return r;
    ADD_FAILURE() << "no row f" << fid << " '" << name << "'";
    static Row dummy;
    return dummy;
}

inline void Erase(Rows& rows, unsigned long long fid, const std::string& name) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.fid == fid && r.name == name; });
    if (it == rows.end())
        ADD_FAILURE() << "no row f" << fid << " '" << name << "'";
    else
        rows.erase(it);
}

inline recbuild::Header H(int32_t ts = kTs, uint64_t devt = 77, uint64_t seq = 1) {
    recbuild::Header h;
    h.devt = devt;
    h.seq = seq;
    h.timestamp = ts;
    return h;
}

// A record whose code the codec rejects (3, 24...): only the header fields.
inline FlrJrnCommandRaw HeaderOnlyCmd(uint32_t code, uint64_t devt) {
    FlrJrnCommandRaw c;
    memset(&c, 0, sizeof c);
    c.cmd = code;
    c.devt = devt;
    c.timestamp = kTs;
    return c;
}

// Applies each encoded record through ApplyJournal; returns the results.
inline std::vector<int> ApplyAll(DCSqliteDB* db, const std::vector<Bytes>& records) {
    std::vector<int> results;
    for (const Bytes& b : records) {
        recbuild::Record r(b);
        EXPECT_TRUE(r.ok) << "record does not decode";
        results.push_back(ApplyJournal(db, r.cmd));
    }
    return results;
}

}  // namespace jtest
