// `dccatalog apply ROOT FILE`: applies the raw journal records of FILE to
// ROOT's databases through ApplyJournal, and keeps the statistics report of
// the run for `dccatalog stats`.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dc/db_access.h"
#include "platform/EvDebug.h"
#include "tools/commands.h"
#include "tools/core/cli.h"
#include "tools/core/dbcheck.h"
#include "tools/core/dblocation.h"
#include "tools/core/libcall.h"
#include "tools/core/output.h"
#include "tools/core/records.h"

static const char* kApplyHelp =
    "Usage: dccatalog apply [--db DIR] [--cumulative] [--format auto|swap|raw] [--json] ROOT FILE\n"
    "\n"
    "Applies the raw journal records of FILE to ROOT's databases, in file order,\n"
    "through the library's journal dispatcher. FILE is a swap file (records\n"
    "framed by a 2-byte length) or, with --format raw, records back to back.\n"
    "The databases must be good (see 'dccatalog scan'); the reference time is\n"
    "kept. A malformed record is reported with its offset and skipped.\n"
    "\n"
    "  --cumulative   coalesce successive changes of a file (CumulativeJournal)\n"
    "  --json         print the counts as one JSON object\n"
    "\n"
    "Prints the number of applied, ignored and failed records; the statistics\n"
    "report of the run is kept for 'dccatalog stats'.\n"
    "Exit status: 0 all applied, 1 error, 2 usage, 3 records failed or the\n"
    "databases need a scan.\n";

// Commands the dispatcher applies; every other code is ignored by it.
static bool Dispatched(uint32_t c) {
    switch (c) {
        case FLR_JRN_SETATTR: case FLR_JRN_CREATE: case FLR_JRN_MKDIR: case FLR_JRN_REMOVE:
        case FLR_JRN_RMDIR: case FLR_JRN_LINK: case FLR_JRN_SYMLINK: case FLR_JRN_RENAME:
        case FLR_JRN_SET_ACL: case FLR_JRN_SETXATTR: case FLR_JRN_RMXATTR: case FLR_JRN_STUB:
        case FLR_JRN_UNSTUB: case FLR_JRN_SETXATTR_AIX: case FLR_JRN_RMXATTR_AIX:
            return true;
        default:
            return false;
    }
}

// Writes the report lines to the stats file (through a temporary file, so a
// reader never sees half a report). Empty string on success, else the cause.
static std::string SaveStats(const std::vector<std::string>& lines) {
    std::string dir = dbloc::StateDir();
    int rc = dbloc::MakeDirs(dir);
    if (rc != 0) return dir + ": " + cli::ErrnoText(rc);
    std::string path = dbloc::StatsFile(), tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return tmp + ": " + cli::ErrnoText(errno);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    bool ok = out::WriteAll(fd, text.data(), text.size());
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return tmp + ": " + cli::ErrnoText(err);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        unlink(tmp.c_str());
        return path + ": " + cli::ErrnoText(err);
    }
    return "";
}

int RunApply(int argc, char** argv) {
    const char* cmd = "apply";
    cli::Parsed p;
    if (int rc = cli::Begin(
            cmd, argc, argv,
            {{"db", 'd', true}, {"cumulative", 'c', false}, {"format", 'f', true}, {"json", 'j', false}},
            kApplyHelp, &p);
        rc >= 0)
        return rc;
    if (p.positional.size() != 2) return cli::Usage(cmd, "expected ROOT and FILE");
    records::Framing framing = records::Framing::kSwap;
    if (p.Has("format") && !records::ParseFraming(p.Get("format"), &framing))
        return cli::Usage(cmd, "--format must be auto, swap or raw");
    const std::string file = p.positional[1];

    dbloc::Location loc;
    if (int rc = dbloc::ResolveFor(cmd, p.positional[0], p.Get("db"), &loc); rc != kExitOk) return rc;
    std::string error;
    records::Reader reader;
    if (!reader.Load(file, &error)) {
        cli::Error(cmd, error);
        return kExitError;
    }
    reader.SetFraming(framing);
    if (int rc = dbcheck::Require(cmd, loc); rc != kExitOk) return rc;
    cli::Note(cmd, dbloc::Describe(loc));

    std::unique_ptr<DCSqliteDB> db;
    try {
        if (p.Has("cumulative"))
            db.reset(new CumulativeJournal(loc.dbFolder));
        else
            db.reset(new DCSqliteDB(loc.dbFolder));
        if (!dbloc::OpenWaiting(db.get(), loc.dbFolder, false)) {
            cli::Error(cmd, loc.dbFolder + ": cannot open the databases" +
                                (dbloc::DatabasesLockedElsewhere(loc.dbFolder) ? ": locked by another process" : ""));
            return kExitError;
        }
    } catch (const std::exception& e) {
        cli::Error(cmd, loc.dbFolder + ": cannot open the databases: " + libcall::Describe(e));
        return kExitError;
    }
    db->SetDevt(loc.devt);
    cli::InstallStopHandler();

    unsigned long long applied = 0, ignored = 0, failed = 0, malformed = 0;
    // A file of bad records must not flood the terminal: the first ones are
    // listed, the rest only counted.
    const unsigned long long kListed = 20;
    auto recordError = [&](const std::string& text) {
        if (failed <= kListed) cli::Error(cmd, text);
    };
    std::string broken;
    records::Raw rec;
    for (;;) {
        if (cli::g_stop.load()) {
            broken = "interrupted";
            break;
        }
        records::Reader::Status s = reader.Next(&rec, &broken);
        if (s == records::Reader::kEnd) break;
        if (s == records::Reader::kBroken) break;
        FlrJrnCommandRaw c;
        char where[96];
        snprintf(where, sizeof where, "offset %zu: ", rec.offset);
        if (decodeRawCmdBounded(rec.data, rec.len, &c) != 0) {
            ++malformed;
            ++failed;
            recordError(file + ": " + where + "malformed record (" + std::to_string(rec.len) + " bytes), skipped");
            continue;
        }
        if (!Dispatched(c.cmd)) {
            ApplyJournal(db.get(), c);  // still counted in the statistics
            ++ignored;
            continue;
        }
        int ok;
        std::string cause;
        {
            // Only the error lines give the cause; capturing every line would
            // build each record's detail lines for nobody.
            LogCapture cap(true);
            ok = ApplyJournal(db.get(), c);
            if (!ok) {
                for (const auto& l : cap.Lines())
                    if (l.kind == 'E') cause = l.message;
            }
        }
        if (ok) {
            ++applied;
        } else {
            ++failed;
            recordError(file + ": " + where + "record seq " + std::to_string(c.seq_num) + " (code " +
                        std::to_string(c.cmd) + ") failed: " + cause);
        }
    }

    if (failed > kListed)
        cli::Error(cmd, file + ": " + std::to_string(failed - kListed) + " more failed records not listed (" +
                            std::to_string(failed) + " in all)");
    std::vector<std::string> report;
    try {
        db->CloseHandle(0, false);
    } catch (const std::exception& e) {
        // The close gave both databases up; they are marked as not closed
        // cleanly, and part of this run's rows may have reached one of them.
        cli::Error(cmd, loc.dbFolder + ": closing the databases failed: " + libcall::Describe(e) +
                            "; the databases are marked as incomplete and need a scan");
        return kExitError;
    }
    if (auto* cj = dynamic_cast<CumulativeJournal*>(db.get()); cj && cj->DroppedJournals() != 0) {
        cli::Error(cmd, loc.dbFolder + ": " + std::to_string(cj->DroppedJournals()) +
                            " coalesced changes could not be written; the databases are marked as incomplete "
                            "and need a scan");
        return kExitError;
    }
    db.reset();
    {
        LogCapture cap;
        UnixDCLogTimeStats();
        for (const auto& l : cap.Lines())
            if (l.function == "UnixDCLogTimeStats") report.push_back(l.message);
    }
    std::string saveError = SaveStats(report);
    if (!saveError.empty()) cli::Note(cmd, "warning: cannot keep the statistics: " + saveError);

    if (p.Has("json")) {
        printf("{\"root\":%s,\"file\":%s,\"applied\":%llu,\"ignored\":%llu,\"failed\":%llu,\"malformed\":%llu}\n",
               out::JsonString(loc.root).c_str(), out::JsonString(file).c_str(), applied, ignored, failed, malformed);
    } else {
        printf("applied %llu, ignored %llu, failed %llu records (%llu malformed)\n", applied, ignored, failed,
               malformed);
    }
    fflush(stdout);
    if (!broken.empty()) {
        cli::Error(cmd, file + ": " + broken + "; the records before it were applied");
        return kExitError;
    }
    if (failed > 0) {
        cli::Error(cmd, std::to_string(failed) + " records failed; the catalogue may differ from the disk: run "
                                                 "'dccatalog verify " + loc.root + "'");
        return kExitDiffer;
    }
    return kExitOk;
}
