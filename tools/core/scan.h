// The full scan of a tree into its databases: a walker that reads the tree
// relative to directory descriptors (openat, fdopendir, fstatat), gives each
// entry its file identifier (FidAt, the packing of FlrDriver::getFID), does
// not follow symbolic links, stays on the root's file system and leaves out
// database folders; and ScanTree, which feeds the walk into a
// DCSqliteDBSortedInsert on a second thread. Used by `dccatalog scan` and by
// the watch for its initial scan and rescans.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "jrn/fsf_fid.h"

namespace scan {

// One entry found by the walk. Folders are numbered 0 (the root), 1, 2, ...
// in the order they are found; an entry's parent is such a number, and a
// folder is always delivered before any entry inside it.
struct WalkItem {
    struct stat st;
    fsf_fid fid;
    std::string name;        // short name; the root's is the root path
    uint32_t parent = 0;     // folder number of the containing folder (root: 0)
    int64_t folder = -1;     // this entry's folder number, -1 when not a folder
    // Its place among the entries delivered from its folder, in listing
    // order (the root: 0). With one thread an entry's position in the walk
    // follows from these and the folder tree; with more, this is how a
    // consumer finds it.
    uint32_t index = 0;
};

struct WalkOptions {
    std::string root;                      // canonical absolute path
    std::vector<std::string> skipFolders;  // absolute paths never entered nor listed
    const std::atomic<bool>* stop = nullptr;  // set: the walk ends early (result false)
    // Called about every 200 ms on a walking thread (one at a time) with the
    // entries found so far and the folder being read.
    std::function<void(uint64_t entries, const std::string& folder)> onProgress;
    // Folders read at the same time: the calling thread and threads - 1
    // more. With one, folders are read depth first, each one's sub-folders
    // in listing order, and the entries come in that order. With more, the
    // order between folders is not fixed (nor the folder numbers), but a
    // folder still comes before everything inside it.
    unsigned threads = 1;
};

struct WalkStats {
    uint64_t entries = 0;      // delivered, root included
    uint64_t folders = 0;
    uint64_t files = 0;        // regular files
    uint64_t symlinks = 0;
    uint64_t others = 0;       // devices, FIFOs, sockets
    uint64_t skippedDbFolders = 0;
    uint64_t otherFileSystems = 0;  // mount points below root, not entered
    uint64_t vanished = 0;     // removed between listing and examining
    // Folders that moved between listing and entering, entered through
    // their file handle where they are now (their content is walked; where
    // they went is for the events to tell).
    uint64_t movedDuringWalk = 0;
    // Folders listed a second time (moved during the walk to a part still
    // to be read): delivered and entered once only.
    uint64_t seenTwice = 0;
    std::vector<std::string> warnings;  // folders that could not be read
};

// Walks the tree and hands every entry to sink, in order; sink returning
// false ends the walk. Returns true when the walk completed; false with
// *error (one line naming the path and the cause) when it could not go on or
// was stopped. Runs on the calling thread (and opt.threads - 1 more).
bool WalkTree(const WalkOptions& opt, const std::function<bool(WalkItem&&)>& sink, WalkStats* stats,
              std::string* error);

// The same walk, handing the entries over in batches (in order, each batch
// in order); sink is called from the walking threads, one call at a time.
// What sink throws on the calling thread is passed on once the other
// threads have ended; on another thread it ends the walk with an error.
using BatchSink = std::function<bool(std::vector<WalkItem>&&)>;
bool WalkTreeBatches(const WalkOptions& opt, const BatchSink& sink, WalkStats* stats, std::string* error);

struct ScanOptions {
    std::string root;       // canonical absolute path of the tree
    std::string dbFolder;   // database folder of the tree
    std::vector<std::string> skipFolders;
    bool force = false;     // scan even when the databases are good
    bool twoThreads = true; // walk and insert on separate threads
    // Threads that read folders (twoThreads only; else the walk runs on the
    // inserting thread alone).
    unsigned walkThreads = 4;
    bool timeIndex = true;  // add the IN_TIME index that `changed` reads
    // More indexes of the files database (their CREATE INDEX texts), built
    // with the others in the scan's one transaction.
    std::vector<std::string> extraIndexes;
    // Drop IN_PINODE and IN_FID while the rows are loaded and build them
    // again, from the same texts, after the last row.
    bool lateIndexes = true;
    // SQLite page cache of each of the two connections during the scan, in
    // KiB; 0 keeps the handle's own. Bounds the scan's memory: the rows are
    // written in ascending key order, so a small cache costs little.
    unsigned cacheKiB = 16384;
    // Writes the pending identifier rows (FlushAllFids) after this many
    // entries that are not folders; 0 leaves it to the library's batch limit
    // ("SortedInsertMapSize"). Each batch is still written in identifier order.
    uint64_t batch = 100000;
    const std::atomic<bool>* stop = nullptr;
    std::function<void(uint64_t entries, const std::string& folder)> onProgress;
};

struct ScanResult {
    bool wasGood = false;   // IsDbGood said good before the scan
    bool scanned = false;   // a full scan was written
    WalkStats walk;
    double seconds = 0;
    unsigned long referenceTime = 0;  // the reference time stored by CloseHandle
    // The change store's horizon: `changed --all` is complete from this
    // second on (the second after the walk read its last entry).
    long long horizon = 0;
    std::string error;      // one line when the result is not kExitOk
};

// IsDbGood; when not good (or force): CreateDb, a DCSqliteDBSortedInsert
// opened with OpenHandle, one Insert per entry, UpdateTimesForFullScan,
// CloseHandle(now). Returns kExitOk (also when the databases were good and
// force is false: nothing is written, wasGood is true), kExitError with
// result->error otherwise. A failed scan leaves databases that IsDbGood
// refuses, and the error says so. The calling thread owns the database
// object; the walk runs on a second thread when twoThreads is set.
int ScanTree(const ScanOptions& opt, ScanResult* result);

// The index that lets `changed` find rows by change time without reading
// the whole FILES table.
extern const char* const kTimeIndexSql;

}  // namespace scan
