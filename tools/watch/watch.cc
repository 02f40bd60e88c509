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
#include "tools/core/scan.h"
#include "tools/watch/fan_source.h"
#include "tools/watch/watch.h"
#include "tools/watch/watch_control.h"
#include "tools/watch/watch_service.h"
#include "tools/watch/watch_settle.h"
#include "tools/watch/watch_volume.h"

static const char* kWatchHelp =
    "Usage: dccatalog watch [--db DIR] [--stats-interval SECONDS] [--drain-seconds SECONDS]\n"
    "                       [--bounded-queue] [--rescan] ROOT\n"
    "\n"
    "Keeps ROOT's catalogue current from live file-system events until SIGINT or\n"
    "SIGTERM. Needs root (fanotify file-system marks, Linux 5.17 or later).\n"
    "After an orderly end the next start replays the saved records; otherwise,\n"
    "or when the databases are not good, it rebuilds them by a full scan, with\n"
    "events captured from before the scan starts.\n"
    "\n"
    "  --stats-interval S  log the journal statistics every S seconds (setting\n"
    "                      nWatchStatsInterval; default 600, 0: only at the end)\n"
    "  --drain-seconds S   at the end, apply buffered records for at most S\n"
    "                      seconds before saving the rest (nWatchDrainSeconds;\n"
    "                      default 30)\n"
    "  --bounded-queue     use the kernel's event queue limit instead of an\n"
    "                      unlimited queue (an overflow then triggers a rescan)\n"
    "  --rescan            rebuild the catalogue by a full scan even after an\n"
    "                      orderly end (changes made while no watch ran are\n"
    "                      not seen otherwise)\n"
    "\n"
    "While it runs, 'dccatalog changed ROOT' and 'dccatalog verify ROOT' are\n"
    "answered by this process, after it has applied every event so far.\n"
    "Buffer and cache folders: settings dRawBufferDir and dCacheRootDir, by\n"
    "default <state>/watch/<name>/buffer and .../cache.\n";

using watchsvc::kCmd;
using watchsvc::Watch;

namespace {

const char* const kSection = "DataClassification";
// In-band markers from the driver-reader thread to the database thread.
const std::string kMarkOverflow = "dccatalog-watch:overflow";
const std::string kMarkSync = "dccatalog-watch:sync";
const std::string kMarkStats = "dccatalog-watch:stats";
const std::string kMarkEnd = "dccatalog-watch:end";

EvDebug g_log;

using watchvol::kNameIndexSql;

// Test seams (DCCATALOG_WATCH_TEST_SEAMS): SIGUSR1 injects an event-queue
// overflow, SIGUSR2 makes the next record count as failed to apply.
std::atomic<bool> g_injectOverflow{false};
std::atomic<bool> g_failNextRecord{false};

void OnUsr1(int) { g_injectOverflow.store(true); }
void OnUsr2(int) { g_failNextRecord.store(true); }

std::string Dirname(const std::string& p) {
    size_t s = p.find_last_of('/');
    if (s == std::string::npos) return ".";
    return s == 0 ? "/" : p.substr(0, s);
}

unsigned long Setting(const char* key, unsigned long def) {
    unsigned long v = def;
    QZPlatformInfo().getNumber(kSection, key, &v);
    return v;
}

}  // namespace

void watchsvc::SetWatchLog(Watch& w) {
    cli::ApplyLogOptions(w.args);
    if (w.verbosity < 0) w.verbosity = dclog::Verbosity();
    dclog::SetVerbosity(w.verbosity);
    if (w.args.Has("log") || w.args.Has("verbose")) return;
    std::string configured;
    const char* env = std::getenv("DCCATALOG_LOG_FILE");
    if (env && *env) configured = env;
    if (configured.empty()) QZPlatformInfo().getString(kSection, "dLogFile", &configured);
    dclog::SetFile(configured);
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
    scan::ScanResult r;
    if (scan::ScanTree(so, &r) != kExitOk) {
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

// Full scan into fresh databases; the database object must be closed. It
// runs in a child process (this program as `watch --scan-only`), so the
// scan's queues, sort map and index build never grow this long-running
// process; the reader keeps capturing meanwhile. A set stop flag ends it.
bool FullScan(Watch& w, const std::atomic<bool>* stop) {
    std::string error;
    pid_t pid = watchvol::StartScan(w.loc.root, w.loc.dbFolder, {w.bufferDir, w.cacheDir},
                                    w.args.Has("log") ? w.args.Get("log") : "", &error);
    if (pid < 0) {
        w.Fatal(error);
        return false;
    }
    if (watchvol::ScanState(pid, true, stop) == 1) return true;
    if (stop && stop->load()) return false;
    w.Fatal("the full scan of " + w.loc.root + " did not complete");
    return false;
}

// Rebuilds the catalogue while the reader keeps capturing: records added
// from now on are applied after the scan and find their effect present.
bool Rebuild(Watch& w, const std::string& reason) {
    ++w.rescans;
    cli::Note(kCmd, reason + "; rebuilding the catalogue of " + w.loc.root + " by a full scan");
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
    return true;
}

void LogStats(Watch& w) {
    UnixDCLogTimeStats();
    const WatchSettler::Counters& c = w.settler->Stats();
    char line[512];
    snprintf(line, sizeof line,
             "records read %llu, applied %llu, outside the tree %llu, already present %llu, "
             "settled %llu, walked in %llu, link counts set %llu, failed %llu, overflows %llu, "
             "rescans %llu",
             (unsigned long long)c.records, (unsigned long long)c.applied,
             (unsigned long long)c.outside, (unsigned long long)c.already,
             (unsigned long long)c.converted, (unsigned long long)c.walkedIn,
             (unsigned long long)c.nlinkFixed, (unsigned long long)c.failed, (unsigned long long)w.overflows.load(),
             (unsigned long long)w.rescans.load());
    g_log.Debug("RunWatch", "%s", line);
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
bool PauseForRequest(Watch& w) {
    std::unique_lock<std::mutex> lk(w.mu);
    if (!w.pauseWanted) return true;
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
    w.paused = true;
    w.cv.notify_all();
    w.cv.wait(lk, [&] { return w.resume || w.stopDb.load(); });
    w.resume = false;
    w.paused = false;
    lk.unlock();
    w.cv.notify_all();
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
        unsigned char* data = nullptr;
        int len = 0;
        bool got = false;
        try {
            got = w.buf->ReadEntry(&data, &len);
        } catch (const std::exception& e) {
            w.Fatal(std::string("reading the journal buffer failed: ") + libcall::Describe(e));
            break;
        }
        if (!got) continue;
        if (decodeRawCmdBounded(data, static_cast<size_t>(len), &rec) != 0) {
            if (!Rebuild(w, "a journal record in the buffer is damaged")) break;
            continue;
        }
        if (rec.cmd == FLR_JRN_TXTMSG) {
            // Markers of an earlier run come back with its saved records:
            // only a lost-events marker still means something then.
            std::string m = rec.u.txtmsg.msg;
            bool mine = m.size() > w.runToken.size() &&
                        m.compare(m.size() - w.runToken.size(), w.runToken.size(), w.runToken) == 0;
            if (mine) m.resize(m.size() - w.runToken.size());
            else m = m.substr(0, m.rfind(' '));
            if (m == kMarkOverflow) {
                if (!Rebuild(w, "the kernel's event queue overflowed and events were lost")) break;
            } else if (!mine) {
                continue;
            } else if (m == kMarkEnd) {
                break;
            } else if (m == kMarkStats) {
                LogStats(w);
            } else if (m == kMarkSync) {
                if (!PauseForRequest(w)) break;
            }
            continue;
        }
        if (!w.settler->Apply(rec) || g_failNextRecord.exchange(false)) {
            char why[128];
            snprintf(why, sizeof why, "a journal record (command %u, sequence %llu) could not be applied",
                     rec.cmd, static_cast<unsigned long long>(rec.seq_num));
            if (!Rebuild(w, why)) break;
        }
    }
    // The end, in order: wake any read, write the reference time and the
    // pending journals, record the clean close, report the thread's end.
    w.buf->Abort();
    if (w.db && !w.fatal.load()) {
        std::string error;
        if (!watchvol::CloseInOrder(w.db.get(), w.buf.get(), w.loc.devt, &error)) {
            w.closeFailed.store(true);
            cli::Error(kCmd, w.loc.dbFolder + ": " + error);
        }
    }
    w.db.reset();
    LogStats(w);
    {
        std::lock_guard<std::mutex> g(w.shutdownMu);
        w.buf->DbThreadShutDown();
    }
    {
        std::lock_guard<std::mutex> g(w.mu);
        w.dbDone.store(true);
    }
    w.cv.notify_all();
}

// ---- driver-reader side ---------------------------------------------------

void ReaderThread(Watch& w) {
    w.buf->DriverThreadStarted();
    FanSource::RecordSink sink = [&](const unsigned char* d, int n) {
        w.buf->AddEntry(const_cast<unsigned char*>(d), n);
    };
    auto readOnce = [&](int timeoutMs) {
        bool overflow = false;
        int n = w.src->ReadBatch(timeoutMs, sink, &overflow);
        if (overflow) {
            ++w.overflows;
            w.src->EmitText((kMarkOverflow + w.runToken).c_str(), sink);
        }
        return n;
    };
    auto lastStats = std::chrono::steady_clock::now();
    try {
        while (!w.stopReader.load()) {
            if (g_injectOverflow.exchange(false)) w.src->InjectOverflow();
            readOnce(100);
            bool sync;
            {
                std::lock_guard<std::mutex> g(w.mu);
                sync = w.syncWanted;
                w.syncWanted = false;
            }
            if (sync) {
                // Everything that happened before the request is queued in
                // the kernel by now: take all of it before the marker.
                while (readOnce(0) > 0) {
                }
                w.src->EmitText((kMarkSync + w.runToken).c_str(), sink);
            }
            auto now = std::chrono::steady_clock::now();
            if (w.statsInterval > 0 &&
                now - lastStats >= std::chrono::seconds(static_cast<long>(w.statsInterval))) {
                lastStats = now;
                w.src->EmitText((kMarkStats + w.runToken).c_str(), sink);
            }
        }
        while (readOnce(0) > 0) {
        }
        w.src->EmitText((kMarkEnd + w.runToken).c_str(), sink);
    } catch (const std::exception& e) {
        w.Fatal(std::string("capturing events failed: ") + libcall::Describe(e));
        w.buf->Abort();
    }
    {
        std::lock_guard<std::mutex> g(w.shutdownMu);
        w.buf->DriverThreadShutDown();
    }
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
    if (!cli::Parse(kCmd, argc, argv,
                    {{"db", 'd', true},
                     {"stats-interval", 0, true},
                     {"drain-seconds", 0, true},
                     {"bounded-queue", 0, false},
                     {"rescan", 0, false},
                     {"scan-only", 0, false},
                     {"skip", 0, true}},
                    &w.args))
        return kExitUsage;
    if (w.args.Has("help")) {
        fputs(kWatchHelp, stdout);
        return kExitOk;
    }
    if (w.args.positional.size() != 1) return cli::Usage(kCmd, "expected one ROOT");
    SetWatchLog(w);
    if (geteuid() != 0) {
        cli::Error(kCmd,
                   "needs root: fanotify file-system marks require CAP_SYS_ADMIN; run it as root "
                   "(for example: sudo dccatalog watch ROOT)");
        return kExitError;
    }
    std::string error;
    int rc = dbloc::Resolve(w.args.positional[0], w.args.Get("db"), &w.loc, &error);
    if (rc != kExitOk) {
        cli::Error(kCmd, error);
        return rc;
    }
    if (w.args.Has("scan-only")) {
        // The watch's own child (see FullScan); it ends with its parent.
        cli::InstallStopHandler();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        auto it = w.args.values.find("skip");
        return ScanOnly(w.loc, it == w.args.values.end() ? std::vector<std::string>() : it->second);
    }
    w.statsInterval = Setting("nWatchStatsInterval", 600);
    w.drainSeconds = Setting("nWatchDrainSeconds", 30);
    w.cachePragma = "PRAGMA cache_size=-" + std::to_string(Setting("nWatchCacheKiB", 4096));
    for (auto* opt : {"stats-interval", "drain-seconds"}) {
        if (!w.args.Has(opt)) continue;
        std::string text = w.args.Get(opt);
        char* end = nullptr;
        unsigned long v = strtoul(text.c_str(), &end, 10);
        if (text.empty() || !end || *end) return cli::Usage(kCmd, std::string("--") + opt + ": not a number");
        (std::strcmp(opt, "stats-interval") == 0 ? w.statsInterval : w.drainSeconds) = v;
    }
    w.boundedQueue = w.args.Has("bounded-queue");
    w.runToken = " " + std::to_string(getpid()) + "." + std::to_string(time(nullptr));

    // Buffer and cache folders: the settings, else under the state folder.
    std::string own = dbloc::StateDir() + "/watch/" + dbloc::StateName(w.loc.root);
    QZPlatformInfo::SetDefault(kSection, "dRawBufferDir", own + "/buffer");
    QZPlatformInfo::SetDefault(kSection, "dCacheRootDir", own + "/cache");
    QZPlatformInfo().getString(kSection, "dRawBufferDir", &w.bufferDir);
    QZPlatformInfo().getString(kSection, "dCacheRootDir", &w.cacheDir);
    for (const std::string& d : {Dirname(w.bufferDir), w.cacheDir}) {
        int e = dbloc::MakeDirs(d);
        if (e != 0) {
            cli::Error(kCmd, d + ": cannot create the folder: " + cli::ErrnoText(e));
            return kExitError;
        }
    }

    // One watch per database folder: the socket name is taken while it runs.
    int lfd = watchsvc::Listen(w.loc.dbFolder);
    if (lfd < 0) {
        int e = errno;
        cli::Error(kCmd, e == EADDRINUSE
                             ? "another dccatalog watch is already running for " + w.loc.dbFolder
                             : "cannot create the request socket: " + cli::ErrnoText(e));
        return kExitError;
    }

    bool bufferExisted = access(w.bufferDir.c_str(), F_OK) == 0;
    bool rescan = true, listed = false;
    try {
        w.buf.reset(new PersistentDCRawBuffer(!bufferExisted));
        rescan = w.buf->IsRescanNeeded(nullptr);
        w.buf->RemoveStrayFolders();
        std::list<std::string> closed;
        w.buf->GetListOfDBsGracefullyClosed(&closed);
        for (const auto& c : closed)
            if (c == std::to_string(w.loc.devt)) listed = true;
    } catch (const std::exception& e) {
        cli::Error(kCmd, w.bufferDir + ": cannot set up the journal buffer: " + libcall::Describe(e));
        close(lfd);
        return kExitError;
    }

    try {
        FanSource::Options fo;
        fo.unlimitedQueue = !w.boundedQueue;
        w.src.reset(new FanSource(w.loc.root, fo));
    } catch (const std::exception& e) {
        cli::Error(kCmd, e.what());
        close(lfd);
        return kExitError;
    }

    // Signals reach the main thread only; the workers never see them.
    cli::InstallStopHandler();
    if (std::getenv("DCCATALOG_WATCH_TEST_SEAMS")) {
        signal(SIGUSR1, OnUsr1);
        signal(SIGUSR2, OnUsr2);
    }
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // Events are captured from here on, before any scan starts.
    std::thread reader(ReaderThread, std::ref(w));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    bool good = false;
    {
        FlrDriver driver;
        bool onVolume = false;
        fsf_fid f1, f2;
        good = DCSqliteDB::IsDbGood(w.loc.dbFolder, w.loc.root, &driver, onVolume, f1, f2);
    }
    std::thread dbThread;
    bool started = false;
    if (rescan || !listed || !good || w.args.Has("rescan")) {
        std::string why = w.args.Has("rescan") ? "--rescan given"
                          : !bufferExisted     ? "first watch of " + w.loc.root
                          : rescan ? "the previous watch of " + w.loc.root +
                                         " did not end in order (records may be lost)"
                          : !listed ? "the databases of " + w.loc.root + " were not closed in order"
                                    : "the databases of " + w.loc.root + " are not usable";
        cli::Note(kCmd, why + "; rebuilding the catalogue of " + w.loc.root + " by a full scan");
        ++w.rescans;
        started = FullScan(w, &cli::g_stop);
    } else {
        started = true;
    }
    if (access(w.buf->GetGracefullClosedDbsFile().c_str(), F_OK) == 0) w.buf->FinishedHandlingCorruptDbs();
    if (started && OpenJournalDb(w)) {
        w.settler.reset(new WatchSettler(w.db.get(), w.src->Opener(), w.loc.devt, SkipPairs(w)));
        pthread_sigmask(SIG_BLOCK, &block, &old);
        dbThread = std::thread(DbThread, std::ref(w));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        cli::Note(kCmd, "watching " + w.loc.root + " (" + dbloc::Describe(w.loc) + ")");
    }

    while (dbThread.joinable() && !cli::g_stop.load() && !w.fatal.load() && !w.dbDone.load()) {
        struct pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        watchsvc::Serve(w, c);
        close(c);
    }
    close(lfd);

    // Orderly end: the reader takes the events still queued and sends the
    // end marker; the database thread applies up to it (for at most the
    // drain time), then closes in order; whatever is left is saved.
    w.stopReader.store(true);
    if (dbThread.joinable()) {
        std::unique_lock<std::mutex> lk(w.mu);
        w.cv.wait_for(lk, std::chrono::seconds(static_cast<long>(w.drainSeconds)),
                      [&] { return w.dbDone.load(); });
        lk.unlock();
        w.stopDb.store(true);
        w.buf->Abort();
        w.cv.notify_all();
        dbThread.join();
    } else {
        // No database thread ran: its end is reported here.
        std::lock_guard<std::mutex> g(w.shutdownMu);
        w.buf->DbThreadShutDown();
    }
    reader.join();
    bool saved = w.buf->AreJournalsSavedToDisk();
    w.settler.reset();
    w.buf.reset();
    w.src.reset();
    if (!started && !w.fatal.load() && cli::g_stop.load()) {
        cli::Note(kCmd, "stopped during the initial scan; the next start scans again");
        return kExitOk;
    }
    if (w.fatal.load() || !started) return kExitError;
    if (w.closeFailed.load()) return kExitError;
    cli::Note(kCmd, std::string("stopped; ") +
                        (saved ? "unapplied records are saved for the next start"
                               : "the journal buffer could not be saved: the next start rescans"));
    return saved ? kExitOk : kExitError;
}
