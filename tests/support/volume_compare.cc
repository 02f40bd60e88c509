// Catalogue against catalogue, by path (tests/support/volume_compare.h).
#include "tests/support/volume_compare.h"

#include <sqlite3.h>

#include <cstdint>
#include <vector>

namespace dctest {

// Reads a catalogue's FILES rows and their FIDS identifiers into memory, rebuilds paths by
// climbing parent inodes, and compares two such maps. CatalogueByPath closes the database before
// it builds a path, so that half works on the copied rows alone. CompareCatalogues loads one
// folder, then the other, and makes a pass over each map. A read failure also comes back as text,
// so only an empty result means equal.
bool CatalogueByPath(const std::string& dbFolder, std::map<std::string, std::string>* rows,
                     std::string* error) {
    rows->clear();
    sqlite3* db = nullptr;
    std::string files = dbFolder + "/.db.qz", fids = dbFolder + "/.fid.qz";
    int rc = sqlite3_open_v2(files.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        std::string attach = "ATTACH DATABASE '";
        // A single quote in the folder's name is doubled to stay inside the SQL literal: it's
        // becomes it''s.
        for (char c : fids) attach += c == '\'' ? std::string("''") : std::string(1, c);
        attach += "' AS F";
        rc = sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db,
                                "SELECT A.INODE, A.PINODE, A.NAME, A.MODE, A.NLINK, A.UID, A.GID, A.SIZE, "
                                "A.BLOCKSUSED, A.ATIME, A.MTIME, A.CTIME, A.FILE_TYPE, B.FID1, B.FID2, B.FID3, "
                                "B.FID4 FROM FILES A LEFT JOIN F.FIDS B ON B.FIDS_ROWID = A.FID_ROWID",
                                -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        *error = dbFolder + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // The message above must be copied out before this close, because it belongs to the
        // handle. SQLite can hand back a handle even when opening fails.
        sqlite3_close(db);
        return false;
    }
    struct Row {
        int64_t parent;
        std::string name, cols;
    };
    std::map<int64_t, Row> byInode;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Row r;
        r.parent = sqlite3_column_int64(st, 1);
        const unsigned char* n = sqlite3_column_text(st, 2);
        r.name = n ? reinterpret_cast<const char*>(n) : "";
        // Columns 3 to 16 run from MODE to FID4; the inode numbers serve only to build the path. A
        // row without a FIDS match ends in four NULLs.
        for (int c = 3; c <= 16; ++c) {
            const unsigned char* t = sqlite3_column_text(st, c);
            r.cols += std::string(t ? reinterpret_cast<const char*>(t) : "NULL") + (c < 16 ? "|" : "");
        }
        byInode[sqlite3_column_int64(st, 0)] = r;
    }
    bool ok = rc == SQLITE_DONE;
    if (!ok) *error = dbFolder + ": " + sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (!ok) return false;
    for (const auto& kv : byInode) {
        std::string path;
        int64_t cur = kv.first;
        // Climbs to the root, putting each name in front: g, then sub/g, then a/sub/g. The root's
        // own name is not added, so its path is empty. The bound ends a climb through parents that
        // form a loop.
        for (int depth = 0; depth < 4096; ++depth) {
            auto it = byInode.find(cur);
            if (it == byInode.end()) {
                path = "<orphan>/" + path;
                break;
            }
            if (it->second.parent == 0 || it->second.parent == cur) break;  // the root
            path = it->second.name + (path.empty() ? "" : "/" + path);
            cur = it->second.parent;
        }
        std::string key = path;
        if (rows->count(key)) key += " <duplicate " + std::to_string(kv.first) + ">";
        (*rows)[key] = kv.second.cols;
    }
    return true;
}

std::string CompareCatalogues(const std::string& a, const std::string& b) {
    std::map<std::string, std::string> ra, rb;
    std::string error;
    if (!CatalogueByPath(a, &ra, &error) || !CatalogueByPath(b, &rb, &error)) return error + "\n";
    std::string out;
    int lines = 0;
    // Counts every difference but keeps the text of the first 20: 25 differences give 20 lines and
    // then "5 more".
    auto add = [&](const std::string& l) {
        if (++lines <= 20) out += l + "\n";
    };
    for (const auto& kv : ra) {
        auto it = rb.find(kv.first);
        if (it == rb.end()) add("only in " + a + ": " + kv.first + " " + kv.second);
        else if (it->second != kv.second) add("differs: " + kv.first + ": " + kv.second + " vs " + it->second);
    }
    for (const auto& kv : rb)
        if (!ra.count(kv.first)) add("only in " + b + ": " + kv.first + " " + kv.second);
    if (lines > 20) out += std::to_string(lines - 20) + " more\n";
    return out;
}

}  // namespace dctest
