// `dccatalog service`: every monitored volume of the machine, kept current
// by one process (tools/service/service.h). It answers `changed` and
// `verify` for other processes.
#include "tools/commands.h"
#include "tools/service/service.h"

int RunServiceCommand(int argc, char** argv) { return RunService(argc, argv, {RunChangedTo, RunVerifyTo}); }
