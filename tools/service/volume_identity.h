// Which databases belong to which file system, across unmounts and mounts.
// The volume catalogue keys a volume by its mount point and names its
// database folder after a row number that a remount or a new device label
// changes, so neither says whose databases a folder holds. The service
// records, in its state folder (off every volume), per file system (its
// UUID, as the kernel reports it for the mounted file system) the creation
// time and the inode of the files database it built for it, and where that
// folder is. A volume mounted again is given back exactly those databases,
// moved to the folder its new row names; databases that match no record of
// that file system are never taken for its own. Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace volid {

// The UUID of the file system mounted at mountPoint, 32 lowercase hex
// digits; "" when the file system has none (tmpfs, say) or it cannot be
// asked.
std::string FsUuid(const std::string& mountPoint);

// The files database of a folder, as far as it tells whose it is.
struct Stamp {
    long long creation = 0;  // TIME.DB_CREATION_TIME (the full scan that built it)
    uint64_t ino = 0;        // inode of ".db.qz"
    uint64_t dev = 0;        // device of the folder
};

// Reads the stamp of the databases in folder. False with *why when there
// are none, or when they are not root's alone (a folder or file of another
// owner, a folder others may write, a symbolic link), or the full scan that
// built them never ended. busyMs: how long to wait for a writer.
bool ReadStamp(const std::string& folder, int busyMs, Stamp* st, std::string* why);

// Records folder as the databases of the file system uuid, mounted at
// mountPoint (a folder on the volume itself is recorded relative to its
// root, since a mount point may change). False with *why when the record
// cannot be written or the databases cannot be read (busyMs as above).
bool Record(const std::string& uuid, const std::string& mountPoint, const std::string& folder, int busyMs,
            std::string* why);

enum class Outcome {
    kNone,     // no identity (no UUID), or nothing recorded and nothing found
    kOwn,      // folder holds this file system's own databases (moved there, or already there)
    kLegacy,   // folder holds databases no record names (root's): kept as they are
    kRefused,  // folder held databases that are not this file system's; they were moved aside
    kGone,     // this file system's recorded databases are gone or do not match
};

struct Prepared {
    Outcome outcome = Outcome::kNone;
    std::string note;  // one clause for the log, "" when there is nothing to say
};

// Before a volume (mounted at mountPoint, device devt) is served with the
// databases in folder (its catalogue row's PATH_TO_DB): gives it back its
// own recorded databases, moved to folder when they are elsewhere, and
// moves aside (never deletes) databases in folder that are another's or
// match no record of it, so that a full scan never reuses them and their
// own volume can still take them back. A symbolic link or a folder that is
// not root's alone is left for the database-folder check to refuse. Databases
// no record names are kept
// as they are (kLegacy) only when the row is not new (rowIsNew: the volume
// scan just made it, so what is in its folder was left by a removed row).
Prepared Prepare(const std::string& mountPoint, uint64_t devt, const std::string& folder, bool rowIsNew);

// The folder holding the records: "<state>/service/volumes".
std::string RecordFolder();

}  // namespace volid
