// The state of a running watch or service that its threads
// (tools/watch/watch_keeper.cc) and its control channel
// (tools/watch/watch_control.cc) share. Private to tools/.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "buffer/DCHelper.h"
#include "dc/db_access.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/watch/db_requests.h"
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
    const char* cmd = kCmd;  // the host's name in its lines ("watch", "service")

    std::atomic<bool> stopReader{false};
    std::atomic<bool> stopDb{false};  // stored with mu held (waits test it)
    std::atomic<bool> eventsDropped{false};  // the drain left events in the kernel
    std::atomic<bool> dbDone{false};
    std::atomic<bool> fatal{false};
    std::atomic<bool> closeFailed{false};  // the final close did not mark the databases good
    std::atomic<uint64_t> overflows{0};
    std::atomic<uint64_t> rescans{0};
    std::atomic<uint64_t> reconciles{0};
    // Passes and scans running in the background; the reader sends tick
    // markers meanwhile, at which the database thread looks for their ends.
    std::atomic<int> scansRunning{0};
    // Volumes open that close when idle: the reader sends ticks meanwhile,
    // at which the database thread closes the ones idle long enough.
    std::atomic<int> idleArmed{0};
    // Records the journal buffer dropped at its size cap that a reconcile
    // pass has covered (the buffer's count when the pass began). Written by
    // the database thread, read by the reader.
    std::atomic<unsigned long long> droppedReconciled{0};
    std::mutex shutdownMu;  // serialises the two threads' shutdown calls

    // Guards the stop and the end between the threads (stopDb, fatal,
    // dbDone, drainDeadline): waits on cv test them.
    std::mutex mu;
    std::condition_variable cv;
    // The requests' pauses and the reconcile, to the database thread by way
    // of the reader.
    DbRequests requests;
    // When the reader's last drain of the kernel queue must end.
    std::chrono::steady_clock::time_point drainDeadline = std::chrono::steady_clock::time_point::max();

    // Never called with mu held.
    void Fatal(const std::string& text) {
        cli::Error(cmd, text);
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

// Tells systemd the state of a Type=notify unit ("READY=1", "STATUS=...",
// "STOPPING=1"; lines may be joined). Does nothing outside such a unit, or
// in a build without libsystemd. Any thread.
void NotifySystemd(const std::string& state);

// ---- pieces the watch and the service run alike -------------------------

// Fills w's run settings: the statistics interval, the drain limit, the
// commit interval and the page cache from the settings, the first three
// overridden by --stats-interval, --drain-seconds and --commit-seconds;
// --bounded-queue; the run token of this process. kExitOk, or the usage
// error's code (printed for cmd) when an option is not a number.
int ReadRunSettings(Watch& w, const char* cmd);

// The journal buffer and cache folders: the settings, else own + "/buffer"
// and own + "/cache".
void ChooseBufferFolders(Watch& w, const std::string& own);

// Creates each folder (and its parents); false with the error printed for cmd.
bool MakeFolders(const char* cmd, std::initializer_list<std::string> folders);

// Opens the persistent journal buffer (fresh: a new one), takes whether a
// rescan is needed, clears stray folders and lists the devices closed in
// good order. False with the error printed for cmd.
bool OpenBuffer(Watch& w, const char* cmd, bool fresh, bool* rescanNeeded,
                std::list<std::string>* gracefullyClosed);

// Installs the stop handler (and, with DCCATALOG_WATCH_TEST_SEAMS set, the
// test seams usr1 and usr2); returns the signals the worker threads are
// started with blocked, so that only the main thread sees them.
sigset_t InstallSignals(void (*usr1)(int), void (*usr2)(int));

// The reader thread's capture: fanotify batches into the journal buffer,
// with overflowMark (+ the run token) written after a batch that lost events.
// The body may set afterRead before its first read.
struct Capture {
    Watch& w;
    std::string overflowMark;
    FanSource::RecordSink sink;
    // Run after every batch (and its overflow marker), when set.
    std::function<void()> afterRead;
    // Every event that happened before this second has been read: the
    // second in which the last read that found the kernel's queue empty
    // began (0: none yet).
    int64_t coveredSecond = 0;
    // One batch, waiting up to timeoutMs; the number of events read.
    int Read(int timeoutMs);
    // Writes mark + the run token as a text record.
    void Emit(const std::string& mark);
    // Writes mark + " " + number + the run token as a text record.
    void Emit(const std::string& mark, uint64_t number);
    // Emits mark when seconds (0: never) have passed since *last, which then
    // becomes now.
    void EmitEvery(const std::string& mark, unsigned long seconds, std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::time_point* last);
};

// Runs the reader thread's body between the buffer's driver-thread start
// and shutdown; a failure in it ends the watch (fatal, buffer aborted).
void RunReader(Watch& w, const std::string& overflowMark, const std::function<void(Capture&)>& body);

// The database thread's next buffered record: false when reading the buffer
// failed (the watch is then ending), else true with *got telling whether a
// record was there.
bool ReadEntry(Watch& w, unsigned char** data, int* len, bool* got);

// Takes the run token off the marker text *m when it is this run's (true);
// a marker of an earlier run loses its own token (false).
bool OwnMarker(const Watch& w, std::string* m);

// The database thread's end: the buffer is told, then the main thread
// (dbDone).
void FinishDbThread(Watch& w);

// The last line of an orderly stop; kExitOk when the buffer was saved.
int ReportStopped(const char* cmd, bool saved);

}  // namespace watchsvc
