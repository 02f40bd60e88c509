// The state of a running watch that its threads (tools/watch/watch.cc) and
// its control channel (tools/watch/watch_control.cc) share. Private to
// tools/watch/.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "buffer/DCHelper.h"
#include "dc/db_access.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/watch/fan_source.h"
#include "tools/watch/watch.h"
#include "tools/watch/watch_settle.h"

namespace watchsvc {

const char* const kCmd = "watch";

struct Watch {
    // Fixed at start.
    dbloc::Location loc;
    std::string bufferDir, cacheDir;
    unsigned long statsInterval = 600, drainSeconds = 30;
    unsigned long commitSeconds = 60;  // commit the open transaction at least this often
    std::string cachePragma;  // "PRAGMA cache_size=-<KiB>" for both connections
    bool boundedQueue = false;
    cli::Parsed args;
    // Ends every marker this run writes: " <pid>.<start time>".
    std::string runToken;
    int verbosity = -1;  // the library log's level as this process set it
    bool logFile = false;  // the library log goes to a file (not stderr)
    ServedCommands served;

    std::unique_ptr<FanSource> src;
    std::unique_ptr<PersistentDCRawBuffer> buf;
    std::unique_ptr<CumulativeJournal> db;  // database thread once it runs
    std::unique_ptr<WatchSettler> settler;

    std::atomic<bool> stopReader{false};
    std::atomic<bool> stopDb{false};  // stored with mu held (waits test it)
    std::atomic<bool> eventsDropped{false};  // the drain left events in the kernel
    std::atomic<bool> dbDone{false};
    std::atomic<bool> fatal{false};
    std::atomic<bool> closeFailed{false};  // the final close did not mark the databases good
    std::atomic<uint64_t> overflows{0};
    std::atomic<uint64_t> rescans{0};
    std::atomic<uint64_t> reconciles{0};
    // Records the journal buffer dropped at its size cap that a reconcile
    // pass has covered (the buffer's count when the pass began). Written by
    // the database thread, read by the reader.
    std::atomic<unsigned long long> droppedReconciled{0};
    std::mutex shutdownMu;  // serialises the two threads' shutdown calls

    // Request handshake between the main thread and the other two.
    std::mutex mu;
    std::condition_variable cv;
    bool syncWanted = false;   // main -> reader: drain and send a sync marker
    // Requests the reader has taken; their sync markers carry the number, so
    // a marker sent again (its first may have been dropped with a block at
    // the buffer's cap) never answers a later request early.
    uint64_t syncTaken = 0;
    // main -> reader: send the reconcile marker (the pass runs at it, after
    // the records queued before it, while capture goes on behind it).
    bool reconcileWanted = false;
    std::string reconcileWhy;  // the start's reason, for the database thread
    // The database thread takes a request (clears pauseWanted) at its sync
    // marker, sets paused once the databases are closed, and clears paused
    // again when told to resume; the next request waits for that, so that
    // it is never answered by, nor lost to, the pause of the one before.
    bool pauseWanted = false;  // main -> db: close at the sync marker and wait
    bool paused = false;       // db -> main
    bool resume = false;       // main -> db
    // When the reader's last drain of the kernel queue must end.
    std::chrono::steady_clock::time_point drainDeadline = std::chrono::steady_clock::time_point::max();

    // Never called with mu held.
    void Fatal(const std::string& text) {
        cli::Error(kCmd, text);
        {
            std::lock_guard<std::mutex> g(mu);
            fatal.store(true);
        }
        cv.notify_all();
    }
};

// The watch's library log: a file chosen by --log or the configuration,
// stderr with -v, else discarded. Main thread only.
void SetWatchLog(Watch& w);

}  // namespace watchsvc
