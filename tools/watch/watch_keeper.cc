// The logic both live hosts share (tools/watch/watch_keeper.h).
#include "tools/watch/watch_keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "platform/UDC_DBMS.h"
#include "tools/core/change_store.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/core/exit_codes.h"
#include "tools/core/libcall.h"
#include "tools/core/reconcile.h"
#include "tools/watch/watch_volume.h"

namespace {

// Test seams (DCCATALOG_WATCH_TEST_SEAMS).
std::atomic<bool> g_injectOverflow{false};
std::atomic<bool> g_failNextRecord{false};
// While this file exists the database thread takes no record, so the
// buffer fills (and a stop leaves records to save).
const char* g_stallFile = nullptr;
// While the stall file's name with ".reader" exists the reader takes no
// events, so that they stay queued in the kernel, and the drain at the stop
// gets no margin beyond its limit. Once it holds, the reader creates that
// name with ".held" appended (what a test waits for).
std::string g_readerHoldFile;

// While the stall file's name with ".drain" exists, the drain of the
// kernel queue for a request holds before its reads until the stop is asked
// (a drain still long when the stop comes). Once it holds, the reader creates
// that name with ".held" appended.
std::string g_drainHoldFile;

bool ReaderHeld() { return !g_readerHoldFile.empty() && access(g_readerHoldFile.c_str(), F_OK) == 0; }

void SayHeld(const std::string& hold) {
    int fd = open((hold + ".held").c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

void SayReaderHeld() { SayHeld(g_readerHoldFile); }

void HoldDrain(const watchsvc::Watch& w) {
    if (g_drainHoldFile.empty()) return;
    bool said = false;
    while (!w.stopReader.load() && access(g_drainHoldFile.c_str(), F_OK) == 0) {
        if (!said) SayHeld(g_drainHoldFile);
        said = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// With a stall file, the reader keeps two counts in files beside it, each
// only when the test has made that file (writing it makes events of its
// own): the number of the last sync marker it emitted (the stall file's
// name with ".synced": a request is then behind the events queued before
// it) and the number of events read so far (".read"). A test that counts
// events puts the stall file on another file system.
void SayCount(const char* suffix, unsigned long long n) {
    const std::string path = std::string(g_stallFile) + suffix, tmp = path + ".new";
    if (access(path.c_str(), F_OK) != 0) return;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = std::to_string(n) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (ok) rename(tmp.c_str(), path.c_str());
}

void SaySynced(uint64_t tag) {
    if (g_stallFile) SayCount(".synced", tag);
}

// The number of the last pause the database thread took (".taken"): it
// then waits for the volumes' passes and closes their databases.
void SayTaken(uint64_t tag) {
    if (g_stallFile) SayCount(".taken", tag);
}

void SayRead(int n) {
    static unsigned long long total = 0;
    if (!g_stallFile || n <= 0) return;
    total += static_cast<unsigned long long>(n);
    SayCount(".read", total);
}

void OnUsr1(int) { g_injectOverflow.store(true); }
void OnUsr2(int) { g_failNextRecord.store(true); }

// The shortest time between two reads of the event queue while events keep
// coming: what the catalogue may lag for it.
constexpr std::chrono::milliseconds kReadSlice(5);
// Folders made without a row kept (Keeper::unrowed_), at most.
constexpr size_t kUnrowedLimit = 4096;
// Entries without rows whose removal was recorded, kept for the records of
// their content that come after theirs, at most.
constexpr size_t kGoneRecentLimit = 1024;
// How long past the drain limit the reader may still take events from the
// kernel queue at the end.
const int kReaderDrainMarginSeconds = 20;

// The margin the stop's drain gets beyond the drain limit.
int ReaderDrainMarginSeconds() { return ReaderHeld() ? 0 : kReaderDrainMarginSeconds; }

}  // namespace

namespace watchvol {

const std::chrono::milliseconds kIdleClose(1000);

const char* StateName(VolState s) {
    switch (s) {
        case VolState::kScanning: return "scanning";
        case VolState::kWatched: return "watched";
        case VolState::kGone: return "gone";
        case VolState::kFailed: return "failed";
    }
    return "?";
}

Keeper::Keeper(watchsvc::Watch& w, const char* cmd, Place place)
    : w_(w), cmd_(cmd), p_(std::move(place)), stop_(&w.stopDb) {
    Show();
}

Keeper::~Keeper() {
    StopChild();
    if (armed_) --w_.idleArmed;
}

void Keeper::Show() {
    // A volume whose start-up pass is still to run is not shown as watched.
    shownState.store(static_cast<int>(due_ ? VolState::kScanning : state_));
    shownPending.store(kept_.size());
    // Ticks are wanted while an open volume may become idle, and while
    // records wait for databases that could not be opened again.
    const bool watched = state_ == VolState::kWatched;
    const bool arm = (watched && p_.idleClose && db_ && !closed_ && !idle_) ||
                     (watched && idle_ && (!kept_.empty() || touched_));
    if (arm != armed_) {
        armed_ = arm;
        if (arm) ++w_.idleArmed;
        else --w_.idleArmed;
    }
}

void Keeper::Fail(const std::string& text) {
    if (p_.fatal) {
        w_.Fatal(text);
    } else {
        cli::Error(cmd_, text);
    }
    db_.reset();
    kept_.clear();
    {
        std::lock_guard<std::mutex> g(failMu_);
        failure_ = text;
    }
    state_ = VolState::kFailed;
    Show();
}

void Keeper::StartChild(bool reconcile) {
    std::string error;
    reconciling_ = reconcile;
    pid_ = StartScan(p_.root, p_.dbFolder, p_.scanSkip, w_.args.Has("log") ? w_.args.Get("log") : "", reconcile,
                     &error);
    if (pid_ < 0) {
        Fail(p_.root + ": " + error);
        return;
    }
    ++w_.scansRunning;
    walk_ = reconcile ? "the reconcile pass" : "the full scan";
    state_ = VolState::kScanning;
    Show();
    if (p_.wait) Poll(true);
}

namespace {

// How long a pass or scan told to stop may take before it is killed: its
// walk and its application look at the stop, its sorts, merges and index
// build do not. Killed, it leaves its databases as their last commit left
// them (SQLite's journal rolls the rest back); they are not recorded as
// closed in order, so the next start reconciles or rebuilds them.
constexpr std::chrono::milliseconds kChildStopGrace(1000);

void EndChild(pid_t pid) {
    kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + kChildStopGrace;
    int status;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void Keeper::StopChild() {
    if (pid_ <= 0) return;
    EndChild(pid_);
    pid_ = -1;
    --w_.scansRunning;
}

void Keeper::StopWalk() {
    if (pid_ <= 0) return;
    StopChild();
    // What was kept waits for a walk that will not come in this run.
    kept_.clear();
    Show();
}

bool Keeper::Open() {
    std::string error;
    if (!OpenJournalDb(p_.dbFolder, p_.devt, w_.cachePragma, &db_, &error)) {
        Fail(error);
        return false;
    }
    closed_ = false;
    idle_ = false;
    openFailed_ = false;
    lastActive_ = std::chrono::steady_clock::now();
    insertSecond_ = -1;
    // What the pass or scan found covers any removal kept for later.
    unrowed_.clear();
    goneRecently_.clear();
    if (!settler_) {
        std::vector<std::string> paths = p_.settleSkip;
        paths.push_back(p_.dbFolder);
        edits_.SetDb(db_.get());
        settler_.reset(new WatchSettler(db_.get(), p_.probe, edits_, p_.devt, SkipPairs(p_.root, paths)));
        settler_->SetWalkBudget(cli::Setting("nWatchWalkBudget", 10000));
    } else {
        edits_.SetDb(db_.get());
        settler_->SetDb(db_.get());
    }
    // The pass or scan that opened it saw the disk after whatever was left.
    settler_->ClearLostEvents();
    if (lostPending_ && reconciling_ && walk_) {
        // A pass after a time nothing watched (a stop, in order or not, the
        // volume away, events lost) compared the catalogue as last committed
        // with the disk: entries made after that commit and gone before its
        // walk, and where entries were meanwhile, are known to nobody. Its
        // walk ended before now; the window is committed with the next
        // commit, and a kill before that leaves the old commit second in the
        // store, so the next start records a larger one.
        lostPending_ = false;
        const long long after = lostAfter_;
        lostAfter_ = -1;
        long long from = 0, until = static_cast<long long>(time(nullptr)) + 1;
        if (changes::RecordLost(db_.get(), until, &from, after))
            cli::Note(cmd_, p_.root + " was not watched from " + std::to_string(from) + " until " +
                                std::to_string(until) +
                                ": what happened then is known only as the disk showed it, and answers since a "
                                "time in between are incomplete");
    }
    state_ = VolState::kWatched;
    if (p_.notify) p_.notify("STATUS=watching " + p_.root);
    ApplyKept();
    Show();
    return true;
}

void Keeper::ApplyKept() {
    FlrJrnCommandRaw rec;
    // A record that fails reconciles again; the rest stay kept for after it.
    while (state_ == VolState::kWatched && !kept_.empty()) {
        std::string raw = std::move(kept_.front());
        kept_.pop_front();
        if (decodeRawCmdBounded(reinterpret_cast<unsigned char*>(&raw[0]), raw.size(), &rec) != 0) continue;
        Apply(rec);
    }
}

void Keeper::Rebuild(const std::string& why) {
    if (state_ == VolState::kGone) return;
    // The scan walks the disk after every record the buffer has dropped so
    // far: they are covered.
    w_.droppedReconciled.store(w_.buf->GetDroppedRecords());
    ++w_.rescans;
    if (!why.empty()) cli::Note(cmd_, why + "; rebuilding the catalogue of " + p_.root + " by a full scan");
    if (p_.notify) p_.notify("STATUS=rebuilding the catalogue of " + p_.root + " by a full scan");
    StopChild();
    if (db_) {
        try {
            if (!closed_) db_->CloseHandle(0, false);
        } catch (const std::exception&) {
            // Pending journals are moot: the scan replaces everything.
        }
        db_.reset();
    }
    // What was kept happened before the scan's walk: it sees it. Its store
    // starts anew, after any window a kill lost.
    kept_.clear();
    lostPending_ = false;
    lostAfter_ = -1;
    StartChild(false);
}

void Keeper::Reconcile(const std::string& why, bool unwatched) {
    if (state_ == VolState::kGone || state_ == VolState::kFailed) return;
    if (pid_ > 0 && !reconciling_) {
        // A full scan that may have walked past the lost changes: again.
        Rebuild(why);
        return;
    }
    if (unwatched) MarkUnwatched();
    w_.droppedReconciled.store(w_.buf->GetDroppedRecords());
    ++w_.reconciles;
    due_ = false;
    if (!why.empty()) cli::Note(cmd_, why + "; reconciling the catalogue of " + p_.root + " with the disk");
    StopChild();
    if (db_) {
        try {
            if (!closed_) db_->CloseHandle(0, true);
        } catch (const std::exception& e) {
            Rebuild(why + "; writing the pending journals failed (" + libcall::Describe(e) + ")");
            return;
        }
        db_.reset();
    }
    StartChild(true);
}

void Keeper::ReconcileAtMarker(const std::string& why, bool lostSinceCommit) {
    due_ = true;
    dueWhy_ = why;
    dueLost_ = lostSinceCommit;
    // Where nothing watched began: before the records the pass waits for
    // (those the stopped run left) are applied.
    if (lostSinceCommit && !lostPending_) lostAfter_ = changes::LastCommittedPosition(p_.dbFolder);
    Show();
}

void Keeper::MarkUnwatched() {
    if (lostPending_) return;
    lostPending_ = true;
    lostAfter_ = changes::LastCommittedPosition(p_.dbFolder);
}

void Keeper::RunDueReconcile() {
    if (!due_) return;
    // Where the window starts was read when the pass was asked for.
    if (dueLost_) lostPending_ = true;
    dueLost_ = false;
    Reconcile(dueWhy_);
}

void Keeper::Poll(bool wait) {
    if (pid_ <= 0) return;
    const std::atomic<bool>* stop = stop_;
    // A stop (the host's, or the signal's, which comes first) ends a pass or
    // scan waited for at once, not when its work is done.
    auto stopping = [&] { return stop->load() || cli::g_stop.load(); };
    int st;
    for (;;) {
        st = ScanState(pid_, false, nullptr);
        if (st != 0 || !wait) break;
        if (stopping()) {
            EndChild(pid_);
            st = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (st == 0) return;
    pid_ = -1;
    --w_.scansRunning;
    if (st == 1) {
        Open();
    } else if (stopping()) {
        // Stopped: the volume stays unfinished and is not recorded as
        // closed; the next start runs it again.
    } else if (reconciling_) {
        Rebuild("the reconcile of " + p_.root + " failed");
    } else {
        Fail("the full scan of " + p_.root + " did not complete" + (p_.fatal ? "" : "; the volume is not watched"));
    }
}

bool Keeper::Apply(const FlrJrnCommandRaw& rec) {
    // The change store marks a row with the second given here, that of the
    // record that created the entry, though the coalescing object writes
    // the row later. A creation held over into a later record's second
    // would take that second: what is pending is written first.
    const long long second = static_cast<long long>(rec.timestamp);
    if (second != insertSecond_) {
        bool creationPending = false;
        for (const auto& j : db_->JournalMap_m) creationPending = creationPending || j.second.Created;
        if (creationPending) {
            try {
                db_->FlushAllJournals();
            } catch (const std::exception& e) {
                // Changes that were pending are not in the rows: the disk
                // is the only account of them left.
                Reconcile(p_.dbFolder + ": writing the pending journals failed: " + libcall::Describe(e));
                return false;
            }
        }
        insertSecond_ = second;
        changes::SetInsertSecond(db_.get(), second);
    }
    // An entry removed before its row was written leaves no row to delete,
    // so the change store would never hear of it, though a copy made after
    // T may hold it. A creation still pending in the coalescing object
    // (which drops it together with its removal) is written first, marked
    // with this second, that of its creation (pending creations of an
    // earlier second were written above), and the removal then deletes it
    // as any other; an entry that never got a row (its creation found it
    // gone) is recorded as gone once the removal is applied.
    std::string gonePath;
    const bool removal = rec.cmd == FLR_JRN_REMOVE || rec.cmd == FLR_JRN_RMDIR;
    const fsf_fid& goneFid = rec.cmd == FLR_JRN_REMOVE ? rec.u.remove.file_fid : rec.u.rmdir.dir_fid;
    if (removal) {
        const fsf_fid& par = rec.cmd == FLR_JRN_REMOVE ? rec.u.remove.par_fid : rec.u.rmdir.par_fid;
        const char* name = rec.cmd == FLR_JRN_REMOVE ? rec.u.remove.short_name : rec.u.rmdir.short_name;
        try {
            auto it = db_->JournalMap_m.find(goneFid);
            if (it != db_->JournalMap_m.end() && it->second.Created) db_->FindAndFlushJournal(goneFid);
        } catch (const std::exception& e) {
            Reconcile(p_.dbFolder + ": writing a pending journal failed: " + libcall::Describe(e));
            return false;
        }
        try {
            unsigned long long parent = 0;
            if (!name || !*name) {
                // Nothing to name.
            } else if (db_->GetFidTuple(&par, nullptr, &parent) > 0 && parent != 0) {
                if (!db_->GetRowIdAndFileType(parent, name, nullptr, nullptr, nullptr) &&
                    changes::PathOfRow(db_.get(), parent, &gonePath))
                    gonePath += (gonePath.back() == '/' ? "" : "/") + std::string(name);
            } else if (auto g = std::find_if(goneRecently_.begin(), goneRecently_.end(),
                                             [&](const auto& x) { return memcmp(&x.first, &par, sizeof par) == 0; });
                       g != goneRecently_.end()) {
                gonePath = g->second + "/" + name;
            } else {
                if (unrowed_.size() >= kUnrowedLimit) unrowed_.pop_front();
                unrowed_.push_back({par, goneFid, name});
            }
        } catch (const std::exception& e) {
            cli::Error(cmd_, p_.dbFolder + ": looking up a removed entry failed: " + libcall::Describe(e));
        }
    }
    // The failure seam hits the next record of the tree: the volume's own
    // database folder (on the volume, outside the tree) changes at every
    // commit, and its records must not take it.
    const uint64_t outside = settler_->Stats().outside;
    const bool applied = settler_->Apply(rec);
    const bool ofTheTree = settler_->Stats().outside == outside;
    if (!applied || (ofTheTree && g_failNextRecord.exchange(false))) {
        char why[160];
        snprintf(why, sizeof why, "a journal record (command %u, sequence %llu) could not be applied", rec.cmd,
                 static_cast<unsigned long long>(rec.seq_num));
        Reconcile(why);
        return false;
    }
    if (!gonePath.empty() && state_ == VolState::kWatched && db_) RecordGoneEntry(gonePath, goneFid, 0);
    if (p_.applied) ++*p_.applied;
    lastActive_ = std::chrono::steady_clock::now();
    shownLag.store(static_cast<long>(time(nullptr)) - static_cast<long>(rec.timestamp));
    return true;
}

void Keeper::RecordGoneEntry(const std::string& path, const fsf_fid& fid, int depth) {
    changes::RecordGone(db_.get(), path, &fid);
    if (goneRecently_.size() >= kGoneRecentLimit) goneRecently_.pop_front();
    goneRecently_.push_back({fid, path});
    if (depth > 64) return;
    std::vector<Unrowed> content;
    for (auto it = unrowed_.begin(); it != unrowed_.end();) {
        if (memcmp(&it->parent, &fid, sizeof fid) == 0) {
            content.push_back(std::move(*it));
            it = unrowed_.erase(it);
        } else {
            ++it;
        }
    }
    for (const Unrowed& u : content) RecordGoneEntry(path + "/" + u.name, u.fid, depth + 1);
}

bool Keeper::Take(const FlrJrnCommandRaw& rec, const unsigned char* data, size_t len) {
    if (state_ == VolState::kScanning) {
        kept_.emplace_back(reinterpret_cast<const char*>(data), len);
        shownPending.store(kept_.size());
        return true;
    }
    if (state_ != VolState::kWatched) return false;
    if (idle_ && LeftOutOnly(rec)) {
        // The host's own writes (the idle close itself, databases of other
        // volumes kept here): no reason to open the databases again. The
        // reader took the volume's descriptor for them; it is let go once
        // the volume is quiet again (records of real changes may follow).
        touched_ = true;
        lastActive_ = std::chrono::steady_clock::now();
        Show();
        return true;
    }
    if (idle_ && !Wake()) {
        // Kept until the databases open again (or for after the rebuild).
        if (state_ == VolState::kFailed || state_ == VolState::kGone) return false;
        if (state_ == VolState::kWatched) kept_.emplace_back(reinterpret_cast<const char*>(data), len);
        Show();
        return true;
    }
    Apply(rec);
    return true;
}

bool Keeper::LeftOutOnly(const FlrJrnCommandRaw& rec) {
    std::vector<const fsf_fid*> fids;
    switch (rec.cmd) {
        case FLR_JRN_SETATTR: fids = {&rec.u.setattr.fid}; break;
        case FLR_JRN_CREATE: fids = {&rec.u.create.par_fid}; break;
        case FLR_JRN_MKDIR: fids = {&rec.u.mkdir.par_fid}; break;
        case FLR_JRN_REMOVE: fids = {&rec.u.remove.par_fid}; break;
        case FLR_JRN_RMDIR: fids = {&rec.u.rmdir.par_fid}; break;
        case FLR_JRN_LINK: fids = {&rec.u.link.dst_par_fid}; break;
        case FLR_JRN_SYMLINK: fids = {&rec.u.symlink.dst_par_fid}; break;
        case FLR_JRN_RENAME: fids = {&rec.u.rename.src_par_fid, &rec.u.rename.dst_par_fid}; break;
        default: return false;
    }
    if (p_.acquire && !p_.acquire()) return false;
    for (const fsf_fid* f : fids) {
        // Where the entry is now, by its handle. A folder that no longer
        // opens may have been anywhere: the volume is taken again for it.
        // The attributes of an entry gone since change nothing: its removal
        // is a record of its own, which names its folder.
        int fd = p_.probe.Open(*f, O_PATH);
        if (fd < 0) return rec.cmd == FLR_JRN_SETATTR && (errno == ESTALE || errno == ENOENT);
        char buf[4096];
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
        close(fd);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return false;
        const std::string path(buf, static_cast<size_t>(n));
        bool inside = false;
        for (const std::string* folder : {&p_.dbFolder}) inside = inside || path == *folder ||
                                                                    path.compare(0, folder->size() + 1, *folder + "/") == 0;
        for (const std::string& folder : p_.settleSkip)
            inside = inside || path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0;
        if (!inside) return false;
    }
    return true;
}

bool Keeper::Wake() {
    if (!idle_) return true;
    lastActive_ = std::chrono::steady_clock::now();
    // The volume's descriptor first: its mount point must still hold it.
    const bool there = !p_.acquire || p_.acquire();
    std::string error;
    if (there && OpenJournalDb(p_.dbFolder, p_.devt, w_.cachePragma, &db_, &error)) {
        edits_.SetDb(db_.get());
        settler_->SetDb(db_.get());
        idle_ = false;
        touched_ = false;
        openFailed_ = false;
        // Records kept while they would not open come first, in order.
        ApplyKept();
        Show();
        return true;
    }
    if (!there) error = p_.root + " does not hold the volume now";
    if (p_.release) p_.release();
    // A lock of another process (a reader's transaction, a command's probe
    // of the lock files) is waited out: the catalogue is sound. Only
    // databases that are not are rebuilt.
    std::string unsound;
    if (there && !dbloc::DatabasesLockedElsewhere(p_.dbFolder) && !dbloc::IsBusyText(error) &&
        !reconcile::Trusted(p_.dbFolder, &unsound)) {
        idle_ = false;
        Rebuild("the databases of " + p_.root + " could not be opened again (" + unsound + ")");
        return false;
    }
    if (!openFailed_) {
        cli::Note(cmd_, "the databases of " + p_.root + " cannot be opened now (" + error + "); trying again");
        openFailed_ = true;
    }
    Show();
    return false;
}

void Keeper::IdleCheck() {
    if (state_ != VolState::kWatched) return;
    const auto now = std::chrono::steady_clock::now();
    if (idle_) {
        // Records wait: try again, at most once a second.
        if (!kept_.empty() && now - lastActive_ >= std::chrono::seconds(1)) Wake();
        // The records left out come right after the writes that caused them
        // (the idle close's own): a short quiet is enough.
        if (idle_ && touched_ && kept_.empty() && now - lastActive_ >= std::chrono::milliseconds(250)) {
            touched_ = false;
            if (p_.release) p_.release();
            Show();
        }
        return;
    }
    if (!p_.idleClose || !db_ || closed_ || now - lastActive_ < kIdleClose) return;
    // As at any close: what the settler holds back goes into the rows, and
    // the close's commit covers what was read.
    if (settler_) settler_->SettleLinks();
    if (covered_ > 0) changes::NoteCommitted(db_.get(), covered_);
    try {
        db_->CloseHandle(0, false);
    } catch (const std::exception& e) {
        db_.reset();
        Reconcile("closing the databases of idle " + p_.root + " failed (" + libcall::Describe(e) + ")");
        return;
    }
    idle_ = true;
    if (p_.release) p_.release();
    Show();
}

bool Keeper::TakeSaved(const FlrJrnCommandRaw& rec, const unsigned char* data, size_t len) {
    if (!Walked()) return Take(rec, data, len);
    if (state_ == VolState::kFailed || state_ == VolState::kGone) return false;
    ++savedDropped_;
    return true;
}

bool Keeper::EndReplay() {
    if (savedDropped_ == 0) return false;
    cli::Note(cmd_, std::to_string(savedDropped_) + " saved records of the previous run are dropped: " + walk_ +
                        " of " + p_.root + " covers them");
    savedDropped_ = 0;
    return true;
}

void Keeper::ReconcileIfLost() {
    std::string why;
    if (state_ != VolState::kWatched || !settler_ || !settler_->LostEvents(&why)) return;
    Reconcile(why);
}

void Keeper::Commit() {
    if (state_ != VolState::kWatched || !db_ || closed_ || !db_->FilesHandle() || !db_->FidHandle()) return;
    try {
        db_->FlushAllJournals();
    } catch (const std::exception& e) {
        cli::Error(cmd_, p_.dbFolder + ": writing the pending journals failed: " + libcall::Describe(e));
        return;
    }
    if (covered_ > 0) changes::NoteCommitted(db_.get(), covered_);
    // A failed commit keeps the work in the open transaction for the next try.
    for (UDC_DBMS* h : {db_->FilesHandle(), db_->FidHandle()}) {
        sqlite3* db = h->db_m;
        if (!sqlite3_get_autocommit(db) && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            cli::Error(cmd_, p_.dbFolder + ": the periodic commit failed: " + sqlite3_errmsg(db));
            return;
        }
        if (sqlite3_get_autocommit(db)) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    }
}

void Keeper::CloseForRequest(bool mustAnswer) {
    // Records kept for databases that would not open are applied first.
    if (state_ == VolState::kWatched && idle_ && !kept_.empty()) Wake();
    if (state_ != VolState::kWatched || closed_ || idle_) return;
    // What the settler holds back for the batch is part of the answer (a
    // failure is a lost change: the next check reconciles).
    if (settler_) settler_->SettleLinks();
    if (covered_ > 0 && db_) changes::NoteCommitted(db_.get(), covered_);
    std::string cause;
    auto close = [&] {
        try {
            db_->CloseHandle(0, false);
            closed_ = true;
        } catch (const std::exception& e) {
            cause = libcall::Describe(e);
        }
        return closed_;
    };
    if (close()) {
        Show();
        return;
    }
    // The answer is only ever given from complete, closed databases. What
    // was lost is the work since the last commit: the pass repairs it (a
    // request never costs a sound catalogue; a pass that fails rebuilds).
    Reconcile("writing the pending journals of " + p_.root + " failed (" + cause + ")");
    if (mustAnswer) Poll(true);
    if (state_ == VolState::kWatched && !close())
        Fail(p_.dbFolder + ": cannot close the reconciled databases to answer a request");
}

void Keeper::Reopen() {
    if (state_ != VolState::kWatched || !closed_) return;
    bool open = false;
    try {
        open = db_->OpenHandle(false, false);
    } catch (const std::exception&) {
    }
    closed_ = false;
    if (open) {
        dbloc::WaitOnBusy(db_.get());
        insertSecond_ = -1;
        lastActive_ = std::chrono::steady_clock::now();
        Show();
        return;
    }
    // Left closed as while idle: opened again at the next record or tick
    // (a reader of the files, such as `volumes list`, or another command's
    // probe of the lock files, holds them for a moment); rebuilt only when
    // they are not sound.
    db_.reset();
    idle_ = true;
    Wake();
}

bool Keeper::CloseInOrder(bool eventsDropped, std::string* error) {
    if (state_ == VolState::kWatched && closed_) Reopen();
    if (state_ == VolState::kWatched && idle_) {
        // No line when they stay closed: a volume that is unmounted takes
        // databases on it along.
        openFailed_ = true;
        // The idle close wrote everything but the reference time: write it
        // when the databases can be opened (not once the volume holding them
        // is unmounted, say).
        if (!Wake()) {
            if (state_ != VolState::kWatched) return true;
            if (!kept_.empty()) {
                *error = std::to_string(kept_.size()) +
                         " records could not be applied: the databases did not open again; the next start "
                         "reconciles them";
                return false;
            }
            if (!eventsDropped) w_.buf->DbShutDown(p_.devt);
            return true;
        }
        ApplyKept();
    }
    if (state_ != VolState::kWatched || !db_) return true;
    // Link counts the settler holds back for the batch belong in the rows
    // recorded as closed in order; if they cannot be written, the next
    // start reconciles.
    if (settler_ && !settler_->SettleLinks()) eventsDropped = true;
    // The close commits the second up to which events were read with the
    // rows: the next start's pass covers what came after it.
    if (covered_ > 0 && !eventsDropped) changes::NoteCommitted(db_.get(), covered_);
    bool ok = watchvol::CloseInOrder(db_.get(), w_.buf.get(), p_.devt, eventsDropped, error);
    db_.reset();
    if (p_.release) p_.release();
    Show();
    return ok;
}

void Keeper::Leave() {
    StopChild();
    db_.reset();
    kept_.clear();
    state_ = VolState::kGone;
    Show();
}

void Keeper::Stop() {
    StopChild();
    db_.reset();
    Show();
}

}  // namespace watchvol

namespace watchsvc {

Marks::Marks(const std::string& prefix)
    : overflow(prefix + "overflow"),
      sync(prefix + "sync"),
      stats(prefix + "stats"),
      end(prefix + "end"),
      reconcile(prefix + "reconcile"),
      commit(prefix + "commit"),
      dropped(prefix + "dropped"),
      tick(prefix + "tick"),
      start(prefix + "start") {}

sigset_t InstallSignalsAndSeams() {
    if (const char* seams = std::getenv("DCCATALOG_WATCH_TEST_SEAMS"); seams && seams[0] == '/') {
        g_stallFile = seams;
        g_readerHoldFile = std::string(seams) + ".reader";
        g_drainHoldFile = std::string(seams) + ".drain";
    }
    return InstallSignals(OnUsr1, OnUsr2);
}

namespace {

// Reads until one read finds the kernel's queue empty (true): then every
// event queued before this call has been read. Events that keep coming after
// it are left for the next read. False when the stop is asked first: the
// stop's own drain, bounded by the drain limit, takes over, and the request
// is not answered.
bool DrainQueued(Capture& c) {
    for (;;) {
        HoldDrain(c.w);
        if (c.w.stopReader.load()) return false;
        int n = c.Read(0);
        if (n <= 0 || c.w.src->LastReadEmptiedQueue()) return true;
    }
}

}  // namespace

void RunCaptureLoop(Watch& w, const Marks& mk, const std::string& what) {
    // Records dropped at the buffer's size cap: one line when drops begin,
    // and a marker behind them after every further drop, so the last one
    // lands in a block that is kept. A request whose sync marker may have
    // been dropped with a block gets it again.
    unsigned long long droppedSeen = 0;
    uint64_t syncSent = 0;  // the request whose sync marker went out last
    RunReader(w, mk.overflow, [&](Capture& c) {
        c.afterRead = [&] {
            for (;;) {
                unsigned long long d = w.buf->GetDroppedRecords();
                if (d <= droppedSeen) return;
                if (droppedSeen <= w.droppedReconciled.load())
                    cli::Note(w.cmd, "the journal buffer in " + w.bufferDir + " reached its cap of " +
                                         std::to_string(w.buf->GetDiskCap() >> 20) +
                                         " MiB (nRawBufferMaxDiskSize) and drops records; " + what +
                                         " is reconciled with the disk once the buffer has room again");
                droppedSeen = d;
                c.Emit(mk.dropped);
                if (w.requests.Unanswered(syncSent) != 0) c.Emit(mk.sync, syncSent);
            }
        };
        // Ahead of every record of this run, behind the saved ones.
        c.Emit(mk.start);
        auto lastStats = std::chrono::steady_clock::now(), lastCommit = lastStats, lastTick = lastStats;
        bool held = false;
        while (!w.stopReader.load()) {
            if (ReaderHeld()) {
                if (!held) SayReaderHeld();
                held = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            held = false;
            if (g_injectOverflow.exchange(false)) w.src->InjectOverflow();
            auto readStart = std::chrono::steady_clock::now();
            const int got = c.Read(100);
            SayRead(got);
            if (got > 0) {
                // A reader blocked in poll() is woken by the kernel for every
                // single event, in the writer's own time: a busy writer then
                // pays for a wake-up per file. After a read that found events
                // the reader sleeps out the rest of a short slice instead, so
                // the next read takes a whole batch without being woken.
                std::this_thread::sleep_until(readStart + kReadSlice);
            }
            const DbRequests::ToSend asked = w.requests.Take();
            const uint64_t tag = asked.sync;
            if (asked.reconcile) c.Emit(mk.reconcile);
            if (tag != 0) {
                // Everything that happened before the request is queued in
                // the kernel by now: take all of it before the marker. Only
                // that: a volume that never goes quiet (its other users'
                // work) must not hold the answer back.
                // The stop came first: its drain takes the rest, and the
                // asker sees the end.
                if (!DrainQueued(c)) continue;
                c.Emit(mk.sync + " " + std::to_string(tag), static_cast<uint64_t>(c.coveredSecond));
                syncSent = tag;
                SaySynced(tag);
            }
            auto now = std::chrono::steady_clock::now();
            // While passes or scans run in the background, their ends are
            // looked for at these.
            if ((w.scansRunning.load() > 0 || w.idleArmed.load() > 0) &&
                now - lastTick >= std::chrono::milliseconds(100)) {
                lastTick = now;
                c.Emit(mk.tick);
            }
            c.EmitEvery(mk.stats, w.statsInterval, now, &lastStats);
            // The commit marker says up to when every event has been read,
            // which the change store keeps with the commit.
            if (w.commitSeconds > 0 && now - lastCommit >= std::chrono::seconds(static_cast<long>(w.commitSeconds))) {
                lastCommit = now;
                c.Emit(mk.commit, static_cast<uint64_t>(c.coveredSecond));
            }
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
                cli::Note(w.cmd, "the drain limit (" + std::to_string(w.drainSeconds) + " s + " +
                                     std::to_string(ReaderDrainMarginSeconds()) +
                                     " s) ran out with events still queued in the kernel; the next start "
                                     "reconciles " + what);
                break;
            }
        }
        // The end carries the second up to which the kernel's queue was read
        // (as a commit marker does): what the next start finds changed
        // happened after it.
        c.Emit(mk.end, static_cast<uint64_t>(c.coveredSecond));
    });
}

namespace {

// Runs the passes nobody ran yet: for records the journal buffer dropped at
// its cap that no pass covered (every volume: the buffer is theirs alike;
// the pass starts after the drops it reads the count of, so its walk sees
// their changes), and the ones the settle rules asked for (a burst of moves
// into a tree past the walk budget, a folder moved in that could not be
// read), once for a whole burst.
void ReconcileLost(Watch& w, DbHost& h) {
    unsigned long long dropped = w.buf->GetDroppedRecords(), covered = w.droppedReconciled.load();
    if (dropped > covered) {
        std::string why = std::to_string(dropped - covered) + " records were dropped at the journal buffer's cap";
        h.ForEach([&](watchvol::Keeper& k) { k.Reconcile(why, true); });
    }
    h.ForEach([](watchvol::Keeper& k) { k.ReconcileIfLost(); });
}

// At a sync marker with a request (or the main thread's own pause)
// waiting: the databases of the volumes asked about closed (every volume's
// when none is named; every pending journal written), the main thread
// works, they are opened again. An idle volume's are closed already: they
// are neither closed again nor opened. Only the marker of the
// request waiting now, sent after the reader took it (and drained the
// kernel queue for it), answers it.
void PauseForRequest(Watch& w, DbHost& h, uint64_t tag) {
    std::vector<uint64_t> about;
    if (!w.requests.TakePause(tag, &about)) return;
    SayTaken(tag);
    // A request about a volume being rebuilt or reconciled is answered once
    // that is done and every record captured meanwhile is applied. Only the
    // volumes asked about are closed: the others keep their databases (and
    // their page caches) open.
    auto asked = [&](const watchvol::Keeper& k) {
        return std::find(about.begin(), about.end(), k.Devt()) != about.end();
    };
    h.ForEach([&](watchvol::Keeper& k) { k.Poll(asked(k)); });
    h.BeforePause();
    h.ForEach([&](watchvol::Keeper& k) {
        if (about.empty() || asked(k)) k.CloseForRequest(asked(k));
    });
    w.requests.Hold();
    h.ForEach([](watchvol::Keeper& k) { k.Reopen(); });
}

}  // namespace

void RunDbLoop(Watch& w, const Marks& mk, DbHost& h) {
    w.buf->DbThreadStarted();
    // The records an earlier run saved come first, up to this run's first
    // marker (its start marker, unless that was dropped at the buffer's
    // cap). A volume whose pass or scan of this run has started already
    // drops them: that walk saw a newer disk (see Keeper::TakeSaved). What
    // they say was lost is covered by it as well.
    bool replaying = true;
    auto endReplay = [&] {
        if (!replaying) return;
        replaying = false;
        // A start marker dropped at the buffer's cap leaves records of this
        // run among the ones taken for saved: a pass then covers what they
        // said.
        const bool unsure = w.buf->GetDroppedRecords() > 0;
        h.ForEach([&](watchvol::Keeper& k) {
            if (k.EndReplay() && unsure)
                k.Reconcile("the journal buffer dropped records before the end of the saved records");
        });
    };
    auto all = [&](const std::string& why) {
        h.ForEach([&](watchvol::Keeper& k) {
            if (!replaying || !k.Walked()) k.Reconcile(why, true);
        });
    };
    auto poll = [&] {
        h.ForEach([](watchvol::Keeper& k) {
            k.Poll(false);
            k.IdleCheck();
        });
    };
    FlrJrnCommandRaw rec;
    auto lastPoll = std::chrono::steady_clock::now();
    bool walksStopped = false;
    while (!w.stopDb.load() && !w.fatal.load()) {
        // The stop does not wait for a pass or scan in the background: each
        // is ended now, and its volume is left for the next start.
        if (!walksStopped && cli::g_stop.load()) {
            walksStopped = true;
            h.ForEach([](watchvol::Keeper& k) { k.StopWalk(); });
        }
        if (g_stallFile && access(g_stallFile, F_OK) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        unsigned char* data = nullptr;
        int len = 0;
        bool got = false;
        if (!ReadEntry(w, &data, &len, &got)) break;
        if (!got) continue;
        if (decodeRawCmdBounded(data, static_cast<size_t>(len), &rec) != 0) {
            // Its device number cannot be trusted either.
            all("a journal record in the buffer is damaged");
            continue;
        }
        if (rec.cmd == FLR_JRN_TXTMSG) {
            // Markers of an earlier run come back with its saved records:
            // only a lost-events marker still means something then (to a
            // volume no walk of this run has covered yet).
            std::string m = rec.u.txtmsg.msg;
            bool mine = OwnMarker(w, &m);
            if (mine) endReplay();
            if (m == mk.overflow) {
                // One group for every volume: each may have lost events.
                all("the kernel's event queue overflowed and events were lost");
            } else if (!mine) {
                continue;
            } else if (m == mk.reconcile) {
                h.ForEach([](watchvol::Keeper& k) { k.RunDueReconcile(); });
            } else if (m == mk.commit || m.compare(0, mk.commit.size() + 1, mk.commit + " ") == 0) {
                ReconcileLost(w, h);
                const long long covered = m.size() > mk.commit.size() ? strtoll(m.c_str() + mk.commit.size() + 1, nullptr, 10) : 0;
                h.ForEach([covered](watchvol::Keeper& k) {
                    k.NoteCovered(covered);
                    k.Commit();
                });
            } else if (m == mk.dropped) {
                ReconcileLost(w, h);
            } else if (m == mk.end || m.compare(0, mk.end.size() + 1, mk.end + " ") == 0) {
                const long long covered = m.size() > mk.end.size() ? strtoll(m.c_str() + mk.end.size() + 1, nullptr, 10) : 0;
                h.ForEach([covered](watchvol::Keeper& k) { k.NoteCovered(covered); });
                break;
            } else if (m == mk.stats) {
                ReconcileLost(w, h);
                h.LogStats();
            } else if (m == mk.tick) {
                poll();
            } else if (m.compare(0, mk.sync.size() + 1, mk.sync + " ") == 0) {
                // An answer is only given from a catalogue that lost nothing.
                ReconcileLost(w, h);
                // "sync TAG SECOND": SECOND as on a commit marker (absent on
                // a marker sent again after drops).
                char* end = nullptr;
                const uint64_t tag = strtoull(m.c_str() + mk.sync.size() + 1, &end, 10);
                const long long covered = end && *end == ' ' ? strtoll(end + 1, nullptr, 10) : 0;
                h.ForEach([covered](watchvol::Keeper& k) { k.NoteCovered(covered); });
                PauseForRequest(w, h, tag);
            }
            continue;
        }
        watchvol::Keeper* k = h.Find(rec.devt);
        bool taken = k && (replaying ? k->TakeSaved(rec, data, static_cast<size_t>(len))
                                     : k->Take(rec, data, static_cast<size_t>(len)));
        h.Counted(rec, taken);
        // While passes or scans run, their ends are also looked for between
        // records.
        auto now = std::chrono::steady_clock::now();
        if ((w.scansRunning.load() > 0 || w.idleArmed.load() > 0) && now - lastPoll >= std::chrono::milliseconds(100)) {
            lastPoll = now;
            poll();
        }
    }
    // The end, in order: wake any read, write the reference time and the
    // pending journals, record the clean close, report the thread's end. A
    // volume whose pass or scan still runs is not recorded: it runs again at
    // the next start. Records dropped at the buffer's cap, or events the
    // drain left in the kernel, leave a gap this run cannot replay: the
    // databases are then not recorded as closed in order, and the next start
    // reconciles.
    endReplay();
    w.buf->Abort();
    if (!w.fatal.load()) {
        bool dropped = w.eventsDropped.load() || w.buf->HasDroppedRecords();
        h.ForEach([&](watchvol::Keeper& k) {
            std::string error;
            if (!k.CloseInOrder(dropped, &error)) {
                w.closeFailed.store(true);
                cli::Error(w.cmd, k.DbFolder() + ": " + error);
            }
        });
    }
    h.ForEach([](watchvol::Keeper& k) { k.Stop(); });
    h.LogStats();
    FinishDbThread(w);
}

void EndThreads(Watch& w, std::thread& reader, std::thread& db) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<long>(w.drainSeconds));
    {
        std::lock_guard<std::mutex> g(w.mu);
        // The reader's drain of the kernel queue is needed even with a
        // limit of 0: it gets a small margin beyond it.
        w.drainDeadline = deadline + std::chrono::seconds(ReaderDrainMarginSeconds());
        w.stopReader.store(true);
    }
    reader.join();
    if (db.joinable()) {
        std::unique_lock<std::mutex> lk(w.mu);
        w.cv.wait_until(lk, deadline, [&] { return w.dbDone.load(); });
        // Stored under the mutex: a thread that has just found the
        // predicate false is then in its wait and gets the notification.
        w.stopDb.store(true);
        lk.unlock();
        w.requests.Close();
        w.buf->Abort();
        w.cv.notify_all();
        db.join();
    } else {
        // No database thread ran: its end is reported here.
        std::lock_guard<std::mutex> g(w.shutdownMu);
        w.buf->DbThreadShutDown();
    }
}

int ReportEnd(const char* cmd, bool saved, unsigned long long dropped, const std::string& what) {
    if (dropped > 0) {
        // Nothing is saved by design: the next start reconciles.
        cli::Note(cmd, "stopped; " + std::to_string(dropped) +
                           " records were dropped at the journal buffer's cap in this run, so nothing is saved "
                           "and the databases are not recorded as closed in order: the next start reconciles " +
                           what);
        return kExitOk;
    }
    return ReportStopped(cmd, saved);
}

}  // namespace watchsvc
