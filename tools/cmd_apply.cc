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

// Replays a file of journal records into an existing catalogue, one record at a time. RunApply
// resolves the location, loads the file and checks the databases before it opens them for writing,
// then decodes each record and hands it to ApplyJournal, counting the outcomes. After the loop it
// closes the databases, captures the library's statistics lines and passes them to SaveStats. The
// exit status is settled last, from the reason the loop ended and the failure count.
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
    // The temporary file sits beside the final one, so the rename stays within one file system and
    // replaces the old report in a single step.
    std::string path = dbloc::StatsFile(), tmp = path + ".tmp";
    // O_TRUNC lets a temporary file left by an earlier run be reused, and mode 0600 keeps the
    // report to its owner.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return tmp + ": " + cli::ErrnoText(errno);
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    bool ok = out::WriteAll(fd, text.data(), text.size());
    // Saved at once because close may overwrite errno; the value matters only when WriteAll
    // failed.
    int err = errno;
    // A delayed write error may first show up at close, so it counts as a failure too. If the
    // write had already failed, its own cause is kept.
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

namespace {

// The command line of apply.
struct ApplyRequest {
    std::string root, db, file;
    records::Framing framing = records::Framing::kSwap;
    bool cumulative = false, json = false;
};

// -1 when the command goes on with *req; else the exit status to return.
int ParseApply(int argc, char** argv, ApplyRequest* req) {
    const char* cmd = "apply";
    cli::Parsed p;
    if (int rc = cli::Begin(
            cmd, argc, argv,
            {{"db", 'd', true}, {"cumulative", 'c', false}, {"format", 'f', true}, {"json", 'j', false}},
            kApplyHelp, &p);
        rc >= 0)
        return rc;
    if (p.positional.size() != 2) return cli::Usage(cmd, "expected ROOT and FILE");
    if (p.Has("format") && !records::ParseFraming(p.Get("format"), &req->framing))
        return cli::Usage(cmd, "--format must be auto, swap or raw");
    req->root = p.positional[0];
    req->file = p.positional[1];
    req->db = p.Get("db");
    req->cumulative = p.Has("cumulative");
    req->json = p.Has("json");
    return -1;
}

// Opens loc's databases for journal application into *db. kExitOk, or the
// exit status after the error was written.
int OpenForApply(const dbloc::Location& loc, bool cumulative, std::unique_ptr<DCSqliteDB>* db) {
    const char* cmd = "apply";
    try {
        if (cumulative)
            db->reset(new CumulativeJournal(loc.dbFolder));
        else
            db->reset(new DCSqliteDB(loc.dbFolder));
        if (!dbloc::OpenWaiting(db->get(), loc.dbFolder, false)) {
            cli::Error(cmd, loc.dbFolder + ": cannot open the databases" +
                                (dbloc::DatabasesLockedElsewhere(loc.dbFolder) ? ": locked by another process" : ""));
            return kExitError;
        }
    } catch (const std::exception& e) {
        cli::Error(cmd, loc.dbFolder + ": cannot open the databases: " + libcall::Describe(e));
        return kExitError;
    }
    (*db)->SetDevt(loc.devt);
    return kExitOk;
}

// What one run did with the records of its file.
struct ApplyCounts {
    unsigned long long applied = 0, ignored = 0, failed = 0, malformed = 0;
    std::string broken;  // why the file could not be read to its end ("" when it was)
};

// A file of bad records must not flood the terminal: the first ones are
// listed, the rest only counted.
const unsigned long long kListed = 20;

// Applies one record of the file through the dispatcher and counts it.
void ApplyOne(DCSqliteDB* db, const std::string& file, const records::Raw& rec, ApplyCounts* n) {
    auto recordError = [&](const std::string& text) {
        if (n->failed <= kListed) cli::Error("apply", text);
    };
    FlrJrnCommandRaw c;
    char where[96];
    snprintf(where, sizeof where, "offset %zu: ", rec.offset);
    if (decodeRawCmdBounded(rec.data, rec.len, &c) != 0) {
        ++n->malformed;
        ++n->failed;
        recordError(file + ": " + where + "malformed record (" + std::to_string(rec.len) + " bytes), skipped");
        return;
    }
    if (!Dispatched(c.cmd)) {
        ApplyJournal(db, c);  // still counted in the statistics
        ++n->ignored;
        return;
    }
    int ok;
    std::string cause;
    {
        // Only the error lines give the cause; capturing every line would
        // build each record's detail lines for nobody.
        LogCapture cap(true);
        ok = ApplyJournal(db, c);
        if (!ok) {
            for (const auto& l : cap.Lines())
                if (l.kind == 'E') cause = l.message;
        }
    }
    if (ok) {
        ++n->applied;
    } else {
        ++n->failed;
        recordError(file + ": " + where + "record seq " + std::to_string(c.seq_num) + " (code " +
                    std::to_string(c.cmd) + ") failed: " + cause);
    }
}

// Every record of reader in file order, until its end, a break in its
// framing or a stop.
ApplyCounts ApplyAll(records::Reader& reader, DCSqliteDB* db, const std::string& file) {
    ApplyCounts n;
    records::Raw rec;
    for (;;) {
        if (cli::g_stop.load()) {
            n.broken = "interrupted";
            break;
        }
        records::Reader::Status s = reader.Next(&rec, &n.broken);
        if (s == records::Reader::kEnd || s == records::Reader::kBroken) break;
        ApplyOne(db, file, rec, &n);
    }
    if (n.failed > kListed)
        cli::Error("apply", file + ": " + std::to_string(n.failed - kListed) + " more failed records not listed (" +
                                std::to_string(n.failed) + " in all)");
    return n;
}

// Closes the databases after the run. kExitOk, or kExitError after saying
// that they are marked incomplete.
int CloseAfterApply(std::unique_ptr<DCSqliteDB> db, const dbloc::Location& loc) {
    const char* cmd = "apply";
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
    return kExitOk;
}

// The statistics report of the run, kept for `dccatalog stats`.
void KeepStats() {
    std::vector<std::string> report;
    {
        LogCapture cap;
        UnixDCLogTimeStats();
        for (const auto& l : cap.Lines())
            if (l.function == "UnixDCLogTimeStats") report.push_back(l.message);
    }
    std::string saveError = SaveStats(report);
    if (!saveError.empty()) cli::Note("apply", "warning: cannot keep the statistics: " + saveError);
}

// The counts on stdout, as one line or one JSON object.
void PrintCounts(const ApplyRequest& req, const dbloc::Location& loc, const ApplyCounts& n) {
    if (req.json) {
        printf("{\"root\":%s,\"file\":%s,\"applied\":%llu,\"ignored\":%llu,\"failed\":%llu,\"malformed\":%llu}\n",
               out::JsonString(loc.root).c_str(), out::JsonString(req.file).c_str(), n.applied, n.ignored, n.failed,
               n.malformed);
    } else {
        printf("applied %llu, ignored %llu, failed %llu records (%llu malformed)\n", n.applied, n.ignored, n.failed,
               n.malformed);
    }
    fflush(stdout);
}

}  // namespace

int RunApply(int argc, char** argv) {
    const char* cmd = "apply";
    ApplyRequest req;
    if (int rc = ParseApply(argc, argv, &req); rc >= 0) return rc;
    dbloc::Location loc;
    if (int rc = dbloc::ResolveFor(cmd, req.root, req.db, &loc); rc != kExitOk) return rc;
    std::string error;
    records::Reader reader;
    if (!reader.Load(req.file, &error)) {
        cli::Error(cmd, error);
        return kExitError;
    }
    reader.SetFraming(req.framing);
    if (int rc = dbcheck::Require(cmd, loc); rc != kExitOk) return rc;
    cli::Note(cmd, dbloc::Describe(loc));

    std::unique_ptr<DCSqliteDB> db;
    if (int rc = OpenForApply(loc, req.cumulative, &db); rc != kExitOk) return rc;
    cli::InstallStopHandler();
    const ApplyCounts n = ApplyAll(reader, db.get(), req.file);
    if (int rc = CloseAfterApply(std::move(db), loc); rc != kExitOk) return rc;
    KeepStats();
    PrintCounts(req, loc, n);
    if (!n.broken.empty()) {
        cli::Error(cmd, req.file + ": " + n.broken + "; the records before it were applied");
        return kExitError;
    }
    if (n.failed > 0) {
        cli::Error(cmd, std::to_string(n.failed) + " records failed; the catalogue may differ from the disk: run "
                                                  "'dccatalog verify " + loc.root + "'");
        return kExitDiffer;
    }
    return kExitOk;
}
