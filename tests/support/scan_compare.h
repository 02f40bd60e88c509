// A column-by-column oracle for catalogues: reads a database folder's FILES
// and FIDS rows by full path (names joined along PINODE from the root row)
// and compares two catalogues on every column except TIME, including the
// identifier and the pairing of FILES and FIDS rows. Tests compare the
// catalogue a run left with a fresh scan of the quiet tree.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace dctest {

struct CatalogRow {
    int64_t inode = 0, mode = 0, nlink = 0, uid = 0, gid = 0, size = 0, blocks = 0;
    int64_t atime = 0, mtime = 0, ctime = 0, time = 0, type = 0;
    std::string fid;  // FID1..FID4 of its FIDS row in hex, "" without one
};

struct Catalog {
    // Full path relative to the root row ("" for the root) -> its rows
    // (more than one means duplicates).
    std::map<std::string, std::vector<CatalogRow>> rows;
    // Broken pairs and links: a FILES row without FIDS row or with another
    // FID_ROWID, a FIDS row without FILES row, a row whose parent is missing.
    std::vector<std::string> faults;
};

// Reads dbFolder/.db.qz and dbFolder/.fid.qz read-only. False with *error
// when either cannot be read.
bool ReadCatalog(const std::string& dbFolder, Catalog* out, std::string* error);

// One line per difference between a (the catalogue under test) and b (a
// fresh scan): paths in only one, duplicates, faults of a, and each column
// but TIME that differs. ATIME of folders and symbolic links is left out
// (every walk reads folders, every reader of a link reads it); with folderCounts false, so are the columns of a folder that its
// content changes (NLINK, SIZE, BLOCKSUSED, MTIME, CTIME), which a running
// watch does not keep current yet. Empty when they agree.
std::vector<std::string> CompareCatalogs(const Catalog& a, const Catalog& b, bool folderCounts = true);

// Paths whose TIME is at least since.
std::set<std::string> RowsSince(const Catalog& c, int64_t since);

}  // namespace dctest
