// Real directory trees for database tests: a small builder that lays out
// folders, files, hard links, a symbolic link and a FIFO under a temporary
// folder; a scan helper that walks such a tree the way the host's full scan
// does (lstat, the real FlrDriver::getFID, breadth first) and inserts every
// entry through a DCSqliteDB (normally a DCSqliteDBSortedInsert); and readers
// that return every FILES and FIDS row of an open pair for comparison.
//
// Typical use:
//   dctest::TempDir tmp;
//   dctest::BuildTree(tmp / "tree", {2, 3, 5, true, true, true});
//   DCSqliteDBSortedInsert db(tmp / "dbdir");
//   db.CreateDb(); db.OpenHandle(false, false);
//   dctest::ScanTree(&db, tmp / "tree");        // root row: PINODE 0, NAME = root path
//   db.UpdateTimesForFullScan(); db.CloseHandle(time(nullptr), false);
// Tests in any area may reuse these helpers; they throw std::runtime_error
// (with the path and strerror) when the file system refuses something.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "jrn/fsf_fid.h"

class DCSqliteDB;

namespace dctest {

struct TreeShape {
    int depth = 2;               // folder levels below the root
    int foldersPerFolder = 2;    // sub-folders in every folder above the last level
    int filesPerFolder = 3;      // regular files "f<i>" in every folder (i-th file has i bytes)
    bool hardLinks = true;       // a second name "link0" for "f0" in each folder with files
    bool symlink = true;         // one symbolic link "sym" in the root (target "f0")
    bool fifo = true;            // one FIFO "fifo" in the root
};

// Creates the tree below root (root is created too). Returns the number of
// entries below the root (names, so a hard link counts once per name).
size_t BuildTree(const std::string& root, const TreeShape& shape);

struct ScanStats {
    size_t folders = 0;  // the root included
    size_t others = 0;
};

// Walks root breadth first with lstat and FlrDriver::getFID(path, false) and
// calls db->Insert(record, parent FILES key, 7) for every entry (the root
// first, with PINODE 0 and its full path as name; folders with type 1). The
// database must be open. Throws on a failing system call; passes database
// exceptions on.
ScanStats ScanTree(DCSqliteDB* db, const std::string& root);

// One FILES row. Integer columns read with sqlite3_column_int64.
struct FilesRow {
    long long inode = 0, fidRowId = 0, pinode = 0, mode = 0, nlink = 0, uid = 0, gid = 0;
    long long size = 0, blocks = 0, atime = 0, mtime = 0, ctime = 0, time = 0, fileType = 0;
    std::string name;
    bool operator==(const FilesRow& o) const;
};
// One FIDS row.
struct FidsRow {
    long long fidsRowId = 0, filesRowId = 0, seqNum = 0, rescan = 0;
    fsf_fid fid{};
};

// All rows, ordered by key, read on the given connection (use the object's
// own handle, e.g. db.FilesHandle()->db_m, to see its open transaction).
std::vector<FilesRow> ReadFilesRows(sqlite3* filesDb);
std::vector<FidsRow> ReadFidsRows(sqlite3* fidDb);
// The same through a fresh read-only connection to a closed database file.
std::vector<FilesRow> ReadFilesRows(const std::string& dbPath);
std::vector<FidsRow> ReadFidsRows(const std::string& fidDbPath);

// Runs a query returning one integer (first column of the first row; -1
// when there is no row).
long long QueryInt(sqlite3* db, const std::string& sql);

// Every path below root (root included) with its lstat result, keyed by
// path.
std::map<std::string, struct stat> ListTree(const std::string& root);

}  // namespace dctest
