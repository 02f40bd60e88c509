// `dccatalog scan ROOT`: a full scan of ROOT into its databases, with a
// progress line on a terminal and a summary (text or one JSON object).
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <string>

#include "tools/commands.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/core/output.h"
#include "tools/core/reconcile.h"
#include "tools/core/scan.h"

// Turns the command line into one scan::ScanOptions and hands it to scan::ScanTree or, with
// --reconcile, to ReconcileCommand, which copies the fields it needs into reconcile::Options. Both
// paths share the progress line, fed by the onProgress callback and closed once the pass returns,
// and the stop flag cli::g_stop, which also decides how a failure is worded. The summary goes to
// stdout as text or JSON, while warnings and errors go through cli::Note and cli::Error.
static const char* kScanHelp =
    "Usage: dccatalog scan [--db DIR] [--force] [--json] [--one-thread] [--walk-threads N] [--cache-mib N]\n"
    "                      [--batch N] ROOT\n"
    "       dccatalog scan --reconcile [--db DIR] [--json] [--cache-mib N] ROOT\n"
    "\n"
    "Scans the tree at ROOT into its databases. When the databases are good\n"
    "(complete scan, closed cleanly) nothing is done unless --force is given;\n"
    "otherwise they are created anew and filled with one row per entry. The walk\n"
    "does not follow symbolic links, stays on ROOT's file system and leaves out\n"
    "database folders.\n"
    "\n"
    "  --db DIR       database folder (default: the catalogue's PATH_TO_DB for a\n"
    "                 catalogued volume, else a folder in the state folder)\n"
    "  --force        scan even when the databases are good\n"
    "  --reconcile    bring existing databases in line with the disk instead of\n"
    "                 rebuilding them: rows that did not change keep their TIME,\n"
    "                 so 'changed' lists only what changed; needs databases that\n"
    "                 pass the integrity check after a full scan\n"
    "  --json         print the summary as one JSON object\n"
    "  --one-thread   walk and insert on one thread\n"
    "  --walk-threads N  threads that read folders while another one inserts\n"
    "                 (default 4, 1 to 64)\n"
    "  --cache-mib N  SQLite page cache of each database during the scan\n"
    "                 (default 16; 0: the library's own)\n"
    "  --batch N      write the held-back identifier rows every N entries\n"
    "                 (default 100000; 0: only at the library's batch limit)\n"
    "\n"
    "On a terminal a progress line shows entries, entries per second, elapsed\n"
    "time and the folder being read.\n"
    "Exit status: 0 scanned (or already good), 1 error, 2 usage.\n";

// The format must hold exactly one conversion for a double: Fmt("%.3f", 1.5) gives "1.500".
// Results longer than 63 characters are cut.
static std::string Fmt(const char* f, double v) {
    char b[64];
    snprintf(b, sizeof b, f, v);
    return b;
}

// `scan --reconcile`: the databases must be trusted structurally; the
// summary counts what the pass changed.
static int ReconcileCommand(const dbloc::Location& loc, const scan::ScanOptions& so, bool cacheGiven, bool json,
                            out::ProgressLine* progress) {
    const char* cmd = "scan";
    // The wait for the lock comes before the trust check, so that databases another process is
    // still writing are not judged half way.
    if (!dbloc::WaitUntilUnlocked(loc.dbFolder)) {
        cli::Error(cmd, loc.dbFolder + ": the databases are locked by another process (a running watch?)");
        return kExitError;
    }
    // The integrity check, the part of the trust that reads every page,
    // runs beside the pass's walk.
    std::string why;
    if (!reconcile::Trusted(loc.dbFolder, &why, false)) {
        cli::Error(cmd, "cannot reconcile: " + why + ": run 'dccatalog scan --force " + loc.root + "'");
        return kExitError;
    }
    // Only root, folders, cache size, stop flag and progress callback are taken over from the scan
    // options; the thread and batch settings are not copied.
    reconcile::Options ro;
    ro.root = so.root;
    ro.dbFolder = so.dbFolder;
    ro.skipFolders = so.skipFolders;
    // Counterpart of the false given to Trusted above: the check left out there is asked of the
    // pass here.
    ro.checkIntegrity = true;
    // Without --cache-mib the reconcile pass keeps its own default, not the one of ScanOptions.
    if (cacheGiven) ro.cacheKiB = so.cacheKiB;
    ro.stop = so.stop;
    ro.onProgress = so.onProgress;
    reconcile::Result res;
    int rc = reconcile::Reconcile(ro, &res);
    progress->Done();
    for (const auto& w : res.walk.warnings) cli::Note(cmd, "warning: " + w);
    // The pass can still find the databases unfit after Trusted accepted them. This gets the same
    // advice as the early refusal, a forced full scan; other failures are reported below without
    // it.
    if (rc != kExitOk && res.untrusted) {
        cli::Error(cmd, "cannot reconcile: " + res.error + ": run 'dccatalog scan --force " + loc.root + "'");
        return rc;
    }
    if (rc != kExitOk) {
        cli::Error(cmd, cli::g_stop.load() ? "interrupted: " + res.error : res.error);
        return rc;
    }
    if (json) {
        std::string j = "{\"root\":" + out::JsonString(loc.root) + ",\"databases\":" + out::JsonString(loc.dbFolder) +
                        ",\"reconciled\":true,\"entries\":" + std::to_string(res.walk.entries) +
                        ",\"unchanged\":" + std::to_string(res.unchanged) + ",\"added\":" + std::to_string(res.added) +
                        ",\"removed\":" + std::to_string(res.removed) + ",\"moved\":" + std::to_string(res.moved) +
                        ",\"changed\":" + std::to_string(res.changed) + ",\"atime_only\":" +
                        std::to_string(res.atimeOnly) + ",\"repaired\":" + std::to_string(res.repaired) +
                        ",\"duplicates\":" + std::to_string(res.duplicates) + ",\"stamp\":" +
                        std::to_string(res.stamp) + ",\"warnings\":" + std::to_string(res.walk.warnings.size()) +
                        ",\"seconds\":" + Fmt("%.3f", res.seconds) + "}\n";
        // The text is written with fputs, not as a printf format, so a percent sign in a path
        // stays as it is.
        fputs(j.c_str(), stdout);
    } else {
        printf("reconciled %s: %llu entries in %.2f s: %llu unchanged, %llu added, %llu removed, %llu moved, "
               "%llu changed, %llu access times, %llu identifier rows repaired\n",
               loc.root.c_str(), (unsigned long long)res.walk.entries, res.seconds,
               (unsigned long long)res.unchanged, (unsigned long long)res.added, (unsigned long long)res.removed,
               (unsigned long long)res.moved, (unsigned long long)res.changed, (unsigned long long)res.atimeOnly,
               (unsigned long long)res.repaired);
        printf("%s\n", dbloc::Describe(loc).c_str());
    }
    // stdout is buffered, so a full disk or a closed pipe may show only at this flush. The exit
    // status then reports an error although the reconcile pass itself has succeeded.
    if (fflush(stdout) != 0) {
        cli::Error(cmd, std::string("cannot write the output: ") + cli::ErrnoText(errno));
        return kExitError;
    }
    return kExitOk;
}

int RunScan(int argc, char** argv) {
    const char* cmd = "scan";
    cli::Parsed p;
    if (int rc = cli::Begin(cmd, argc, argv,
                            {{"db", 'd', true},
                             {"force", 'f', false},
                             {"json", 'j', false},
                             {"one-thread", 0, false},
                             {"walk-threads", 0, true},
                             {"cache-mib", 0, true},
                             {"batch", 0, true},
                             {"reconcile", 0, false}},
                            kScanHelp, &p);
        rc >= 0)
        return rc;
    if (p.positional.size() != 1) return cli::Usage(cmd, "expected one ROOT");
    bool json = p.Has("json");

    dbloc::Location loc;
    // From here on loc.root, not the argument as typed, names the tree in the options, the
    // messages and the summary.
    if (int rc = dbloc::ResolveFor(cmd, p.positional[0], p.Get("db"), &loc); rc != kExitOk) return rc;
    cli::Note(cmd, dbloc::Describe(loc));
    cli::InstallStopHandler();

    out::ProgressLine progress(cli::StderrIsTerminal());
    // A steady clock keeps the elapsed time and the rate right when the system time is set during
    // a long scan.
    auto start = std::chrono::steady_clock::now();
    scan::ScanOptions opt;
    opt.root = loc.root;
    opt.dbFolder = loc.dbFolder;
    opt.skipFolders = loc.skipFolders;
    opt.force = p.Has("force");
    opt.twoThreads = !p.Has("one-thread");
    if (p.Has("walk-threads")) {
        const std::string text = p.Get("walk-threads");
        char* end = nullptr;
        unsigned long n = strtoul(text.c_str(), &end, 10);
        // Each test catches its own case: an empty text would leave end on the terminating zero
        // and look fully parsed, *end refuses "4x", and the range refuses 0. A negative or
        // overflowing number is refused too: "-1" wraps to the largest unsigned long, far above
        // 64.
        if (text.empty() || !end || *end || n < 1 || n > 64)
            return cli::Usage(cmd, "--walk-threads must be a number of threads (1 to 64)");
        opt.walkThreads = (unsigned)n;
    }
    if (p.Has("cache-mib")) {
        const std::string text = p.Get("cache-mib");
        char* end = nullptr;
        unsigned long mib = strtoul(text.c_str(), &end, 10);
        // Unlike the thread count, 0 is valid here. The upper limit keeps the product below within
        // an unsigned: 65536 MiB become 67108864 KiB, and 16 MiB become 16384 KiB.
        if (text.empty() || !end || *end || mib > 65536) return cli::Usage(cmd, "--cache-mib must be a number of MiB (0 to 65536)");
        opt.cacheKiB = (unsigned)(mib * 1024);
    }
    if (p.Has("batch")) {
        const std::string text = p.Get("batch");
        char* end = nullptr;
        unsigned long long n = strtoull(text.c_str(), &end, 10);
        if (text.empty() || !end || *end) return cli::Usage(cmd, "--batch must be a number of entries");
        opt.batch = n;
    }
    // Passed by address, so that a stop requested while the pass runs is visible to it.
    opt.stop = &cli::g_stop;
    // The callback captures progress and start by reference. Both are locals of this function and
    // outlive either pass, as ReconcileCommand is called from here as well; a pass that kept the
    // callback after returning would break this.
    opt.onProgress = [&](uint64_t entries, const std::string& folder) {
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The guard avoids a division by zero when the first call comes before the clock has
        // advanced. 5000 entries after 2 seconds show as 2500/s.
        progress.Show(std::to_string(entries) + " entries  " + Fmt("%.0f/s", secs > 0 ? entries / secs : 0) +
                      "  " + Fmt("%.1fs", secs) + "  " + folder);
    };
    // Tested only after all options are read, so a bad number is a usage error in this mode too.
    if (p.Has("reconcile")) {
        if (p.Has("force")) return cli::Usage(cmd, "--reconcile and --force exclude each other");
        // The cache flag is passed separately because opt.cacheKiB alone does not tell a value the
        // user gave from the default.
        return ReconcileCommand(loc, opt, p.Has("cache-mib"), json, &progress);
    }
    scan::ScanResult res;
    int rc = scan::ScanTree(opt, &res);
    // The progress line is closed before the warnings, which would otherwise run into it on the
    // terminal.
    progress.Done();
    for (const auto& w : res.walk.warnings) cli::Note(cmd, "warning: " + w);
    if (rc != kExitOk) {
        // The stop flag tells an interruption from a failure in the wording only; rc is returned
        // unchanged in both cases, and no summary is printed.
        cli::Error(cmd, cli::g_stop.load() ? "interrupted: " + res.error : res.error);
        return rc;
    }
    // Success without a scan: the status is still kExitOk, so a script has to read "scanned" in
    // the JSON to learn that no rows were written.
    if (!res.scanned) {
        if (json) {
            std::string j = "{\"root\":" + out::JsonString(loc.root) + ",\"databases\":" +
                            out::JsonString(loc.dbFolder) + ",\"scanned\":false,\"was_good\":true}\n";
            fputs(j.c_str(), stdout);
        } else {
            printf("%s: the databases are good; nothing scanned (use --force to scan again)\n", loc.root.c_str());
        }
        return kExitOk;
    }
    const scan::WalkStats& w = res.walk;
    // A scan too short to measure reports a rate of 0 instead of dividing by zero; 3000 entries in
    // 1.5 seconds give 2000.
    double rate = res.seconds > 0 ? w.entries / res.seconds : 0;
    if (json) {
        // Here "scanned" and "was_good" can both be true, since --force scans good databases
        // again.
        std::string j = "{\"root\":" + out::JsonString(loc.root) + ",\"databases\":" + out::JsonString(loc.dbFolder) +
                        ",\"scanned\":true,\"was_good\":" + (res.wasGood ? "true" : "false") +
                        ",\"entries\":" + std::to_string(w.entries) + ",\"files\":" + std::to_string(w.files) +
                        ",\"folders\":" + std::to_string(w.folders) + ",\"symlinks\":" + std::to_string(w.symlinks) +
                        ",\"others\":" + std::to_string(w.others) +
                        ",\"skipped_database_folders\":" + std::to_string(w.skippedDbFolders) +
                        ",\"other_file_systems\":" + std::to_string(w.otherFileSystems) +
                        ",\"vanished\":" + std::to_string(w.vanished) + ",\"warnings\":" +
                        std::to_string(w.warnings.size()) + ",\"seconds\":" + Fmt("%.3f", res.seconds) +
                        ",\"entries_per_second\":" + Fmt("%.0f", rate) +
                        ",\"reference_time\":" + std::to_string(res.referenceTime) + "}\n";
        fputs(j.c_str(), stdout);
    } else {
        printf("scanned %s: %llu entries (%llu files, %llu folders, %llu symlinks, %llu other) in %.2f s, %.0f "
               "entries/s\n",
               loc.root.c_str(), (unsigned long long)w.entries, (unsigned long long)w.files,
               (unsigned long long)w.folders, (unsigned long long)w.symlinks, (unsigned long long)w.others,
               res.seconds, rate);
        printf("left out: %llu database folders, %llu mount points, %llu vanished; %zu warnings\n",
               (unsigned long long)w.skippedDbFolders, (unsigned long long)w.otherFileSystems,
               (unsigned long long)w.vanished, w.warnings.size());
        printf("%s\n", dbloc::Describe(loc).c_str());
    }
    // Output still held in the buffer is written here, so a write error can surface after the scan
    // has already filled the databases.
    if (fflush(stdout) != 0) {
        cli::Error(cmd, std::string("cannot write the output: ") + cli::ErrnoText(errno));
        return kExitError;
    }
    return kExitOk;
}
