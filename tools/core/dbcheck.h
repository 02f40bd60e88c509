// Whether a ROOT's databases can be used, with a cause a user can act on.
// Main thread.
#pragma once

#include <string>

#include "tools/core/dblocation.h"

namespace dbcheck {

enum class State {
    kGood,        // IsDbGood: complete scan, closed cleanly, version 10.1
    kLocked,      // another process holds the write lock
    kMissing,     // no databases yet
    kNotGood,     // present but not usable (no full scan, not closed cleanly, ...)
    kDenied,      // this user may not read (or write) them
};

// Runs the library's health check (what IsDbGood decides) for loc. *reason is one line naming the folder,
// the cause and what to run, e.g. "/db: no databases yet: run 'dccatalog
// scan ROOT'".
State Check(const dbloc::Location& loc, std::string* reason);

// What to run for databases that are present but not usable: "run
// 'dccatalog scan --reconcile ROOT'" when they are structurally sound
// (reconcile::Trusted: a pass that failed, a process that ended, left them
// as their last commit did), else "run 'dccatalog scan --force ROOT'".
std::string RepairHint(const dbloc::Location& loc);

// The exit status and message for a state other than kGood: kLocked and
// kDenied are errors (kExitError), the others need a scan (kExitDiffer).
int ExitFor(State s);

// Check for a command: when the databases are not good, writes
// "dccatalog: CMD: <reason>" and returns the exit status (ExitFor); else 0.
int Require(const char* command, const dbloc::Location& loc);

}  // namespace dbcheck
