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

// What a volume's start does with the databases it finds.
enum class StartAction { kTrust, kRebuild };

struct StartDecision {
    StartAction action = StartAction::kRebuild;
    std::string reason;  // why a rebuild is needed ("" for kTrust)
};

// What the start knows besides the volume itself.
struct StartFacts {
    bool firstStart = false;    // no journal buffer existed: no run before
    bool rescanNeeded = true;   // the buffer says records were lost
    std::list<std::string> gracefullyClosed;  // devices closed in good order
    bool force = false;         // --rescan
};

// The one place that decides, at start, whether a volume's databases are
// trusted as they are or rebuilt by a full scan: rebuilt when the buffer
// reports lost records, when the device is not in the list of databases
// closed in good order, when IsDbGood fails, or when forced. Main thread.
StartDecision DecideVolumeStart(const std::string& mountPoint, const std::string& dbFolder,
                                uint64_t devt, const StartFacts& facts);

// The file where a running service writes the state of its volumes for
// `dccatalog volumes list`: "<state>/service/status", one line per volume:
// "<devt> <state> <lag seconds> <pending records>" (state: watched, scanning,
// failed).
std::string StatusFile();

}  // namespace service
