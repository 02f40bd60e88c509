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
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <functional>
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
#include "tools/watch/served_child.h"
#include "tools/watch/watch.h"
#include "tools/feed/feed.h"
#include "tools/watch/watch_control.h"
#include "tools/watch/watch_keeper.h"
#include "tools/watch/watch_service.h"
#include "tools/watch/watch_settle.h"
#include "tools/watch/watch_volume.h"

static const char* kWatchHelp =
    "Usage: dccatalog watch [--db DIR] [--stats-interval SECONDS] [--drain-seconds SECONDS]\n"
    "                       [--commit-seconds SECONDS] [--bounded-queue] [--rescan]\n"
    "                       [--publish URL [--feed-host NAME] [--creds FILE] [--tls-ca FILE]] ROOT\n"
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
    "  --publish URL       publish every committed change to the NATS JetStream\n"
    "                      server at URL (docs/feed.md; commits every second)\n"
    "  --feed-host NAME    the host name in the feed's subjects (default: this\n"
    "                      host's name)\n"
    "  --creds FILE        the feed's user=/password= or token= lines, a file\n"
    "                      only root may read\n"
    "  --tls-ca FILE       CA certificates that verify a tls:// server\n"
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
const watchsvc::Marks kMarks("dccatalog-watch:");

EvDebug g_log;

using watchvol::kNameIndexSql;

std::string Dirname(const std::string& p) {
    size_t s = p.find_last_of('/');
    if (s == std::string::npos) return ".";
    return s == 0 ? "/" : p.substr(0, s);
}

// The watch's state for its unit: "READY=1" once answers are current,
// "STATUS=..." while it scans, "STOPPING=1".
void Notify(const std::string& state) { watchsvc::NotifySystemd(state); }

}  // namespace

void watchsvc::NotifySystemd(const std::string& state) {
#ifdef DCCATALOG_HAVE_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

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

// The scan itself, in the process that runs `watch --scan-only`: fresh
// databases filled by a full scan, and the name index the watch needs.
int ScanOnly(const char* who, const dbloc::Location& loc, const std::vector<std::string>& skip) {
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
    // The name index the watch needs is built in the scan's transaction,
    // beside the others: no second open and commit before the first answer.
    so.extraIndexes.push_back(kNameIndexSql);
    scan::ScanResult r;
    int scanned = scan::ScanTree(so, &r);
    progress.Done();
    if (scanned != kExitOk) {
        if (!cli::g_stop.load()) cli::Error(who, "the full scan of " + loc.root + " failed: " + r.error);
        return kExitError;
    }
    char line[256];
    snprintf(line, sizeof line, "full scan of %s done: %llu entries in %.1f s", loc.root.c_str(),
             static_cast<unsigned long long>(r.walk.entries), r.seconds);
    cli::Note(who, line);
    return kExitOk;
}

// The reconcile pass, in the process that runs `watch --reconcile-only`: the
// watch's databases are closed meanwhile; GRACEFUL_SHUTDOWN stays 0.
int ReconcileOnly(const char* who, const dbloc::Location& loc, const std::vector<std::string>& skip) {
    reconcile::Options ro;
    ro.root = loc.root;
    ro.dbFolder = loc.dbFolder;
    ro.skipFolders = loc.skipFolders;
    ro.skipFolders.insert(ro.skipFolders.end(), skip.begin(), skip.end());
    ro.closeClean = false;
    ro.checkIntegrity = true;
    ro.stop = &cli::g_stop;
    // Test seam: with DCCATALOG_WATCH_TEST_SEAMS set, the pass holds while
    // the file DCCATALOG_PASS_HOLD names exists, deaf to the stop (as in a
    // phase of the pass that does not look at it), so a test can end its
    // host meanwhile.
    const char* hold = std::getenv("DCCATALOG_PASS_HOLD");
    if (std::getenv("DCCATALOG_WATCH_TEST_SEAMS") && hold && *hold) {
        cli::Note(who, "the reconcile pass of " + loc.root + " holds (test seam)");
        while (access(hold, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reconcile::Result r;
    if (reconcile::Reconcile(ro, &r) != kExitOk) {
        // The watch rebuilds the catalogue when the pass fails.
        if (r.untrusted)
            cli::Note(who, "the databases of " + loc.root + " cannot be trusted (" + r.error +
                               "); rebuilding the catalogue of " + loc.root + " by a full scan");
        else if (!cli::g_stop.load())
            cli::Error(who, "the reconcile of " + loc.root + " failed: " + r.error);
        return kExitError;
    }
    char line[512];
    snprintf(line, sizeof line,
             "reconciled %s: %llu entries in %.1f s: %llu unchanged, %llu added, %llu removed, %llu moved, "
             "%llu changed, %llu identifier rows repaired",
             loc.root.c_str(), (unsigned long long)r.walk.entries, r.seconds, (unsigned long long)r.unchanged,
             (unsigned long long)r.added, (unsigned long long)r.removed, (unsigned long long)r.moved,
             (unsigned long long)r.changed, (unsigned long long)r.repaired);
    cli::Note(who, line);
    return kExitOk;
}

// The database thread's one volume: the watched tree.
class WatchHost : public watchsvc::DbHost {
public:
    WatchHost(Watch& w, watchvol::Keeper& k) : w_(w), k_(k) {}
    watchvol::Keeper* Find(uint64_t devt) override { return devt == k_.Devt() ? &k_ : nullptr; }
    void ForEach(const std::function<void(watchvol::Keeper&)>& f) override { f(k_); }
    void LogStats() override {
        UnixDCLogTimeStats();
        WatchSettler::Counters c;
        if (k_.Settler()) c = k_.Settler()->Stats();
        char line[512];
        snprintf(line, sizeof line,
                 "records read %llu, applied %llu, outside the tree %llu, already present %llu, "
                 "settled %llu, walked in %llu, link counts set %llu, failed %llu, overflows %llu, "
                 "rescans %llu, reconciles %llu",
                 (unsigned long long)c.records, (unsigned long long)c.applied, (unsigned long long)c.outside,
                 (unsigned long long)c.already, (unsigned long long)c.converted, (unsigned long long)c.walkedIn,
                 (unsigned long long)c.nlinkFixed, (unsigned long long)c.failed,
                 (unsigned long long)w_.overflows.load(), (unsigned long long)w_.rescans.load(),
                 (unsigned long long)w_.reconciles.load());
        // Once on stderr; a log file also gets it beside the library's line.
        if (w_.logFile) g_log.Debug("RunWatch", "%s", line);
        cli::Note(kCmd, line);
    }

private:
    Watch& w_;
    watchvol::Keeper& k_;
};

}  // namespace

// The publisher of --publish URL for the watched tree: the host name given
// (--feed-host) or this host's, the volume by its file system.
static std::unique_ptr<feed::Publisher> StartFeed(Watch& w, std::string* why) {
    char name[256] = {0};
    std::string host = w.args.Get("feed-host");
    if (host.empty() && gethostname(name, sizeof name - 1) == 0) host = name;
    feed::Connection c{w.args.Get("publish"), w.args.Get("creds"), w.args.Get("tls-ca")};
    feed::Volume v{w.loc.root, w.loc.dbFolder, feed::VolumeIdOf(w.loc.root, w.loc.devt)};
    if (!feed::CheckConnection(c, why)) return nullptr;
    return feed::StartPublisher(c, host, v, w.served.changed, why);
}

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
                             {"skip", 0, true},
                             {"verify-only", 0, false},
                             {"owned-lock", 0, true},
                             {"publish", 0, true},
                             {"feed-host", 0, true},
                             {"creds", 0, true},
                             {"tls-ca", 0, true}},
                            kWatchHelp, &w.args, false);
        rc >= 0)
        return rc;
    if (w.args.Has("verify-only")) {
        // A request the host runs in a child (watchsvc::RunInChild); it ends
        // with its host. SIGTERM ends it at once: the pass does not look at
        // a stop flag, and what it wrote is rolled back with its transaction.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (w.args.Has("parent") && std::to_string(getppid()) != w.args.Get("parent")) return kExitError;
        cli::ApplyLogOptions(w.args);
        auto it = w.args.values.find("owned-lock");
        return watchsvc::ServeAsChild(served.verify, w.args.positional,
                                      it == w.args.values.end() ? std::vector<std::string>() : it->second);
    }
    if (w.args.positional.size() != 1) return cli::Usage(kCmd, "expected one ROOT");
    SetWatchLog(w);
    if (geteuid() != 0) {
        cli::Error(kCmd,
                   "needs root: fanotify file-system marks require CAP_SYS_ADMIN; run it as root "
                   "(for example: sudo dccatalog watch ROOT)");
        return kExitError;
    }
    // A pass or scan the service runs says so, and for which volume.
    const char* hostName = std::getenv("DCCATALOG_HOST");
    const bool forService = (w.args.Has("scan-only") || w.args.Has("reconcile-only")) && hostName &&
                            std::strcmp(hostName, "service") == 0;
    const std::string who = forService ? "service: " + w.args.positional[0] : kCmd;
    if (int rc = dbloc::ResolveFor(who.c_str(), w.args.positional[0], w.args.Get("db"), &w.loc); rc != kExitOk)
        return rc;
    if (w.args.Has("scan-only")) {
        // It works for its parent, which may own the databases (dbloc::OwnerLock).
        dbloc::OwnedByThisProcess(w.loc.dbFolder);
        // The watch's own child (watchvol::StartScan); it ends with its parent.
        cli::InstallStopHandler();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before the line above sends nothing: look.
        if (w.args.Has("parent") && std::to_string(getppid()) != w.args.Get("parent")) return kExitError;
        auto it = w.args.values.find("skip");
        return ScanOnly(who.c_str(), w.loc, it == w.args.values.end() ? std::vector<std::string>() : it->second);
    }
    if (w.args.Has("reconcile-only")) {
        // It works for its parent, which may own the databases (dbloc::OwnerLock).
        dbloc::OwnedByThisProcess(w.loc.dbFolder);
        cli::InstallStopHandler();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (w.args.Has("parent") && std::to_string(getppid()) != w.args.Get("parent")) return kExitError;
        auto it = w.args.values.find("skip");
        return ReconcileOnly(who.c_str(), w.loc, it == w.args.values.end() ? std::vector<std::string>() : it->second);
    }
    if (int rc = watchsvc::ReadRunSettings(w, kCmd); rc != kExitOk) return rc;
    // The feed publishes what is committed: a commit at least every second.
    if (w.args.Has("publish") && (w.commitSeconds == 0 || w.commitSeconds > 1)) w.commitSeconds = 1;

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

    // The one volume: the tree, its databases, the folders inside it that
    // never get rows.
    watchvol::Place place;
    place.root = w.loc.root;
    place.dbFolder = w.loc.dbFolder;
    place.devt = w.loc.devt;
    place.scanSkip = {w.bufferDir, w.cacheDir};
    place.settleSkip = w.loc.skipFolders;
    place.settleSkip.push_back(w.bufferDir);
    place.settleSkip.push_back(w.cacheDir);
    place.probe = w.src->Opener();
    place.wait = true;
    place.fatal = true;
    // The start tells systemd its own states; a rebuild while it watches
    // says so too.
    std::atomic<bool> live{false};
    place.notify = [&live](const std::string& state) {
        if (live.load()) Notify(state);
    };
    watchvol::Keeper keeper(w, kCmd, place);
    WatchHost host(w, keeper);

    // Signals reach the main thread only; the workers never see them.
    sigset_t block = watchsvc::InstallSignalsAndSeams(), old;
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // Events are captured from here on, before any scan starts.
    std::thread reader(watchsvc::RunCaptureLoop, std::ref(w), std::cref(kMarks), "the catalogue of " + w.loc.root);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    // Databases that can be trusted structurally are reconciled, whatever
    // the end of the previous run; only the others are rebuilt.
    std::string untrusted;
    // The lock files come with the first open; only the two files count.
    bool exist = access((w.loc.dbFolder + "/.db.qz").c_str(), F_OK) == 0 ||
                 access((w.loc.dbFolder + "/.fid.qz").c_str(), F_OK) == 0;
    // The integrity check runs in the pass, beside its walk; a failed one
    // fails the pass, and the catalogue is rebuilt then.
    bool trusted = exist && reconcile::Trusted(w.loc.dbFolder, &untrusted, false);
    std::thread dbThread;
    if (!trusted || w.args.Has("rescan")) {
        std::string why = w.args.Has("rescan") ? "--rescan given"
                          : !exist ? (bufferExisted ? "the databases of " + w.loc.root + " are missing"
                                                    : "first watch of " + w.loc.root)
                                   : "the databases of " + w.loc.root + " cannot be trusted (" + untrusted + ")";
        cli::Note(kCmd, why + "; rebuilding the catalogue of " + w.loc.root + " by a full scan");
        Notify("STATUS=scanning " + w.loc.root + " (initial full scan)");
        // The scan runs before the database thread: the main thread waits,
        // and a stop ends it.
        keeper.SetStop(&cli::g_stop);
        keeper.Rebuild("");
        keeper.SetStop(&w.stopDb);
    } else {
        // The pass runs at the reconcile marker, after the records queued
        // before it (after an orderly end: the saved ones).
        const std::string why = !bufferExisted ? "first watch of " + w.loc.root + " on existing databases"
                         : rescan ? "the previous watch of " + w.loc.root + " did not end in order (records may be lost)"
                         : !listed ? "the databases of " + w.loc.root + " were not closed in order"
                                   : "the previous watch of " + w.loc.root +
                                         " ended in order; its saved records are replayed first";
        // Nothing watched the volume since the last commit of its databases
        // (a run that did not end in order also lost what it had not
        // committed): the pass records that window in the change store.
        if (keeper.Open()) keeper.ReconcileAtMarker(why, true);
        w.requests.PostReconcile();
    }
    const bool started = keeper.State() == watchvol::VolState::kWatched;
    // The change feed publishes from the store on a thread of its own.
    std::unique_ptr<feed::Publisher> publisher;
    if (started && w.args.Has("publish")) {
        std::string why;
        publisher = StartFeed(w, &why);
        if (!publisher) {
            cli::Error(kCmd, "--publish: " + why);
            w.fatal.store(true);
        }
    }
    if (access(w.buf->GetGracefullClosedDbsFile().c_str(), F_OK) == 0) w.buf->FinishedHandlingCorruptDbs();
    if (started) {
        pthread_sigmask(SIG_BLOCK, &block, &old);
        dbThread = std::thread(watchsvc::RunDbLoop, std::ref(w), std::cref(kMarks), std::ref(host));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        cli::Note(kCmd, "watching " + w.loc.root + " (" + dbloc::Describe(w.loc) + ")");
        Notify("READY=1\nSTATUS=watching " + w.loc.root);
        live.store(true);
    }

    // Every client on a thread of its own (watchsvc::Server): none waits
    // for another.
    watchsvc::Server server(w);
    while (dbThread.joinable() && !cli::g_stop.load() && !w.fatal.load() && !w.dbDone.load()) {
        struct pollfd p[2] = {{lfd, POLLIN, 0}, {ep.readersFd, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0) continue;
        int c;
        while ((c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) server.Take(c, w.loc.devt);
        while (ep.readersFd >= 0 && (c = accept4(ep.readersFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
            server.TakeReader(c, w.loc.devt, w.loc.dbFolder);
    }
    server.Stop();

    // Orderly end, within the drain limit: the reader takes the events
    // still queued in the kernel and sends the end marker; the database
    // thread applies up to it, then closes in order; whatever is left in the
    // buffer is saved. Clients meanwhile are told that the watch ends.
    Notify("STOPPING=1\nSTATUS=applying the buffered records and saving the rest");
    {
        watchsvc::EndingAnswers ending({lfd}, {ep.readersFd});
        watchsvc::EndThreads(w, reader, dbThread);
    }
    watchsvc::CloseEndpoint(&ep);
    if (publisher) publisher->Stop();
    bool saved = w.buf->AreJournalsSavedToDisk();
    const unsigned long long dropped = w.buf->GetDroppedRecords();
    keeper.Stop();
    w.buf.reset();
    w.src.reset();
    if (!started && !w.fatal.load() && cli::g_stop.load()) {
        cli::Note(kCmd, "stopped during the initial scan; the next start scans again");
        return kExitOk;
    }
    if (w.fatal.load() || !started) return kExitError;
    if (w.closeFailed.load()) return kExitError;
    return watchsvc::ReportEnd(kCmd, saved, dropped, "the catalogue of " + w.loc.root);
}
