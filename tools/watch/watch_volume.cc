// One volume's part of a live watch (tools/watch/watch_volume.h).
#include "tools/watch/watch_volume.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/FlrDriver.h"
#include "platform/UDC_DBMS.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/core/libcall.h"

namespace watchvol {

const char* const kNameIndexSql = "CREATE INDEX IF NOT EXISTS IN_PINODE_NAME ON FILES(PINODE,NAME)";

namespace {
std::string Basename(const std::string& p) {
    size_t s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

std::string Dirname(const std::string& p) {
    size_t s = p.find_last_of('/');
    if (s == std::string::npos) return ".";
    return s == 0 ? "/" : p.substr(0, s);
}
}  // namespace

bool OpenJournalDb(const std::string& dbFolder, uint64_t devt, const std::string& cachePragma,
                   std::unique_ptr<CumulativeJournal>* db, std::string* error) {
    try {
        db->reset(new CumulativeJournal(dbFolder));
        if (!(*db)->OpenHandle(false, false)) {
            *error = dbFolder + ": cannot open the databases for journal application";
            db->reset();
            return false;
        }
        (*db)->SetDevt(devt);
        dbloc::WaitOnBusy(db->get());
        // Every event names its entry by parent and name; without this index
        // each lookup reads all rows of the parent folder.
        (*db)->FilesHandle()->exec_query(kNameIndexSql);
        // A watch keeps few pages hot: bound its caches and drop what the
        // index build read.
        for (UDC_DBMS* h : {(*db)->FilesHandle(), (*db)->FidHandle()}) {
            sqlite3_exec(h->db_m, cachePragma.c_str(), nullptr, nullptr, nullptr);
            sqlite3_db_release_memory(h->db_m);
        }
        malloc_trim(0);
    } catch (const std::exception& e) {
        *error = dbFolder + ": cannot open the databases: " + libcall::Describe(e);
        db->reset();
        return false;
    }
    return true;
}

bool CloseInOrder(CumulativeJournal* db, PersistentDCRawBuffer* buf, uint64_t devt,
                  bool eventsDropped, std::string* error) {
    try {
        db->CloseHandle(static_cast<unsigned long>(time(nullptr)), false);
        if (db->DroppedJournals() == 0) {
            // Events the catalogue never saw: the next start must not take
            // the close for a complete one.
            if (!eventsDropped) buf->DbShutDown(devt);
            return true;
        }
        *error = std::to_string(db->DroppedJournals()) +
                 " coalesced changes could not be written; the databases are marked as "
                 "incomplete and will be rebuilt by the next scan";
    } catch (const std::exception& e) {
        *error = "closing the databases failed: " + libcall::Describe(e) +
                 "; the databases are marked as incomplete and will be rebuilt by the next scan";
    }
    return false;
}

pid_t SpawnSelf(const std::vector<std::string>& args, const std::vector<std::pair<int, int>>& fds, int* err) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The database thread runs with the stop signals blocked; the child
    // must not inherit that, or SIGTERM and its parent-death signal would
    // wait until the scan ends.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // Only the descriptors given reach the child, under the numbers given
    // (every other one is opened close-on-exec, or closed below). A source that
    // already has its target number is moved out of the way first: a
    // dup2 onto itself would leave it close-on-exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::vector<int> moved;
    for (const auto& f : fds) {
        int from = f.first;
        if (from == f.second) {
            from = fcntl(f.first, F_DUPFD_CLOEXEC, 64);
            if (from < 0) {
                *err = errno;
                for (int m : moved) close(m);
                posix_spawn_file_actions_destroy(&actions);
                posix_spawnattr_destroy(&attr);
                return -1;
            }
            moved.push_back(from);
        }
        posix_spawn_file_actions_adddup2(&actions, from, f.second);
    }
    // Descriptors this process inherited without close-on-exec (from
    // whoever started it) stop here too.
    int first = 3;
    for (const auto& f : fds) first = std::max(first, f.second + 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, first);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), environ);
    for (int m : moved) close(m);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        *err = rc;
        return -1;
    }
    return pid;
}

pid_t StartScan(const std::string& root, const std::string& dbFolder,
                const std::vector<std::string>& skip, const std::string& logOption,
                bool reconcile, std::string* error) {
    std::vector<std::string> args = {"dccatalog", "watch", reconcile ? "--reconcile-only" : "--scan-only",
                                     "--parent", std::to_string(getpid()), "--db", dbFolder};
    for (const std::string& s : skip) args.insert(args.end(), {"--skip", s});
    if (!logOption.empty()) args.insert(args.end(), {"--log", logOption});
    args.push_back("--");
    args.push_back(root);
    int err = 0;
    pid_t pid = SpawnSelf(args, {}, &err);
    if (pid < 0) {
        *error = std::string("cannot start ") + (reconcile ? "the reconcile" : "the full scan") + ": " +
                 cli::ErrnoText(err);
        return -1;
    }
    return pid;
}

int ScanState(pid_t pid, bool wait, const std::atomic<bool>* stop) {
    int status = 0;
    bool signalled = false;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (!wait) return 0;
        if (stop && stop->load() && !signalled) {
            kill(pid, SIGTERM);
            signalled = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

std::vector<std::pair<fsf_fid, std::string>> SkipPairs(const std::string& root,
                                                       const std::vector<std::string>& paths) {
    std::vector<std::pair<fsf_fid, std::string>> out;
    for (const std::string& p : paths) {
        // Every folder on the way down from the root may be created later.
        std::string prefix = root == "/" ? "/" : root + "/";
        if (p.compare(0, prefix.size(), prefix) != 0) continue;
        fsf_fid parent;
        if (FidAt(AT_FDCWD, Dirname(p).c_str(), &parent) == 0) out.emplace_back(parent, Basename(p));
    }
    return out;
}

}  // namespace watchvol
