// The logic a live host runs the same for one tree (`dccatalog watch`) and
// for every monitored volume (`dccatalog service`): the keeper of one
// volume's catalogue (its database object, settle rules, reconcile passes,
// rebuilds, commits and closes), the driver-reader thread's capture loop and
// the database thread's loop that hands each record to its volume's keeper.
// The watch is the service's logic with one volume. Private to tools/.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dc/db_access.h"
#include "jrn/flr_jrn.h"
#include "tools/watch/entry_probe.h"
#include "tools/watch/watch_service.h"
#include "tools/watch/watch_settle.h"

namespace watchvol {

enum class VolState { kScanning, kWatched, kGone, kFailed };

// "scanning", "watched", "gone", "failed".
const char* StateName(VolState s);

// Where a volume lies and how its host treats it. Fixed for a keeper's life.
struct Place {
    std::string root;      // the tree (a volume's mount point)
    std::string dbFolder;  // its databases
    uint64_t devt = 0;     // the device number its records carry
    std::vector<std::string> scanSkip;    // folders a scan or pass leaves out
    std::vector<std::string> settleSkip;  // folders whose entries never get rows
    KernelProbe probe{-1};  // the settle rules' view of the disk (not owned)
    // The host waits for every pass and scan where it starts it (the watch:
    // its records wait in the journal buffer meanwhile). Otherwise they run in
    // the background and this volume's records are kept in memory meanwhile
    // (the service: the other volumes go on).
    bool wait = false;
    // A failure that leaves the volume unserved ends the host (the watch);
    // otherwise only this volume is given up (the service).
    bool fatal = false;
    // Counts the records applied to this volume when set (not owned).
    uint64_t* applied = nullptr;
    // Tells the host's supervisor the volume's state ("STATUS=..."), when set.
    std::function<void(const std::string&)> notify;
    // Lets go of the volume while it is idle (the service), so that it can
    // be unmounted: kIdleClose after the last applied record the databases
    // are closed (CloseHandle(0, ...)) and release drops the host's
    // descriptor of the volume; the next record opens them again, after
    // acquire has taken the descriptor back (false: the volume is not there).
    bool idleClose = false;
    std::function<void()> release;
    std::function<bool()> acquire;
};

// How long a volume with idleClose stays open after its last applied record.
extern const std::chrono::milliseconds kIdleClose;

// Keeps one volume's catalogue exact. Every operation belongs to the host's
// database thread (or to its main thread while the database thread is paused
// or not running); the shown* fields may be read by any thread.
class Keeper {
public:
    // w (not owned) outlives the keeper; cmd names the host in its lines.
    Keeper(watchsvc::Watch& w, const char* cmd, Place place);
    ~Keeper();
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;

    const std::string& Root() const { return p_.root; }
    const std::string& DbFolder() const { return p_.dbFolder; }
    uint64_t Devt() const { return p_.devt; }
    VolState State() const { return state_; }
    // The settle rules' counters; nullptr before the databases were first opened.
    const WatchSettler* Settler() const { return settler_.get(); }

    // Opens complete databases for journal application and applies what was
    // kept meanwhile. False when they cannot be opened (the volume failed).
    bool Open();
    // Rebuilds the catalogue by a full scan in a child process ("WHY;
    // rebuilding the catalogue of ROOT by a full scan"; no line when why is
    // empty); records captured meanwhile are applied after it, settled.
    void Rebuild(const std::string& why);
    // Brings the catalogue in line with the disk after changes it did not see
    // ("WHY; reconciling the catalogue of ROOT with the disk"; no line when
    // why is empty): the pending
    // journals are written and the reconcile pass runs in a child on the
    // closed databases; records captured meanwhile are applied after it. A
    // pass that cannot run or fails leaves a rebuild. A pass or scan that was
    // running is started again (its walk may have passed the lost changes).
    // unwatched: changes since the last commit went unseen (events lost, the
    // volume away); the pass records that window in the change store.
    void Reconcile(const std::string& why, bool unwatched = false);
    // Has the pass run at the host's reconcile marker, behind the records
    // queued before it (after an orderly end: the saved ones, which must be
    // applied before the pass, or their old attributes would undo what it
    // finds); the databases must be open.
    // lostSinceCommit: nothing watched the volume since its last commit (the
    // previous run stopped, in order or not); what happened
    // after its last commit is lost, and the pass records that window in the
    // change store (changes::RecordLost) once it is done.
    void ReconcileAtMarker(const std::string& why, bool lostSinceCommit = false);
    // At the reconcile marker: the pass asked for by ReconcileAtMarker.
    void RunDueReconcile();
    // Takes the end of the running pass or scan (with wait: waits for it,
    // and ends it once the stop or SIGTERM/SIGINT is set: SIGTERM, SIGKILL
    // after a second). Nothing when none runs.
    void Poll(bool wait);
    // The flag that stops a pass or scan waited for: the database thread's
    // stop (the default), or before it runs the main thread's.
    void SetStop(const std::atomic<bool>* stop) { stop_ = stop; }
    // One record of this volume: applied (settled) while watched, kept while
    // a pass or scan runs. A record that fails to apply reconciles the
    // volume. False when the volume does not take records (failed, gone).
    bool Take(const FlrJrnCommandRaw& rec, const unsigned char* data, size_t len);
    // One record the previous run saved (they come first, before any record
    // of this run): dropped, and counted, when a pass or scan of this run has
    // started already, because its walk saw the disk after the record and
    // the record's old attributes would undo what it found (a change made
    // while nothing ran has no event to put it back); else as Take.
    bool TakeSaved(const FlrJrnCommandRaw& rec, const unsigned char* data, size_t len);
    // A pass or scan of this run has started (it covers the saved records).
    bool Walked() const { return walk_ != nullptr; }
    // After the saved records: says once how many were dropped; true when
    // any were.
    bool EndReplay();
    // Runs the pass the settle rules asked for (changes left unapplied).
    void ReconcileIfLost();
    // Every event that happened before `second` has been read and its record
    // given to this volume (a commit or sync marker carries it): the change
    // store is told so with the next commit. Never moves back.
    void NoteCovered(long long second) { covered_ = second > covered_ ? second : covered_; }
    // Writes the pending journals and commits both transactions (files
    // database first), then begins them again; GRACEFUL_SHUTDOWN stays 0.
    void Commit();
    // Closes the databases for a request (every pending journal written);
    // when that fails the volume is rebuilt, and with mustAnswer the rebuild
    // is waited for and the rebuilt databases closed.
    void CloseForRequest(bool mustAnswer);
    // Opens them again after the request. One that fails (another process
    // holds a lock on them, say) leaves them closed, to be opened at the
    // next record or tick; only databases that are not sound are rebuilt.
    void Reopen();
    // At a tick: closes the databases of a volume idle for kIdleClose and
    // lets go of it; opens again the ones a failed open left closed, once
    // records wait for them.
    void IdleCheck();
    // Closed while idle (or after an open that failed).
    bool Idle() const { return idle_; }
    // The orderly close (reference time, DbShutDown unless eventsDropped).
    // True when the volume was watched and closed without loss; false with
    // *error when the close failed; true with nothing done otherwise.
    bool CloseInOrder(bool eventsDropped, std::string* error);
    // Leaves the volume: stops a running pass or scan, drops the database
    // object (not closed), gone.
    void Leave();
    // Stops a running pass or scan and drops the database object (the end).
    void Stop();
    // At the host's stop: ends a running pass or scan now (SIGTERM, SIGKILL
    // after a second); the volume stays unfinished, not recorded as closed
    // in order, and the next start runs it again.
    void StopWalk();

    // For the status file: the state, the seconds between the capture and
    // the application of the last record, the records kept meanwhile.
    std::atomic<int> shownState{0};
    std::atomic<long> shownLag{0};
    std::atomic<unsigned long> shownPending{0};
    // Why the volume failed ("" while it has not). Any thread.
    std::string Failure() const {
        std::lock_guard<std::mutex> g(failMu_);
        return failure_;
    }

private:
    void Show();
    void Fail(const std::string& text);
    void StartChild(bool reconcile);
    void StopChild();
    void ApplyKept();
    bool Apply(const FlrJrnCommandRaw& rec);
    // True when rec only concerns folders the catalogue leaves out (its
    // database folder, the host's own folders), as they are now.
    bool LeftOutOnly(const FlrJrnCommandRaw& rec);
    // Opens the databases closed while idle; false (still closed, and a
    // rebuild started when they are not sound) when that fails.
    bool Wake();

    watchsvc::Watch& w_;
    const char* cmd_;
    Place p_;
    VolState state_ = VolState::kScanning;
    std::unique_ptr<CumulativeJournal> db_;
    bool closed_ = false;  // closed for a request
    // The second the change store was last given for db_'s inserts
    // (changes::SetInsertSecond); -1: none since the databases opened.
    long long insertSecond_ = -1;
    // Applies what the settle rules decide to db_.
    LibraryEdits edits_;
    std::unique_ptr<WatchSettler> settler_;
    std::deque<std::string> kept_;  // records captured while a pass or scan runs
    pid_t pid_ = -1;                // the running pass or scan
    bool reconciling_ = false;      // that child is a pass
    const std::atomic<bool>* stop_;
    // The last pass or scan this run started ("the full scan", "the
    // reconcile pass"); nullptr before the first.
    const char* walk_ = nullptr;
    unsigned long long savedDropped_ = 0;  // saved records TakeSaved dropped
    bool due_ = false;    // a pass waits for the reconcile marker
    std::string dueWhy_;  // its reason
    bool idle_ = false;   // closed while idle, or an open failed: opened at the next record
    bool armed_ = false;  // open and counted in the host's idleArmed
    bool openFailed_ = false;  // the last open failed (said once)
    bool touched_ = false;     // idle, but the reader took the volume again for records left out
    std::chrono::steady_clock::time_point lastActive_{};
    mutable std::mutex failMu_;
    std::string failure_;  // what Fail said
    bool dueLost_ = false;      // that pass follows an unclean stop
    bool lostPending_ = false;  // the running pass does: record the lost window at its end
    long long lostAfter_ = -1;  // the last position committed when nothing watched began
    void MarkUnwatched();
    long long covered_ = 0;     // NoteCovered
    // The last removals of entries whose folder has no row: outside the
    // tree, or in a folder made and removed at once with its content, whose
    // creation found it gone (no row, no record) and whose removal comes
    // after theirs. When such a folder's removal gives its path, theirs
    // follow. Oldest first, at most kUnrowedLimit.
    struct Unrowed {
        fsf_fid parent, fid;
        std::string name;
    };
    std::deque<Unrowed> unrowed_;
    // The last entries recorded by RecordGoneEntry, with their paths: the
    // records of a folder's content may also come after the folder's own.
    std::deque<std::pair<fsf_fid, std::string>> goneRecently_;
    // Records the removal of the entry at path that never had a row, and of
    // what unrowed_ holds of its content.
    void RecordGoneEntry(const std::string& path, const fsf_fid& fid, int depth);
};

}  // namespace watchvol

namespace watchsvc {

// The in-band markers of a host: prefix + "overflow", "sync", ... The
// prefix keeps the two hosts' markers apart ("dccatalog-watch:").
struct Marks {
    explicit Marks(const std::string& prefix);
    std::string overflow, sync, stats, end, reconcile, commit, dropped, tick;
    // The reader's first record: what comes before it was saved by an
    // earlier run.
    std::string start;
};

// Installs the stop handler and the test seams (DCCATALOG_WATCH_TEST_SEAMS:
// SIGUSR1 injects an event-queue overflow, SIGUSR2 makes the next record of
// the tree (not one dropped as outside it) count as failed to apply; a
// value that begins with "/" names a file while
// which exists the database thread takes no record; while that name with
// ".reader" exists the reader takes no event and the stop's drain gets no
// margin, and the reader creates that name with ".held"; the reader writes
// the number of each sync marker it emits into that name with ".synced",
// and the number of events it has read into that name with ".read", when
// those files exist).
// Returns the signals the worker threads are started with blocked.
sigset_t InstallSignalsAndSeams();

// The driver-reader thread: the start marker, then batches of events into
// the journal buffer (at
// most one read per 5 ms slice while events keep coming), the markers asked
// for (sync after draining what the kernel holds, until one read leaves the
// queue empty; reconcile; stats, commit and, while passes or scans run,
// tick), the dropped marker after records were dropped at the buffer's cap,
// and at the stop a bounded drain and the end marker. what names the
// catalogues in its lines ("the catalogue of ROOT").
void RunCaptureLoop(Watch& w, const Marks& mk, const std::string& what);

// What the database thread's loop needs of its host.
class DbHost {
public:
    virtual ~DbHost() = default;
    // The keeper of the volume devt; nullptr when none is served.
    virtual watchvol::Keeper* Find(uint64_t devt) = 0;
    // Every served volume.
    virtual void ForEach(const std::function<void(watchvol::Keeper&)>& f) = 0;
    // Each record read (taken: a keeper took it).
    virtual void Counted(const FlrJrnCommandRaw& rec, bool taken) {
        (void)rec;
        (void)taken;
    }
    // At a request's pause, before the databases are closed.
    virtual void BeforePause() {}
    // The statistics lines.
    virtual void LogStats() = 0;
};

// The database thread: each record to its volume's keeper; a damaged record
// reconciles every volume, an overflow marker too, a record that fails only
// its own; the markers' work; at the end every watched volume closed in
// order (recorded as clean unless events or records were dropped).
void RunDbLoop(Watch& w, const Marks& mk, DbHost& h);

// The orderly end of both threads within the drain limit: the reader drains
// and sends the end marker (bounded by the limit plus a margin), the
// database thread applies up to it until the limit, then stops.
void EndThreads(Watch& w, std::thread& reader, std::thread& db);

// The last line of an orderly stop: with records dropped at the buffer's
// cap, nothing was saved and the next start reconciles what (kExitOk);
// else ReportStopped.
int ReportEnd(const char* cmd, bool saved, unsigned long long dropped, const std::string& what);

}  // namespace watchsvc
