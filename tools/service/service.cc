// `dccatalog service`: the host of every monitored volume of the machine.
// Start-up follows the library's order: the volume scan decides the volumes
// (scan_and_update_volumes), the persistent buffer says whether records were
// lost, and per volume the watch's rule decides whether its databases are
// reconciled with the disk or rebuilt (both in a child), then one fanotify
// group with a file-system mark per volume feeds the driver-reader thread,
// and the database thread dispatches every record by its device number to
// that volume's CumulativeJournal, and owns the full scans (child
// processes) once it runs. The main thread serves requests over the watch's
// control channel (one socket per volume, keyed by its database folder) and
// follows the mount table. docs/service.md is the manual.
//
// Ownership: the volume map, every volume's database objects and its scan
// child belong to the database thread while it runs; the main thread changes
// them only while the database thread is paused (the watch's request
// handshake), so a request and a mount-table change take the same road.
#include "tools/service/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "buffer/DCHelper.h"
#include "dc/db_access.h"
#include "dc/journal_stats.h"
#include "platform/EvDebug.h"
#include "platform/FlrDriver.h"
#include "platform/QZPlatformInfo.h"
#include "platform/QzMntTab.h"
#include "platform/UDCException.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/core/exit_codes.h"
#include "tools/core/libcall.h"
#include "tools/core/reconcile.h"
#include "tools/watch/fan_source.h"
#include "tools/watch/watch_control.h"
#include "tools/watch/watch_service.h"
#include "tools/watch/watch_settle.h"
#include "tools/watch/watch_volume.h"
#include "volumes/DCHelper.h"
#include "volumes/catalogue_init.h"

static const char* kServiceHelp =
    "Usage: dccatalog service [--monitor] [--shared-list FILE] [--snap-mount DIR]...\n"
    "                         [--stats-interval SECONDS] [--drain-seconds SECONDS]\n"
    "                         [--bounded-queue] [--rescan]\n"
    "\n"
    "Keeps the catalogue of every monitored volume of this machine current from\n"
    "live file-system events until SIGINT or SIGTERM. Needs root. At start, and\n"
    "whenever the mount table changes, the volume scan decides the volumes: by\n"
    "default every local volume the FILTER table does not name, with --monitor\n"
    "only those the MONITOR table names (the others are removed with their\n"
    "databases). A new volume gets its databases by a full scan in the\n"
    "background; an unmounted one is closed in good order.\n"
    "\n"
    "  --monitor           monitor mode (MONITOR table) instead of filter mode\n"
    "  --shared-list FILE  mount points shared with other hosts, one a line\n"
    "  --snap-mount DIR    a snapshot mount point, never monitored (repeatable)\n"
    "  --stats-interval S  log the journal statistics every S seconds (setting\n"
    "                      nWatchStatsInterval; default 600, 0: only at the end)\n"
    "  --drain-seconds S   at the end, apply buffered records for at most S\n"
    "                      seconds before saving the rest (default 30)\n"
    "  --bounded-queue     the kernel's event queue limit instead of an\n"
    "                      unlimited queue (an overflow rebuilds every volume)\n"
    "  --rescan            rebuild every volume by a full scan even after an\n"
    "                      orderly end\n"
    "\n"
    "While it runs, 'dccatalog changed MOUNTPOINT' and 'dccatalog verify\n"
    "MOUNTPOINT' are answered by this process after every event so far is\n"
    "applied. 'dccatalog volumes list' shows each volume's state.\n"
    "Buffer and cache folders: settings dRawBufferDir and dCacheRootDir, by\n"
    "default <state>/service/buffer and <state>/service/cache.\n";

namespace {

const char* const kCmd = "service";
const char* const kSection = "DataClassification";
const std::string kMarkOverflow = "dccatalog-service:overflow";
const std::string kMarkSync = "dccatalog-service:sync";
const std::string kMarkStats = "dccatalog-service:stats";
const std::string kMarkEnd = "dccatalog-service:end";
const std::string kMarkTick = "dccatalog-service:tick";

EvDebug g_log;

enum class VolState { kScanning, kWatched, kGone, kFailed };

const char* StateName(VolState s) {
    switch (s) {
        case VolState::kScanning: return "scanning";
        case VolState::kWatched: return "watched";
        case VolState::kGone: return "gone";
        case VolState::kFailed: return "failed";
    }
    return "?";
}

// One monitored volume.
struct Vol {
    // Fixed while the volume is in the map.
    std::string mountPoint, dbFolder;
    uint64_t devt = 0;
    std::vector<std::string> skip;  // folders a scan and the settler leave out

    // Database thread (the main thread only while it is paused).
    VolState state = VolState::kScanning;
    std::unique_ptr<CumulativeJournal> db;
    std::unique_ptr<WatchSettler> settler;
    std::deque<std::string> pending;  // records captured while its scan runs
    pid_t scanPid = -1;               // its full scan or reconcile pass, while one runs
    bool reconciling = false;         // that child is a reconcile pass
    KernelProbe probe{-1};            // its settler's view of the disk (descriptor of the source's)

    // Main thread: its control channel, once it is watched.
    watchsvc::Endpoint ep;

    // Read by the main thread for the status file.
    std::atomic<int> shownState{0};
    std::atomic<long> lag{0};
    std::atomic<unsigned long> pendingCount{0};
};

struct DevStats {
    uint64_t records = 0, applied = 0, dropped = 0;
};

struct Service {
    watchsvc::Watch w;  // the watch's shared state: handshake, buffer, source, log
    bool monitorMode = false;
    std::string sharedList;
    std::list<std::string> snaps;
    std::string logFolder;

    std::map<uint64_t, std::unique_ptr<Vol>> vols;
    std::map<uint64_t, DevStats> stats;  // database thread
    std::atomic<bool> checkMounts{false};

    std::atomic<int> scansRunning{0};      // the reader sends ticks while any runs
    std::atomic<uint64_t> requestDevt{0};  // the volume a request being served is about
};

using watchsvc::Setting;

void Show(Vol& v) {
    v.shownState.store(static_cast<int>(v.state));
    v.pendingCount.store(v.pending.size());
}

// The catalogued volumes that are mounted now: mount point, database folder
// and the device number the mount point has now.
struct CatalogueRow {
    std::string mountPoint, dbFolder;
    uint64_t devt = 0;
};

bool ReadCatalogue(std::vector<CatalogueRow>* rows, std::string* error) {
    rows->clear();
    std::string path = qzpaths::VolumeDb();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        rc = sqlite3_prepare_v2(db, "SELECT MOUNT_POINT, PATH_TO_DB FROM VOLUME ORDER BY ROWID", -1, &st,
                                nullptr);
    }
    if (rc != SQLITE_OK) {
        *error = path + ": cannot read VOLUME: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return false;
    }
    std::list<QzMntTab::Entry> mounts;
    QzMntTab().getAll(mounts);
    auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)))
                 : std::string();
    };
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        CatalogueRow r;
        r.mountPoint = text(0);
        r.dbFolder = text(1);
        bool mounted = false;
        for (const auto& m : mounts)
            if (m.mountPoint == r.mountPoint) mounted = true;
        struct stat sb;
        // A retained row of a volume that is not mounted now is not watched.
        if (!mounted || r.dbFolder.empty() || stat(r.mountPoint.c_str(), &sb) != 0) continue;
        r.devt = sb.st_dev;
        rows->push_back(r);
    }
    bool ok = rc == SQLITE_DONE;
    if (!ok) *error = path + ": cannot read VOLUME: " + sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ok;
}

// True while v's mount point is in the mount table and still shows its device.
bool StillMounted(const Vol& v) {
    std::list<QzMntTab::Entry> mounts;
    QzMntTab().getAll(mounts);
    for (const auto& m : mounts) {
        if (m.mountPoint != v.mountPoint) continue;
        struct stat sb;
        if (stat(v.mountPoint.c_str(), &sb) == 0 && static_cast<uint64_t>(sb.st_dev) == v.devt) return true;
    }
    return false;
}

bool KeepVolume(const char*) { return true; }

// The volume scan of the catalogue; false with a line on stderr when it failed.
bool ScanVolumes(Service& s) {
    try {
        scan_and_update_volumes(s.sharedList.c_str(), !s.monitorMode, KeepVolume, s.logFolder.c_str(),
                                s.w.bufferDir.c_str(), s.snaps);
        return true;
    } catch (const std::exception& e) {
        cli::Error(kCmd, qzpaths::VolumeDb() + ": the volume scan failed: " + libcall::Describe(e));
    } catch (const QzException& e) {
        cli::Error(kCmd, qzpaths::VolumeDb() + ": the volume scan failed: " + libcall::Describe(e));
    }
    return false;
}

std::unique_ptr<Vol> NewVol(Service& s, const CatalogueRow& r, const std::vector<CatalogueRow>& all) {
    std::unique_ptr<Vol> v(new Vol);
    v->mountPoint = r.mountPoint;
    v->dbFolder = r.dbFolder;
    v->devt = r.devt;
    v->skip = {s.w.bufferDir, s.w.cacheDir, dbloc::StateDir()};
    for (const auto& o : all) v->skip.push_back(o.dbFolder);
    return v;
}

// ---- database side ------------------------------------------------------

// Test seams (DCCATALOG_WATCH_TEST_SEAMS): SIGUSR1 injects an event-queue
// overflow; SIGUSR2 holds the database thread (records only queue up) until
// the end, so a stop leaves records of every volume to be saved.
std::atomic<bool> g_injectOverflow{false};
std::atomic<bool> g_holdDb{false};
void OnUsr1(int) { g_injectOverflow.store(true); }
void OnUsr2(int) { g_holdDb.store(true); }


// Starts v's full scan, or with reconcile set the reconcile pass on its
// closed databases (child process). Database thread, or main while the
// database thread is paused or not running yet.
void StartScanOf(Service& s, Vol& v, bool reconcile = false) {
    std::string error;
    v.reconciling = reconcile;
    v.scanPid = watchvol::StartScan(v.mountPoint, v.dbFolder, v.skip,
                                    s.w.args.Has("log") ? s.w.args.Get("log") : "", reconcile, &error);
    if (v.scanPid < 0) cli::Error(kCmd, v.mountPoint + ": " + error);
    else ++s.scansRunning;
}

void StopScan(Service& s, Vol& v) {
    if (v.scanPid <= 0) return;
    kill(v.scanPid, SIGTERM);
    watchvol::ScanState(v.scanPid, true, nullptr);
    v.scanPid = -1;
    --s.scansRunning;
}

void RequestRebuild(Service& s, Vol& v, const std::string& why) {
    ++s.w.rescans;
    cli::Note(kCmd, why + "; rebuilding the catalogue of " + v.mountPoint + " by a full scan");
    if (v.db) {
        try {
            v.db->CloseHandle(0, false);
        } catch (const std::exception&) {
            // Pending journals are moot: the scan replaces everything.
        }
    }
    v.settler.reset();
    v.db.reset();
    v.pending.clear();
    v.state = VolState::kScanning;
    Show(v);
    StopScan(s, v);
    StartScanOf(s, v);
}

void ApplyTo(Service& s, Vol& v, const FlrJrnCommandRaw& rec) {
    DevStats& st = s.stats[v.devt];
    if (!v.settler->Apply(rec)) {
        char why[160];
        snprintf(why, sizeof why, "a journal record (command %u, sequence %llu) could not be applied", rec.cmd,
                 static_cast<unsigned long long>(rec.seq_num));
        RequestRebuild(s, v, why);
        return;
    }
    ++st.applied;
    v.lag.store(static_cast<long>(time(nullptr)) - static_cast<long>(rec.timestamp));
}

// Opens a volume whose databases are complete and replays what was captured
// meanwhile. Database thread (or main before it starts).
void OpenWatched(Service& s, Vol& v) {
    std::string error;
    if (!watchvol::OpenJournalDb(v.dbFolder, v.devt, s.w.cachePragma, &v.db, &error)) {
        cli::Error(kCmd, error);
        v.state = VolState::kFailed;
        v.pending.clear();
        Show(v);
        return;
    }
    s.w.src->OpenerFor(v.devt, &v.probe);
    std::vector<std::string> paths = v.skip;
    paths.push_back(v.dbFolder);
    v.settler.reset(new WatchSettler(v.db.get(), v.probe, v.devt, watchvol::SkipPairs(v.mountPoint, paths)));
    v.settler->SetWalkBudget(Setting("nWatchWalkBudget", 10000));
    v.state = VolState::kWatched;
    std::deque<std::string> pending;
    pending.swap(v.pending);
    FlrJrnCommandRaw rec;
    for (std::string& raw : pending) {
        if (v.state != VolState::kWatched) break;
        if (decodeRawCmdBounded(reinterpret_cast<unsigned char*>(&raw[0]), raw.size(), &rec) != 0) continue;
        ApplyTo(s, v, rec);
    }
    Show(v);
}

// The settle rules left changes unapplied (a burst of folders moved in past
// the walk budget, a folder moved in that could not be read): as the watch,
// the volume's pending journals are written and a reconcile pass brings it in
// line with the disk; what is captured meanwhile is applied after it. A
// failed write rebuilds instead. Database thread (or main while paused).
void ReconcileLost(Service& s) {
    for (auto& kv : s.vols) {
        Vol& v = *kv.second;
        std::string why;
        if (v.state != VolState::kWatched || !v.settler || !v.settler->LostEvents(&why)) continue;
        try {
            v.db->CloseHandle(0, true);
        } catch (const std::exception& e) {
            RequestRebuild(s, v, why + "; writing the pending journals failed (" + libcall::Describe(e) + ")");
            continue;
        }
        ++s.w.reconciles;
        cli::Note(kCmd, why + "; reconciling the catalogue of " + v.mountPoint + " with the disk");
        v.settler.reset();
        v.db.reset();
        v.state = VolState::kScanning;
        Show(v);
        StartScanOf(s, v, true);
    }
}

void RebuildAll(Service& s, const std::string& why) {
    for (auto& kv : s.vols)
        if (kv.second->state == VolState::kWatched || kv.second->state == VolState::kScanning)
            RequestRebuild(s, *kv.second, why);
}

// Takes the ends of the full scans: a completed volume is opened and its
// captured records applied. With wait set, waits for the scan of volume
// waitFor first (a request about it is waiting). Database thread.
void ReapScans(Service& s, uint64_t waitFor) {
    for (auto& kv : s.vols) {
        Vol& v = *kv.second;
        if (v.state != VolState::kScanning || v.scanPid <= 0) continue;
        int st = watchvol::ScanState(v.scanPid, kv.first == waitFor, &s.w.stopDb);
        if (st == 0) continue;
        v.scanPid = -1;
        --s.scansRunning;
        if (st == 1) {
            OpenWatched(s, v);
        } else if (v.reconciling && !s.w.stopDb.load()) {
            // As the watch: a pass that cannot complete leaves a rebuild.
            RequestRebuild(s, v, "the reconcile of " + v.mountPoint + " failed");
        } else if (!s.w.stopDb.load()) {
            cli::Error(kCmd, "the full scan of " + v.mountPoint + " did not complete; the volume is not watched");
            v.state = VolState::kFailed;
            v.pending.clear();
            Show(v);
        }
    }
}

void LogStats(Service& s) {
    UnixDCLogTimeStats();
    for (const auto& kv : s.stats) {
        char line[256];
        snprintf(line, sizeof line, "device %llu: records %llu, applied %llu, dropped (not monitored) %llu",
                 static_cast<unsigned long long>(kv.first), static_cast<unsigned long long>(kv.second.records),
                 static_cast<unsigned long long>(kv.second.applied),
                 static_cast<unsigned long long>(kv.second.dropped));
        g_log.Debug("RunService", "%s", line);
        cli::Note(kCmd, line);
    }
}

// At a sync marker with a pause wanted: close every database (gone volumes
// in good order), let the main thread work, then open them again.
bool Pause(Service& s) {
    watchsvc::Watch& w = s.w;
    std::unique_lock<std::mutex> lk(w.mu);
    if (!w.pauseWanted) return true;
    w.pauseWanted = false;
    lk.unlock();
    bool checkMounts = s.checkMounts.load();
    // A request about a volume being rebuilt or reconciled is answered once
    // that is done and every record captured meanwhile is applied.
    ReconcileLost(s);
    ReapScans(s, s.requestDevt.load());
    for (auto& kv : s.vols) {
        Vol& v = *kv.second;
        if (checkMounts && (v.state == VolState::kWatched || v.state == VolState::kScanning) && !StillMounted(v)) {
            if (v.state == VolState::kWatched) {
                std::string error;
                if (!watchvol::CloseInOrder(v.db.get(), w.buf.get(), v.devt, false, &error))
                    cli::Error(kCmd, v.mountPoint + " is no longer mounted; " + v.dbFolder + ": " + error);
                else
                    cli::Note(kCmd, v.mountPoint + " is no longer mounted; its databases are closed in good order");
            } else {
                cli::Note(kCmd, v.mountPoint + " is no longer mounted; its scan is abandoned");
            }
            StopScan(s, v);
            v.settler.reset();
            v.db.reset();
            v.pending.clear();
            v.state = VolState::kGone;
            Show(v);
            continue;
        }
        if (v.state != VolState::kWatched) continue;
        try {
            v.db->CloseHandle(0, false);
        } catch (const std::exception&) {
            RequestRebuild(s, v, "writing the pending journals of " + v.mountPoint + " failed");
        }
    }
    lk.lock();
    watchsvc::PauseUntilResumed(w, lk);
    for (auto& kv : s.vols) {
        Vol& v = *kv.second;
        if (v.state == VolState::kWatched) {
            bool open = false;
            try {
                open = v.db->OpenHandle(false, false);
            } catch (const std::exception&) {
            }
            if (!open) RequestRebuild(s, v, "the databases of " + v.mountPoint + " could not be opened again");
        }
    }
    return true;
}

void Dispatch(Service& s, const FlrJrnCommandRaw& rec, const unsigned char* data, int len) {
    DevStats& st = s.stats[rec.devt];
    ++st.records;
    auto it = s.vols.find(rec.devt);
    if (it == s.vols.end()) {
        ++st.dropped;
        return;
    }
    Vol& v = *it->second;
    if (v.state == VolState::kScanning) {
        v.pending.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        v.pendingCount.store(v.pending.size());
        return;
    }
    if (v.state != VolState::kWatched) {
        ++st.dropped;
        return;
    }
    ApplyTo(s, v, rec);
}

void DbThread(Service& s) {
    watchsvc::Watch& w = s.w;
    w.buf->DbThreadStarted();
    FlrJrnCommandRaw rec;
    auto lastReap = std::chrono::steady_clock::now();
    auto lastLostCheck = lastReap;
    while (!w.stopDb.load() && !w.fatal.load()) {
        if (g_holdDb.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        unsigned char* data = nullptr;
        int len = 0;
        bool got = false;
        if (!watchsvc::ReadEntry(w, &data, &len, &got)) break;
        if (!got) continue;
        if (decodeRawCmdBounded(data, static_cast<size_t>(len), &rec) != 0) {
            RebuildAll(s, "a journal record in the buffer is damaged");
            continue;
        }
        if (rec.cmd == FLR_JRN_TXTMSG) {
            std::string m = rec.u.txtmsg.msg;
            bool mine = watchsvc::OwnMarker(w, &m);
            if (m == kMarkOverflow) {
                RebuildAll(s, "the kernel's event queue overflowed and events were lost");
            } else if (!mine) {
                continue;
            } else if (m == kMarkEnd) {
                break;
            } else if (m == kMarkStats) {
                ReconcileLost(s);
                LogStats(s);
            } else if (m == kMarkSync) {
                Pause(s);
            } else if (m == kMarkTick) {
                ReapScans(s, 0);
            }
            continue;
        }
        Dispatch(s, rec, data, len);
        auto now = std::chrono::steady_clock::now();
        // Changes the settle rules left unapplied are looked for once a
        // second between records: one pass takes a whole burst.
        if (now - lastLostCheck >= std::chrono::seconds(1)) {
            lastLostCheck = now;
            ReconcileLost(s);
        }
        // While scans run, their ends are also looked for between records.
        if (s.scansRunning.load() > 0 && now - lastReap >= std::chrono::milliseconds(100)) {
            lastReap = now;
            ReapScans(s, 0);
        }
    }
    // The end, in order: every watched volume closed with its reference
    // time and recorded as closed cleanly; a volume still scanning is not,
    // so the next start scans it again.
    w.buf->Abort();
    if (!w.fatal.load()) {
        for (auto& kv : s.vols) {
            Vol& v = *kv.second;
            if (v.state != VolState::kWatched) continue;
            std::string error;
            if (!watchvol::CloseInOrder(v.db.get(), w.buf.get(), v.devt, false, &error)) {
                w.closeFailed.store(true);
                cli::Error(kCmd, v.dbFolder + ": " + error);
            }
        }
    }
    for (auto& kv : s.vols) {
        StopScan(s, *kv.second);
        kv.second->settler.reset();
        kv.second->db.reset();
    }
    LogStats(s);
    watchsvc::FinishDbThread(w);
}

// ---- driver-reader side -----------------------------------------------------


void ReaderThread(Service& s) {
    watchsvc::Watch& w = s.w;
    watchsvc::RunReader(w, kMarkOverflow, [&](watchsvc::Capture& c) {
        auto lastStats = std::chrono::steady_clock::now();
        auto lastTick = lastStats;
        while (!w.stopReader.load()) {
            if (g_injectOverflow.exchange(false)) w.src->InjectOverflow();
            c.Read(100);
            bool sync;
            {
                std::lock_guard<std::mutex> g(w.mu);
                sync = w.syncWanted;
                w.syncWanted = false;
            }
            if (sync) {
                while (c.Read(0) > 0) {
                }
                c.Emit(kMarkSync);
            }
            auto now = std::chrono::steady_clock::now();
            if (s.scansRunning.load() > 0 && now - lastTick >= std::chrono::milliseconds(100)) {
                lastTick = now;
                c.Emit(kMarkTick);
            }
            c.EmitEvery(kMarkStats, w.statsInterval, now, &lastStats);
        }
        while (c.Read(0) > 0) {
        }
        c.Emit(kMarkEnd);
    });
}

// ---- main thread --------------------------------------------------------------

// Has the database thread pause at its next sync marker (every event so far
// applied, every database closed). False when it is ending.
bool PauseDb(Service& s) {
    watchsvc::Watch& w = s.w;
    std::unique_lock<std::mutex> lk(w.mu);
    // A stop ends the wait too (the database thread may be far behind).
    auto ending = [&] { return w.fatal.load() || w.dbDone.load() || cli::g_stop.load(); };
    auto waitFor = [&](const std::function<bool()>& ok) {
        while (!ok()) w.cv.wait_for(lk, std::chrono::milliseconds(200));
    };
    waitFor([&] { return !w.paused || ending(); });
    if (ending()) return false;
    w.pauseWanted = true;
    w.syncWanted = true;
    waitFor([&] { return w.paused || ending(); });
    if (!w.paused) {
        w.pauseWanted = false;
        return false;
    }
    return true;
}

void ResumeDb(Service& s) {
    {
        std::lock_guard<std::mutex> g(s.w.mu);
        s.w.resume = true;
    }
    s.w.cv.notify_all();
}

void ListenFor(Vol& v) {
    if (v.ep.listenFd >= 0) return;
    std::string error;
    if (watchsvc::Listen(v.dbFolder, &v.ep, &error) != 0)
        cli::Error(kCmd, v.mountPoint + ": " + error);
}

// Marks and adds a volume found by the volume scan; its databases are then
// built by a full scan. Main thread, database thread paused or not started.
bool AddVol(Service& s, std::unique_ptr<Vol> v) {
    try {
        uint64_t devt = s.w.src->AddVolume(v->mountPoint);
        if (devt != v->devt) throw std::runtime_error(v->mountPoint + " changed while it was added");
    } catch (const std::exception& e) {
        cli::Error(kCmd, std::string("cannot watch ") + e.what());
        return false;
    }
    s.vols[v->devt] = std::move(v);
    return true;
}

void RemoveVol(Service& s, uint64_t devt) {
    auto it = s.vols.find(devt);
    if (it == s.vols.end()) return;
    Vol& v = *it->second;
    StopScan(s, v);
    watchsvc::CloseEndpoint(&v.ep);
    v.settler.reset();
    v.db.reset();
    s.w.src->RemoveVolume(devt);
    s.vols.erase(it);
}

// The mount table changed: gone volumes are closed in good order (by the
// database thread), the volume scan runs again, new volumes are added and
// scanned in the background, volumes the catalogue no longer names leave.
void OnMountChange(Service& s) {
    s.checkMounts.store(true);
    bool paused = PauseDb(s);
    s.checkMounts.store(false);
    if (!paused) return;
    ScanVolumes(s);
    std::vector<CatalogueRow> rows;
    std::string error;
    if (!ReadCatalogue(&rows, &error)) cli::Error(kCmd, error);
    std::vector<uint64_t> leave;
    for (auto& kv : s.vols) {
        Vol& v = *kv.second;
        bool named = false;
        for (const auto& r : rows)
            if (r.devt == v.devt && r.mountPoint == v.mountPoint && r.dbFolder == v.dbFolder) named = true;
        if (v.state == VolState::kGone || !named) leave.push_back(kv.first);
    }
    for (uint64_t d : leave) {
        Vol& v = *s.vols[d];
        if (v.state != VolState::kGone) cli::Note(kCmd, v.mountPoint + " is no longer in the catalogue; not watched any more");
        RemoveVol(s, d);
    }
    for (const auto& r : rows) {
        if (s.vols.count(r.devt)) continue;
        std::unique_ptr<Vol> v = NewVol(s, r, rows);
        Vol* p = v.get();
        if (!AddVol(s, std::move(v))) continue;
        cli::Note(kCmd, "new volume " + p->mountPoint + "; building its catalogue by a full scan");
        Show(*p);
        StartScanOf(s, *p);
    }
    ResumeDb(s);
}

void WriteStatus(Service& s) {
    std::string text;
    for (auto& kv : s.vols) {
        Vol& v = *kv.second;
        // A volume is shown as watched only once it answers requests.
        int state = v.shownState.load();
        if (state == static_cast<int>(VolState::kWatched)) ListenFor(v);
        text += std::to_string(v.devt) + " " + StateName(static_cast<VolState>(state)) + " " +
                std::to_string(v.lag.load()) + " " + std::to_string(v.pendingCount.load()) + "\n";
    }
    std::string path = service::StatusFile();
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (ok) rename(tmp.c_str(), path.c_str());
}

}  // namespace

std::string service::StatusFile() { return dbloc::StateDir() + "/service/status"; }

service::StartDecision service::DecideVolumeStart(const std::string& mountPoint, const std::string& dbFolder,
                                                  uint64_t devt, const StartFacts& facts) {
    StartDecision d;
    bool listed = false;
    for (const auto& c : facts.gracefullyClosed)
        if (c == std::to_string(devt)) listed = true;
    // The watch's rule: databases that are structurally sound are
    // reconciled with the disk, whatever the end of the previous run (the
    // volume may have changed while nothing watched it); only the others
    // are rebuilt. The lock files come with the first open; only the two
    // files count.
    bool exist = access((dbFolder + "/.db.qz").c_str(), F_OK) == 0 ||
                 access((dbFolder + "/.fid.qz").c_str(), F_OK) == 0;
    std::string untrusted;
    if (facts.force) {
        d.reason = "--rescan given";
    } else if (!exist) {
        d.reason = facts.firstStart ? "first start of the service"
                                    : "the databases of " + mountPoint + " are missing";
    } else if (!reconcile::Trusted(dbFolder, &untrusted)) {
        d.reason = "the databases of " + mountPoint + " cannot be trusted (" + untrusted + ")";
    } else {
        d.action = StartAction::kReconcile;
        d.reason = facts.firstStart ? "first start of the service on existing databases"
                   : facts.rescanNeeded ? "the previous run did not end in order (records may be lost)"
                   : !listed ? "the databases of " + mountPoint + " were not closed in order"
                             : "the previous run ended in order; its saved records are applied after the pass";
    }
    return d;
}

int RunService(int argc, char** argv, const ServedCommands& served) {
    Service s;
    watchsvc::Watch& w = s.w;
    w.served = served;
    if (!cli::Parse(kCmd, argc, argv,
                    {{"monitor", 'm', false},
                     {"shared-list", 0, true},
                     {"snap-mount", 0, true},
                     {"stats-interval", 0, true},
                     {"drain-seconds", 0, true},
                     {"bounded-queue", 0, false},
                     {"rescan", 0, false}},
                    &w.args))
        return kExitUsage;
    if (w.args.Has("help")) {
        fputs(kServiceHelp, stdout);
        return kExitOk;
    }
    if (!w.args.positional.empty()) return cli::Usage(kCmd, "expected no arguments");
    watchsvc::SetWatchLog(w);
    if (geteuid() != 0) {
        cli::Error(kCmd,
                   "needs root: fanotify file-system marks require CAP_SYS_ADMIN; run it as root "
                   "(for example: sudo dccatalog service)");
        return kExitError;
    }
    s.monitorMode = w.args.Has("monitor");
    s.sharedList = w.args.Get("shared-list");
    if (w.args.Has("snap-mount"))
        for (const auto& m : w.args.values.at("snap-mount")) s.snaps.push_back(m);
    w.statsInterval = Setting("nWatchStatsInterval", 600);
    w.drainSeconds = Setting("nWatchDrainSeconds", 30);
    w.cachePragma = "PRAGMA cache_size=-" + std::to_string(Setting("nWatchCacheKiB", 4096));
    if (int rc = watchsvc::ReadSecondsOptions(w, kCmd, {"stats-interval", "drain-seconds"}); rc != kExitOk)
        return rc;
    w.boundedQueue = w.args.Has("bounded-queue");
    w.runToken = " " + std::to_string(getpid()) + "." + std::to_string(time(nullptr));

    std::string own = dbloc::StateDir() + "/service";
    watchsvc::ChooseBufferFolders(w, own);
    {
        std::string logFile;
        const char* env = getenv("DCCATALOG_LOG_FILE");
        if (env && *env) logFile = env;
        else QZPlatformInfo().getString(kSection, "dLogFile", &logFile);
        size_t slash = logFile.find_last_of('/');
        if (slash != std::string::npos) s.logFolder = slash == 0 ? "/" : logFile.substr(0, slash);
    }
    size_t cut = w.bufferDir.find_last_of('/');
    if (!watchsvc::MakeFolders(
            kCmd, {own, cut == std::string::npos ? std::string(".") : w.bufferDir.substr(0, cut), w.cacheDir}))
        return kExitError;

    // 1. The volume scan decides the volumes.
    if (access(qzpaths::VolumeDb().c_str(), F_OK) != 0 || access(qzpaths::FsTypeDb().c_str(), F_OK) != 0) {
        try {
            CreateCatalogueFiles();
        } catch (const std::exception& e) {
            cli::Error(kCmd, qzpaths::VolumeDb() + ": cannot create the catalogue: " + libcall::Describe(e));
            return kExitError;
        }
    }
    if (!ScanVolumes(s)) return kExitError;
    std::vector<CatalogueRow> rows;
    std::string error;
    if (!ReadCatalogue(&rows, &error)) {
        cli::Error(kCmd, error);
        return kExitError;
    }

    // 2. The persistent buffer, and the databases closed in good order.
    bool bufferExisted = access(w.bufferDir.c_str(), F_OK) == 0;
    service::StartFacts facts;
    facts.firstStart = !bufferExisted;
    facts.force = w.args.Has("rescan");
    if (!watchsvc::OpenBuffer(w, kCmd, !bufferExisted, &facts.rescanNeeded, &facts.gracefullyClosed))
        return kExitError;

    // 3. Per volume: reconciled with the disk, or rebuilt.
    std::vector<std::unique_ptr<Vol>> fresh;
    std::vector<bool> reconcileIt;
    for (const auto& r : rows) {
        if (std::any_of(fresh.begin(), fresh.end(), [&](const std::unique_ptr<Vol>& o) { return o->devt == r.devt; }))
            continue;
        service::StartDecision d = service::DecideVolumeStart(r.mountPoint, r.dbFolder, r.devt, facts);
        if (d.action == service::StartAction::kRebuild)
            cli::Note(kCmd, d.reason + "; rebuilding the catalogue of " + r.mountPoint + " by a full scan");
        else
            cli::Note(kCmd, d.reason + "; reconciling the catalogue of " + r.mountPoint + " with the disk");
        fresh.push_back(NewVol(s, r, rows));
        reconcileIt.push_back(d.action == service::StartAction::kReconcile);
    }
    if (access(w.buf->GetGracefullClosedDbsFile().c_str(), F_OK) == 0) w.buf->FinishedHandlingCorruptDbs();

    // 4. One fanotify group, a file-system mark per volume.
    try {
        FanSource::Options fo;
        fo.unlimitedQueue = !w.boundedQueue;
        w.src.reset(new FanSource(fo));
    } catch (const std::exception& e) {
        cli::Error(kCmd, e.what());
        return kExitError;
    }
    std::vector<std::pair<Vol*, bool>> toScan;
    for (size_t i = 0; i < fresh.size(); ++i) {
        Vol* v = fresh[i].get();
        if (!AddVol(s, std::move(fresh[i]))) continue;
        if (reconcileIt[i])
            ++w.reconciles;
        else
            ++w.rescans;
        toScan.emplace_back(v, reconcileIt[i]);
        Show(*v);
    }

    int mfd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mfd < 0) cli::Error(kCmd, "/proc/self/mountinfo: " + cli::ErrnoText(errno) + "; mounts are not followed");

    // 5. The two threads; signals reach the main thread only.
    sigset_t block = watchsvc::InstallSignals(OnUsr1, OnUsr2), old;
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread reader(ReaderThread, std::ref(s));
    // Events are captured from here on: the scans start now, then the
    // database thread, which owns them from then on.
    for (auto& v : toScan) StartScanOf(s, *v.first, v.second);
    std::thread dbThread(DbThread, std::ref(s));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The status of a run that was killed must not be read as this one's.
    WriteStatus(s);
    {
        std::string names;
        for (auto& kv : s.vols) names += (names.empty() ? "" : ", ") + kv.second->mountPoint;
        cli::Note(kCmd, "serving " + std::to_string(s.vols.size()) + " volume(s): " + names);
    }

    auto lastStatus = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    while (!cli::g_stop.load() && !w.fatal.load() && !w.dbDone.load()) {
        std::vector<struct pollfd> pfds;
        std::vector<Vol*> owners;
        if (mfd >= 0) pfds.push_back({mfd, POLLPRI, 0});
        // A volume being rebuilt is asked only once it is watched again: its
        // clients wait in the socket's backlog, so no answer comes from a
        // catalogue that its scan has left without the changes made meanwhile.
        for (auto& kv : s.vols)
            if (kv.second->ep.listenFd >= 0 && kv.second->shownState.load() == static_cast<int>(VolState::kWatched)) {
                pfds.push_back({kv.second->ep.listenFd, POLLIN, 0});
                owners.push_back(kv.second.get());
            }
        int pr = poll(pfds.data(), pfds.size(), 200);
        bool mountChanged = false;
        if (pr > 0) {
            size_t base = mfd >= 0 ? 1 : 0;
            if (mfd >= 0 && (pfds[0].revents & (POLLPRI | POLLERR))) mountChanged = true;
            for (size_t i = base; i < pfds.size(); ++i) {
                if (!(pfds[i].revents & POLLIN)) continue;
                int c = accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                s.requestDevt.store(owners[i - base]->devt);
                watchsvc::Serve(w, c);
                s.requestDevt.store(0);
                close(c);
            }
        }
        if (mountChanged) OnMountChange(s);
        // Volumes watched since the last look get their request socket.
        for (auto& kv : s.vols)
            if (kv.second->ep.listenFd < 0 && kv.second->shownState.load() == static_cast<int>(VolState::kWatched))
                ListenFor(*kv.second);
        auto now = std::chrono::steady_clock::now();
        if (now - lastStatus >= std::chrono::seconds(1)) {
            lastStatus = now;
            WriteStatus(s);
        }
    }

    // Orderly end, as the watch's: the reader takes what is queued and sends
    // the end marker; the database thread applies up to it, then closes
    // every volume in order; whatever is left is saved.
    w.stopReader.store(true);
    {
        std::unique_lock<std::mutex> lk(w.mu);
        w.cv.wait_for(lk, std::chrono::seconds(static_cast<long>(w.drainSeconds)), [&] { return w.dbDone.load(); });
        lk.unlock();
        w.stopDb.store(true);
        w.buf->Abort();
        w.cv.notify_all();
    }
    dbThread.join();
    reader.join();
    for (auto& kv : s.vols) {
        watchsvc::CloseEndpoint(&kv.second->ep);
        kv.second->shownState.store(static_cast<int>(VolState::kGone));
    }
    unlink(service::StatusFile().c_str());
    if (mfd >= 0) close(mfd);
    bool saved = w.buf->AreJournalsSavedToDisk();
    s.vols.clear();
    w.buf.reset();
    w.src.reset();
    if (w.fatal.load() || w.closeFailed.load()) return kExitError;
    return watchsvc::ReportStopped(kCmd, saved);
}
