// The reconcile pass: brings an existing catalogue in line with the disk
// after changes it did not see (a stop, a crash, lost events), without
// rebuilding it. One walk of the tree (scan::WalkTree) is merged in bulk with
// the rows read once in key order: first by file identifier, then by parent
// and name. New entries get rows, vanished rows go, moved or renamed entries
// are re-parented, changed attributes are rewritten, and a pair left
// inconsistent by a death between the two databases' commits is repaired.
// Deletions and moves are made in an order the disk could have taken, so
// the change store names every gone path (docs/watch.md).
// Rows that did not change keep their TIME; every row the pass writes gets
// the pass's time, and so does everything below a moved folder.
//
// Memory is bounded, whatever the size of the tree: the entries (and the
// FIDS rows) pass through four sorters, each holding at most
// Options::sortBytes in memory and spilling sorted runs to unnamed temporary
// files in the database folder (about 140 bytes per entry on disk, per
// sorter, each file gone once read); at most two fill at once, and at most
// two are read at once, each through at most 128 buffers of 64 KiB. Besides:
// two page caches of Options::cacheKiB, and 12 bytes per folder (its FILES
// key and alias; the walk keeps about 70 more per folder while it runs, and
// the pass 20 for the folder tree that places the entries in walk order);
// the walking threads' batches, at most four batches of 4,096 FILES rows
// read ahead of the merge, and with Options::checkIntegrity the two check
// connections' page caches (SQLite's default, 2 MiB each).
// What grows with the differences only: about 150 bytes per row that
// matches no entry by identifier (vanished, replaced, hard-linked names,
// repaired rows) plus its name, and about 150 bytes per moved entry plus
// its old and new names.
// Used by `dccatalog scan --reconcile` and by the watch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/core/scan.h"

namespace reconcile {

struct Options {
    std::string root;      // canonical absolute path of the tree
    std::string dbFolder;  // its database folder
    std::vector<std::string> skipFolders;
    // The TIME the pass gives to the rows it writes (an entry's change time
    // when that is later); 0: the current time.
    unsigned long stamp = 0;
    // True: close with CloseHandle(now, false) (the databases are then good
    // for IsDbGood); false: the watch's close, GRACEFUL_SHUTDOWN stays 0.
    bool closeClean = true;
    // SQLite page cache per connection, KiB; 0: keep the handle's. The rows
    // are read in key order once, so a small cache costs little.
    unsigned cacheKiB = 4096;
    // Memory of each of the pass's four sorters, bytes: the entries beyond
    // it go to sorted runs on disk.
    size_t sortBytes = 16u << 20;
    // Folders read at the same time by the walk (scan::WalkOptions::threads).
    // The pass's result does not depend on it: every entry takes the place
    // a walk on one thread would have given it.
    unsigned walkThreads = 4;
    // Run PRAGMA integrity_check on both files beside the walk (Trusted's
    // check); when it fails, the pass drops its work and fails with
    // Result::untrusted set, before writing anything.
    bool checkIntegrity = false;
    const std::atomic<bool>* stop = nullptr;
    std::function<void(uint64_t entries, const std::string& folder)> onProgress;
};

struct Result {
    scan::WalkStats walk;
    uint64_t unchanged = 0;   // rows left as they were (TIME kept)
    uint64_t added = 0;       // new rows
    uint64_t removed = 0;     // FILES rows deleted
    uint64_t moved = 0;       // re-parented or renamed
    uint64_t changed = 0;     // attributes rewritten (TIME moved)
    uint64_t atimeOnly = 0;   // only ATIME rewritten (TIME kept)
    uint64_t repaired = 0;    // identifier rows added, fixed or removed
    uint64_t duplicates = 0;  // entries the walk met twice (moved during it)
    unsigned long stamp = 0;  // the TIME given to written rows (their change time when later)
    double seconds = 0;
    std::string error;        // one line when the result is not kExitOk
    // The integrity check (Options::checkIntegrity) failed; error is then
    // Trusted's reason, one line naming the file and the cause.
    bool untrusted = false;
};

// Whether the databases in dbFolder can be reconciled: both files open,
// PRAGMA integrity_check answers ok, the schema version is 10.1 and a full
// scan completed (the graceful-shutdown flag is not looked at). False with
// *why, one line naming the file and the cause. Never throws. Any thread.
// With integrity false, all but the integrity check (the part that reads
// every page): for a caller whose pass runs it (Options::checkIntegrity).
bool Trusted(const std::string& dbFolder, std::string* why, bool integrity = true);

// Runs the pass on the databases of dbFolder, which no other object may have
// open. Returns kExitOk with *result filled, kExitError with result->error;
// a failed pass leaves the databases as the last commit left them (the pass
// commits only at its end), GRACEFUL_SHUTDOWN 0. Runs on the calling thread,
// Options::walkThreads - 1 more while it walks, one that reads the FIDS rows
// and, with Options::checkIntegrity, two for the checks.
int Reconcile(const Options& opt, Result* result);

}  // namespace reconcile
