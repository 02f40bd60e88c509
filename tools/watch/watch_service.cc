// The pieces of a running watch that `dccatalog watch` and `dccatalog
// service` share: option and folder set-up, the journal buffer's start,
// signal blocking, the reader's capture loop frame and the database
// thread's record and pause steps.
#include "tools/watch/watch_service.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "platform/QZPlatformInfo.h"
#include "tools/core/exit_codes.h"
#include "tools/core/libcall.h"

namespace watchsvc {

namespace {
// Carries events and in-band markers from the reader thread to the database thread through one
// journal buffer. Capture::Read passes each batch to the sink, which appends to w.buf, and
// ReadEntry takes the records out on the other side. Markers enter by the same sink, so their
// place in the stream tells what was captured before them, and the run token lets OwnMarker tell
// this run's from older ones. A standard exception in either thread's step goes to Watch::Fatal
// instead of leaving the thread.
const char* const kSection = "DataClassification";
}  // namespace

int ReadRunSettings(Watch& w, const char* cmd) {
    w.statsInterval = cli::Setting("nWatchStatsInterval", 600);
    w.drainSeconds = cli::Setting("nWatchDrainSeconds", 30);
    w.commitSeconds = cli::Setting("nWatchCommitSeconds", 60);
    // SQLite reads a negative cache_size as KiB, not pages: 4096 gives -4096, 4 MiB.
    w.cachePragma = "PRAGMA cache_size=-" + std::to_string(cli::Setting("nWatchCacheKiB", 4096));
    w.boundedQueue = w.args.Has("bounded-queue");
    // OwnMarker relies on the one leading space and on none following it.
    w.runToken = " " + std::to_string(getpid()) + "." + std::to_string(time(nullptr));
    for (const char* opt : {"stats-interval", "drain-seconds", "commit-seconds"}) {
        if (!w.args.Has(opt)) continue;
        std::string text = w.args.Get(opt);
        char* end = nullptr;
        unsigned long v = strtoul(text.c_str(), &end, 10);
        // "30s" stops the parse at the "s" and is refused; empty text would otherwise pass as 0.
        if (text.empty() || !end || *end) return cli::Usage(cmd, std::string("--") + opt + ": not a number");
        (std::strcmp(opt, "stats-interval") == 0   ? w.statsInterval
         : std::strcmp(opt, "drain-seconds") == 0 ? w.drainSeconds
                                                  : w.commitSeconds) = v;
    }
    return kExitOk;
}

void ChooseBufferFolders(Watch& w, const std::string& own) {
    QZPlatformInfo::SetDefault(kSection, "dRawBufferDir", own + "/buffer");
    QZPlatformInfo::SetDefault(kSection, "dCacheRootDir", own + "/cache");
    QZPlatformInfo().getString(kSection, "dRawBufferDir", &w.bufferDir);
    QZPlatformInfo().getString(kSection, "dCacheRootDir", &w.cacheDir);
}

bool MakeFolders(const char* cmd, std::initializer_list<std::string> folders) {
    for (const std::string& d : folders) {
        int e = dbloc::MakeDirs(d);
        if (e != 0) {
            cli::Error(cmd, d + ": cannot create the folder: " + cli::ErrnoText(e));
            return false;
        }
    }
    return true;
}

bool OpenBuffer(Watch& w, const char* cmd, bool fresh, bool* rescanNeeded,
                std::list<std::string>* gracefullyClosed) {
    try {
        // When a later call here throws, false is returned with w.buf already set.
        w.buf.reset(new PersistentDCRawBuffer(fresh));
        *rescanNeeded = w.buf->IsRescanNeeded(nullptr);
        w.buf->RemoveStrayFolders();
        w.buf->GetListOfDBsGracefullyClosed(gracefullyClosed);
    } catch (const std::exception& e) {
        cli::Error(cmd, w.bufferDir + ": cannot set up the journal buffer: " + libcall::Describe(e));
        return false;
    }
    return true;
}

sigset_t InstallSignals(void (*usr1)(int), void (*usr2)(int)) {
    cli::InstallStopHandler();
    if (std::getenv("DCCATALOG_WATCH_TEST_SEAMS")) {
        signal(SIGUSR1, usr1);
        signal(SIGUSR2, usr2);
    }
    // The set is only built here; a thread inherits its creator's mask, so the caller must block
    // it before starting the workers.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGUSR2);
    return block;
}

int Capture::Read(int timeoutMs) {
    bool overflow = false;
    // Taken before the read, as events may still arrive while it runs: a read from second 100 to
    // 102 that empties the queue covers only what came before 100.
    const int64_t began = static_cast<int64_t>(time(nullptr));
    int n = w.src->ReadBatch(timeoutMs, sink, &overflow);
    if (!overflow && w.src->LastReadEmptiedQueue() && began > coveredSecond) coveredSecond = began;
    if (overflow) {
        ++w.overflows;
        Emit(overflowMark);
    }
    if (afterRead) afterRead();
    return n;
}

void Capture::Emit(const std::string& mark) { w.src->EmitText((mark + w.runToken).c_str(), sink); }

// Mark "sync", number 7 and token " 43.900" give "sync 7 43.900", which OwnMarker turns back into
// "sync 7".
void Capture::Emit(const std::string& mark, uint64_t number) {
    w.src->EmitText((mark + " " + std::to_string(number) + w.runToken).c_str(), sink);
}

void Capture::EmitEvery(const std::string& mark, unsigned long seconds, std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::time_point* last) {
    // The interval restarts at now, so a late call emits one marker and never catches up: with 60
    // seconds, a call at 75 makes the next due at 135.
    if (seconds == 0 || now - *last < std::chrono::seconds(static_cast<long>(seconds))) return;
    *last = now;
    Emit(mark);
}

void RunReader(Watch& w, const std::string& overflowMark, const std::function<void(Capture&)>& body) {
    w.buf->DriverThreadStarted();
    Capture c{w, overflowMark,
              [&w](const unsigned char* d, int n) { w.buf->AddEntry(const_cast<unsigned char*>(d), n); }, {}};
    try {
        body(c);
    } catch (const std::exception& e) {
        w.Fatal(std::string("capturing events failed: ") + libcall::Describe(e));
        w.buf->Abort();
    }
    {
        // Reached after a caught failure too, so the buffer is told of the reader's end either
        // way.
        std::lock_guard<std::mutex> g(w.shutdownMu);
        w.buf->DriverThreadShutDown();
    }
}

bool ReadEntry(Watch& w, unsigned char** data, int* len, bool* got) {
    *got = false;
    try {
        *got = w.buf->ReadEntry(data, len);
    } catch (const std::exception& e) {
        w.Fatal(std::string("reading the journal buffer failed: ") + libcall::Describe(e));
        return false;
    }
    return true;
}

bool OwnMarker(const Watch& w, std::string* m) {
    bool mine = m->size() > w.runToken.size() &&
                m->compare(m->size() - w.runToken.size(), w.runToken.size(), w.runToken) == 0;
    if (mine) m->resize(m->size() - w.runToken.size());
    else *m = m->substr(0, m->rfind(' '));
    return mine;
}

void FinishDbThread(Watch& w) {
    {
        std::lock_guard<std::mutex> g(w.shutdownMu);
        w.buf->DbThreadShutDown();
    }
    {
        // Set under mu although atomic: otherwise a waiter that has just tested it could miss the
        // notify and sleep on.
        std::lock_guard<std::mutex> g(w.mu);
        w.dbDone.store(true);
    }
    w.cv.notify_all();
}

int ReportStopped(const char* cmd, bool saved) {
    cli::Note(cmd, std::string("stopped; ") +
                       (saved ? "unapplied records are saved for the next start"
                              : "the journal buffer could not be saved: the next start rescans"));
    return saved ? kExitOk : kExitError;
}

}  // namespace watchsvc
