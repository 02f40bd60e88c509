// The commands of the dccatalog host tool.
// Each Run* function takes the command's own arguments (argv[0] is the
// command name), writes data to stdout and messages to stderr, and returns
// the process exit status (ExitCode). They run on the main thread.
#pragma once

#include <string>

#include "tools/core/cmdio.h"
#include "tools/core/exit_codes.h"

int RunScan(int argc, char** argv);
int RunApply(int argc, char** argv);
int RunChanged(int argc, char** argv);
int RunVerify(int argc, char** argv);
// changed and verify writing to io (a running watch serves them so).
int RunChangedTo(int argc, char** argv, cmdio::Io& io);
int RunVerifyTo(int argc, char** argv, cmdio::Io& io);
int RunDump(int argc, char** argv);
int RunVolumes(int argc, char** argv);
int RunStats(int argc, char** argv);
int RunServiceCommand(int argc, char** argv);

// Runs the command (argv[0] is its name) in the running watch of dbFolder
// when there is one: true, after the watch's output and messages were
// written to io, with the watch's exit status in *status (kExitError when
// the answer was refused); false when no watch answered, or io is itself a
// watch's. Main thread only.
bool AnsweredByRunningWatch(const std::string& dbFolder, int argc, char** argv, cmdio::Io& io, int* status);
