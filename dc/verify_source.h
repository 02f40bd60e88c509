// Folder listings for DCSqliteDB::Verify read by the host ahead of the
// pass: the host's own threads open the folders the pass has queued, read
// their entries, lstat them and read their identifiers, while the pass, on
// its one thread, does the lookups and comparisons. The pass takes each
// listing in the order it queued the folders and handles its entries in the
// order they were read, so its lines and its report are those of a pass
// that reads every folder itself. A folder the host did not read (too
// large, a path too long, not read ahead) the pass reads itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/FlrDriver.h"

// One entry of a folder, as the pass would have examined it.
struct VerifyEntry {
    std::string name;
    struct stat st;
    int statErr = 0;  // errno of its fstatat (st then unset)
    fsf_fid fid;
    int fidErr = 0;  // FidAt's result (fid then unset); only when statErr is 0
};

// How reading one folder ended.
enum class VerifyListing {
    kRead,      // entries hold the whole folder (readErr: a read error after them, 0 none)
    kVanished,  // removed, or replaced since it was queued (no longer a folder, another inode)
    kOpenFailed,  // cannot be opened for another cause: openErr
    kNotRead,   // the source did not read it: the pass reads it itself
};

struct VerifyFolderListing {
    VerifyListing result = VerifyListing::kNotRead;
    int openErr = 0, readErr = 0;
    std::vector<VerifyEntry> entries;
};

// Implemented by the host. Both calls come from the thread that runs the
// pass; an implementation reads on threads of its own.
class VerifyEntrySource {
public:
    virtual ~VerifyEntrySource() = default;
    // The pass queued the folder at path (the root as given, or below it),
    // which lstat found with dev and ino. rootFd is the root's descriptor
    // (the pass's, valid for the whole pass), given with the root's call.
    virtual void Queued(const std::string& path, dev_t dev, ino_t ino, int rootFd) = 0;
    // The listing of the folder queued first of those not taken yet
    // (path, for a check), waiting until it is read. Must not throw.
    virtual void Take(const std::string& path, VerifyFolderListing* out) = 0;
};
