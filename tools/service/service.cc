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
#include "tools/service/volume_identity.h"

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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
#include "tools/core/handles.h"
#include "tools/core/libcall.h"
#include "tools/core/reconcile.h"
#include "tools/watch/fan_source.h"
#include "tools/watch/watch_control.h"
#include "tools/watch/watch_keeper.h"
#include "tools/feed/feed.h"
#include "tools/watch/watch_service.h"
#include "tools/watch/watch_settle.h"
#include "tools/watch/watch_volume.h"
#include "volumes/DCHelper.h"
#include "volumes/catalogue_init.h"

static const char* kServiceHelp =
    "Usage: dccatalog service [--monitor] [--shared-list FILE] [--snap-mount DIR]...\n"
    "                         [--stats-interval SECONDS] [--drain-seconds SECONDS]\n"
    "                         [--commit-seconds SECONDS] [--bounded-queue] [--rescan]\n"
    "                         [--publish URL [--feed-host NAME] [--creds FILE] [--tls-ca FILE]]\n"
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
    "  --publish URL       publish every committed change to the NATS JetStream\n"
    "                      server at URL (docs/feed.md; commits every second)\n"
    "  --feed-host NAME    the host name in the feed's subjects (default: this\n"
    "                      host's name)\n"
    "  --creds FILE        the feed's user=/password= or token= lines, a file\n"
    "                      only root may read\n"
    "  --tls-ca FILE       CA certificates that verify a tls:// server\n"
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

// The service's state for its unit: "READY=1" once the start-up passes and
// scans have ended, "STATUS=...", "STOPPING=1".
void Notify(const std::string& state) { watchsvc::NotifySystemd(state); }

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
    // Main thread: said to be served or to have failed.
    bool announced = false;
    // Main thread: its databases are recorded as its file system's since it
    // was last seen watched (a rebuild gives new ones).
    bool identityRecorded = false;
    uint64_t recordedIno = 0;  // the inode of its ".db.qz" then (a full scan makes a new file)

    bool Watched() const { return keeper->shownState.load() == static_cast<int>(VolState::kWatched); }

    // With --publish: its change feed, on a thread of its own (it reads
    // the databases as committed; it ends before the keeper does).
    std::unique_ptr<feed::Publisher> publisher;
    ~Vol() {
        if (publisher) publisher->Stop();
    }
};

// The catalogued volumes that are mounted now: mount point, database folder
// and the device number the mount point has now.
struct CatalogueRow {
    std::string mountPoint, dbFolder;
    uint64_t devt = 0;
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
    // `service release` asks, put by their requests' threads and carried
    // out by the main thread, which alone changes what is served.
    struct ReleaseAsk {
        uint64_t devt = 0;
        bool done = false;
        int status = kExitError;
        std::vector<std::pair<bool, std::string>> lines;  // (is an error, text)
    };
    std::mutex releaseMu;
    std::condition_variable releaseCv;
    std::list<ReleaseAsk*> releaseAsks;
    bool releaseEnded = false;  // the request loop is over: asks are refused
    // The requests of every volume's socket (main thread: it accepts).
    std::unique_ptr<watchsvc::Server> server;
    // Volumes whose database folder was refused (service::PrepareDbFolder),
    // by device number, with the reason last said: looked at again every
    // second, and taken up once it is fit. Main thread.
    std::map<uint64_t, std::pair<CatalogueRow, std::string>> refused;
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

// The PATH_TO_DB of every row of the catalogue (none when it cannot be read).
std::set<std::string> CatalogueFolders() {
    std::set<std::string> folders;
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(qzpaths::VolumeDb().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        if (sqlite3_prepare_v2(db, "SELECT PATH_TO_DB FROM VOLUME", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW)
                if (const unsigned char* t = sqlite3_column_text(st, 0))
                    folders.insert(std::string(reinterpret_cast<const char*>(t),
                                               static_cast<size_t>(sqlite3_column_bytes(st, 0))));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return folders;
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

// The database folder of row, readied for its databases (a planted link
// removed); false when it is refused, said once per reason. Main thread.
bool FolderFit(Service& s, const CatalogueRow& r) {
    std::string note, error;
    if (service::PrepareDbFolder(r.mountPoint, r.dbFolder, &note, &error)) {
        if (!note.empty()) cli::Note(kCmd, note);
        s.refused.erase(r.devt);
        return true;
    }
    auto it = s.refused.find(r.devt);
    if (it == s.refused.end() || it->second.second != error) cli::Error(kCmd, error);
    s.refused[r.devt] = {r, error};
    return false;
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
// applied, every database closed), once no batch of requests holds it. False
// when it is ending.
bool PauseDb(Service& s) { return s.server->Pause({}); }

void ResumeDb(Service& s) { s.server->Resume(); }

void ListenFor(Vol& v) {
    if (v.ep.listenFd >= 0) return;
    std::string error;
    if (watchsvc::Listen(v.dbFolder, &v.ep, &error) != 0)
        cli::Error(kCmd, v.mountPoint + ": " + error);
}

// Records v's databases as its file system's (tools/service/volume_identity.h),
// waiting up to busyMs for a writer; tried again later when they are busy.
void RecordIdentity(Vol& v, int busyMs) {
    std::string uuid = volid::FsUuid(v.mountPoint), why;
    if (uuid.empty() || volid::Record(uuid, v.mountPoint, v.dbFolder, busyMs, &why)) {
        struct stat sb;
        v.recordedIno = lstat((v.dbFolder + "/.db.qz").c_str(), &sb) == 0 ? sb.st_ino : 0;
        v.identityRecorded = true;
        return;
    }
    if (why.find("locked") == std::string::npos && why.find("busy") == std::string::npos) {
        cli::Error(kCmd, v.mountPoint + ": cannot record whose databases " + v.dbFolder + " are: " + why);
        v.identityRecorded = true;
    }
}

// Prepares the databases of a volume about to be served (volid::Prepare),
// unless a volume of the same file-system UUID (a block-for-block copy) is
// among served: that one's recorded databases are in use and stay its own.
volid::Prepared PrepareFolder(const CatalogueRow& r, const std::vector<std::string>& served, bool rowIsNew) {
    std::string uuid = volid::FsUuid(r.mountPoint);
    for (const std::string& mp : served)
        if (!uuid.empty() && mp != r.mountPoint && volid::FsUuid(mp) == uuid) {
            volid::Prepared p;
            p.outcome = volid::Outcome::kRefused;
            p.note = "its file system has the UUID of " + mp + ", which is served: not recognised";
            return p;
        }
    return volid::Prepare(r.mountPoint, r.devt, r.dbFolder, rowIsNew);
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
    if (s.w.args.Has("publish")) {
        // The volume by its file system's UUID, as the service recognises it.
        std::string id = volid::FsUuid(v->mountPoint), why;
        if (id.empty()) id = feed::VolumeIdOf(v->mountPoint, v->devt);
        char name[256] = {0};
        std::string host = s.w.args.Get("feed-host");
        if (host.empty() && gethostname(name, sizeof name - 1) == 0) host = name;
        feed::Connection c{s.w.args.Get("publish"), s.w.args.Get("creds"), s.w.args.Get("tls-ca")};
        v->publisher = feed::StartPublisher(c, host, {v->mountPoint, v->dbFolder, id}, s.w.served.changed, &why);
        if (!v->publisher) cli::Error(kCmd, "--publish of " + v->mountPoint + ": " + why);
    }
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
    for (auto it = s.refused.begin(); it != s.refused.end();) {
        bool listed = std::any_of(rows.begin(), rows.end(), [&](const CatalogueRow& r) { return r.devt == it->first; });
        it = listed ? std::next(it) : s.refused.erase(it);
    }
    // Every database is closed while paused: the records of the volumes
    // served are brought up to date before a new one is looked at.
    for (auto& kv : s.vols)
        if (kv.second->Watched()) RecordIdentity(*kv.second, 0);
    for (const auto& r : rows) {
        if (s.vols.count(r.devt) || s.released.count(r.mountPoint) || !FolderFit(s, r)) continue;
        std::vector<std::string> served;
        for (auto& kv : s.vols) served.push_back(kv.second->mountPoint);
        volid::Prepared known = PrepareFolder(r, served, true);
        std::unique_ptr<Vol> v = NewVol(s, r, rows);
        Vol* p = v.get();
        if (!AddVol(s, std::move(v))) continue;
        if (known.outcome == volid::Outcome::kOwn) {
            // Its own databases, sound when it left: what changed while it
            // was away is found by a pass, and its change set goes on.
            p->keeper->Reconcile("volume " + p->mountPoint + " was catalogued before" +
                                     (known.note.empty() ? "" : "; " + known.note),
                                 true);
            continue;
        }
        cli::Note(kCmd, "new volume " + p->mountPoint + (known.note.empty() ? "" : " (" + known.note + ")") +
                            "; building its catalogue by a full scan");
        p->keeper->Rebuild("");
    }
    ResumeDb(s);
}

// `service release MOUNTPOINT`, asked through that volume's socket: the
// volume is closed in good order and leaves (its mark, the descriptor of
// its root, its socket and its owner lock go with it), so that nothing of
// it is held; it is served again at its next mount. Main thread, by its own
// pause of the database thread with that volume's databases closed.
void ReleaseVol(Service& s, Service::ReleaseAsk* ask) {
    auto error = [&](const std::string& text) { ask->lines.push_back({true, text}); };
    if (!s.server->Pause({ask->devt})) {
        error("release: the running service is ending: no answer; ask again once it is gone");
        return;
    }
    auto it = s.vols.find(ask->devt);
    if (it == s.vols.end()) {
        ResumeDb(s);
        error("release: the volume asked about is not served");
        return;
    }
    Vol& v = *it->second;
    const std::string mp = v.mountPoint;
    ask->status = kExitOk;
    std::string why;
    if (v.keeper->State() == VolState::kWatched) {
        if (!v.keeper->CloseInOrder(s.w.buf->HasDroppedRecords(), &why)) {
            error("release: " + mp + ": " + why);
            ask->status = kExitError;
        }
    }
    s.released[mp] = MountAt(mp);
    RemoveVol(s, it->first);
    ResumeDb(s);
    cli::Note(kCmd, mp + " is released; it is served again at its next mount");
    ask->lines.push_back({false, "released " + mp + ": nothing of it is held open now; it is served again at its next mount"});
}

// Carries out the release asks waiting now (all: the request loop is over,
// so they are refused). Main thread.
void TakeReleaseAsks(Service& s, bool ending) {
    std::list<Service::ReleaseAsk*> asks;
    {
        std::lock_guard<std::mutex> g(s.releaseMu);
        asks.swap(s.releaseAsks);
        if (ending) s.releaseEnded = true;
    }
    for (Service::ReleaseAsk* a : asks) {
        if (ending) a->lines.push_back({true, "release: the running service is ending: no answer; ask again once it is gone"});
        else ReleaseVol(s, a);
        std::lock_guard<std::mutex> g(s.releaseMu);
        a->done = true;
    }
    if (!asks.empty()) s.releaseCv.notify_all();
}

// The running service, for ReleaseServed.
Service* g_service = nullptr;

// The served `release`: a request's thread hands the volume to the main
// thread and waits for it to be let go.
int ReleaseServed(uint64_t devt, cmdio::Io& io) {
    Service& s = *g_service;
    Service::ReleaseAsk ask;
    ask.devt = devt;
    {
        std::unique_lock<std::mutex> lk(s.releaseMu);
        if (s.releaseEnded) {
            ask.lines.push_back({true, "release: the running service is ending: no answer; ask again once it is gone"});
        } else {
            s.releaseAsks.push_back(&ask);
            s.releaseCv.wait(lk, [&] { return ask.done; });
        }
    }
    for (const auto& l : ask.lines) {
        if (l.first) io.Error(kCmd, l.second);
        else io.Note(kCmd, l.second);
    }
    return ask.status;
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
        if (state == static_cast<int>(VolState::kWatched)) {
            ListenFor(v);
            // Rebuilt since (perhaps too fast to be seen scanning): new databases.
            struct stat sb;
            if (v.identityRecorded && lstat((v.dbFolder + "/.db.qz").c_str(), &sb) == 0 && sb.st_ino != v.recordedIno)
                v.identityRecorded = false;
            // Not waiting: the database thread may hold its files database.
            if (!v.identityRecorded) RecordIdentity(v, 0);
        } else {
            v.identityRecorded = false;
        }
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

// Once every volume of the start is served or has failed: one line naming
// the served ones, and the others with why. False while a start-up walk
// runs. Main thread.
bool SayStarted(Service& s) {
    for (auto& kv : s.vols)
        if (kv.second->keeper->shownState.load() == static_cast<int>(VolState::kScanning)) return false;
    std::string served, failed;
    size_t nServed = 0, nFailed = 0;
    for (auto& kv : s.vols) {
        Vol& v = *kv.second;
        v.announced = true;
        if (v.Watched()) {
            served += (served.empty() ? "" : ", ") + v.mountPoint;
            ++nServed;
        } else {
            std::string why = v.keeper->Failure();
            failed += (failed.empty() ? "" : "; ") + v.mountPoint + " (" + (why.empty() ? "gone" : why) + ")";
            ++nFailed;
        }
    }
    for (auto& kv : s.refused) {
        const std::string& mp = kv.second.first.mountPoint;
        std::string why = kv.second.second;
        const std::string head = mp + " is not catalogued: ";
        if (why.compare(0, head.size(), head) == 0) why = why.substr(head.size());
        failed += (failed.empty() ? "" : "; ") + mp + " (" + why + ")";
        ++nFailed;
    }
    std::string line = "serving " + std::to_string(nServed) + " volume(s)" + (served.empty() ? "" : ": " + served);
    if (nFailed > 0) line += "; not serving " + std::to_string(nFailed) + " volume(s): " + failed;
    cli::Note(kCmd, line);
    Notify("READY=1\nSTATUS=serving " + std::to_string(nServed) + " volume(s)" +
           (nFailed > 0 ? ", not serving " + std::to_string(nFailed) : ""));
    return true;
}

// After the start: a volume taken up later (mounted, or its folder made
// fit) is said once it is served. Main thread.
void SayServed(Service& s) {
    for (auto& kv : s.vols) {
        Vol& v = *kv.second;
        if (v.announced) continue;
        if (v.Watched()) cli::Note(kCmd, "serving " + v.mountPoint);
        if (v.keeper->shownState.load() != static_cast<int>(VolState::kScanning)) v.announced = true;
    }
}

}  // namespace

std::string service::StatusFile() { return dbloc::StateDir() + "/service/status"; }

namespace {

std::string OctalMode(mode_t m) {
    char b[8];
    snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
    return b;
}

const char* KindOf(mode_t m) {
    return S_ISREG(m) ? "regular file" : S_ISFIFO(m) ? "FIFO" : S_ISSOCK(m) ? "socket"
           : S_ISCHR(m) || S_ISBLK(m) ? "device file" : "file";
}

}  // namespace

bool service::PrepareDbFolder(const std::string& mountPoint, const std::string& dbFolder, std::string* note,
                              std::string* error) {
    note->clear();
    size_t slash = dbFolder.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == dbFolder.size()) {
        *error = mountPoint + " is not catalogued: its database folder \"" + dbFolder + "\" is not a full path";
        return false;
    }
    const std::string parent = slash == 0 ? "/" : dbFolder.substr(0, slash), name = dbFolder.substr(slash + 1);
    // The parent is the volume's top folder or the DB_FOLDER base, both the
    // administrator's choice; only the last name is open to other users.
    if (int e = dbloc::MakeDirs(parent); e != 0) {
        *error = mountPoint + " is not catalogued: " + parent + ": cannot create the folder: " + cli::ErrnoText(e);
        return false;
    }
    tool::Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        *error = mountPoint + " is not catalogued: " + parent + ": " + cli::ErrnoText(errno);
        return false;
    }
    const std::string fix = "; the service takes " + mountPoint + " up once that is done";
    struct stat st;
    if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlinkat(dir.fd, name.c_str(), target, sizeof target - 1);
            std::string to = n >= 0 ? std::string(target, static_cast<size_t>(n)) : "?";
            if (unlinkat(dir.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
                *error = mountPoint + " is not catalogued: " + dbFolder + " is a symbolic link (to " + to +
                         ") of user " + std::to_string(st.st_uid) + " and cannot be removed: " +
                         cli::ErrnoText(errno) + "; remove it (rm " + dbFolder + ")" + fix;
                return false;
            }
            *note = mountPoint + ": " + dbFolder + " was a symbolic link (to " + to + ") of user " +
                    std::to_string(st.st_uid) + " where its database folder belongs: removed without following "
                    "it; the databases get a folder of root's own";
        } else if (!S_ISDIR(st.st_mode)) {
            *error = mountPoint + " is not catalogued: " + dbFolder + " is a " + KindOf(st.st_mode) + " of user " +
                     std::to_string(st.st_uid) + ", not the folder of its databases: move it away or remove it" +
                     fix;
            return false;
        } else if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            *error = mountPoint + " is not catalogued: its database folder " + dbFolder + " belongs to user " +
                     std::to_string(st.st_uid) + " (mode " + OctalMode(st.st_mode) +
                     "), not to root alone, so databases in it may be planted: remove it (the service then builds "
                     "the catalogue anew), or if its databases are root's own, give it to root (chown root: " +
                     dbFolder + "; chmod 0700 " + dbFolder + ")" + fix;
            return false;
        } else {
            return true;
        }
    } else if (errno != ENOENT) {
        *error = mountPoint + " is not catalogued: " + dbFolder + ": " + cli::ErrnoText(errno);
        return false;
    }
    if (mkdirat(dir.fd, name.c_str(), 0700) != 0) {
        // Planted again since the look: the next look deals with it.
        *error = mountPoint + " is not catalogued: " + dbFolder + ": cannot create the folder: " +
                 cli::ErrnoText(errno) + fix;
        return false;
    }
    tool::Fd made(openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Root's, whatever group the parent hands down, and 0700 whatever the umask.
    if (made.fd < 0 || fchown(made.fd, 0, 0) != 0 || fchmod(made.fd, 0700) != 0) {
        *error = mountPoint + " is not catalogued: " + dbFolder + ": cannot make the folder root's own: " +
                 cli::ErrnoText(errno);
        return false;
    }
    return true;
}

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
    } else if (!reconcile::Trusted(dbFolder, &untrusted, false)) {
        // The integrity check runs in the pass, beside its walk; a file that
        // fails it fails the pass, and the volume is rebuilt then.
        d.reason = "the databases of " + mountPoint + " cannot be trusted (" + untrusted + ")";
    } else {
        d.action = StartAction::kReconcile;
        d.reason = facts.firstStart ? "first start of the service on existing databases"
                   : facts.rescanNeeded ? "the previous run did not end in order (records may be lost)"
                   : !listed ? "the databases of " + mountPoint + " were not closed in order"
                             : "the previous run ended in order; its saved records are replayed first";
        // Nothing watched it since its databases' last commit.
        d.lostSinceCommit = true;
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
                     {"rescan", 0, false},
                     {"publish", 0, true},
                     {"feed-host", 0, true},
                     {"creds", 0, true},
                     {"tls-ca", 0, true}},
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
    // The passes and scans this process starts say whose they are (before
    // any thread runs: setenv is not thread-safe).
    setenv("DCCATALOG_HOST", "service", 1);
    s.monitorMode = w.args.Has("monitor");
    s.sharedList = w.args.Get("shared-list");
    if (w.args.Has("snap-mount"))
        for (const auto& m : w.args.values.at("snap-mount")) s.snaps.push_back(m);
    if (int rc = watchsvc::ReadRunSettings(w, kCmd); rc != kExitOk) return rc;
    if (w.args.Has("publish")) {
        // The feed publishes what is committed: a commit at least every second.
        if (w.commitSeconds == 0 || w.commitSeconds > 1) w.commitSeconds = 1;
        std::string why;
        feed::Connection c{w.args.Get("publish"), w.args.Get("creds"), w.args.Get("tls-ca")};
        if (!feed::CheckConnection(c, &why)) {
            cli::Error(kCmd, "--publish: " + why);
            return kExitUsage;
        }
    }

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
    // The rows the volume scan is about to add are new: what their folders
    // hold was left by removed rows.
    const std::set<std::string> older = CatalogueFolders();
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
        // Before anything looks into the folder: a planted link would lead
        // the decision (and the scan's clean-up) elsewhere.
        if (!FolderFit(s, r)) continue;
        // Its own databases back from wherever they were; another's never.
        std::vector<std::string> served;
        for (const auto& f : fresh) served.push_back(f->mountPoint);
        volid::Prepared known = PrepareFolder(r, served, !older.count(r.dbFolder));
        if (known.outcome == volid::Outcome::kRefused || known.outcome == volid::Outcome::kGone) {
            // Whatever is left in its folder is not its own (one that could
            // not be moved aside stays there): never reconciled as if it were.
            service::StartDecision d;
            d.reason = r.mountPoint + ": " + known.note;
            decisions.push_back(d);
        } else {
            if (!known.note.empty()) cli::Note(kCmd, r.mountPoint + ": " + known.note);
            decisions.push_back(service::DecideVolumeStart(r.mountPoint, r.dbFolder, r.devt, facts));
        }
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
        if (!AddVol(s, std::move(fresh[i]))) continue;
        toStart.emplace_back(v->keeper.get(), decisions[i]);
        // Sound databases taken as they are: recorded as this file system's
        // now, while nothing holds them.
        if (decisions[i].action == service::StartAction::kReconcile) RecordIdentity(*v, 10000);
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
                v.first->ReconcileAtMarker("", v.second.lostSinceCommit);
                reconcileAny = true;
            } else {
                v.first->Rebuild(why);
            }
        } else {
            v.first->Rebuild(why);
        }
    }
    if (reconcileAny) w.requests.PostReconcile();
    ServiceHost host(s);
    std::thread dbThread(watchsvc::RunDbLoop, std::ref(w), std::cref(kMarks), std::ref(host));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The status of a run that was killed must not be read as this one's.
    WriteStatus(s);
    {
        std::string names;
        for (auto& kv : s.vols) names += (names.empty() ? "" : ", ") + kv.second->mountPoint;
        cli::Note(kCmd, "capturing the events of " + std::to_string(s.vols.size()) + " volume(s)" +
                            (names.empty() ? "" : ": " + names) +
                            "; each is served once its catalogue is in line with the disk");
        Notify("STATUS=reconciling or scanning " + std::to_string(s.vols.size()) + " volume(s)");
    }
    bool startSaid = false;

    s.server.reset(new watchsvc::Server(w));
    auto lastStatus = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    while (!cli::g_stop.load() && !w.fatal.load() && !w.dbDone.load()) {
        std::vector<struct pollfd> pfds;
        std::vector<Vol*> owners;
        std::vector<bool> readers;  // of owners: its readers' socket
        if (mfd >= 0) pfds.push_back({mfd, POLLPRI, 0});
        // A volume being rebuilt is asked only once it is watched again: its
        // clients wait in the socket's backlog, so no answer comes from a
        // catalogue that its scan has left without the changes made meanwhile.
        for (auto& kv : s.vols)
            if (kv.second->ep.listenFd >= 0 && kv.second->Watched()) {
                pfds.push_back({kv.second->ep.listenFd, POLLIN, 0});
                owners.push_back(kv.second.get());
                readers.push_back(false);
                if (kv.second->ep.readersFd >= 0) {
                    pfds.push_back({kv.second->ep.readersFd, POLLIN, 0});
                    owners.push_back(kv.second.get());
                    readers.push_back(true);
                }
            }
        int pr = poll(pfds.data(), pfds.size(), 200);
        bool mountChanged = false;
        if (pr > 0) {
            size_t base = mfd >= 0 ? 1 : 0;
            if (mfd >= 0 && (pfds[0].revents & (POLLPRI | POLLERR))) mountChanged = true;
            // Every client on a thread of its own: none waits for another.
            for (size_t i = base; i < pfds.size(); ++i) {
                if (!(pfds[i].revents & POLLIN)) continue;
                int c;
                while ((c = accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                    if (readers[i - base]) s.server->TakeReader(c, owners[i - base]->devt, owners[i - base]->dbFolder);
                    else s.server->Take(c, owners[i - base]->devt);
                }
            }
        }
        if (mountChanged) OnMountChange(s);
        TakeReleaseAsks(s, false);
        if (!startSaid) startSaid = SayStarted(s);
        else SayServed(s);
        // Volumes watched since the last look get their request socket.
        for (auto& kv : s.vols)
            if (kv.second->ep.listenFd < 0 && kv.second->Watched())
                ListenFor(*kv.second);
        auto now = std::chrono::steady_clock::now();
        if (now - lastStatus >= std::chrono::seconds(1)) {
            lastStatus = now;
            WriteStatus(s);
            // A refused database folder the administrator has dealt with.
            std::vector<CatalogueRow> again;
            for (auto& kv : s.refused) again.push_back(kv.second.first);
            if (std::any_of(again.begin(), again.end(), [&](const CatalogueRow& r) { return FolderFit(s, r); }))
                OnMountChange(s);
        }
    }

    // Orderly end, as the watch's: the reader takes what is queued and sends
    // the end marker; the database thread applies up to it, then closes
    // every volume in order; whatever is left is saved.
    TakeReleaseAsks(s, true);
    s.server->Stop();
    Notify("STOPPING=1\nSTATUS=applying the buffered records, closing every volume and saving the rest");
    {
        // Clients that come while the end applies and closes get told so.
        std::vector<int> listening, readers;
        for (auto& kv : s.vols) {
            if (kv.second->ep.listenFd >= 0) listening.push_back(kv.second->ep.listenFd);
            if (kv.second->ep.readersFd >= 0) readers.push_back(kv.second->ep.readersFd);
        }
        watchsvc::EndingAnswers ending(listening, readers);
        watchsvc::EndThreads(w, reader, dbThread);
    }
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
