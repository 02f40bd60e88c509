// One volume's part of a live watch, shared by `dccatalog watch ROOT` (one
// tree) and `dccatalog service` (every monitored volume): opening the
// volume's journal database, closing it in good order, and rebuilding its
// catalogue by a full scan in a child process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buffer/DCHelper.h"
#include "dc/db_access.h"
#include "jrn/flr_jrn.h"

namespace watchvol {

// Opens dbFolder's databases for journal application as a CumulativeJournal
// with devt set, the name index every event lookup needs, and the caches
// bounded by cachePragma ("PRAGMA cache_size=-<KiB>"). True with *db set;
// false with *error naming the folder and the cause (*db then empty).
bool OpenJournalDb(const std::string& dbFolder, uint64_t devt, const std::string& cachePragma,
                   std::unique_ptr<CumulativeJournal>* db, std::string* error);

// Closes db in good order (reference time now, pending journals written) and
// records the clean close with buf->DbShutDown(devt) unless eventsDropped
// (events were lost: the next start must reconcile). True when the
// databases were closed without loss; false with *error saying why they are left
// marked as incomplete (the next start then rebuilds them). The database
// thread (or the one that owns db).
bool CloseInOrder(CumulativeJournal* db, PersistentDCRawBuffer* buf, uint64_t devt,
                  bool eventsDropped, std::string* error);

// Starts this program with args (argv[0] first) as a child process that
// runs with no signal blocked. It gets no descriptor of this one but fds:
// each (descriptor here, number in the child). Returns the child's pid, or
// -1 with *err set to the errno value. Any thread.
pid_t SpawnSelf(const std::vector<std::string>& args, const std::vector<std::pair<int, int>>& fds, int* err);

// Starts the full scan of root into fresh databases in dbFolder as a child
// process (this program as `watch --scan-only --parent PID`), leaving out
// skip; with reconcile set the child runs the reconcile pass on the existing
// databases instead (`watch --reconcile-only`). The child's own queues, sort
// map and index build never grow the calling long-running process; it runs
// with no signal blocked. Returns the child's pid, or -1 with *error.
pid_t StartScan(const std::string& root, const std::string& dbFolder,
                const std::vector<std::string>& skip, const std::string& logOption,
                bool reconcile, std::string* error);

// Polls the scan child: 0 while it runs, 1 when it completed, -1 when it
// failed or was stopped. With wait set, waits for the end (sending SIGTERM
// once *stop is set).
int ScanState(pid_t pid, bool wait, const std::atomic<bool>* stop);

// (parent folder identifier, name) of the folders below root that never
// enter the catalogue (paths outside root are left out).
std::vector<std::pair<fsf_fid, std::string>> SkipPairs(const std::string& root,
                                                       const std::vector<std::string>& paths);

// The index of FILES by (PINODE, NAME) that event lookups need.
extern const char* const kNameIndexSql;

}  // namespace watchvol
