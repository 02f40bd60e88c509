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
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include "tools/watch/watch_keeper.h"
#include "tools/watch/watch_service.h"
#include "tools/watch/watch_settle.h"
#include "tools/watch/watch_volume.h"
#include "volumes/DCHelper.h"
#include "volumes/catalogue_init.h"

static const char* kServiceHelp =
    "Usage: dccatalog service [--monitor] [--shared-list FILE] [--snap-mount DIR]...\n"
    "                         [--stats-interval SECONDS] [--drain-seconds SECONDS]\n"
    "                         [--commit-seconds SECONDS] [--bounded-queue] [--rescan]\n"
    "       dccatalog service release MOUNTPOINT\n"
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
    "  --commit-seconds S  commit the applied records at least every S seconds\n"
    "                      (nWatchCommitSeconds; default 60)\n"
    "  --bounded-queue     the kernel's event queue limit instead of an\n"
    "                      unlimited queue (an overflow reconciles every volume)\n"
    "  --rescan            rebuild every volume by a full scan even after an\n"
    "                      orderly end\n"
    "\n"
    "'dccatalog service release MOUNTPOINT' has the running service let the\n"
    "volume go now (closed in good order, nothing of it held open) and take it\n"
    "back at its next mount. An idle volume is let go by itself after a second\n"
    "(its databases closed), so a plain umount works.\n"
    "\n"
    "While it runs, 'dccatalog changed MOUNTPOINT' and 'dccatalog verify\n"
    "MOUNTPOINT' are answered by this process after every event so far is\n"
    "applied. 'dccatalog volumes list' shows each volume's state.\n"
    "Buffer and cache folders: settings dRawBufferDir and dCacheRootDir, by\n"
    "default <state>/service/buffer and <state>/service/cache.\n";

namespace {

const char* const kCmd = "service";
const char* const kSection = "DataClassification";
const watchsvc::Marks kMarks("dccatalog-service:");

EvDebug g_log;

using watchvol::Keeper;
using watchvol::VolState;

// One monitored volume.
struct Vol {
    // Fixed while the volume is in the map.
    std::string mountPoint, dbFolder;
    uint64_t devt = 0;
    std::vector<std::string> skip;  // folders a scan and the settler leave out

    // Its catalogue: the database thread's (the main thread's only while it
    // is paused or not running yet); set once its mark is added.
    std::unique_ptr<Keeper> keeper;

    // Main thread: its control channel, once it is watched.
    watchsvc::Endpoint ep;
    // Keeps other writers out while its databases are closed for an idle
    // volume (held from its start to its end here).
    dbloc::OwnerLock owner;

    bool Watched() const { return keeper->shownState.load() == static_cast<int>(VolState::kWatched); }
};

struct DevStats {
    uint64_t records = 0, applied = 0, dropped = 0;
};

// One mount of a volume: its device number and the kernel's mount id (a
// volume mounted again, even on the same loop device, gets another).
struct MountId {
    uint64_t devt = 0;
    uint64_t mnt = 0;
    bool operator==(const MountId& o) const { return devt == o.devt && mnt == o.mnt; }
};

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U  // Linux 6.8
#endif

// The mount now at mountPoint; devt 0 when it cannot be looked at. The
// kernel's unique mount id where it has one: the plain one is reused at
// once, so an unmount and a mount again between two looks would go unseen.
MountId MountAt(const std::string& mountPoint) {
    MountId id;
    struct statx sx;
    for (unsigned mask : {STATX_MNT_ID_UNIQUE, static_cast<unsigned>(STATX_MNT_ID)}) {
        if (statx(AT_FDCWD, mountPoint.c_str(), AT_NO_AUTOMOUNT, mask, &sx) != 0) return id;
        id.devt = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        if (sx.stx_mask & mask) {
            id.mnt = sx.stx_mnt_id;
            break;
        }
    }
    return id;
}

struct Service {
    watchsvc::Watch w;  // the watch's shared state: handshake, buffer, source, log
    bool monitorMode = false;
    std::string sharedList;
    std::list<std::string> snaps;
    std::string logFolder;

    std::map<uint64_t, std::unique_ptr<Vol>> vols;
    std::map<uint64_t, DevStats> stats;  // database thread
    std::atomic<bool> checkMounts{false};
    // Volumes let go by `service release`, by mount point: not served again
    // while this very mount lasts (main thread).
    std::map<std::string, MountId> released;
};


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

// The database thread's volumes: every served one, by device number.
class ServiceHost : public watchsvc::DbHost {
public:
    explicit ServiceHost(Service& s) : s_(s) {}
    Keeper* Find(uint64_t devt) override {
        auto it = s_.vols.find(devt);
        return it == s_.vols.end() ? nullptr : it->second->keeper.get();
    }
    void ForEach(const std::function<void(Keeper&)>& f) override {
        for (auto& kv : s_.vols) f(*kv.second->keeper);
    }
    void Counted(const FlrJrnCommandRaw& rec, bool taken) override {
        DevStats& st = s_.stats[rec.devt];
        ++st.records;
        // A device not served, or a volume failed or gone.
        if (!taken) ++st.dropped;
    }
    // A mount-table change: a served volume no longer mounted is closed in
    // good order (its scan abandoned) and leaves.
    void BeforePause() override {
        if (!s_.checkMounts.load()) return;
        for (auto& kv : s_.vols) {
            Vol& v = *kv.second;
            Keeper& k = *v.keeper;
            if ((k.State() != VolState::kWatched && k.State() != VolState::kScanning) || StillMounted(v)) continue;
            if (k.State() == VolState::kWatched) {
                std::string error;
                // Records dropped at the buffer's cap may be this volume's;
                // events read only after it was gone are lost to this run.
                const uint64_t lost = s_.w.src->LostEventsOf(v.devt);
                if (lost > 0)
                    cli::Note(kCmd, v.mountPoint + ": " + std::to_string(lost) +
                                        " events were read only after it was unmounted; its catalogue is "
                                        "reconciled with the disk when it is served again");
                if (!k.CloseInOrder(s_.w.buf->HasDroppedRecords() || lost > 0, &error))
                    cli::Error(kCmd, v.mountPoint + " is no longer mounted; " + v.dbFolder + ": " + error);
                else
                    cli::Note(kCmd, v.mountPoint + " is no longer mounted; its databases are closed in good order");
            } else {
                cli::Note(kCmd, v.mountPoint + " is no longer mounted; its scan is abandoned");
            }
            k.Leave();
        }
    }
    void LogStats() override {
        UnixDCLogTimeStats();
        for (const auto& kv : s_.stats) {
            char line[256];
            snprintf(line, sizeof line, "device %llu: records %llu, applied %llu, dropped (not monitored) %llu",
                     static_cast<unsigned long long>(kv.first), static_cast<unsigned long long>(kv.second.records),
                     static_cast<unsigned long long>(kv.second.applied),
                     static_cast<unsigned long long>(kv.second.dropped));
            g_log.Debug("RunService", "%s", line);
            cli::Note(kCmd, line);
        }
    }

private:
    Service& s_;
};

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
    w.src->Wake();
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

// Marks and adds a volume found by the volume scan, with its keeper; the
// caller then has its databases reconciled or built. Main thread, database
// thread paused or not started.
bool AddVol(Service& s, std::unique_ptr<Vol> v) {
    watchvol::Place place;
    {
        std::string error;
        if (!v->owner.Take(v->dbFolder, &error)) {
            cli::Error(kCmd, "cannot serve " + v->mountPoint + ": " + error);
            return false;
        }
    }
    try {
        uint64_t devt = s.w.src->AddVolume(v->mountPoint);
        if (devt != v->devt) throw std::runtime_error(v->mountPoint + " changed while it was added");
    } catch (const std::exception& e) {
        cli::Error(kCmd, std::string("cannot watch ") + e.what());
        return false;
    }
    place.root = v->mountPoint;
    place.dbFolder = v->dbFolder;
    place.devt = v->devt;
    place.scanSkip = v->skip;
    place.settleSkip = v->skip;
    s.w.src->OpenerFor(v->devt, &place.probe);
    place.applied = &s.stats[v->devt].applied;
    // Idle, it holds nothing of the volume open, so a plain umount works.
    place.idleClose = true;
    FanSource* src = s.w.src.get();
    const uint64_t devt = v->devt;
    place.release = [src, devt] { src->Release(devt); };
    place.acquire = [src, devt] { return src->Acquire(devt); };
    v->keeper.reset(new Keeper(s.w, kCmd, std::move(place)));
    s.vols[v->devt] = std::move(v);
    return true;
}

void RemoveVol(Service& s, uint64_t devt) {
    auto it = s.vols.find(devt);
    if (it == s.vols.end()) return;
    Vol& v = *it->second;
    v.keeper->Leave();
    watchsvc::CloseEndpoint(&v.ep);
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
        if (v.keeper->State() == VolState::kGone || !named) leave.push_back(kv.first);
    }
    for (uint64_t d : leave) {
        Vol& v = *s.vols[d];
        if (v.keeper->State() != VolState::kGone) cli::Note(kCmd, v.mountPoint + " is no longer in the catalogue; not watched any more");
        RemoveVol(s, d);
    }
    // A released volume is taken back once it was unmounted (its next mount).
    for (auto it = s.released.begin(); it != s.released.end();) {
        if (MountAt(it->first) == it->second) ++it;
        else it = s.released.erase(it);
    }
    for (const auto& r : rows) {
        if (s.vols.count(r.devt)) continue;
        if (s.released.count(r.mountPoint)) continue;
        std::unique_ptr<Vol> v = NewVol(s, r, rows);
        Vol* p = v.get();
        if (!AddVol(s, std::move(v))) continue;
        cli::Note(kCmd, "new volume " + p->mountPoint + "; building its catalogue by a full scan");
        p->keeper->Rebuild("");
    }
    ResumeDb(s);
}

// The running service, for ReleaseServed.
Service* g_service = nullptr;

// `service release MOUNTPOINT`, asked through that volume's socket: the
// volume is closed in good order and leaves (its mark, the descriptor of
// its root, its socket and its owner lock go with it), so that nothing of
// it is held; it is served again at its next mount. Main thread, with the
// database thread paused and every volume's databases closed.
int ReleaseServed(int, char**, cmdio::Io& io) {
    Service& s = *g_service;
    auto it = s.vols.find(s.w.requestDevt.load());
    if (it == s.vols.end()) {
        io.Error(kCmd, "release: the volume asked about is not served");
        return kExitError;
    }
    Vol& v = *it->second;
    const std::string mp = v.mountPoint;
    int status = kExitOk;
    std::string error;
    if (v.keeper->State() == VolState::kWatched) {
        if (!v.keeper->CloseInOrder(s.w.buf->HasDroppedRecords(), &error)) {
            io.Error(kCmd, "release: " + mp + ": " + error);
            status = kExitError;
        }
    }
    s.released[mp] = MountAt(mp);
    RemoveVol(s, it->first);
    cli::Note(kCmd, mp + " is released; it is served again at its next mount");
    io.Note(kCmd, "released " + mp + ": nothing of it is held open now; it is served again at its next mount");
    return status;
}

// The client side of `dccatalog service release MOUNTPOINT`.
int AskRelease(const std::string& mountPoint) {
    const char* cmd = "service release";
    if (geteuid() != 0) {
        cli::Error(cmd, "needs root: only root may ask the running service (for example: sudo dccatalog service "
                        "release MOUNTPOINT)");
        return kExitError;
    }
    dbloc::Location loc;
    if (int rc = dbloc::ResolveFor(cmd, mountPoint, "", &loc); rc != kExitOk) return rc;
    std::string request = std::string("release") + '\0' + loc.root + '\0';
    int status = kExitError;
    if (AskRunningWatch(loc.dbFolder, request, cmdio::Process(), &status) == AskResult::kAnswered) return status;
    cli::Error(cmd, "no running service serves " + loc.root);
    return kExitError;
}

void WriteStatus(Service& s) {
    std::string text;
    for (auto& kv : s.vols) {
        Vol& v = *kv.second;
        // A volume is shown as watched only once it answers requests.
        int state = v.keeper->shownState.load();
        if (state == static_cast<int>(VolState::kWatched)) ListenFor(v);
        text += std::to_string(v.devt) + " " + watchvol::StateName(static_cast<VolState>(state)) + " " +
                std::to_string(v.keeper->shownLag.load()) + " " + std::to_string(v.keeper->shownPending.load()) +
                "\n";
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
                             : "the previous run ended in order; its saved records are replayed first";
    }
    return d;
}

int RunService(int argc, char** argv, const ServedCommands& served) {
    Service s;
    watchsvc::Watch& w = s.w;
    w.cmd = kCmd;
    w.served = served;
    g_service = &s;
    w.served.release = ReleaseServed;
    if (!cli::Parse(kCmd, argc, argv,
                    {{"monitor", 'm', false},
                     {"shared-list", 0, true},
                     {"snap-mount", 0, true},
                     {"stats-interval", 0, true},
                     {"drain-seconds", 0, true},
                     {"commit-seconds", 0, true},
                     {"bounded-queue", 0, false},
                     {"rescan", 0, false}},
                    &w.args))
        return kExitUsage;
    if (w.args.Has("help")) {
        fputs(kServiceHelp, stdout);
        return kExitOk;
    }
    if (!w.args.positional.empty() && w.args.positional[0] == "release") {
        if (w.args.positional.size() != 2) return cli::Usage(kCmd, "release expects one MOUNTPOINT");
        return AskRelease(w.args.positional[1]);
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
    if (int rc = watchsvc::ReadRunSettings(w, kCmd); rc != kExitOk) return rc;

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
    std::vector<service::StartDecision> decisions;
    for (const auto& r : rows) {
        if (std::any_of(fresh.begin(), fresh.end(), [&](const std::unique_ptr<Vol>& o) { return o->devt == r.devt; }))
            continue;
        decisions.push_back(service::DecideVolumeStart(r.mountPoint, r.dbFolder, r.devt, facts));
        fresh.push_back(NewVol(s, r, rows));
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
    std::vector<std::pair<Keeper*, service::StartDecision>> toStart;
    for (size_t i = 0; i < fresh.size(); ++i) {
        Vol* v = fresh[i].get();
        if (AddVol(s, std::move(fresh[i]))) toStart.emplace_back(v->keeper.get(), decisions[i]);
    }

    int mfd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mfd < 0) cli::Error(kCmd, "/proc/self/mountinfo: " + cli::ErrnoText(errno) + "; mounts are not followed");

    // 5. The two threads; signals reach the main thread only.
    const std::string every = "the catalogue of every volume";
    sigset_t block = watchsvc::InstallSignalsAndSeams(), old;
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread reader(watchsvc::RunCaptureLoop, std::ref(w), std::cref(kMarks), every);
    // Events are captured from here on: the passes and scans start now, then
    // the database thread, which owns them from then on.
    // A volume to reconcile is opened now: the saved records of the previous
    // run are applied to it first, then its pass runs at the reconcile
    // marker the reader puts behind them (their old attributes must not undo
    // what the pass finds). One to rebuild starts its scan now.
    bool reconcileAny = false;
    for (auto& v : toStart) {
        const std::string& why = v.second.reason;
        if (v.second.action == service::StartAction::kReconcile) {
            cli::Note(kCmd, why + "; reconciling the catalogue of " + v.first->Root() + " with the disk");
            if (v.first->Open()) {
                v.first->ReconcileAtMarker("");
                reconcileAny = true;
            } else {
                v.first->Rebuild(why);
            }
        } else {
            v.first->Rebuild(why);
        }
    }
    if (reconcileAny) {
        std::lock_guard<std::mutex> g(w.mu);
        w.reconcileWanted = true;
    }
    ServiceHost host(s);
    std::thread dbThread(watchsvc::RunDbLoop, std::ref(w), std::cref(kMarks), std::ref(host));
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
            if (kv.second->ep.listenFd >= 0 && kv.second->Watched()) {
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
                w.requestDevt.store(owners[i - base]->devt);
                watchsvc::Serve(w, c);
                w.requestDevt.store(0);
                close(c);
            }
        }
        if (mountChanged) OnMountChange(s);
        // Volumes watched since the last look get their request socket.
        for (auto& kv : s.vols)
            if (kv.second->ep.listenFd < 0 && kv.second->Watched())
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
    watchsvc::EndThreads(w, reader, dbThread);
    for (auto& kv : s.vols) {
        watchsvc::CloseEndpoint(&kv.second->ep);
        kv.second->keeper->Stop();
    }
    unlink(service::StatusFile().c_str());
    if (mfd >= 0) close(mfd);
    bool saved = w.buf->AreJournalsSavedToDisk();
    const unsigned long long dropped = w.buf->GetDroppedRecords();
    s.vols.clear();
    w.buf.reset();
    w.src.reset();
    if (w.fatal.load() || w.closeFailed.load()) return kExitError;
    return watchsvc::ReportEnd(kCmd, saved, dropped, every);
}
