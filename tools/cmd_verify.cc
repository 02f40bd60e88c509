// `dccatalog verify ROOT`: runs the library's database-versus-disk pass and
// summarises what it logged: the difference lines, the stale rows and the
// number of entries compared.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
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

static const char* kVerifyHelp =
    "Usage: dccatalog verify [--db DIR] [--quiet] [--json] ROOT\n"
    "\n"
    "Compares ROOT's databases with the disk: every entry is looked up by its\n"
    "file identifier and its parent, name, link count, size and times are\n"
    "compared; rows no entry reached are listed as stale. Prints each difference\n"
    "line and stale row, then a summary. Nothing is repaired; the pass leaves\n"
    "the rescan marks set on the entries it reached. Database folders inside\n"
    "ROOT are left out.\n"
    "\n"
    "  --quiet        print the summary only\n"
    "  --json         print the summary and the lines as one JSON object\n"
    "\n"
    "Exit status: 0 no differences, 1 error, 2 usage, 3 differences or stale\n"
    "rows found, or the databases need a scan.\n";

namespace {

bool NamesSkipped(const std::string& line, const std::vector<std::string>& skip) {
    for (const auto& s : skip)
        if (!s.empty() && line.compare(0, s.size() + 2, "[" + s + "]") == 0) return true;
    return false;
}

}  // namespace

int RunVerify(int argc, char** argv) { return RunVerifyTo(argc, argv, cmdio::Process()); }

int RunVerifyTo(int argc, char** argv, cmdio::Io& io) {
    const char* cmd = "verify";
    cli::Parsed p;
    if (!cli::Parse(cmd, argc, argv, {{"db", 'd', true}, {"quiet", 'q', false}, {"json", 'j', false}}, &p))
        return kExitUsage;
    if (p.Has("help")) {
        io.Out(kVerifyHelp, strlen(kVerifyHelp));
        return kExitOk;
    }
    if (!io.Served()) cli::ApplyLogOptions(p);
    if (p.positional.size() != 1) return io.Usage(cmd, "expected one ROOT");

    dbloc::Location loc;
    std::string error;
    // Relative paths are the caller's: a served command gets its folder.
    std::string rootArg = io.Absolute(p.positional[0], &error);
    std::string dbArg = p.Get("db").empty() ? "" : io.Absolute(p.Get("db"), &error);
    if (rootArg.empty() || (!p.Get("db").empty() && dbArg.empty())) {
        io.Error(cmd, error);
        return kExitError;
    }
    int rc = dbloc::Resolve(rootArg, dbArg, &loc, &error);
    if (rc != kExitOk) {
        io.Error(cmd, error);
        return rc;
    }
    // A running watch answers first, whatever the lock files say: while it
    // rebuilds the catalogue they are removed, recreated and released, and
    // the databases are incomplete until its rebuild is done.
    {
        int status = 0;
        if (AnsweredByRunningWatch(loc.dbFolder, argc, argv, io, &status)) return status;
    }
    dbcheck::State state = dbcheck::Check(loc, &error);
    if (state != dbcheck::State::kGood) {
        io.Error(cmd, error);
        return dbcheck::ExitFor(state);
    }
    io.Note(cmd, dbloc::Describe(loc));

    std::vector<LogLine> lines;
    std::list<unsigned long long> reached;
    std::string failure;
    try {
        DCSqliteDB db(loc.dbFolder);
        if (!db.OpenHandle(true, false)) {
            io.Error(cmd, loc.dbFolder + ": cannot open the databases" +
                                (dbloc::DatabasesLockedElsewhere(loc.dbFolder) ? ": locked by another process" : ""));
            return kExitError;
        }
        {
            LogCapture cap;
            try {
                db.Verify(loc.root);
                db.GetRescanList(&reached);
            } catch (const std::exception& e) {
                failure = libcall::Describe(e);
            }
            lines = cap.Lines();
        }
        db.CloseHandle(0, true);
    } catch (const std::exception& e) {
        io.Error(cmd, loc.dbFolder + ": " + libcall::Describe(e));
        return kExitError;
    }
    if (!failure.empty()) {
        io.Error(cmd, "the pass could not go on: " + failure);
        return kExitError;
    }

    std::vector<std::string> diffs, staleFids, staleFiles;
    unsigned long long skipped = 0;
    for (const auto& l : lines) {
        if (l.kind == 'D' && (l.function == "DCSqliteDB :: VerifyFolder" || l.function == "DCSqliteDB :: VerifyFile")) {
            if (NamesSkipped(l.message, loc.skipFolders)) {
                ++skipped;
                continue;
            }
            diffs.push_back(l.message);
        } else if (l.kind == 'E' && l.function == "DCSqliteDB :: Verify") {
            if (l.message.find("Is the mount point missing?") != std::string::npos) {
                io.Error(cmd, loc.root + ": cannot be examined: " + l.message);
                return kExitError;
            }
            diffs.push_back(l.message);
        } else if (l.kind == 'D' && l.function == "StaleFidCallBack") {
            staleFids.push_back(l.message);
        } else if (l.kind == 'D' && l.function == "StaleFilesCallBack") {
            staleFiles.push_back(l.message);
        } else if (l.kind == 'E' && (l.function == "StaleFidCallBack" || l.function == "StaleFilesCallBack")) {
            diffs.push_back(l.message);
        }
    }
    bool differ = !diffs.empty() || !staleFids.empty() || !staleFiles.empty();
    if (p.Has("json")) {
        auto arr = [](const std::vector<std::string>& v) {
            std::string s = "[";
            for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + out::JsonString(v[i]);
            return s + "]";
        };
        // Like changed's path_b64: the exact bytes of what is not UTF-8.
        auto b64 = [](const char* key, const std::vector<std::string>& v) {
            bool any = false;
            for (const auto& l : v) any = any || !out::IsValidUtf8(l);
            if (!any) return std::string();
            std::string s = std::string(",\"") + key + "\":[";
            for (size_t i = 0; i < v.size(); ++i) s += (i ? ",\"" : "\"") + out::Base64(v[i]) + "\"";
            return s + "]";
        };
        std::string j = "{\"root\":" + out::JsonString(loc.root) +
                        (out::IsValidUtf8(loc.root) ? "" : ",\"root_b64\":\"" + out::Base64(loc.root) + "\"") +
                        ",\"databases\":" + out::JsonString(loc.dbFolder) +
                        ",\"entries_compared\":" + std::to_string(reached.size()) +
                        ",\"differences\":" + std::to_string(diffs.size()) +
                        ",\"stale_fids\":" + std::to_string(staleFids.size()) +
                        ",\"stale_files\":" + std::to_string(staleFiles.size()) +
                        ",\"skipped_database_folders\":" + std::to_string(skipped) +
                        ",\"difference_lines\":" + arr(diffs) + ",\"stale_fid_rows\":" + arr(staleFids) +
                        ",\"stale_files_rows\":" + arr(staleFiles) + b64("difference_lines_b64", diffs) +
                        b64("stale_fid_rows_b64", staleFids) + b64("stale_files_rows_b64", staleFiles) + "}\n";
        io.Out(j.data(), j.size());
    } else {
        std::string s;
        if (!p.Has("quiet")) {
            for (const auto& d : diffs) s += "difference: " + out::QuotePath(d) + "\n";
            for (const auto& d : staleFids) s += "stale in FIDS: " + out::QuotePath(d) + "\n";
            for (const auto& d : staleFiles) s += "stale in FILES: " + out::QuotePath(d) + "\n";
        }
        s += "verify " + out::QuotePath(loc.root) + ": " + std::to_string(reached.size()) + " entries compared, " +
             std::to_string(diffs.size()) + " difference lines, " +
             std::to_string(staleFids.size() + staleFiles.size()) + " stale rows (" +
             std::to_string(staleFids.size()) + " in FIDS, " + std::to_string(staleFiles.size()) + " in FILES)\n";
        if (!io.Out(s.data(), s.size())) return kExitError;
    }
    if (differ) {
        io.Error(cmd, "the catalogue differs from the disk: run 'dccatalog scan --force " + loc.root + "'");
        return kExitDiffer;
    }
    return kExitOk;
}
