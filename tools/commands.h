// The commands of the dccatalog host tool.
// Each Run* function takes the command's own arguments (argv[0] is the
// command name), writes data to stdout and messages to stderr, and returns
// the process exit status (ExitCode). They run on the main thread.
#pragma once

#include <string>

#include "tools/core/exit_codes.h"

int RunScan(int argc, char** argv);
int RunApply(int argc, char** argv);
int RunChanged(int argc, char** argv);
int RunVerify(int argc, char** argv);
int RunDump(int argc, char** argv);
int RunVolumes(int argc, char** argv);
int RunStats(int argc, char** argv);
int RunServiceCommand(int argc, char** argv);

// Runs the command (argv[0] is its name) in the running watch of dbFolder
// when there is one: true, after the watch's output was written to stdout,
// with the watch's exit status in *status; false when no watch answered.
// Main thread only.
bool AnsweredByRunningWatch(const std::string& dbFolder, int argc, char** argv, int* status);
