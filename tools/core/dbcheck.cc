// Database usability check with a readable cause.
#include "tools/core/dbcheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dc/db_access.h"
#include "platform/EvDebug.h"
#include "platform/FlrDriver.h"
#include "tools/core/cli.h"
#include "tools/core/exit_codes.h"

namespace dbcheck {

static bool Contains(const std::vector<std::string>& lines, const char* text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

static std::string Find(const std::vector<std::string>& lines, const char* text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return l;
    return "";
}

State Check(const dbloc::Location& loc, std::string* reason) {
    const std::string scanHint = "run 'dccatalog scan --force " + loc.root + "'";
    if (dbloc::DatabasesLockedElsewhere(loc.dbFolder)) {
        *reason = loc.dbFolder + ": the databases are locked by another process (a running watch?)";
        return State::kLocked;
    }
    // A user who may not use the databases must hear so, not "run a scan".
    {
        const std::string files = loc.dbFolder + "/.db.qz";
        struct stat st;
        errno = 0;
        bool there = stat(files.c_str(), &st) == 0;
        if (!there && errno == EACCES) {
            *reason = loc.dbFolder + ": the databases cannot be read: permission denied (run as root or as the "
                                     "owner of the database folder)";
            return State::kDenied;
        }
        if (there) {
            for (const std::string& f : {files, loc.dbFolder + "/.fid.qz", files + ".lock", loc.dbFolder + "/.fid.qz.lock"}) {
                bool exists = access(f.c_str(), F_OK) == 0;
                if (exists && access(f.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EROFS)) {
                    *reason = f + ": " + cli::ErrnoText(errno) + ": this command needs to read and write the "
                                                                 "databases (run as root or as their owner)";
                    return State::kDenied;
                }
            }
        }
    }
    std::vector<std::string> lines;
    bool good;
    {
        LogCapture cap;
        FlrDriver driver;
        bool onVolume = false;
        fsf_fid a, b;
        good = DCSqliteDB::IsDbGood(loc.dbFolder, loc.root, &driver, onVolume, a, b);
        lines = cap.Messages();
    }
    if (good) return State::kGood;
    if (Contains(lines, "does not exist")) {
        *reason = loc.dbFolder + ": no databases yet: run 'dccatalog scan " + loc.root + "'";
        return State::kMissing;
    }
    if (Contains(lines, "DbOpen failed")) {
        if (dbloc::DatabasesLockedElsewhere(loc.dbFolder)) {
            *reason = loc.dbFolder + ": the databases are locked by another process (a running watch?)";
            return State::kLocked;
        }
        *reason = loc.dbFolder + ": the databases cannot be opened (damaged or not accessible): " + scanHint;
        return State::kNotGood;
    }
    std::string flags = Find(lines, "FULL_SCAN[");
    if (!flags.empty() || Contains(lines, "Could not obtain RefTime")) {
        std::string why;
        if (flags.find("FULL_SCAN[0]") != std::string::npos)
            why = "no full scan was completed";
        else if (flags.find("GRACEFUL_SHUTDOWN[0]") != std::string::npos)
            why = "they were not closed cleanly (a process ended while using them)";
        else
            why = "they have no reference time";
        *reason = loc.dbFolder + ": the databases are not usable: " + why + ": " + scanHint;
        return State::kNotGood;
    }
    if (Contains(lines, "DBVersionCheck failed")) {
        *reason = loc.dbFolder + ": the databases have another schema version than 10.1: " + scanHint;
        return State::kNotGood;
    }
    *reason = loc.dbFolder + ": the databases are not usable: " + scanHint;
    return State::kNotGood;
}

int ExitFor(State s) { return s == State::kLocked || s == State::kDenied ? kExitError : kExitDiffer; }

}  // namespace dbcheck
