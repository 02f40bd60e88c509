// The catalogue oracle (catalogue_oracle.h) on plain read-only SQLite, so
// that tests of the tool's processes need not link the library.
#include "tests/support/catalogue_oracle.h"

#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <unordered_map>

namespace dctest {

namespace {

// A FILES row: its columns as the oracle keeps them, and the links to its
// FIDS row and parent, which only the pairing and the path use.
struct FilesRow {
    CatalogueRow row;
    // A PINODE of 0 marks the root row; any other value is the INODE of the parent's row.
    long long fidRowId = 0, pinode = 0;
    std::string name;
};

// The link back to the FILES row is kept because a pair counts only when both rows point at each
// other.
struct FidsRow {
    long long fidsRowId = 0, filesRowId = 0, seqNum = 0, rescan = 0;
    long long fid[4] = {0, 0, 0, 0};
    std::string storage;
};

// The columns of the current row of s that do not hold the storage class
// the library writes (column text: TEXT; every other column: INTEGER), as
// "NAME:class" words: the host's SQL compares 5, 5.0 and '5' differently.
std::string OddStorage(sqlite3_stmt* s, int textColumn) {
    // Indexed by SQLite's type codes, which run from 1 (integer) to 5 (null); entry 0 is only a
    // filler.
    static const char* const kClass[] = {"", "integer", "real", "text", "blob", "null"};
    std::string out;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const int type = sqlite3_column_type(s, i);
        if (type != (i == textColumn ? SQLITE_TEXT : SQLITE_INTEGER))
            out += std::string(" ") + sqlite3_column_name(s, i) + ":" + kClass[type];
    }
    // Each word has a leading space, so a SIZE stored as text gives " SIZE:text", and a row with
    // the expected classes gives an empty string.
    return out;
}

// Runs sql on the database file at path (read-only, waiting up to 10 s for a
// writer's lock) and calls row for each result row. False with *error when
// the file cannot be opened or the rows cannot be read to the end.
bool EachRow(const std::string& path, const char* sql, const std::function<void(sqlite3_stmt*)>& row,
             std::string* error) {
    // Both start as null, so the cleanup below works wherever the sequence stops: finalizing or
    // closing a null pointer does nothing.
    sqlite3* db = nullptr;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    }
    // A failed open or prepare skips the loop with its code kept in rc. After each row rc goes
    // back to SQLITE_OK to allow the next step, so only a read that reached the end leaves
    // SQLITE_DONE. An empty table does so at once and counts as success.
    while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        row(s);
        rc = SQLITE_OK;
    }
    // The text belongs to the connection, so it is copied before the close.
    if (rc != SQLITE_DONE) *error = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return rc == SQLITE_DONE;
}

// With the root name "/data", the path "a/b" becomes "/data/a/b", and the root's own empty path
// becomes "/data".
std::string Full(const Catalogue& c, const std::string& path) {
    return path.empty() ? c.rootName : c.rootName + "/" + path;
}

// The columns of r that options compare, as "NAME=value" words.
std::string Columns(const CatalogueRow& r, const OracleOptions& o) {
    // FILE_TYPE 1 is treated as a folder and 2 as a symbolic link. counts is false only for a
    // folder when folderCounts is off; files and links always show these columns.
    const bool folder = r.type == 1, link = r.type == 2;
    const bool counts = o.folderCounts || !folder;
    char buf[160];
    // The mode is printed in octal, so a stored 33188 reads as MODE=100644.
    snprintf(buf, sizeof buf, "MODE=%llo", static_cast<unsigned long long>(r.mode));
    std::string s = buf;
    // Rows are compared by this text alone, so a column left out here is a column not compared.
    auto add = [&s](const char* name, long long v, bool on) {
        if (on) s += std::string(" ") + name + "=" + std::to_string(v);
    };
    add("NLINK", r.nlink, counts);
    add("UID", r.uid, true);
    add("GID", r.gid, true);
    add("SIZE", r.size, counts);
    add("BLOCKSUSED", r.blocks, counts);
    add("ATIME", r.atime, o.atime && (o.folderAndLinkAtime || !(folder || link)));
    add("MTIME", r.mtime, counts);
    add("CTIME", r.ctime, o.ctime && counts);
    add("FILE_TYPE", r.type, true);
    if (r.hasFid) {
        snprintf(buf, sizeof buf, " FID=%016llx.%016llx.%016llx.%016llx",
                 static_cast<unsigned long long>(r.fid[0]), static_cast<unsigned long long>(r.fid[1]),
                 static_cast<unsigned long long>(r.fid[2]), static_cast<unsigned long long>(r.fid[3]));
        s += buf;
    } else {
        s += " FID=none";
    }
    // Without a FIDS row of its own, SEQNUM and RESCAN are just the defaults, so they are not
    // shown as if they had been read.
    add("SEQNUM", r.seqNum, r.hasFid);
    add("RESCAN", r.rescan, r.hasFid && o.rescan);
    add("TIME", r.time, o.time);
    if (!r.storage.empty()) s += " STORAGE" + r.storage;
    return s;
}

}  // namespace

bool ReadCatalogue(const std::string& folder, Catalogue* out, std::string* error) {
    *out = Catalogue();
    // The path and pairing maps below hold pointers into these two vectors, so nothing may be
    // added to them once the reading is done.
    std::vector<FilesRow> files;  // by INODE
    std::vector<FidsRow> fids;
    bool ok = EachRow(folder + "/.db.qz",
                      "SELECT INODE,FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,TIME,"
                      "FILE_TYPE,NAME FROM FILES ORDER BY INODE",
                      [&](sqlite3_stmt* s) {
                          FilesRow r;
                          CatalogueRow& c = r.row;
                          // The order must match the SELECT list: columns 0 to 13 go through these
                          // pointers, and NAME follows as column 14. A column added to the query
                          // has to be added here, and the indexes moved with it.
                          long long* cols[] = {&c.inode, &r.fidRowId, &r.pinode, &c.mode,   &c.nlink,
                                               &c.uid,   &c.gid,      &c.size,   &c.blocks, &c.atime,
                                               &c.mtime, &c.ctime,    &c.time,   &c.type};
                          for (int i = 0; i < 14; ++i) *cols[i] = sqlite3_column_int64(s, i);
                          c.storage = OddStorage(s, 14);
                          const unsigned char* t = sqlite3_column_text(s, 14);
                          // The byte count is used so that a name containing a zero byte is kept
                          // whole. A NULL name stays empty and shows up through its storage class.
                          if (t) r.name.assign(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, 14));
                          files.push_back(r);
                      },
                      error) &&
              EachRow(folder + "/.fid.qz",
                      "SELECT FIDS_ROWID,FILES_ROWID,SEQNUM,RESCAN,FID1,FID2,FID3,FID4 FROM FIDS",
                      [&](sqlite3_stmt* s) {
                          FidsRow f;
                          long long* cols[] = {&f.fidsRowId, &f.filesRowId, &f.seqNum, &f.rescan,
                                               &f.fid[0],    &f.fid[1],     &f.fid[2], &f.fid[3]};
                          for (int i = 0; i < 8; ++i) *cols[i] = sqlite3_column_int64(s, i);
                          // No column index equals -1, so all eight columns are expected to be
                          // integers.
                          f.storage = OddStorage(s, -1);
                          fids.push_back(f);
                      },
                      error);
    // The second file is not read if the first one failed, so *error describes the first failure.
    // *out is still empty at this point.
    if (!ok) return false;
    std::unordered_map<long long, const FilesRow*> byInode;
    for (const FilesRow& r : files) byInode[r.row.inode] = &r;
    std::unordered_map<long long, const FidsRow*> fidByKey;
    std::unordered_map<long long, int> fidsPerRow;
    // Counts the FIDS rows that claim each FILES row, which later exposes extra ones. A row that
    // claims a missing FILES row becomes a fault straight away.
    for (const FidsRow& f : fids) {
        fidByKey[f.fidsRowId] = &f;
        if (byInode.count(f.filesRowId))
            ++fidsPerRow[f.filesRowId];
        else
            out->faults.push_back("FIDS row " + std::to_string(f.fidsRowId) + " points at no FILES row");
    }
    std::unordered_map<long long, std::string> paths;
    // Builds a path by climbing the PINODE links, storing each finished path so that siblings do
    // not climb again. With a root of INODE 1, "a" (INODE 5, PINODE 1) and "b" (INODE 9, PINODE
    // 5), row 9 yields "a/b". The root's name is left out here and put back by Full. A missing
    // parent or a loop makes the whole chain below it fail.
    std::function<bool(const FilesRow&, std::string*, int)> pathOf = [&](const FilesRow& r, std::string* p,
                                                                         int depth) {
        auto known = paths.find(r.row.inode);
        if (known != paths.end()) {
            *p = known->second;
            return true;
        }
        if (r.pinode == 0) {
            *p = "";
        } else {
            auto up = byInode.find(r.pinode);
            std::string parent;
            // A chain this long is a loop of PINODEs.
            if (up == byInode.end() || depth > 4096 || !pathOf(*up->second, &parent, depth + 1)) return false;
            *p = parent.empty() ? r.name : parent + "/" + r.name;
        }
        paths[r.row.inode] = *p;
        return true;
    };
    for (const FilesRow& r : files) {  // by INODE
        const long long inode = r.row.inode;
        const std::string which = "FILES row " + std::to_string(inode) + " (" + r.name + ")";
        CatalogueRow row = r.row;
        auto f = fidByKey.find(r.fidRowId);
        // The link must hold both ways. If FILES row 5 names FIDS row 7 but that row names FILES
        // row 6, row 5 has no pair; it is still listed, with hasFid false.
        if (f == fidByKey.end() || f->second->filesRowId != inode) {
            out->faults.push_back(which + " has no FIDS row of its own");
        } else {
            row.hasFid = true;
            for (int i = 0; i < 4; ++i) row.fid[i] = f->second->fid[i];
            row.seqNum = f->second->seqNum;
            row.rescan = f->second->rescan;
            row.storage += f->second->storage;
        }
        if (fidsPerRow[inode] > 1)
            out->faults.push_back(which + " has " + std::to_string(fidsPerRow[inode]) + " FIDS rows");
        std::string p;
        if (!pathOf(r, &p, 0)) {
            out->faults.push_back(which + " has no parent row");
            // A row without a path cannot be matched with the other catalogue, so it appears only
            // among the faults.
            continue;
        }
        // If several rows have PINODE 0, the one with the lowest INODE gives the root name. The
        // others join it under the empty path and are reported as duplicate rows.
        if (r.pinode == 0 && out->rows.find("") == out->rows.end()) out->rootName = r.name;
        out->rows[p].push_back(row);
    }
    return true;
}

std::vector<std::string> CatalogueDifferences(const Catalogue& want, const Catalogue& got,
                                              const OracleOptions& options) {
    std::vector<std::string> d;
    using Texts = std::map<std::string, std::vector<std::string>>;
    // Faults and duplicate paths are reported for each side on its own, so two catalogues with the
    // same fault still do not count as equal. Keys are full paths, which makes a different root
    // name show up on every row.
    auto side = [&](const Catalogue& c, const std::string& sign, Texts* texts) {
        for (const std::string& f : c.faults) d.push_back(sign + " " + f);
        for (const auto& kv : c.rows) {
            const std::string path = Full(c, kv.first);
            if (kv.second.size() > 1)
                d.push_back(sign + " " + path + ": " + std::to_string(kv.second.size()) + " rows");
            for (const CatalogueRow& r : kv.second) (*texts)[path].push_back(Columns(r, options));
        }
    };
    Texts a, b;
    side(want, "-", &a);
    side(got, "+", &b);
    for (const auto& kv : a) {
        auto it = b.find(kv.first);
        // The row texts of a path are compared as a whole and in INODE order. One differing column
        // therefore prints all rows that both sides have for that path.
        if (it != b.end() && it->second == kv.second) continue;
        for (const std::string& t : kv.second) d.push_back("- " + kv.first + ": " + t);
        if (it != b.end())
            for (const std::string& t : it->second) d.push_back("+ " + kv.first + ": " + t);
    }
    // Paths found on both sides were handled above, so only those that got alone holds are left.
    for (const auto& kv : b)
        if (!a.count(kv.first))
            for (const std::string& t : kv.second) d.push_back("+ " + kv.first + ": " + t);
    return d;
}

std::string CompareCatalogues(const std::string& want, const std::string& got, const OracleOptions& options) {
    Catalogue a, b;
    std::string error;
    // A read failure comes back as a non-empty result, so a caller that tests for "" cannot
    // mistake it for agreement.
    if (!ReadCatalogue(want, &a, &error) || !ReadCatalogue(got, &b, &error)) return "cannot read " + error + "\n";
    std::string out;
    for (const std::string& line : CatalogueDifferences(a, b, options)) out += line + "\n";
    return out;
}

// The bound is inclusive, and a path with several rows appears once if at least one of them is
// recent enough. The root appears as the empty string.
std::set<std::string> RowsSince(const Catalogue& c, long long since) {
    std::set<std::string> out;
    for (const auto& kv : c.rows)
        for (const CatalogueRow& r : kv.second)
            if (r.time >= since) out.insert(kv.first);
    return out;
}

}  // namespace dctest
