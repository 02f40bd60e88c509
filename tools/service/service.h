// `dccatalog service`: keeps every monitored volume of the machine current,
// in one process, from the volume catalogue. docs/service.md is the manual.
// The per-volume parts (event source, settle rules, journal database, scan
// child) are the live watch's (tools/watch/); this host adds the volume set:
// which volumes, one buffer for all of them, dispatch by device number, and
// volumes that come and go while it runs.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "tools/watch/watch.h"

// Runs the service with the command's own arguments (argv[0] is "service")
// until SIGINT or SIGTERM. Returns kExitOk after an orderly end, kExitError
// on failure, kExitUsage for a bad command line. Main thread only.
int RunService(int argc, char** argv, const ServedCommands& served);

namespace service {

// What a volume's start does with the databases it finds: a reconcile pass
// brings sound databases in line with the disk, a full scan rebuilds them.
enum class StartAction { kReconcile, kRebuild };

struct StartDecision {
    StartAction action = StartAction::kRebuild;
    std::string reason;  // why this action (one clause for the log line)
};

// What the start knows besides the volume itself.
struct StartFacts {
    bool firstStart = false;    // no journal buffer existed: no run before
    bool rescanNeeded = true;   // the buffer says records were lost
    std::list<std::string> gracefullyClosed;  // devices closed in good order
    bool force = false;         // --rescan
};

// The one place that decides, at start, whether a volume's databases are
// reconciled with the disk or rebuilt by a full scan, by the watch's rule:
// reconciled when they are structurally sound (reconcile::Trusted), however
// the previous run ended; rebuilt when they are missing, not sound, or
// when forced. The other facts only choose the reason. Main thread.
StartDecision DecideVolumeStart(const std::string& mountPoint, const std::string& dbFolder,
                                uint64_t devt, const StartFacts& facts);

// Readies dbFolder, the database folder of the volume at mountPoint, before
// anything opens a file in it: it must be a folder of root's own that no one
// else may write (a user who can write a volume's top folder may have
// planted something under its fixed name). A missing folder is created,
// root's, mode 0700; a symbolic link there is removed (unlinkat: never
// followed) and the folder created in its place, with *note saying so.
// Returns true when the folder is fit; false with *error naming what is
// there and what the administrator can do (another file, or a folder of
// another user or writable by others, is never touched: it may hold data).
// Any thread; it changes nothing but that one name.
bool PrepareDbFolder(const std::string& mountPoint, const std::string& dbFolder, std::string* note,
                     std::string* error);

// The file where a running service writes the state of its volumes for
// `dccatalog volumes list`: "<state>/service/status", one line per volume:
// "<devt> <state> <lag seconds> <pending records>" (state: watched, scanning,
// failed).
std::string StatusFile();

}  // namespace service
