// A strong oracle for "is the catalogue right": every column of every FILES
// and FIDS row of one database folder compared with those of another
// (usually a fresh scan of the same tree), except TIME and the row keys
// (INODE, FID_ROWID, PINODE, FIDS_ROWID, FILES_ROWID) and RESCAN, the mark
// verify sets on every row it visits. Rows are matched by
// their full path, built from the PINODE/NAME chain, so the parent/name
// structure is compared too.
#pragma once

#include <map>
#include <string>

namespace dctest {

// The rows of the closed database pair in folder (".db.qz", ".fid.qz"), one
// line per path: "MODE=... NLINK=... UID=... GID=... SIZE=... BLOCKSUSED=...
// ATIME=... MTIME=... CTIME=... FILE_TYPE=... FID=... SEQNUM=...".
// A row whose parent or FIDS row is missing is listed under "BROKEN <inode>".
// Adds a test failure when the databases cannot be read.
struct OracleOptions {
    // Compare ATIME. A live watch cannot: reading a file or folder moves its
    // access time without an event it listens to (the kernel reports reads,
    // and a utimensat of the access time alone, as FAN_ACCESS).
    bool atime = true;
    // Compare CTIME. A model of the records that does not follow the
    // library's change-time rules cannot.
    bool ctime = true;
};

std::map<std::string, std::string> CatalogueByPath(const std::string& folder,
                                                   const OracleOptions& options = OracleOptions());

// The differences between the catalogue in want and the one in got: "" when
// every row agrees, else one line per path ("- path: want", "+ path: got").
// Both folders must hold closed databases.
std::string CompareCatalogues(const std::string& want, const std::string& got,
                              const OracleOptions& options = OracleOptions());

}  // namespace dctest
