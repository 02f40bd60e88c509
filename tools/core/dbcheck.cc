// Database usability check with a readable cause.
#include "tools/core/dbcheck.h"

#include "dc/db_health.h"
#include "platform/FlrDriver.h"
#include "tools/core/cli.h"
#include "tools/core/exit_codes.h"

namespace dbcheck {

State Check(const dbloc::Location& loc, std::string* reason) {
    const std::string scanHint = "run 'dccatalog scan --force " + loc.root + "'";
    const std::string locked =
        loc.dbFolder + ": the databases are locked by another process (a running watch?)";
    if (dbloc::DatabasesLockedElsewhere(loc.dbFolder)) {
        *reason = locked;
        return State::kLocked;
    }
    FlrDriver driver;
    bool onVolume = false;
    fsf_fid a, b;
    DbHealth h = CheckDbHealth(loc.dbFolder, loc.root, &driver, onVolume, a, b);
    std::string why;
    switch (h.state) {
        case DbHealthState::kGood:
            return State::kGood;
        case DbHealthState::kMissing:
            *reason = loc.dbFolder + ": no databases yet: run 'dccatalog scan " + loc.root + "'";
            return State::kMissing;
        case DbHealthState::kCannotOpen:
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
            break;
    }
    *reason = loc.dbFolder + ": the databases are not usable" + why + ": " + scanHint;
    return State::kNotGood;
}

int ExitFor(State s) { return s == State::kLocked ? kExitError : kExitDiffer; }

int Require(const char* command, const dbloc::Location& loc) {
    std::string reason;
    State s = Check(loc, &reason);
    if (s == State::kGood) return kExitOk;
    cli::Error(command, reason);
    return ExitFor(s);
}

}  // namespace dbcheck
