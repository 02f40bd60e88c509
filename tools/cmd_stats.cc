// `dccatalog stats`: the statistics report lines of the last apply.
#include <cerrno>
#include <cstdio>
#include <string>

#include "tools/commands.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"

// Copies the saved report from the path dbloc::StatsFile gives to stdout in blocks, without
// parsing it, so its layout is decided entirely by whatever wrote the file.
static const char* kStatsHelp =
    "Usage: dccatalog stats\n"
    "\n"
    "Prints the journal statistics report of the last 'dccatalog apply': one\n"
    "line per device with the count and total nanoseconds of every kind of\n"
    "record applied. The report is kept in the state folder.\n"
    "Exit status: 0 printed, 1 no report yet or unreadable, 2 usage.\n";

int RunStats(int argc, char** argv) {
    const char* cmd = "stats";
    cli::Parsed p;
    if (int rc = cli::Begin(cmd, argc, argv, {}, kStatsHelp, &p); rc >= 0) return rc;
    if (!p.positional.empty()) return cli::Usage(cmd, "takes no arguments");
    std::string path = dbloc::StatsFile();
    FILE* f = fopen(path.c_str(), "re");
    if (!f) {
        // A missing file is the normal state before the first apply, so it gets advice instead of
        // the bare system error.
        if (errno == ENOENT)
            cli::Error(cmd, path + ": no statistics yet: run 'dccatalog apply ROOT FILE' first");
        else
            cli::Error(cmd, path + ": " + cli::ErrnoText(errno));
        return kExitError;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) fwrite(buf, 1, n, stdout);
    fclose(f);
    // The last block may still sit in the stdio buffer; flushing here lets a failed write reach
    // the exit status.
    return fflush(stdout) == 0 ? kExitOk : kExitError;
}
