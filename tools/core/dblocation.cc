// Database folder resolution: catalogue, state folder or --db.
#include "tools/core/dblocation.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "dc/DCSqliteDB.h"
#include "platform/QZPlatformInfo.h"
#include "tools/core/cli.h"
#include "tools/core/exit_codes.h"
#include "tools/core/handles.h"
#include "tools/core/libcall.h"

namespace dbloc {

// Turns a ROOT path into the folder that holds its databases, and decides whether this process may
// use them now. Resolve makes ROOT canonical, then takes --db, the catalogue's PATH_TO_DB or a
// folder under the state folder, in that order. Exclusion rests on flock: lock files beside the
// databases, plus owner and scan locks under StateDir()/locks. The opening helpers go through
// RetryWhileLocked, which probes the databases' and owner locks around its attempts. g_owned,
// guarded by g_ownedMu, names the owner locks that must not count against this process.
std::string RootStateDir() {
    const char* env = std::getenv("DCCATALOG_STATE_DIR");
    return env && *env ? env : "/var/lib/dccatalog";
}

std::string StateDir() {
    const char* env = std::getenv("DCCATALOG_STATE_DIR");
    if (env && *env) return env;
    if (geteuid() == 0) return RootStateDir();
    const char* xdg = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is passed over, since it would make the state folder depend on the
    // current directory.
    if (xdg && *xdg == '/') return std::string(xdg) + "/dccatalog";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state/dccatalog";
}

std::string StatsFile() { return StateDir() + "/last_apply.stats"; }

// A literal '-' is escaped, so it cannot be confused with a separator: "/a/b" gives "a-b" but
// "/a-b" gives "a\x2db". A dot is kept except as the first byte, so "/.x" gives "\x2ex" and the
// result is never "." or "..".
std::string StateName(const std::string& root) {
    if (root == "/") return "-";
    std::string out;
    size_t i = root[0] == '/' ? 1 : 0;
    for (; i < root.size(); ++i) {
        // Where char is signed, a byte above 0x7f would otherwise be widened as a negative number
        // and print as eight hex digits, overrunning the two-digit form.
        unsigned char c = (unsigned char)root[i];
        if (c == '/') {
            out += '-';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || (c == '.' && !out.empty())) {
            out += (char)c;
        } else {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    if (out.size() > 200) {
        // FNV-1a keeps long names unique after the cut.
        char b[24];
        snprintf(b, sizeof b, "~%016llx", static_cast<unsigned long long>(tool::Fnv1a(root.data(), root.size())));
        // 180 bytes plus "~" and 16 digits make 197, which leaves room for suffixes such as
        // ".owner" in a file name. The hash is taken over root, not over the escaped text.
        out = out.substr(0, 180) + b;
    }
    return out;
}

std::string Describe(const Location& loc) {
    const char* why = loc.source == Source::kOption      ? "--db"
                      : loc.source == Source::kCatalogue ? "volume catalogue"
                                                         : "state folder";
    return "databases: " + loc.dbFolder + " (" + why + ")";
}

namespace {

// A read-only connection to the catalogue; null when the file is missing.
struct Catalogue {
    sqlite3* db = nullptr;
    // sqlite3_open_v2 usually hands back a handle even when it fails, so closing here also covers
    // the error return of OpenCatalogue.
    ~Catalogue() {
        if (db) sqlite3_close(db);
    }
};

// True with c->db still null means there is no catalogue; callers must test db before using it.
bool OpenCatalogue(Catalogue* c, std::string* error) {
    std::string path = qzpaths::VolumeDb();
    if (access(path.c_str(), F_OK) != 0) return true;
    int rc = sqlite3_open_v2(path.c_str(), &c->db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        *error = path + ": cannot open the volume catalogue: " +
                 (c->db ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc));
        return false;
    }
    sqlite3_busy_timeout(c->db, 5000);
    return true;
}

}  // namespace

// The non-empty PATH_TO_DB values of the VOLUME rows, all of them or (when
// mountPoint is given) those whose MOUNT_POINT it is. A missing catalogue
// has none.
static bool CataloguePaths(const std::string* mountPoint, std::vector<std::string>* folders,
                           std::string* error) {
    Catalogue c;
    if (!OpenCatalogue(&c, error)) return false;
    if (!c.db) return true;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(c.db,
                                mountPoint ? "SELECT PATH_TO_DB FROM VOLUME WHERE MOUNT_POINT=?1"
                                           : "SELECT PATH_TO_DB FROM VOLUME",
                                -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        *error = qzpaths::VolumeDb() + ": cannot read the volume catalogue: " + sqlite3_errmsg(c.db);
        return false;
    }
    if (mountPoint) sqlite3_bind_text(st, 1, mountPoint->c_str(), -1, SQLITE_TRANSIENT);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(st, 0);
        // Rows are appended as they are read, so after a failure midway folders still holds those
        // already found.
        if (t && *t) folders->push_back((const char*)t);
    }
    bool ok = rc == SQLITE_DONE;
    if (!ok) *error = qzpaths::VolumeDb() + ": cannot read the volume catalogue: " + sqlite3_errmsg(c.db);
    // The statement has to go before c is destroyed: sqlite3_close refuses to close a connection
    // that still has one.
    sqlite3_finalize(st);
    return ok;
}

bool CatalogueDbFolders(std::vector<std::string>* folders, std::string* error) {
    return CataloguePaths(nullptr, folders, error);
}

// PATH_TO_DB of the VOLUME row whose MOUNT_POINT is mountPoint; "" if none.
static bool CatalogueFolderOf(const std::string& mountPoint, std::string* folder, std::string* error) {
    std::vector<std::string> found;
    if (!CataloguePaths(&mountPoint, &found, error)) return false;
    // With several matching rows the first one returned wins. With none, *folder is left as it
    // was, so the caller must pass it in empty.
    if (!found.empty()) *folder = found.front();
    return true;
}

int MakeDirs(const std::string& path) { return ::MakeFolders(path); }

// Falls back to the spelling given when realpath fails, for example because the folder does not
// exist yet, so callers always get a usable name.
static std::string Canonical(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) return buf;
    return p;
}

int Resolve(const std::string& root, const std::string& dbOption, Location* loc, std::string* error) {
    char buf[PATH_MAX];
    if (!realpath(root.c_str(), buf)) {
        *error = root + ": " + cli::ErrnoText(errno);
        return kExitError;
    }
    struct stat st;
    if (stat(buf, &st) != 0) {
        *error = root + ": " + cli::ErrnoText(errno);
        return kExitError;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = root + ": not a folder";
        return kExitError;
    }
    loc->root = buf;
    loc->devt = (unsigned long long)st.st_dev;
    loc->skipFolders.clear();

    std::vector<std::string> catalogueFolders;
    std::string catFolder;
    if (!dbOption.empty()) {
        if (dbOption[0] == '/') {
            loc->dbFolder = dbOption;
        } else {
            // buf can be reused for the current folder because loc->root already has its own copy
            // of the canonical path.
            if (!getcwd(buf, sizeof buf)) {
                *error = std::string("cannot read the current folder: ") + cli::ErrnoText(errno);
                return kExitError;
            }
            // The path is joined as text, without resolving links or "..", because the folder need
            // not exist yet. From "/srv", "cat/" becomes "/srv/cat/", and the trimming below gives
            // "/srv/cat". The lock names depend on that trimming: they split the path at its last
            // slash.
            loc->dbFolder = std::string(buf) + "/" + dbOption;
        }
        while (loc->dbFolder.size() > 1 && loc->dbFolder.back() == '/') loc->dbFolder.pop_back();
        loc->source = Source::kOption;
        // The catalogue is only needed for the folders to skip; a catalogue
        // that cannot be read does not stop a command given --db.
        std::string ignored;
        CatalogueDbFolders(&catalogueFolders, &ignored);
    } else {
        if (!CatalogueFolderOf(loc->root, &catFolder, error)) {
            *error += " (use --db DIR to choose the database folder)";
            return kExitError;
        }
        // Here a catalogue that cannot be read is an error, unlike with --db: a partial list would
        // let the scan enter another volume's database folder.
        if (!CatalogueDbFolders(&catalogueFolders, error)) return kExitError;
        if (!catFolder.empty()) {
            loc->dbFolder = catFolder;
            loc->source = Source::kCatalogue;
        } else {
            loc->dbFolder = StateDir() + "/db/" + StateName(loc->root);
            loc->source = Source::kStateFolder;
        }
    }
    // A folder may be listed twice, as when dbFolder itself came from the catalogue. The state
    // folder is made canonical to match the canonical ROOT.
    loc->skipFolders.push_back(loc->dbFolder);
    for (const auto& f : catalogueFolders) loc->skipFolders.push_back(f);
    loc->skipFolders.push_back(Canonical(StateDir()));
    return kExitOk;
}

bool HasDatabases(const std::string& folder) {
    struct stat st;
    if (stat((folder + "/.db.qz").c_str(), &st) == 0) return true;
    // Only ENOENT means absent. Any other error except EACCES counts as present, so a folder that
    // cannot be examined is not reported as having no databases.
    if (errno != EACCES) return errno != ENOENT;
    // RootStateDir is used rather than StateDir because the socket belongs to root's watch while
    // the caller may be another user. lstat keeps a symbolic link from passing as the socket.
    return lstat((RootStateDir() + "/readers/" + ChannelStem(folder) + ".sock").c_str(), &st) == 0 &&
           S_ISSOCK(st.st_mode);
}

// Hashes the path exactly as spelt, so both ends of a channel must pass the same text for the same
// folder.
std::string ChannelStem(const std::string& dbFolder) {
    char name[64];
    snprintf(name, sizeof name, "watch-%016llx",
             static_cast<unsigned long long>(tool::Fnv1a(dbFolder.data(), dbFolder.size())));
    return name;
}

// Tries only folders above ROOT: for "/data/a/b" these are "/data/a", "/data" and "/". Cutting the
// text at a slash gives the real parent because loc.root is canonical. *outer is written only on
// success.
bool EnclosingCatalogued(const Location& loc, Location* outer) {
    std::string at = loc.root;
    while (at.size() > 1) {
        size_t slash = at.find_last_of('/');
        // A slash at index 0 would leave an empty string, so the parent is written as "/", which
        // also ends the loop.
        at = slash == 0 ? "/" : at.substr(0, slash);
        struct stat st;
        // A catalogue covers one file system: stop at a mount point.
        if (stat(at.c_str(), &st) != 0 || (unsigned long long)st.st_dev != loc.devt) return false;
        Location cand;
        std::string error;
        if (Resolve(at, "", &cand, &error) != 0) return false;
        if (HasDatabases(cand.dbFolder)) {
            *outer = cand;
            return true;
        }
    }
    return false;
}

static bool LockHeld(const std::string& lockPath) {
    int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // An flock belongs to the open file description, so a lock this same process holds through
    // another descriptor reads as held too. That is why owner locks are first looked up in
    // g_owned. errno is read only once flock has failed.
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);  // also drops the probe lock
    return held;
}

namespace {
std::mutex g_ownedMu;
std::set<std::string> g_owned;  // owner locks this process (or its parent host) holds

// The owner lock's file of dbFolder, named as the scan lock is (after the
// canonical parent), so that two spellings of one folder share it.
std::string OwnerLockPath(const std::string& dbFolder) {
    std::string name = dbFolder;
    size_t slash = dbFolder.find_last_of('/');
    // Only the parent is resolved, since the folder itself may not exist. If "/mnt/link" points to
    // "/srv", "/mnt/link/db" becomes "/srv/db" and the file is "srv-db.owner".
    if (slash != std::string::npos && slash > 0) name = Canonical(dbFolder.substr(0, slash)) + dbFolder.substr(slash);
    return StateDir() + "/locks/" + StateName(name) + ".owner";
}

bool OwnedHere(const std::string& path) {
    std::lock_guard<std::mutex> g(g_ownedMu);
    return g_owned.count(path) != 0;
}
}  // namespace

bool DatabasesLockedElsewhere(const std::string& dbFolder) {
    if (LockHeld(dbFolder + "/.db.qz.lock") || LockHeld(dbFolder + "/.fid.qz.lock")) return true;
    // A host that closed them while the volume is idle still owns them.
    std::string owner = OwnerLockPath(dbFolder);
    return !OwnedHere(owner) && LockHeld(owner);
}

OwnerLock::~OwnerLock() {
    if (fd_ < 0) return;
    {
        std::lock_guard<std::mutex> g(g_ownedMu);
        // The entry goes before the lock does. In the other order another process could take the
        // lock while this one still regarded it as its own and ignored it.
        g_owned.erase(folder_);
    }
    close(fd_);
}

bool OwnerLock::Take(const std::string& dbFolder, std::string* error) {
    // An object that already holds a lock returns true without looking at dbFolder, so use one
    // OwnerLock for each folder.
    if (fd_ >= 0) return true;
    std::string dir = StateDir() + "/locks";
    if (int rc = MakeDirs(dir)) {
        *error = dir + ": cannot create the folder: " + strerror(rc);
        return false;
    }
    std::string path = OwnerLockPath(dbFolder);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = path + ": cannot open the owner lock: " + strerror(errno);
        return false;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may change errno.
        int err = errno;
        close(fd);
        *error = err == EWOULDBLOCK ? dbFolder + ": another process owns these databases"
                                    : path + ": cannot lock the owner lock: " + strerror(err);
        return false;
    }
    fd_ = fd;
    // folder_ keeps the path of the lock file, not of the database folder: it is the key the
    // destructor erases from g_owned.
    folder_ = path;
    std::lock_guard<std::mutex> g(g_ownedMu);
    g_owned.insert(path);
    return true;
}

// Takes no lock; it only makes DatabasesLockedElsewhere disregard the owner lock. The lock files
// beside the databases still count.
void OwnedByThisProcess(const std::string& dbFolder) {
    std::lock_guard<std::mutex> g(g_ownedMu);
    g_owned.insert(OwnerLockPath(dbFolder));
}

std::vector<std::string> OwnedLockFiles() {
    std::lock_guard<std::mutex> g(g_ownedMu);
    return std::vector<std::string>(g_owned.begin(), g_owned.end());
}

void OwnLockFiles(const std::vector<std::string>& files) {
    std::lock_guard<std::mutex> g(g_ownedMu);
    g_owned.insert(files.begin(), files.end());
}

// A regular file owned by root that SQLite reads as a database with the
// given table. A root-owned file that SQLite finds locked or cannot read
// for its journal counts too: only a database is locked so.
static bool IsRootDatabase(int dirfd, const std::string& rel, const char* table) {
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name; the fstat below then rejects
    // whatever is not a regular file.
    Fd file(openat(dirfd, rel.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat s;
    if (file.fd < 0 || fstat(file.fd, &s) != 0 || !S_ISREG(s.st_mode) || s.st_uid != 0) return false;
    // SQLite reads the very file examined: a rename or a swap meanwhile
    // cannot point it elsewhere.
    std::string path = "/proc/self/fd/" + std::to_string(file.fd);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    bool found = false;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* q = nullptr;
        rc = sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1",
                                -1, &q, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(q, 1, table, -1, SQLITE_STATIC);
            rc = sqlite3_step(q);
            found = rc == SQLITE_ROW && sqlite3_column_int(q, 0) == 1;
            if (rc == SQLITE_ROW) rc = SQLITE_OK;
        }
        // SQLite accepts null in both finalize and close, so a failed open or prepare needs no
        // path of its own.
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    // Extended result codes carry the primary code in their low byte: SQLITE_BUSY_RECOVERY is 261,
    // and 261 & 0xff is 5, SQLITE_BUSY.
    int primary = rc & 0xff;
    return found || primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_READONLY;
}

bool HoldsCatalogue(int dirfd, const std::string& name) {
    return IsRootDatabase(dirfd, name + "/.db.qz", "FILES") || IsRootDatabase(dirfd, name + "/.fid.qz", "FIDS");
}

static int LockWaitSeconds() { return static_cast<int>(cli::Setting("nLockWaitSeconds", 10)); }

// Does not run attempt while a lock file is seen held. An exception from attempt ends the loop and
// reaches the caller.
bool RetryWhileLocked(const std::string& dbFolder, const std::function<Attempt()>& attempt) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(LockWaitSeconds());
    // A failure with the lock free now may still have met the other
    // process's hold just before it let go: a few such tries in a row are
    // run again before the failure counts as one of another cause.
    int freeFailures = 0;
    for (;;) {
        if (!DatabasesLockedElsewhere(dbFolder)) {
            Attempt a = attempt();
            if (a == Attempt::kDone) return true;
            if (a == Attempt::kBusy) {
                freeFailures = 0;
            } else if (!DatabasesLockedElsewhere(dbFolder) && ++freeFailures >= 3) {
                return false;
            }
        } else {
            freeFailures = 0;
        }
        // Tested after the try, so a wait of 0 seconds still allows one round.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool RetryWhileLocked(const std::string& dbFolder, const std::function<bool()>& open) {
    return RetryWhileLocked(dbFolder, [&] { return open() ? Attempt::kDone : Attempt::kFailed; });
}

// Works on the message because OpenWaiting sees only a std::exception. The two phrases are
// SQLite's texts for SQLITE_BUSY and SQLITE_LOCKED.
bool IsBusyText(const std::string& text) {
    return text.find("database is locked") != std::string::npos ||
           text.find("database table is locked") != std::string::npos;
}

bool OpenWaiting(DCSqliteDB* db, const std::string& folder, bool checkOnly) {
    auto attempt = [&] {
        try {
            return db->OpenHandle(checkOnly, false) ? Attempt::kDone : Attempt::kFailed;
        } catch (const std::exception& e) {
            // A reader's transaction kept the open's first commit from
            // taking its lock: waited out as a held lock file is. The
            // handles it left open are given up first.
            if (!IsBusyText(e.what())) throw;
            // A failure to close is dropped so that it does not replace the busy result and end
            // the retries.
            try {
                db->CloseHandle(0, true);
            } catch (const std::exception&) {
            }
            return Attempt::kBusy;
        }
    };
    if (!RetryWhileLocked(folder, attempt)) return false;
    // The timeouts belong to the connections, so they can be set only once the open has succeeded.
    WaitOnBusy(db);
    return true;
}

void WaitOnBusy(DCSqliteDB* db) {
    const int ms = LockWaitSeconds() * 1000;
    for (UDC_DBMS* h : {db->FilesHandle(), db->FidHandle()})
        if (h && h->db_m) sqlite3_busy_timeout(h->db_m, ms);
}

ScanLock::~ScanLock() {
    if (fd_ >= 0) close(fd_);
}

// The errors that let a scan go on without its lock, with a warning. Others, such as ENOSPC, make
// ScanLock::Take fail.
static bool PermissionProblem(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// True does not prove that the lock is held: on a permission problem fd_ stays -1 and *warning is
// set, so callers should pass the warning on. This lock is separate from the owner lock, and
// DatabasesLockedElsewhere does not look at it.
bool ScanLock::Take(const std::string& dbFolder, std::string* error, std::string* warning) {
    std::string dir = StateDir() + "/locks";
    if (int rc = MakeDirs(dir)) {
        if (PermissionProblem(rc)) {
            *warning = dir + ": cannot create the folder (" + strerror(rc) +
                       "): a second scan of these databases at the same time is not kept out";
            return true;
        }
        *error = dir + ": cannot create the folder: " + strerror(rc);
        return false;
    }
    // Named after the canonical folder, so that two spellings of one folder
    // share the lock; the folder itself may not exist yet, its parent is
    // made here as the scan would.
    std::string name = dbFolder;
    size_t slash = dbFolder.find_last_of('/');
    // The parent must exist before Canonical can resolve it. Otherwise a first scan could name the
    // lock after the raw spelling and a later one after the resolved path, and the two would not
    // exclude each other.
    if (slash != std::string::npos && slash > 0 && MakeDirs(dbFolder.substr(0, slash)) == 0)
        name = Canonical(dbFolder.substr(0, slash)) + dbFolder.substr(slash);
    std::string path = dir + "/" + StateName(name) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        if (PermissionProblem(err)) {
            *warning = path + ": cannot open the scan lock (" + strerror(err) +
                       "): a second scan of these databases at the same time is not kept out";
            return true;
        }
        *error = path + ": cannot open the scan lock: " + strerror(err);
        return false;
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        *error = err == EWOULDBLOCK ? dbFolder + ": another scan of these databases is running; its result stands"
                                    : path + ": cannot lock the scan lock: " + strerror(err);
        return false;
    }
    fd_ = fd;
    return true;
}

int ResolveFor(const char* command, const std::string& root, const std::string& dbOption, Location* loc) {
    std::string error;
    int rc = Resolve(root, dbOption, loc, &error);
    if (rc != kExitOk) cli::Error(command, error);
    return rc;
}

bool OpenForWork(DCSqliteDB* db, const std::string& folder, std::string* error) {
    bool opened = false;
    try {
        opened = OpenWaiting(db, folder, false);
    } catch (const std::exception& e) {
        *error = folder + ": cannot open the databases: " + libcall::Describe(e);
        return false;
    }
    // The lock is probed again after the failure to choose the message, so it describes the state
    // now, not necessarily that of the last attempt.
    if (!opened) {
        *error = folder + ": cannot open the databases" +
                 (DatabasesLockedElsewhere(folder) ? ": locked by another process" : "");
        return false;
    }
    return true;
}

}  // namespace dbloc
