// dccatalog: the host tool of the catalogue library. Dispatches to the
// commands, the live watch among them.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/QZPlatformInfo.h"
#include "tools/feed/feed.h"
#include "tools/commands.h"
#include "tools/core/change_store.h"
#include "tools/core/cli.h"
#include "tools/core/output.h"
#include "tools/watch/watch.h"
#include "tools/watch/watch_control.h"

#ifndef DCCATALOG_VERSION
#define DCCATALOG_VERSION "0.1.0"
#endif

namespace {

// A running watch answers `changed` and `verify` for other processes.
int Watch(int argc, char** argv) { return RunWatch(argc, argv, {RunChangedTo, RunVerifyTo}); }

struct Command {
    const char* name;
    int (*run)(int, char**);
    const char* summary;
};

const Command kCommands[] = {
    {"scan", RunScan, "full scan of ROOT into its databases"},
    {"apply", RunApply, "apply raw journal records from FILE to ROOT's databases"},
    {"changed", RunChanged, "list entries changed since a time (default: the reference time)"},
    {"verify", RunVerify, "compare ROOT's databases with the disk"},
    {"dump", RunDump, "print every record of a swap or journal file"},
    {"volumes", RunVolumes, "update and list the volume catalogue; 'volumes init' creates it"},
    {"stats", RunStats, "print the journal statistics of the last apply"},
    {"watch", Watch, "keep ROOT's databases current from live file-system events"},
    {"service", RunServiceCommand, "keep every monitored volume current (the host service)"},
    {"follow", feed::RunFollow, "print a change feed (NATS JetStream) in the forms of changed"},
};

void PrintHelp(FILE* f) {
    fprintf(f,
            "Usage: dccatalog [--version] [--help] COMMAND [OPTIONS] [ARGS]\n"
            "\n"
            "Keeps and queries the file-metadata catalogue of a folder tree or volume.\n"
            "\n"
            "Commands:\n");
    for (const auto& c : kCommands) fprintf(f, "  %-9s %s\n", c.name, c.summary);
    fprintf(f,
            "\n"
            "Every command takes --help, -v/--verbose (library log on stderr) and\n"
            "--log FILE. Data goes to stdout, messages to stderr.\n"
            "Exit status: 0 ok, 1 error, 2 usage, 3 differences found or rescan needed,\n"
            "4 changed --all: the change store does not reach back to the time asked for.\n"
            "See dccatalog(1) (docs/dccatalog.md) for files and settings.\n");
}

}  // namespace

bool AnsweredByRunningWatch(const std::string& dbFolder, int argc, char** argv, cmdio::Io& io, int* status) {
    std::string request;
    for (int i = 0; i < argc; ++i) {
        request += argv[i];
        request.push_back('\0');
    }
    return AskRunningWatch(dbFolder, request, io, status) == AskResult::kAnswered;
}

int main(int argc, char** argv) {
    // The tool makes no use of SQLite's memory statistics; without them
    // every allocation skips a process-wide mutex (the scan allocates per
    // row). Must come before the first SQLite call.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // New databases get 4 KiB pages unless the settings say otherwise: the
    // scan and journal application both run faster with them and the page
    // caches hold more rows (measured in docs/performance.md).
    QZPlatformInfo::SetDefault("DataClassification", "SqlitePageSize", "4096");
    // Every database this process opens for work records its deletions and
    // moves in the change store (docs/change-store.md).
    changes::InstallCapture();
    if (argc < 2) {
        PrintHelp(stderr);
        return kExitUsage;
    }
    std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        PrintHelp(stdout);
        return kExitOk;
    }
    if (first == "--version" || first == "-V") {
        printf("dccatalog %s\n", DCCATALOG_VERSION);
        return kExitOk;
    }
    for (const auto& c : kCommands) {
        if (first == c.name) return c.run(argc - 1, argv + 1);
    }
    fprintf(stderr, "dccatalog: unknown command '%s'\nTry 'dccatalog --help'.\n", argv[1]);
    return kExitUsage;
}
