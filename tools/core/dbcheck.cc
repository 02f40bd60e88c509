// Database usability check with a readable cause.
#include "tools/core/dbcheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dc/db_health.h"
#include "platform/FlrDriver.h"
#include "tools/core/cli.h"
#include "tools/core/exit_codes.h"
#include "tools/core/reconcile.h"

namespace dbcheck {

// Decides whether a command can use the databases of loc, and words the cause and the remedy when
// it cannot. The checks run from the outside in: a lock held by another process, then the user's
// permissions, then the health check that opens the databases, so that a lock or a missing right
// is not reported as damage. *reason is written for each result but kGood. Require is the short
// way for a command: it prints that reason and turns the state into an exit status through
// ExitFor.
State Check(const dbloc::Location& loc, std::string* reason) {
    const std::string scanHint = "run 'dccatalog scan --force " + loc.root + "'";
    const std::string locked =
        loc.dbFolder + ": the databases are locked by another process (a running watch?)";
    if (!dbloc::WaitUntilUnlocked(loc.dbFolder)) {
        *reason = locked;
        return State::kLocked;
    }
    // A user who may not use the databases must hear so, not "run a scan".
    {
        const std::string files = loc.dbFolder + "/.db.qz";
        struct stat st;
        errno = 0;
        bool there = stat(files.c_str(), &st) == 0;
        // EACCES from stat means that a folder on the path may not be searched. A file that is
        // simply absent falls through to the health check, which has its own answer for missing
        // databases.
        if (!there && errno == EACCES) {
            *reason = loc.dbFolder + ": the databases cannot be read: permission denied (run as root or as the "
                                     "owner of the database folder)";
            return State::kDenied;
        }
        if (there) {
            for (const std::string& f : {files, loc.dbFolder + "/.fid.qz", files + ".lock", loc.dbFolder + "/.fid.qz.lock"}) {
                bool exists = access(f.c_str(), F_OK) == 0;
                // Lock files count as well, but only those that exist. Other access errors are
                // passed over here and left to the health check.
                if (exists && access(f.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EROFS)) {
                    *reason = f + ": " + cli::ErrnoText(errno) + ": this command needs to read and write the "
                                                                 "databases (run as root or as their owner)";
                    return State::kDenied;
                }
            }
        }
    }
    FlrDriver driver;
    bool onVolume = false;
    fsf_fid a, b;
    DbHealth h;
    dbloc::RetryWhileLocked(loc.dbFolder, [&] {
        h = CheckDbHealth(loc.dbFolder, loc.root, &driver, onVolume, a, b);
        // A failed open does not tell a lock from damage, so it is not reported as busy; the
        // switch below asks about the lock separately. h is captured by reference, so the switch
        // sees the last attempt.
        if (h.state == DbHealthState::kCannotOpen) return dbloc::Attempt::kFailed;
        if (h.state == DbHealthState::kFailed && dbloc::IsBusyText(h.cause)) return dbloc::Attempt::kBusy;
        return dbloc::Attempt::kDone;
    });
    std::string why;
    // Cases that set why share the closing message and its RepairHint; the others word their own
    // and return.
    switch (h.state) {
        case DbHealthState::kGood:
            return State::kGood;
        case DbHealthState::kMissing:
            *reason = loc.dbFolder + ": no databases yet: run 'dccatalog scan " + loc.root + "'";
            return State::kMissing;
        case DbHealthState::kCannotOpen:
            // Without this question, a pair in use elsewhere would be called damaged and its user
            // told to run a forced scan.
            if (dbloc::DatabasesLockedElsewhere(loc.dbFolder)) {
                *reason = locked;
                return State::kLocked;
            }
            *reason = loc.dbFolder + ": the databases cannot be opened (damaged or not accessible): " + scanHint;
            return State::kNotGood;
        case DbHealthState::kNoFullScan:
            why = ": no full scan was completed";
            break;
        case DbHealthState::kNotClosedCleanly:
            why = ": they were not closed cleanly (a process ended while using them)";
            break;
        case DbHealthState::kNoTimeRow:
            why = ": they have no reference time";
            break;
        case DbHealthState::kWrongVersion:
            *reason = loc.dbFolder + ": the databases have another schema version than 10.1: " + scanHint;
            return State::kNotGood;
        case DbHealthState::kFailed:
            why = ": the check failed (" + h.cause + ")";
            break;
    }
    *reason = loc.dbFolder + ": the databases are not usable" + why + ": " + RepairHint(loc);
    return State::kNotGood;
}

std::string RepairHint(const dbloc::Location& loc) {
    // A pass that failed (a full disk, a process ended) leaves the pair as
    // its last commit left it, sound but not closed cleanly: another pass
    // brings it to the disk. Only a pair that is not sound needs a full scan.
    std::string untrusted;
    // The text left in untrusted is not used; only the yes or no picks the cheaper reconcile or
    // the forced scan.
    if (reconcile::Trusted(loc.dbFolder, &untrusted)) return "run 'dccatalog scan --reconcile " + loc.root + "'";
    return "run 'dccatalog scan --force " + loc.root + "'";
}

// Locked and denied say nothing about the databases themselves, hence the error status. kGood
// would map to kExitDiffer, so callers must deal with it first, as Require does.
int ExitFor(State s) { return s == State::kLocked || s == State::kDenied ? kExitError : kExitDiffer; }

int Require(const char* command, const dbloc::Location& loc) {
    std::string reason;
    State s = Check(loc, &reason);
    if (s == State::kGood) return kExitOk;
    cli::Error(command, reason);
    return ExitFor(s);
}

}  // namespace dbcheck
