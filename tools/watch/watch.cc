// `dccatalog watch ROOT`: keeps ROOT's catalogue current from live file-system
// events. The host's two threads: the driver-reader thread reads fanotify
// events (tools/watch/fan_source.h) and appends each raw record to the persistent
// journal buffer; the database thread reads them back, decodes them, settles
// them against the catalogue (tools/watch/watch_settle.h) and applies them to a
// CumulativeJournal. The main thread starts both, serves `changed` and
// `verify` requests from other processes over the control channel
// (tools/watch/watch_control.h), and ends everything in order on SIGINT or
// SIGTERM. docs/watch.md is the manual.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef DCCATALOG_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "buffer/DCHelper.h"
#include "dc/db_access.h"
#include "dc/journal_stats.h"
#include "platform/EvDebug.h"
#include "platform/FlrDriver.h"
#include "platform/QZPlatformInfo.h"
#include "platform/UDC_DBMS.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/core/exit_codes.h"
#include "tools/core/libcall.h"
#include "tools/core/output.h"
#include "tools/core/reconcile.h"
#include "tools/core/scan.h"
#include "tools/watch/fan_source.h"
#include "tools/watch/watch.h"
#include "tools/watch/watch_control.h"
#include "tools/watch/watch_service.h"
#include "tools/watch/watch_settle.h"
#include "tools/watch/watch_volume.h"

static const char* kWatchHelp =
    "Usage: dccatalog watch [--db DIR] [--stats-interval SECONDS] [--drain-seconds SECONDS]\n"
    "                       [--commit-seconds SECONDS] [--bounded-queue] [--rescan] ROOT\n"
    "\n"
    "Keeps ROOT's catalogue current from live file-system events until SIGINT or\n"
    "SIGTERM. Needs root (fanotify file-system marks, Linux 5.17 or later).\n"
    "Every start replays the records saved by an orderly end, then reconciles\n"
    "the catalogue with the disk (one walk; rows that did not change keep their\n"
    "time), with events captured from before the walk starts. Only databases\n"
    "that cannot be trusted (missing, damaged, another schema version, no\n"
    "completed scan) are rebuilt by a full scan.\n"
    "\n"
    "  --stats-interval S  log the journal statistics every S seconds (setting\n"
    "                      nWatchStatsInterval; default 600, 0: only at the end)\n"
    "  --drain-seconds S   at the end, apply buffered records for at most S\n"
    "                      seconds before saving the rest (nWatchDrainSeconds;\n"
    "                      default 30)\n"
    "  --commit-seconds S  commit the applied records at least every S seconds\n"
    "                      (nWatchCommitSeconds; default 60)\n"
    "  --bounded-queue     use the kernel's event queue limit instead of an\n"
    "                      unlimited queue (an overflow then triggers a\n"
    "                      reconcile)\n"
    "  --rescan            rebuild the catalogue by a full scan instead of\n"
    "                      reconciling it (every row gets a new time)\n"
    "\n"
    "While it runs, 'dccatalog changed ROOT' and 'dccatalog verify ROOT' are\n"
    "answered by this process, after it has applied every event so far.\n"
    "Buffer and cache folders: settings dRawBufferDir and dCacheRootDir, by\n"
    "default <state>/watch/<name>/buffer and .../cache.\n";

using watchsvc::kCmd;
using watchsvc::Setting;
using watchsvc::Watch;

namespace {

const char* const kSection = "DataClassification";
// In-band markers from the driver-reader thread to the database thread.
const std::string kMarkOverflow = "dccatalog-watch:overflow";
const std::string kMarkSync = "dccatalog-watch:sync";
const std::string kMarkStats = "dccatalog-watch:stats";
const std::string kMarkEnd = "dccatalog-watch:end";
const std::string kMarkReconcile = "dccatalog-watch:reconcile";
const std::string kMarkCommit = "dccatalog-watch:commit";
// The shortest time between two reads of the event queue while events keep
// coming (see ReaderThread): what the catalogue may lag for it.
constexpr std::chrono::milliseconds kReadSlice(5);
// The journal buffer dropped records at its size cap (a wake-up: the
// database thread reconciles when its count shows drops no pass covered).
const std::string kMarkDropped = "dccatalog-watch:dropped";

EvDebug g_log;

// How long past the drain limit the reader may still take events from the
// kernel queue at the end.
const int kReaderDrainMarginSeconds = 20;

using watchvol::kNameIndexSql;

// Test seams (DCCATALOG_WATCH_TEST_SEAMS): SIGUSR1 injects an event-queue
// overflow, SIGUSR2 makes the next record count as failed to apply.
std::atomic<bool> g_injectOverflow{false};
std::atomic<bool> g_failNextRecord{false};

// A file named by DCCATALOG_WATCH_TEST_SEAMS (a value beginning with '/'):
// while it exists the database thread takes no record, so the buffer fills.
const char* g_stallFile = nullptr;

void OnUsr1(int) { g_injectOverflow.store(true); }
void OnUsr2(int) { g_failNextRecord.store(true); }

std::string Dirname(const std::string& p) {
    size_t s = p.find_last_of('/');
    if (s == std::string::npos) return ".";
    return s == 0 ? "/" : p.substr(0, s);
}

// Tells systemd the service's state (a Type=notify unit): "READY=1" once
// answers are current, "STATUS=..." while it scans, "STOPPING=1". Does
// nothing outside such a unit. Any thread.
void Notify(const std::string& state) {
#ifdef DCCATALOG_HAVE_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

}  // namespace

void watchsvc::SetWatchLog(Watch& w) {
    cli::ApplyLogOptions(w.args);
    if (w.verbosity < 0) w.verbosity = dclog::Verbosity();
    dclog::SetVerbosity(w.verbosity);
    // Without -v the library's lines go only to a log file the user chose
    // (--log, DCCATALOG_LOG_FILE, dLogFile); stderr gets the watch's own
    // lines, one per event a user must know of.
    std::string configured = w.args.Get("log");
    const char* env = std::getenv("DCCATALOG_LOG_FILE");
    if (configured.empty() && env && *env) configured = env;
    if (configured.empty()) QZPlatformInfo().getString(kSection, "dLogFile", &configured);
    w.logFile = w.args.Has("log") || (!configured.empty() && !w.args.Has("verbose"));
}

namespace {

using watchsvc::SetWatchLog;

// ---- database side ------------------------------------------------------

bool OpenJournalDb(Watch& w) {
    std::string error;
    if (watchvol::OpenJournalDb(w.loc.dbFolder, w.loc.devt, w.cachePragma, &w.db, &error)) return true;
    w.Fatal(error);
    return false;
}

// The scan itself, in the process that runs `watch --scan-only`: fresh
// databases filled by a full scan, and the name index the watch needs.
int ScanOnly(const dbloc::Location& loc, const std::vector<std::string>& skip) {
    scan::ScanOptions so;
    so.root = loc.root;
    so.dbFolder = loc.dbFolder;
    so.skipFolders = loc.skipFolders;
    so.skipFolders.insert(so.skipFolders.end(), skip.begin(), skip.end());
    so.force = true;
    so.stop = &cli::g_stop;
    // On a terminal the scan shows how far it got, as `dccatalog scan` does.
    out::ProgressLine progress(cli::StderrIsTerminal());
    const auto start = std::chrono::steady_clock::now();
    so.onProgress = [&](uint64_t entries, const std::string& folder) {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char head[96];
        snprintf(head, sizeof head, "%llu entries  %.0f/s  %.1fs  ", static_cast<unsigned long long>(entries),
                 secs > 0 ? entries / secs : 0.0, secs);
        progress.Show(head + folder);
    };
    scan::ScanResult r;
    int scanned = scan::ScanTree(so, &r);
    progress.Done();
    if (scanned != kExitOk) {
        if (!cli::g_stop.load()) cli::Error(kCmd, "the full scan of " + loc.root + " failed: " + r.error);
        return kExitError;
    }
    sqlite3* db = nullptr;
    std::string path = loc.dbFolder + "/.db.qz";
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kNameIndexSql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        cli::Error(kCmd, path + ": cannot add the name index: " + (db ? sqlite3_errmsg(db) : "open failed"));
        sqlite3_close(db);
        return kExitError;
    }
    sqlite3_close(db);
    char line[256];
    snprintf(line, sizeof line, "full scan of %s done: %llu entries in %.1f s", loc.root.c_str(),
             static_cast<unsigned long long>(r.walk.entries), r.seconds);
    cli::Note(kCmd, line);
    return kExitOk;
}

// The reconcile pass, in the process that runs `watch --reconcile-only`: the
// watch's databases are closed meanwhile; GRACEFUL_SHUTDOWN stays 0.
int ReconcileOnly(const dbloc::Location& loc, const std::vector<std::string>& skip) {
    reconcile::Options ro;
    ro.root = loc.root;
    ro.dbFolder = loc.dbFolder;
    ro.skipFolders = loc.skipFolders;
    ro.skipFolders.insert(ro.skipFolders.end(), skip.begin(), skip.end());
    ro.closeClean = false;
    ro.stop = &cli::g_stop;
    reconcile::Result r;
    if (reconcile::Reconcile(ro, &r) != kExitOk) {
        if (!cli::g_stop.load()) cli::Error(kCmd, "the reconcile of " + loc.root + " failed: " + r.error);
        return kExitError;
    }
    char line[512];
    snprintf(line, sizeof line,
             "reconciled %s: %llu entries in %.1f s: %llu unchanged, %llu added, %llu removed, %llu moved, "
             "%llu changed, %llu identifier rows repaired",
             loc.root.c_str(), (unsigned long long)r.walk.entries, r.seconds, (unsigned long long)r.unchanged,
             (unsigned long long)r.added, (unsigned long long)r.removed, (unsigned long long)r.moved,
             (unsigned long long)r.changed, (unsigned long long)r.repaired);
    cli::Note(kCmd, line);
    return kExitOk;
}

// Full scan into fresh databases; the database object must be closed. It
// runs in a child process (this program as `watch --scan-only`), so the
// scan's queues, sort map and index build never grow this long-running
// process; the reader keeps capturing meanwhile. A set stop flag ends it.
// With reconcile set the child runs the reconcile pass instead.
bool FullScan(Watch& w, const std::atomic<bool>* stop, bool reconcile = false) {
    std::string error;
    pid_t pid = watchvol::StartScan(w.loc.root, w.loc.dbFolder, {w.bufferDir, w.cacheDir},
                                    w.args.Has("log") ? w.args.Get("log") : "", reconcile, &error);
    if (pid < 0) {
        w.Fatal(error);
        return false;
    }
    if (watchvol::ScanState(pid, true, stop) == 1) return true;
    if (stop && stop->load()) return false;
    if (reconcile) return false;  // the caller rebuilds instead
    w.Fatal("the full scan of " + w.loc.root + " did not complete");
    return false;
}

// Rebuilds the catalogue while the reader keeps capturing: records added
// from now on are applied after the scan and find their effect present.
bool Rebuild(Watch& w, const std::string& reason) {
    w.droppedReconciled.store(w.buf->GetDroppedRecords());
    ++w.rescans;
    cli::Note(kCmd, reason + "; rebuilding the catalogue of " + w.loc.root + " by a full scan");
    Notify("STATUS=rebuilding the catalogue of " + w.loc.root + " by a full scan");
    if (w.db) {
        try {
            w.db->CloseHandle(0, false);
        } catch (const std::exception&) {
            // Pending journals are moot: the scan replaces everything.
        }
        w.db.reset();
    }
    if (!FullScan(w, &w.stopDb)) return false;
    if (!OpenJournalDb(w)) return false;
    w.settler->SetDb(w.db.get());
    Notify("STATUS=watching " + w.loc.root);
    return true;
}

// Brings the catalogue in line with the disk after events were lost (or
// while no watch ran) without rebuilding it: the pending journals are
// written, the pass runs in a child on the closed databases, and the records
// captured meanwhile are applied after it, settled as after a rebuild. When
// the pass cannot run or fails, the catalogue is rebuilt. Database thread.
bool ReconcileNow(Watch& w, const std::string& reason) {
    // The pass (or the rebuild it may turn into) walks the disk after every
    // record the buffer has dropped so far: they are covered.
    w.droppedReconciled.store(w.buf->GetDroppedRecords());
    ++w.reconciles;
    cli::Note(kCmd, reason + "; reconciling the catalogue of " + w.loc.root + " with the disk");
    if (w.db) {
        try {
            w.db->CloseHandle(0, true);
        } catch (const std::exception& e) {
            return Rebuild(w, reason + "; writing the pending journals failed (" + libcall::Describe(e) + ")");
        }
        w.db.reset();
    }
    if (!FullScan(w, &w.stopDb, true)) {
        if (w.stopDb.load() || w.fatal.load()) return false;
        return Rebuild(w, "the reconcile of " + w.loc.root + " failed");
    }
    if (!OpenJournalDb(w)) return false;
    w.settler->SetDb(w.db.get());
    w.settler->ClearLostEvents();
    return true;
}

// Runs the pass the settle rules asked for (a burst of moves into the tree
// past the walk budget, a folder moved in that could not be read), once for
// the whole burst: at the next request, commit or statistics marker; and
// the pass for records the journal buffer dropped at its cap that no pass
// covered yet (also at a dropped marker). True when nothing was due or the
// pass ran. Database thread.
bool ReconcileIfLost(Watch& w) {
    // Records the journal buffer dropped at its cap: the pass starts after
    // the drops it reads the count of, so its walk sees their changes.
    unsigned long long dropped = w.buf->GetDroppedRecords(), covered = w.droppedReconciled.load();
    if (dropped > covered &&
        !ReconcileNow(w, std::to_string(dropped - covered) + " records were dropped at the journal buffer's cap"))
        return false;
    std::string why;
    if (!w.settler->LostEvents(&why)) return true;
    return ReconcileNow(w, why);
}

// Makes what was applied so far durable without closing: the pending
// journals are written and both transactions committed and begun again, the
// identifier database last (as CloseHandle does). GRACEFUL_SHUTDOWN stays 0.
// A failed commit keeps the work in the open transaction for the next try.
// Database thread.
void CommitNow(Watch& w) {
    if (!w.db || !w.db->FilesHandle() || !w.db->FidHandle()) return;
    try {
        w.db->FlushAllJournals();
    } catch (const std::exception& e) {
        cli::Error(kCmd, w.loc.dbFolder + ": writing the pending journals failed: " + libcall::Describe(e));
        return;
    }
    for (UDC_DBMS* h : {w.db->FilesHandle(), w.db->FidHandle()}) {
        sqlite3* db = h->db_m;
        if (!sqlite3_get_autocommit(db) && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            cli::Error(kCmd, w.loc.dbFolder + ": the periodic commit failed: " + sqlite3_errmsg(db));
            return;
        }
        if (sqlite3_get_autocommit(db)) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
}

void LogStats(Watch& w) {
    UnixDCLogTimeStats();
    const WatchSettler::Counters& c = w.settler->Stats();
    char line[512];
    snprintf(line, sizeof line,
             "records read %llu, applied %llu, outside the tree %llu, already present %llu, "
             "settled %llu, walked in %llu, link counts set %llu, failed %llu, overflows %llu, "
             "rescans %llu, reconciles %llu",
             (unsigned long long)c.records, (unsigned long long)c.applied,
             (unsigned long long)c.outside, (unsigned long long)c.already,
             (unsigned long long)c.converted, (unsigned long long)c.walkedIn,
             (unsigned long long)c.nlinkFixed, (unsigned long long)c.failed, (unsigned long long)w.overflows.load(),
             (unsigned long long)w.rescans.load(), (unsigned long long)w.reconciles.load());
    // Once on stderr; a log file also gets it beside the library's line.
    if (w.logFile) g_log.Debug("RunWatch", "%s", line);
    cli::Note(kCmd, line);
}

// Closes the databases, writing every pending journal. Database thread.
bool CloseForRequest(Watch& w) {
    try {
        w.db->CloseHandle(0, false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// At a sync marker with a request waiting: close the databases (writing
// every pending journal), let the main thread answer, open them again.
// The answer is only ever given from complete, closed databases: when the
// journals cannot be written, the catalogue is rebuilt first. Returns false
// when the database thread must end (the rebuild failed, or the watch stops).
bool PauseForRequest(Watch& w, uint64_t tag) {
    std::unique_lock<std::mutex> lk(w.mu);
    // Only the marker of the request waiting now, sent after the reader
    // took it (and drained the kernel queue for it), answers it.
    if (!w.pauseWanted || w.syncWanted || w.syncTaken != tag) return true;
    w.pauseWanted = false;
    lk.unlock();
    if (!CloseForRequest(w)) {
        if (!Rebuild(w, "writing the pending journals failed")) return false;
        if (!CloseForRequest(w)) {
            w.db.reset();
            w.Fatal(w.loc.dbFolder + ": cannot close the rebuilt databases to answer a request");
            return false;
        }
    }
    lk.lock();
    watchsvc::PauseUntilResumed(w, lk);
    try {
        if (w.db->OpenHandle(false, false)) return true;
    } catch (const std::exception&) {
    }
    w.db.reset();
    return Rebuild(w, "the databases could not be opened again");
}

void DbThread(Watch& w) {
    w.buf->DbThreadStarted();
    FlrJrnCommandRaw rec;
    while (!w.stopDb.load() && !w.fatal.load()) {
        if (g_stallFile && access(g_stallFile, F_OK) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        unsigned char* data = nullptr;
        int len = 0;
        bool got = false;
        if (!watchsvc::ReadEntry(w, &data, &len, &got)) break;
        if (!got) continue;
        if (decodeRawCmdBounded(data, static_cast<size_t>(len), &rec) != 0) {
            if (!ReconcileNow(w, "a journal record in the buffer is damaged")) break;
            continue;
        }
        if (rec.cmd == FLR_JRN_TXTMSG) {
            // Markers of an earlier run come back with its saved records:
            // only a lost-events marker still means something then.
            std::string m = rec.u.txtmsg.msg;
            bool mine = watchsvc::OwnMarker(w, &m);
            if (m == kMarkOverflow) {
                if (!ReconcileNow(w, "the kernel's event queue overflowed and events were lost")) break;
            } else if (!mine) {
                continue;
            } else if (m == kMarkReconcile) {
                if (!ReconcileNow(w, w.reconcileWhy)) break;
            } else if (m == kMarkCommit) {
                if (!ReconcileIfLost(w)) break;
                CommitNow(w);
            } else if (m == kMarkDropped) {
                if (!ReconcileIfLost(w)) break;
            } else if (m == kMarkEnd) {
                break;
            } else if (m == kMarkStats) {
                if (!ReconcileIfLost(w)) break;
                LogStats(w);
            } else if (m.compare(0, kMarkSync.size() + 1, kMarkSync + " ") == 0) {
                // An answer is only given from a catalogue that lost nothing.
                if (!ReconcileIfLost(w) ||
                    !PauseForRequest(w, strtoull(m.c_str() + kMarkSync.size() + 1, nullptr, 10)))
                    break;
            }
            continue;
        }
        if (!w.settler->Apply(rec) || g_failNextRecord.exchange(false)) {
            char why[128];
            snprintf(why, sizeof why, "a journal record (command %u, sequence %llu) could not be applied",
                     rec.cmd, static_cast<unsigned long long>(rec.seq_num));
            if (!ReconcileNow(w, why)) break;
        }
    }
    // The end, in order: wake any read, write the reference time and the
    // pending journals, record the clean close, report the thread's end.
    w.buf->Abort();
    if (w.db && !w.fatal.load()) {
        std::string error;
        // Records dropped at the buffer's cap leave a gap this run cannot
        // replay: the databases are then not recorded as closed in order,
        // and the next start reconciles.
        if (!watchvol::CloseInOrder(w.db.get(), w.buf.get(), w.loc.devt,
                                    w.eventsDropped.load() || w.buf->HasDroppedRecords(), &error)) {
            w.closeFailed.store(true);
            cli::Error(kCmd, w.loc.dbFolder + ": " + error);
        }
    }
    w.db.reset();
    LogStats(w);
    watchsvc::FinishDbThread(w);
}

// ---- driver-reader side ---------------------------------------------------

// Reads until one read finds the kernel's queue empty: then every event
// queued before this call has been read. Events that keep coming after it
// are left for the next read.
void DrainQueued(watchsvc::Capture& c) {
    for (;;) {
        int n = c.Read(0);
        if (n <= 0 || c.w.src->LastReadEmptiedQueue()) return;
    }
}

void ReaderThread(Watch& w) {
    // Records dropped at the buffer's size cap: one line when drops begin,
    // and a marker behind them after every further drop, so the last one
    // lands in a block that is kept. A request whose sync marker may have
    // been dropped with a block gets it again.
    unsigned long long droppedSeen = 0;
    uint64_t syncSent = 0;  // the request whose sync marker went out last
    watchsvc::RunReader(w, kMarkOverflow, [&](watchsvc::Capture& c) {
        c.afterRead = [&] {
            for (;;) {
                unsigned long long d = w.buf->GetDroppedRecords();
                if (d <= droppedSeen) return;
                if (droppedSeen <= w.droppedReconciled.load())
                    cli::Note(kCmd, "the journal buffer in " + w.bufferDir + " reached its cap of " +
                                        std::to_string(w.buf->GetDiskCap() >> 20) +
                                        " MiB (nRawBufferMaxDiskSize) and drops records; the catalogue of " +
                                        w.loc.root + " is reconciled with the disk once the buffer has room again");
                droppedSeen = d;
                c.Emit(kMarkDropped);
                bool pending;
                {
                    std::lock_guard<std::mutex> g(w.mu);
                    pending = w.pauseWanted && !w.syncWanted && syncSent != 0 && w.syncTaken == syncSent;
                }
                if (pending) c.Emit(kMarkSync, syncSent);
            }
        };
        auto lastStats = std::chrono::steady_clock::now(), lastCommit = lastStats;
        while (!w.stopReader.load()) {
            if (g_injectOverflow.exchange(false)) w.src->InjectOverflow();
            auto readStart = std::chrono::steady_clock::now();
            if (c.Read(100) > 0) {
                // A reader blocked in poll() is woken by the kernel for every
                // single event, in the writer's own time: a busy writer then
                // pays for a wake-up per file. After a read that found events
                // the reader sleeps out the rest of a short slice instead, so
                // the next read takes a whole batch without being woken.
                std::this_thread::sleep_until(readStart + kReadSlice);
            }
            bool sync, reconcileNow;
            uint64_t tag = 0;
            {
                std::lock_guard<std::mutex> g(w.mu);
                sync = w.syncWanted;
                w.syncWanted = false;
                if (sync) tag = ++w.syncTaken;
                reconcileNow = w.reconcileWanted;
                w.reconcileWanted = false;
            }
            if (reconcileNow) c.Emit(kMarkReconcile);
            if (sync) {
                // Everything that happened before the request is queued in
                // the kernel by now: take all of it before the marker. Only
                // that: a volume that never goes quiet (its other users'
                // work) must not hold the answer back.
                DrainQueued(c);
                c.Emit(kMarkSync, tag);
                syncSent = tag;
            }
            auto now = std::chrono::steady_clock::now();
            c.EmitEvery(kMarkStats, w.statsInterval, now, &lastStats);
            c.EmitEvery(kMarkCommit, w.commitSeconds, now, &lastCommit);
        }
        std::chrono::steady_clock::time_point deadline;
        {
            std::lock_guard<std::mutex> g(w.mu);
            deadline = w.drainDeadline;
        }
        // Only what was queued before the stop: a volume that never goes
        // quiet must not hold the end back, and the drain limit bounds even
        // that.
        for (;;) {
            int n = c.Read(0);
            if (n <= 0 || w.src->LastReadEmptiedQueue()) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                // Whatever the kernel still holds is lost to this run: the
                // databases are then not recorded as closed in order, so the
                // next start reconciles.
                w.eventsDropped.store(true);
                cli::Note(kCmd, "the drain limit (" + std::to_string(w.drainSeconds) + " s + " +
                                    std::to_string(kReaderDrainMarginSeconds) +
                                    " s) ran out with events still queued in the kernel; the next start "
                                    "reconciles the catalogue of " + w.loc.root);
                break;
            }
        }
        c.Emit(kMarkEnd);
    });
}

// Pairs (parent folder identifier, name) of the folders inside the tree that
// must never enter the catalogue: its own databases, the state folder.
std::vector<std::pair<fsf_fid, std::string>> SkipPairs(const Watch& w) {
    std::vector<std::string> paths = w.loc.skipFolders;
    paths.push_back(w.loc.dbFolder);
    paths.push_back(w.bufferDir);
    paths.push_back(w.cacheDir);
    return watchvol::SkipPairs(w.loc.root, paths);
}

}  // namespace

int RunWatch(int argc, char** argv, const ServedCommands& served) {
    Watch w;
    w.served = served;
    if (int rc = cli::Begin(kCmd, argc, argv,
                            {{"db", 'd', true},
                             {"stats-interval", 0, true},
                             {"drain-seconds", 0, true},
                             {"bounded-queue", 0, false},
                             {"rescan", 0, false},
                             {"commit-seconds", 0, true},
                             {"scan-only", 0, false},
                             {"reconcile-only", 0, false},
                             {"parent", 0, true},
                             {"skip", 0, true}},
                            kWatchHelp, &w.args, false);
        rc >= 0)
        return rc;
    if (w.args.positional.size() != 1) return cli::Usage(kCmd, "expected one ROOT");
    SetWatchLog(w);
    if (geteuid() != 0) {
        cli::Error(kCmd,
                   "needs root: fanotify file-system marks require CAP_SYS_ADMIN; run it as root "
                   "(for example: sudo dccatalog watch ROOT)");
        return kExitError;
    }
    if (int rc = dbloc::ResolveFor(kCmd, w.args.positional[0], w.args.Get("db"), &w.loc); rc != kExitOk)
        return rc;
    if (w.args.Has("scan-only")) {
        // The watch's own child (see FullScan); it ends with its parent.
        cli::InstallStopHandler();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before the line above sends nothing: look.
        if (w.args.Has("parent") && std::to_string(getppid()) != w.args.Get("parent")) return kExitError;
        auto it = w.args.values.find("skip");
        return ScanOnly(w.loc, it == w.args.values.end() ? std::vector<std::string>() : it->second);
    }
    if (w.args.Has("reconcile-only")) {
        cli::InstallStopHandler();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (w.args.Has("parent") && std::to_string(getppid()) != w.args.Get("parent")) return kExitError;
        auto it = w.args.values.find("skip");
        return ReconcileOnly(w.loc, it == w.args.values.end() ? std::vector<std::string>() : it->second);
    }
    w.statsInterval = Setting("nWatchStatsInterval", 600);
    w.drainSeconds = Setting("nWatchDrainSeconds", 30);
    w.commitSeconds = Setting("nWatchCommitSeconds", 60);
    w.cachePragma = "PRAGMA cache_size=-" + std::to_string(Setting("nWatchCacheKiB", 4096));
    if (int rc = watchsvc::ReadSecondsOptions(w, kCmd, {"stats-interval", "drain-seconds", "commit-seconds"});
        rc != kExitOk)
        return rc;
    w.boundedQueue = w.args.Has("bounded-queue");
    w.runToken = " " + std::to_string(getpid()) + "." + std::to_string(time(nullptr));

    // Buffer and cache folders: the settings, else under the state folder.
    std::string own = dbloc::StateDir() + "/watch/" + dbloc::StateName(w.loc.root);
    watchsvc::ChooseBufferFolders(w, own);
    if (!watchsvc::MakeFolders(kCmd, {Dirname(w.bufferDir), w.cacheDir})) return kExitError;

    // One watch per database folder: its lock in the run folder is held
    // while it runs.
    watchsvc::Endpoint ep;
    {
        std::string error;
        if (watchsvc::Listen(w.loc.dbFolder, &ep, &error) != 0) {
            cli::Error(kCmd, error);
            return kExitError;
        }
    }
    const int lfd = ep.listenFd;

    bool bufferExisted = access(w.bufferDir.c_str(), F_OK) == 0;
    bool rescan = true, listed = false;
    {
        std::list<std::string> closed;
        if (!watchsvc::OpenBuffer(w, kCmd, !bufferExisted, &rescan, &closed)) {
            watchsvc::CloseEndpoint(&ep);
            return kExitError;
        }
        for (const auto& c : closed)
            if (c == std::to_string(w.loc.devt)) listed = true;
    }

    try {
        FanSource::Options fo;
        fo.unlimitedQueue = !w.boundedQueue;
        w.src.reset(new FanSource(w.loc.root, fo));
    } catch (const std::exception& e) {
        cli::Error(kCmd, e.what());
        watchsvc::CloseEndpoint(&ep);
        return kExitError;
    }

    // Signals reach the main thread only; the workers never see them.
    if (const char* seams = std::getenv("DCCATALOG_WATCH_TEST_SEAMS"); seams && seams[0] == '/')
        g_stallFile = seams;
    sigset_t block = watchsvc::InstallSignals(OnUsr1, OnUsr2), old;
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // Events are captured from here on, before any scan starts.
    std::thread reader(ReaderThread, std::ref(w));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    // Databases that can be trusted structurally are reconciled, whatever
    // the end of the previous run; only the others are rebuilt.
    std::string untrusted;
    bool exist = false;
    // The lock files come with the first open; only the two files count.
    exist = access((w.loc.dbFolder + "/.db.qz").c_str(), F_OK) == 0 ||
            access((w.loc.dbFolder + "/.fid.qz").c_str(), F_OK) == 0;
    bool trusted = exist && reconcile::Trusted(w.loc.dbFolder, &untrusted);
    std::thread dbThread;
    bool started = false;
    if (!trusted || w.args.Has("rescan")) {
        std::string why = w.args.Has("rescan") ? "--rescan given"
                          : !exist ? (bufferExisted ? "the databases of " + w.loc.root + " are missing"
                                                    : "first watch of " + w.loc.root)
                                   : "the databases of " + w.loc.root + " cannot be trusted (" + untrusted + ")";
        cli::Note(kCmd, why + "; rebuilding the catalogue of " + w.loc.root + " by a full scan");
        Notify("STATUS=scanning " + w.loc.root + " (initial full scan)");
        ++w.rescans;
        started = FullScan(w, &cli::g_stop);
    } else {
        w.reconcileWhy = !bufferExisted ? "first watch of " + w.loc.root + " on existing databases"
                         : rescan ? "the previous watch of " + w.loc.root + " did not end in order (records may be lost)"
                         : !listed ? "the databases of " + w.loc.root + " were not closed in order"
                                   : "the previous watch of " + w.loc.root +
                                         " ended in order; its saved records are replayed first";
        {
            std::lock_guard<std::mutex> g(w.mu);
            w.reconcileWanted = true;
        }
        started = true;
    }
    if (access(w.buf->GetGracefullClosedDbsFile().c_str(), F_OK) == 0) w.buf->FinishedHandlingCorruptDbs();
    if (started && OpenJournalDb(w)) {
        w.settler.reset(new WatchSettler(w.db.get(), w.src->Opener(), w.loc.devt, SkipPairs(w)));
        w.settler->SetWalkBudget(Setting("nWatchWalkBudget", 10000));
        pthread_sigmask(SIG_BLOCK, &block, &old);
        dbThread = std::thread(DbThread, std::ref(w));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        cli::Note(kCmd, "watching " + w.loc.root + " (" + dbloc::Describe(w.loc) + ")");
        Notify("READY=1\nSTATUS=watching " + w.loc.root);
    }

    while (dbThread.joinable() && !cli::g_stop.load() && !w.fatal.load() && !w.dbDone.load()) {
        struct pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        watchsvc::Serve(w, c);
        close(c);
    }
    watchsvc::CloseEndpoint(&ep);

    // Orderly end, within the drain limit: the reader takes the events
    // still queued in the kernel and sends the end marker; the database
    // thread applies up to it, then closes in order; whatever is left in the
    // buffer is saved. The database thread stops at the drain limit; the
    // reader, whose drain of the kernel queue is needed even with a limit of
    // 0, gets a small margin beyond it.
    Notify("STOPPING=1\nSTATUS=applying the buffered records and saving the rest");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<long>(w.drainSeconds));
    {
        std::lock_guard<std::mutex> g(w.mu);
        w.drainDeadline = deadline + std::chrono::seconds(kReaderDrainMarginSeconds);
        w.stopReader.store(true);
    }
    reader.join();
    if (dbThread.joinable()) {
        std::unique_lock<std::mutex> lk(w.mu);
        w.cv.wait_until(lk, deadline, [&] { return w.dbDone.load(); });
        // Stored under the mutex: a thread that has just found the
        // predicate false is then in its wait and gets the notification.
        w.stopDb.store(true);
        lk.unlock();
        w.buf->Abort();
        w.cv.notify_all();
        dbThread.join();
    } else {
        // No database thread ran: its end is reported here.
        std::lock_guard<std::mutex> g(w.shutdownMu);
        w.buf->DbThreadShutDown();
    }
    bool saved = w.buf->AreJournalsSavedToDisk();
    const unsigned long long dropped = w.buf->GetDroppedRecords();
    w.settler.reset();
    w.buf.reset();
    w.src.reset();
    if (!started && !w.fatal.load() && cli::g_stop.load()) {
        cli::Note(kCmd, "stopped during the initial scan; the next start scans again");
        return kExitOk;
    }
    if (w.fatal.load() || !started) return kExitError;
    if (w.closeFailed.load()) return kExitError;
    if (dropped > 0) {
        // Nothing is saved by design: the next start reconciles.
        cli::Note(kCmd, "stopped; " + std::to_string(dropped) +
                            " records were dropped at the journal buffer's cap in this run, so nothing is saved "
                            "and the databases are not recorded as closed in order: the next start reconciles "
                            "the catalogue of " + w.loc.root);
        return kExitOk;
    }
    return watchsvc::ReportStopped(kCmd, saved);
}
