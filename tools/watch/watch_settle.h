// What the watch must settle before an event record reaches ApplyJournal,
// because only the catalogue knows it: whether the entry lies inside the
// watched tree, whether a new name belongs to a file that already has one,
// what a rename replaced, and whether a record's effect is already in the
// catalogue (records captured while a full scan ran are replayed after it).
// Every record is made idempotent against the catalogue's current rows, so
// replaying a change that the scan already saw changes nothing.
// docs/watch.md lists the rules. Database thread only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dc/db_access.h"
#include "jrn/flr_jrn.h"
#include "tools/watch/fan_source.h"

class WatchSettler {
public:
    struct Counters {
        uint64_t records = 0;    // records handed to Apply
        uint64_t applied = 0;    // records passed to ApplyJournal (own ones included)
        uint64_t outside = 0;    // dropped: outside the watched tree
        uint64_t already = 0;    // skipped: already in the catalogue, or nothing to undo
        uint64_t converted = 0;  // LINK<->CREATE, rename in/out of the tree
        uint64_t walkedIn = 0;   // entries added by walking a folder moved in
        uint64_t nlinkFixed = 0; // rows whose link count was set from the disk
        uint64_t failed = 0;     // ApplyJournal returned 0 or a lookup failed
    };

    // db is the open journal database of the watched tree (not owned);
    // opener reopens entries of its file system; skip lists (parent folder
    // identifier, name) pairs that are never entered (database and state
    // folders inside the tree).
    WatchSettler(CumulativeJournal* db, const FidOpener& opener, uint64_t devt,
                 std::vector<std::pair<fsf_fid, std::string>> skip);

    // A new database object after a rebuild. Not owned.
    void SetDb(CumulativeJournal* db) { db_ = db; }

    // Settles and applies one record from the event source. Returns false when
    // applying failed: the catalogue may now be stale and must be rebuilt.
    // Never throws.
    bool Apply(const FlrJrnCommandRaw& rec);

    const Counters& Stats() const { return counters_; }

private:
    enum class Outcome { kApplied, kSkipped, kDropped };

    bool Run(FlrJrnCommandRaw& rec);  // ApplyJournal; false when it failed
    unsigned long long ParentRow(const fsf_fid& fid);
    bool NameRow(unsigned long long parent, const char* name, unsigned long long* inode,
                 unsigned long long* fidsRow, bool* folder, fsf_fid* fid);
    int Rows(const fsf_fid& fid);
    bool Skipped(const fsf_fid& parent, const char* name) const;
    // Sets the link count and change time of every row of a live file that
    // disagrees with the disk. All names of a file share them, but a rename
    // moves the change time of the renamed row only, and a scan that ran
    // while links changed may have read different counts for different
    // names (names outside the tree count too).
    void SyncNlink(const fsf_fid& fid);
    // The link count of a folder counts its subfolders: no record carries
    // it, so it is set from the disk when the folder's attributes are.
    void SyncFolderNlink(const fsf_fid& fid);

    Outcome NewName(const FlrJrnCommandRaw& rec);
    bool Remove(const FlrJrnCommandRaw& rec);
    bool RmDir(const FlrJrnCommandRaw& rec);
    bool Rename(const FlrJrnCommandRaw& rec);
    bool SetAttr(const FlrJrnCommandRaw& rec);

    // Removes the name (parent, name) holding fid, as a REMOVE record (a
    // file) or by deleting the folder's rows and everything below.
    bool RemoveName(const FlrJrnCommandRaw& like, const fsf_fid& parentFid, const char* name,
                    unsigned long long inode, unsigned long long fidsRow, bool folder,
                    const fsf_fid& fid);
    // Adds the entry fid under (parentFid, name) and, for a folder, all below.
    bool AddSubtree(const FlrJrnCommandRaw& like, const fsf_fid& parentFid, const char* name,
                    const fsf_fid& fid);
    // Builds and settles the record of one entry found on disk.
    Outcome AddEntry(const FlrJrnCommandRaw& like, const fsf_fid& parentFid, const char* name,
                     const fsf_fid& fid, const struct stat& st, const char* linkTarget);

    CumulativeJournal* db_;
    FidOpener opener_;
    uint64_t devt_;
    std::set<std::pair<std::string, std::string>> skip_;  // (fid bytes, name)
    Counters counters_;
};
