// Where a ROOT's databases live, and what a scan of ROOT must leave out.
// A ROOT that is a volume of the catalogue uses the catalogue's PATH_TO_DB;
// any other ROOT gets a folder in the tool's state folder; --db DIR
// overrides both. Main thread (or any one thread at a time).
#pragma once

#include <functional>
#include <string>
#include <vector>

class DCSqliteDB;

namespace dbloc {

// The tool's state folder: $DCCATALOG_STATE_DIR when set; for root
// "/var/lib/dccatalog"; for other users "$XDG_STATE_HOME/dccatalog", else
// "$HOME/.local/state/dccatalog". Not created here.
std::string StateDir();
// The state folder of root's processes (a watch or service of root's):
// $DCCATALOG_STATE_DIR when set, else "/var/lib/dccatalog". Any user may ask.
std::string RootStateDir();

// "<state>/last_apply.stats": the statistics report of the last apply.
std::string StatsFile();

// Folder name inside "<state>/db" for a root path: the path without its
// leading slash, "/" written as "-", and every byte outside [A-Za-z0-9._]
// as "\xNN" ("/" alone gives "-"). Names longer than 200 bytes are cut and
// end in "~" and a 16-digit hash of the whole path, so they stay unique.
std::string StateName(const std::string& root);

enum class Source { kOption, kCatalogue, kStateFolder };

struct Location {
    std::string root;      // canonical absolute path of ROOT
    std::string dbFolder;  // the folder holding ".db.qz" and ".fid.qz"
    Source source = Source::kStateFolder;
    unsigned long long devt = 0;  // st_dev of ROOT
    // Database folders a scan of ROOT must not enter: the ROOT's own, every
    // PATH_TO_DB of the catalogue, and the state folder.
    std::vector<std::string> skipFolders;
};

// Text naming where the databases are, e.g.
// "databases: /var/lib/dccatalog/db/data (state folder)".
std::string Describe(const Location& loc);

// Resolves ROOT (which must exist and be a folder) and its database folder.
// dbOption is the --db value, or "". Returns 0 and fills *loc; on failure
// returns an exit status (kExitError) and sets *error to one line naming the
// path and the cause.
int Resolve(const std::string& root, const std::string& dbOption, Location* loc, std::string* error);
// Resolve for a command: on failure writes "dccatalog: CMD: <cause>" and
// returns the exit status; 0 (kExitOk) when *loc is filled.
int ResolveFor(const char* command, const std::string& root, const std::string& dbOption, Location* loc);

// True when folder holds a files database. When this user may not search
// it (a reader of root's databases): true when a watch of root's serves it
// to readers (its readers' socket is there), else false.
bool HasDatabases(const std::string& folder);

// "watch-<FNV-1a of dbFolder, 16 hex digits>": the name of the control
// channel of a watch of dbFolder (tools/watch/watch_control.h).
std::string ChannelStem(const std::string& dbFolder);

// For a ROOT without databases of its own: the nearest folder above it, on
// the same file system, whose databases exist (a scanned or watched tree
// that holds ROOT). True and *outer filled when there is one.
bool EnclosingCatalogued(const Location& loc, Location* outer);

// Reads every PATH_TO_DB of the catalogue (read only). Missing catalogue:
// empty list and true. False with *error when it exists but cannot be read.
bool CatalogueDbFolders(std::vector<std::string>* folders, std::string* error);

// True when another process holds the write lock of the databases in
// folder (the ".lock" file beside either database).
bool DatabasesLockedElsewhere(const std::string& dbFolder);

// True when the folder name below dirfd holds a tree's databases: a
// regular file ".db.qz" or ".fid.qz" owned by root that SQLite reads as a
// database with the FILES or FIDS table (or finds locked). The scan leaves
// such folders out, and verify does not report them.
bool HoldsCatalogue(int dirfd, const std::string& name);

// A long-running host that closes a volume's databases while the volume is
// idle (so that it can be unmounted) keeps other writers out meanwhile with
// this lock: an flock on "<state>/locks/<StateName(folder)>.owner", off the
// volume. DatabasesLockedElsewhere counts it as the databases' lock, so
// `scan` and `apply` wait for it as for a watch's open databases. The
// process that holds it (and children it marks with OwnedByThisProcess)
// does not count it. Released by the destructor.
class OwnerLock {
public:
    OwnerLock() = default;
    ~OwnerLock();
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;
    // Takes the lock without waiting. True when taken; false with *error
    // (another process holds it, or the file cannot be created).
    bool Take(const std::string& dbFolder, std::string* error);
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string folder_;
};
// Marks dbFolder's owner lock as this process's own: the host's own
// children (its full scan and reconcile pass) work on its behalf.
void OwnedByThisProcess(const std::string& dbFolder);
// The owner locks (their files) this process counts as its own, and the
// same list handed to a child that works on its behalf (a served request).
std::vector<std::string> OwnedLockFiles();
void OwnLockFiles(const std::vector<std::string>& files);

// Runs open (an open or a check of the databases in folder) again while it
// fails and another process holds their lock, for up to nLockWaitSeconds
// (default 10): a short hold by another command (a `changed`, a `verify`)
// is waited out instead of failing. A lock held past the wait, or a failure
// of another cause, is given back as open's false.
bool RetryWhileLocked(const std::string& dbFolder, const std::function<bool()>& open);
// The same, for an attempt that can also say it met SQLite's own lock
// ("database is locked": another process's read or write transaction,
// which no lock file shows): such an attempt is run again until the wait
// is over, as one that met the lock file.
enum class Attempt { kDone, kFailed, kBusy };
bool RetryWhileLocked(const std::string& dbFolder, const std::function<Attempt()>& attempt);
// True when text is SQLite's report of a lock held by another connection.
bool IsBusyText(const std::string& text);
// Has both connections of the open db wait (up to nLockWaitSeconds) for
// another process's SQLite lock instead of failing at once: a commit that
// meets a reader's short transaction waits for its end.
void WaitOnBusy(DCSqliteDB* db);
// Opens db (the pair in folder; checkOnly as OpenHandle takes it) through
// RetryWhileLocked, then WaitOnBusy. True when open. Throws what OpenHandle
// throws.
bool OpenWaiting(DCSqliteDB* db, const std::string& folder, bool checkOnly);
// Waits (as RetryWhileLocked) until no other process holds the lock; false
// when one still does after the wait.
inline bool WaitUntilUnlocked(const std::string& dbFolder) {
    return RetryWhileLocked(dbFolder, [] { return true; });
}

// Opens db (the pair in folder) for work. True when open; false with *error
// ("FOLDER: cannot open the databases", with the cause, or that another
// process holds them locked).
bool OpenForWork(DCSqliteDB* db, const std::string& folder, std::string* error);

// Serialises the scans of one database folder between processes. A scan
// removes the databases with their ".lock" files and the folder, so their
// lock cannot guard that step: this lock is an flock on
// "<state>/locks/<StateName(folder)>.lock", which nothing removes. Released
// by the destructor (or when the process ends).
class ScanLock {
public:
    ScanLock() = default;
    ~ScanLock();
    ScanLock(const ScanLock&) = delete;
    ScanLock& operator=(const ScanLock&) = delete;
    // Takes the lock without waiting. True when taken, or when the state
    // folder is not this user's to write (then *warning says the scan runs
    // without the lock); false with *error naming the folder: another scan
    // holds it, or the lock file cannot be created (with the cause).
    bool Take(const std::string& dbFolder, std::string* error, std::string* warning);

private:
    int fd_ = -1;
};

// mkdir -p with mode 0700 for every folder it creates. 0 or an errno value.
int MakeDirs(const std::string& path);

}  // namespace dbloc
