// The live watch, `dccatalog watch ROOT`: keeps ROOT's catalogue current
// from live file-system events until SIGINT or SIGTERM. docs/watch.md is the
// manual; tools/watch/watch_control.h is how other processes reach it.
#pragma once

#include <cstdint>

#include "tools/core/cmdio.h"

// The commands a running watch answers for other processes, run in the
// watch's own process once every event so far is applied. They write to io
// and resolve relative paths against io's folder.
struct ServedCommands {
    int (*changed)(int argc, char** argv, cmdio::Io& io);
    int (*verify)(int argc, char** argv, cmdio::Io& io);
    // `release`: the service lets the volume devt (the one whose socket was
    // asked) go now (nullptr: not served). Run on the request's own thread,
    // outside any pause: the host pauses the database thread itself.
    int (*release)(uint64_t devt, cmdio::Io& io) = nullptr;
};

// Runs the watch with the command's own arguments (argv[0] is "watch") and
// returns the process exit status (ExitCode): kExitOk after an orderly end,
// kExitError on failure, kExitUsage for a bad command line. Main thread only.
int RunWatch(int argc, char** argv, const ServedCommands& served);
