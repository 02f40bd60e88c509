// The catalogue oracle (scan_compare.h), on plain read-only SQLite.
#include "tests/support/scan_compare.h"

#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <unordered_map>

namespace dctest {

namespace {

// Holds what a FILES row needs only for the join: the FIDS row it claims, its parent's key and its
// own name. ReadCatalog turns these into the identifier and the full path.
struct RawRow {
    CatalogRow r;
    int64_t fidRowId = 0, pinode = 0;
    std::string name;
};

// SQLite normally hands back a handle even when opening fails, and the message has to be read from
// it before it is closed, hence the order here. After a failure *db is null and the caller has
// nothing to close.
bool Open(const std::string& path, sqlite3** db, std::string* error) {
    if (sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *error = path + ": " + (*db ? sqlite3_errmsg(*db) : "cannot open");
        sqlite3_close(*db);
        *db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(*db, 10000);
    return true;
}

// Calls fn once per result row; fn only reads columns, since the loop does the stepping. Rows
// handed over before a failing step stay with the caller, so what fn collected is complete only
// when this returns true.
bool Each(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& fn, std::string* error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) fn(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// Padding to 12 digits keeps the four parts apart: without it, parts 1, 0x23 and parts 0x12, 0x3
// would both start with 123.
std::string Hex(const int64_t* k) {
    char b[64];
    snprintf(b, sizeof b, "%012llx%012llx%012llx%012llx", (unsigned long long)k[0], (unsigned long long)k[1],
             (unsigned long long)k[2], (unsigned long long)k[3]);
    return b;
}

}  // namespace

// Loads both tables into memory and closes the databases before joining them. Inconsistent rows
// become faults and do not make the read fail. Results are added to *out without clearing it, so
// pass an empty Catalog.
bool ReadCatalog(const std::string& dbFolder, Catalog* out, std::string* error) {
    sqlite3 *files = nullptr, *fids = nullptr;
    if (!Open(dbFolder + "/.db.qz", &files, error)) return false;
    if (!Open(dbFolder + "/.fid.qz", &fids, error)) {
        sqlite3_close(files);
        return false;
    }
    std::unordered_map<int64_t, RawRow> rows;
    struct Fid {
        int64_t filesRow;
        std::string hex;
    };
    std::unordered_map<int64_t, Fid> fidRows;
    bool ok = Each(files,
                   "SELECT INODE,FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,TIME,"
                   "FILE_TYPE,NAME FROM FILES",
                   [&](sqlite3_stmt* s) {
                       RawRow x;
                       x.r.inode = sqlite3_column_int64(s, 0);
                       x.fidRowId = sqlite3_column_int64(s, 1);
                       x.pinode = sqlite3_column_int64(s, 2);
                       int64_t* cols[] = {&x.r.mode,  &x.r.nlink, &x.r.uid,   &x.r.gid,  &x.r.size,
                                          &x.r.blocks, &x.r.atime, &x.r.mtime, &x.r.ctime, &x.r.time,
                                          &x.r.type};
                       // The order of cols must match the SELECT: i = 0 stores column 3 (MODE) and
                       // i = 10 stores column 13 (FILE_TYPE), which leaves NAME at 14.
                       for (int i = 0; i < 11; ++i) *cols[i] = sqlite3_column_int64(s, 3 + i);
                       const unsigned char* t = sqlite3_column_text(s, 14);
                       x.name = t ? reinterpret_cast<const char*>(t) : "";
                       rows[x.r.inode] = x;
                   },
                   error) &&
              Each(fids, "SELECT FIDS_ROWID,FILES_ROWID,FID1,FID2,FID3,FID4 FROM FIDS",
                   [&](sqlite3_stmt* s) {
                       int64_t k[4];
                       for (int i = 0; i < 4; ++i) k[i] = sqlite3_column_int64(s, 2 + i);
                       fidRows[sqlite3_column_int64(s, 0)] = Fid{sqlite3_column_int64(s, 1), Hex(k)};
                   },
                   error);
    sqlite3_close(files);
    sqlite3_close(fids);
    if (!ok) return false;

    std::unordered_map<int64_t, int> fidsPerRow;
    for (auto& kv : fidRows) {
        auto it = rows.find(kv.second.filesRow);
        if (it == rows.end()) {
            out->faults.push_back("FIDS row " + std::to_string(kv.first) + " points at no FILES row");
            continue;
        }
        ++fidsPerRow[kv.second.filesRow];
    }
    std::unordered_map<int64_t, std::string> paths;
    // Climbs PINODE up to the row whose PINODE is 0, which has the empty path. With root 1, a (key
    // 2, parent 1) and b (key 3, parent 2), b asks for a, a asks for the root, and the results are
    // "a" and "a/b". Finished paths are kept in paths, so siblings do not climb again.
    std::function<bool(int64_t, std::string*, int)> pathOf = [&](int64_t inode, std::string* p, int depth) {
        auto c = paths.find(inode);
        if (c != paths.end()) {
            *p = c->second;
            return true;
        }
        auto it = rows.find(inode);
        // The depth limit ends the climb when PINODE values form a loop; such a row is then
        // reported like one whose parent is missing.
        if (it == rows.end() || depth > 4096) return false;
        if (it->second.pinode == 0) {
            *p = "";
        } else {
            std::string parent;
            if (!pathOf(it->second.pinode, &parent, depth + 1)) return false;
            *p = parent.empty() ? it->second.name : parent + "/" + it->second.name;
        }
        paths[inode] = *p;
        return true;
    };
    for (auto& kv : rows) {
        RawRow& x = kv.second;
        auto f = fidRows.find(x.fidRowId);
        // The pairing must hold both ways: FID_ROWID names a FIDS row, and that row's FILES_ROWID
        // names this row. Otherwise fid stays empty.
        if (f == fidRows.end() || f->second.filesRow != x.r.inode)
            out->faults.push_back("FILES row " + std::to_string(x.r.inode) + " (" + x.name +
                                  ") has no FIDS row of its own");
        else
            x.r.fid = f->second.hex;
        if (fidsPerRow[x.r.inode] > 1)
            out->faults.push_back("FILES row " + std::to_string(x.r.inode) + " (" + x.name + ") has " +
                                  std::to_string(fidsPerRow[x.r.inode]) + " FIDS rows");
        std::string p;
        if (!pathOf(x.r.inode, &p, 0)) {
            out->faults.push_back("FILES row " + std::to_string(x.r.inode) + " (" + x.name + ") has no parent row");
            continue;
        }
        out->rows[p].push_back(x.r);
    }
    return true;
}

std::vector<std::string> CompareCatalogs(const Catalog& a, const Catalog& b, bool folderCounts) {
    std::vector<std::string> d;
    for (const auto& f : a.faults) d.push_back("catalogue: " + f);
    for (const auto& f : b.faults) d.push_back("fresh scan: " + f);
    for (const auto& kv : a.rows) {
        if (kv.second.size() > 1) d.push_back(kv.first + ": " + std::to_string(kv.second.size()) + " rows");
        auto it = b.rows.find(kv.first);
        if (it == b.rows.end()) {
            d.push_back(kv.first + ": only in the catalogue");
            continue;
        }
        // ReadCatalog creates a path's entry only while adding a row to it, so index 0 exists on
        // both sides. Where a path has duplicates, just the first row is compared.
        const CatalogRow &x = kv.second[0], &y = it->second[0];
        struct Col {
            const char* name;
            int64_t CatalogRow::*m;
        };
        static const Col cols[] = {{"MODE", &CatalogRow::mode},   {"NLINK", &CatalogRow::nlink},
                                   {"UID", &CatalogRow::uid},     {"GID", &CatalogRow::gid},
                                   {"SIZE", &CatalogRow::size},   {"BLOCKSUSED", &CatalogRow::blocks},
                                   {"ATIME", &CatalogRow::atime}, {"MTIME", &CatalogRow::mtime},
                                   {"CTIME", &CatalogRow::ctime}, {"FILE_TYPE", &CatalogRow::type}};
        for (const Col& c : cols) {
            // Every walk reads folders, every reader of a link reads it.
            if (c.m == &CatalogRow::atime && (y.type == 1 || y.type == 2)) continue;
            // The exemption needs a folder on both sides: if the catalogue has type 0 where the
            // fresh scan found 1, these columns are still compared, beside the FILE_TYPE
            // difference.
            if (!folderCounts && y.type == 1 && x.type == 1 &&
                (c.m == &CatalogRow::nlink || c.m == &CatalogRow::size || c.m == &CatalogRow::blocks ||
                 c.m == &CatalogRow::mtime || c.m == &CatalogRow::ctime))
                continue;
            if (x.*c.m != y.*c.m)
                d.push_back(kv.first + ": " + c.name + " " + std::to_string(x.*c.m) + " (fresh scan " +
                            std::to_string(y.*c.m) + ")");
        }
        if (x.fid != y.fid) d.push_back(kv.first + ": identifier " + x.fid + " (fresh scan " + y.fid + ")");
    }
    for (const auto& kv : b.rows)
        if (!a.rows.count(kv.first)) d.push_back(kv.first + ": missing from the catalogue");
    return d;
}

// The bound is inclusive: with since 100, a row with TIME 100 counts and one with 99 does not. One
// recent row is enough for a path that has several.
std::set<std::string> RowsSince(const Catalog& c, int64_t since) {
    std::set<std::string> out;
    for (const auto& kv : c.rows)
        for (const CatalogRow& r : kv.second)
            if (r.time >= since) out.insert(kv.first);
    return out;
}

}  // namespace dctest
