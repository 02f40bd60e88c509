// The oracle for "is the catalogue right": every column of every FILES and
// FIDS row of one database folder against those of another, usually a fresh
// scan of the same tree. Rows are matched by their full path, built from the
// PINODE/NAME chain up to the root row (whose NAME is the scanned path), so
// the parent/name structure is compared too. The row keys (INODE, FID_ROWID,
// PINODE, FIDS_ROWID, FILES_ROWID) differ between catalogues; they are
// checked as the pairing they make: each FILES row has exactly one FIDS row,
// its own, and each FIDS row a FILES row. Every column's storage class is
// compared with its value. Columns that two right catalogues may still hold
// differently are left out only where a caller says so (OracleOptions).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace dctest {

// One FILES row with the columns of its own FIDS row.
struct CatalogueRow {
    long long inode = 0, mode = 0, nlink = 0, uid = 0, gid = 0, size = 0, blocks = 0;
    long long atime = 0, mtime = 0, ctime = 0, time = 0, type = 0;
    bool hasFid = false;  // false: no FIDS row of its own (a fault)
    long long fid[4] = {0, 0, 0, 0};  // FID1..FID4 as stored
    long long seqNum = 0, rescan = 0;
    // " NAME:class" for each column of the two rows that holds another
    // storage class than the library writes (INTEGER, NAME TEXT), "" when
    // none does; compared always.
    std::string storage;
};

struct Catalogue {
    std::string rootName;  // NAME of the root row (PINODE 0)
    // Path below the root ("" for the root itself) -> its rows, by INODE
    // (more than one: the name is there twice).
    std::map<std::string, std::vector<CatalogueRow>> rows;
    // Broken pairs and links: a FILES row without FIDS row of its own or with
    // more than one, a FIDS row that points at no FILES row, a FILES row whose
    // parent chain does not reach the root (such a row is not in rows).
    std::vector<std::string> faults;
};

// Reads folder/.db.qz and folder/.fid.qz read-only (waiting up to 10 s for a
// writer's lock). False with *error when either cannot be read whole.
bool ReadCatalogue(const std::string& folder, Catalogue* out, std::string* error);

// What a comparison leaves out. By default: only TIME (when the row was
// written) and RESCAN (the mark verify sets on every row it visits).
struct OracleOptions {
    // Compare ATIME. A live watch cannot: reading a file or folder moves its
    // access time without an event it listens to (the kernel reports reads,
    // and a utimensat of the access time alone, as FAN_ACCESS).
    bool atime = true;
    // With atime: compare it for folders and symbolic links too. Every walk
    // reads folders (relatime moves their access time on the first read
    // after a change), every reader of a link reads it.
    bool folderAndLinkAtime = true;
    // Compare CTIME. A model of the records that does not follow the
    // library's change-time rules cannot.
    bool ctime = true;
    // Compare the columns of a folder that its content changes (NLINK, SIZE,
    // BLOCKSUSED, MTIME, CTIME), which a running watch does not keep current
    // in every case.
    bool folderCounts = true;
    // Compare TIME: only two catalogues that should hold the same history
    // (a fresh scan writes its own time into every row).
    bool time = false;
    // Compare RESCAN.
    bool rescan = false;
};

// One line per difference, "" lines none: "- <path>: <columns>" for a row
// as want holds it, "+ <path>: <columns>" as got holds it (a path in one of
// them only has its one line), "- <path>: N rows" for a name want holds
// more than once, "- <fault>" for each fault of want; "+" the same for got.
std::vector<std::string> CatalogueDifferences(const Catalogue& want, const Catalogue& got,
                                              const OracleOptions& options = OracleOptions());

// The differences between the closed catalogues in the folders want
// (usually the fresh scan) and got, each line ended by "\n"; "" when they
// agree. A folder that cannot be read is a line "cannot read ...".
std::string CompareCatalogues(const std::string& want, const std::string& got,
                              const OracleOptions& options = OracleOptions());

// The paths (as in Catalogue::rows) with a row whose TIME is at least since.
std::set<std::string> RowsSince(const Catalogue& c, long long since);

}  // namespace dctest
