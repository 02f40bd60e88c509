// `dccatalog verify ROOT`: runs the library's database-versus-disk pass and
// summarises what it reported through its difference sink: the difference
// lines, the stale rows, the number of entries compared, and what the pass
// leaves out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include "dc/db_access.h"
#include "dc/verify_sink.h"
#include "platform/EvDebug.h"
#include "platform/TextUtil.h"
#include "tools/commands.h"
#include "tools/core/cli.h"
#include "tools/core/dbcheck.h"
#include "tools/core/dblocation.h"
#include "tools/core/libcall.h"
#include "tools/core/output.h"
#include "tools/core/verify_walk.h"

static const char* kVerifyHelp =
    "Usage: dccatalog verify [--db DIR] [--quiet] [--json] ROOT\n"
    "\n"
    "Compares ROOT's databases with the disk: every entry, folders as well as\n"
    "files, is looked up by its file identifier and its parent, type, name, link\n"
    "count, size and times are compared (access times only while\n"
    "/tmp/verifyatime exists); rows no entry reached are listed as stale.\n"
    "Prints each difference line and stale row, then a summary and what the\n"
    "pass leaves out (mode, owner, group, block count, and which kind of\n"
    "non-folder an entry is). Nothing is repaired; the pass leaves the rescan\n"
    "marks set on the entries it reached. Database folders inside ROOT are left\n"
    "out.\n"
    "\n"
    "  --quiet        print the summary only\n"
    "  --json         print the summary and the lines as one JSON object\n"
    "\n"
    "Exit status: 0 no differences, 1 error, 2 usage, 3 differences or stale\n"
    "rows found, or the databases need a scan.\n"
    "\n"
    "An entry whose change time alone differs while its access time on the disk\n"
    "is not the catalogue's had its access time set (touch -a): it is listed as\n"
    "\"access time set: PATH\" and counted apart, not as a difference.\n";

namespace {

// Collects what the pass hands over; the exit status is decided from this,
// never from the log text.
class Collector : public VerifySink {
public:
    Collector(const std::vector<std::string>& skip, dev_t rootDev) : skip_(skip), rootDev_(rootDev) {}
    void Difference(const VerifyDifference& d) override {
        // What the scan leaves out is never catalogued: the "no row" line
        // of a database folder inside ROOT (this tree's or another's) or of
        // the mount point of another file system is expected, not a
        // difference. The pass does not walk into a folder without a row.
        if (d.kind == VerifyDiffKind::kMissingRow) {
            struct stat st;
            bool folder = lstat(d.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            if (IsSkipped(d.path) || (folder && st.st_dev == rootDev_ && dbloc::HoldsCatalogue(AT_FDCWD, d.path))) {
                ++skipped;
                return;
            }
            if (folder && st.st_dev != rootDev_) {
                ++otherFileSystems;
                return;
            }
        }
        // A change time that differs may be an access time set without an
        // event (decided once the pass is over, from the entry's other
        // lines); everything else is a difference.
        bool times = d.kind == VerifyDiffKind::kValueDiffers &&
                     (d.field == VerifyField::kCtime || d.field == VerifyField::kAtime);
        if (!times) others.insert(d.path);
        lines.push_back({d.line, d.path, times, d.field == VerifyField::kCtime});
    }
    void StaleFidsRow(unsigned long long, const std::string& line) override { staleFids.push_back(line); }
    void StaleFilesRow(unsigned long long, const std::string&, const std::string& line) override {
        staleFiles.push_back(line);
    }
    void RootMissing(const std::string& line) override { rootMissing = line; }
    void Done(const VerifyCounts& c) override {
        counts = c;
        done = true;
    }

    struct Line {
        std::string text, path;
        bool times, ctime;
    };
    std::vector<Line> lines;
    std::set<std::string> others;  // paths with a line other than of their times
    std::vector<std::string> diffs, staleFids, staleFiles;
    std::vector<std::string> accessOnly;  // paths whose access and change times alone differ
    unsigned long long skipped = 0, otherFileSystems = 0;
    std::string rootMissing;
    VerifyCounts counts;
    bool done = false;

private:
    bool IsSkipped(const std::string& path) const {
        for (const auto& s : skip_)
            if (!s.empty() && path == s) return true;
        return false;
    }
    const std::vector<std::string>& skip_;
    dev_t rootDev_;
};

// The ATIME of the row of `path` (below root), read from the files database
// on db; false when the row cannot be found.
bool RowAtime(sqlite3* db, const std::string& root, const std::string& path, long long* atime) {
    if (path.compare(0, root.size(), root) != 0) return false;
    sqlite3_stmt* st = nullptr;
    long long inode = -1;
    if (sqlite3_prepare_v2(db, "SELECT INODE FROM FILES WHERE PINODE=0", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        inode = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    st = nullptr;
    if (inode < 0 || sqlite3_prepare_v2(db, "SELECT INODE FROM FILES WHERE PINODE=?1 AND NAME=?2", -1, &st,
                                        nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return false;
    }
    std::string rest = path.substr(root.size());
    size_t at = 0;
    while (inode >= 0 && at < rest.size()) {
        size_t slash = rest.find('/', at);
        if (slash == std::string::npos) slash = rest.size();
        std::string name = rest.substr(at, slash - at);
        at = slash + 1;
        if (name.empty()) continue;
        std::string utf;
        mbeToUtf(name.c_str(), &utf);
        sqlite3_bind_int64(st, 1, inode);
        sqlite3_bind_text(st, 2, utf.c_str(), -1, SQLITE_TRANSIENT);
        inode = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    st = nullptr;
    bool found = false;
    if (inode >= 0 && sqlite3_prepare_v2(db, "SELECT ATIME FROM FILES WHERE INODE=?1", -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, inode);
        if (sqlite3_step(st) == SQLITE_ROW) {
            *atime = sqlite3_column_int64(st, 0);
            found = true;
        }
    }
    sqlite3_finalize(st);
    return found;
}

// Sorts the time lines out: an entry whose change time differs while its
// other columns agree, and whose access time on the disk is not its row's,
// had its access time set (touch -a, tar --atime-preserve=replace): the
// kernel moves the change time with it and reports only an access event,
// which the watch does not take (every read would raise one). It is listed
// apart, and the next reconcile pass brings its row in line. A setfacl or
// setfattr after a read looks the same from here.
void SortTimeLines(Collector* c, const std::string& root, const std::string& dbFolder) {
    sqlite3* db = nullptr;
    bool open = sqlite3_open_v2((dbFolder + "/.db.qz").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    if (open) sqlite3_busy_timeout(db, 5000);
    std::set<std::string> ctimeOnly;
    for (const auto& l : c->lines)
        if (l.ctime && !c->others.count(l.path)) ctimeOnly.insert(l.path);
    std::set<std::string> accessOnly;
    for (const std::string& path : ctimeOnly) {
        struct stat st;
        long long atime = 0;
        if (open && lstat(path.c_str(), &st) == 0 && RowAtime(db, root, path, &atime) &&
            atime != (long long)st.st_atim.tv_sec)
            accessOnly.insert(path);
    }
    sqlite3_close(db);
    for (const auto& l : c->lines)
        if (!accessOnly.count(l.path)) c->diffs.push_back(l.text);
    c->accessOnly.assign(accessOnly.begin(), accessOnly.end());
}

// ---- parse ----------------------------------------------------------------

// What the user asked for.
struct Request {
    std::string root, db;  // as given (relative to the caller's folder)
    bool json = false, quiet = false;
};

// kGoOn when the command goes on with *req, else the exit status (--help,
// a usage error).
const int kGoOn = -1;

int ParseRequest(const char* cmd, int argc, char** argv, cmdio::Io& io, Request* req) {
    cli::Parsed p;
    if (!cli::Parse(cmd, argc, argv, {{"db", 'd', true}, {"quiet", 'q', false}, {"json", 'j', false}}, &p))
        return kExitUsage;
    if (p.Has("help")) {
        io.Out(kVerifyHelp, strlen(kVerifyHelp));
        return kExitOk;
    }
    if (!io.Served()) cli::ApplyLogOptions(p);
    if (p.positional.size() != 1) return io.Usage(cmd, "expected one ROOT");
    req->root = p.positional[0];
    req->db = p.Get("db");
    req->json = p.Has("json");
    req->quiet = p.Has("quiet");
    return kGoOn;
}

// ---- source ---------------------------------------------------------------

// Where ROOT's databases are, and that they can be verified: kGoOn with
// *loc set, else the exit status (a running watch answered, or the
// databases need a scan first).
int ResolveSource(const char* cmd, const Request& req, int argc, char** argv, cmdio::Io& io, dbloc::Location* loc) {
    std::string error, dbArg;
    int rc = cmdio::ResolveLocation(io, cmd, req.root, req.db, loc, &dbArg);
    if (rc != kExitOk) return rc;
    // A running watch answers first, whatever the lock files say: while it
    // rebuilds the catalogue they are removed, recreated and released, and
    // the databases are incomplete until its rebuild is done.
    {
        int status = 0;
        if (AnsweredByRunningWatch(loc->dbFolder, argc, argv, io, &status)) return status;
    }
    dbcheck::State state = dbcheck::Check(*loc, &error);
    if (state != dbcheck::State::kGood) {
        io.Error(cmd, error);
        return dbcheck::ExitFor(state);
    }
    io.Note(cmd, dbloc::Describe(*loc));
    return kGoOn;
}

// ---- run ------------------------------------------------------------------

// Test seam of a verify run for a running watch (in its child): with
// DCCATALOG_WATCH_TEST_SEAMS set, it holds with the databases open while
// the file DCCATALOG_SERVED_HOLD names exists, after saying its pid on
// stderr (the host's log), so that a test can kill it or leave meanwhile.
void HoldForTest(const cmdio::Io& io) {
    const char* hold = std::getenv("DCCATALOG_SERVED_HOLD");
    if (!io.Served() || !std::getenv("DCCATALOG_WATCH_TEST_SEAMS") || !hold || !*hold) return;
    cli::Note("verify", "served verify " + std::to_string(getpid()) + " holds (test seam)");
    while (access(hold, F_OK) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The library's pass over loc, its findings in *found (then sorted:
// SortTimeLines). kGoOn, or the exit status after the error is written.
int RunPass(const char* cmd, const dbloc::Location& loc, cmdio::Io& io, Collector* found) {
    std::string failure;
    try {
        DCSqliteDB db(loc.dbFolder);
        if (!dbloc::OpenWaiting(&db, loc.dbFolder, true)) {
            io.Error(cmd, loc.dbFolder + ": cannot open the databases" +
                              (dbloc::DatabasesLockedElsewhere(loc.dbFolder) ? ": locked by another process" : ""));
            return kExitError;
        }
        HoldForTest(io);
        // The folders are read on threads of ours, ahead of the pass, which
        // then spends its thread on the lookups (0: it reads them itself).
        const unsigned long threads = cli::Setting("nVerifyThreads", 4);
        std::unique_ptr<verifywalk::ParallelListings> listings;
        if (threads > 0) listings.reset(new verifywalk::ParallelListings(static_cast<unsigned>(threads)));
        try {
            db.Verify(loc.root, found, listings.get());
        } catch (const std::exception& e) {
            failure = libcall::Describe(e);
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
    if (!found->rootMissing.empty()) {
        io.Error(cmd, loc.root + ": cannot be examined: " + found->rootMissing);
        return kExitError;
    }
    if (!found->done) {
        io.Error(cmd, "the pass ended without its report");
        return kExitError;
    }
    SortTimeLines(found, loc.root, loc.dbFolder);
    return kGoOn;
}

// ---- format ---------------------------------------------------------------

// Writes what the pass found as req asks (lines and summary, or JSON) and
// returns the exit status: kExitDiffer when anything differs.
int Report(const char* cmd, const Request& req, const dbloc::Location& loc, const Collector& found, cmdio::Io& io) {
    const auto& diffs = found.diffs;
    const auto& staleFids = found.staleFids;
    const auto& staleFiles = found.staleFiles;
    const unsigned long long skipped = found.skipped;
    const unsigned long long compared = found.counts.compared;
    // What the pass does not compare, said where the counts are read.
    const std::string leftOut = std::string("mode, owner, group, block count and the kind of an entry that is not a "
                                            "folder are not compared; access times ") +
                                (found.counts.atimeCompared ? "compared (/tmp/verifyatime)" : "not compared");
    bool differ = !diffs.empty() || !staleFids.empty() || !staleFiles.empty();
    if (req.json) {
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
                        ",\"entries_compared\":" + std::to_string(compared) +
                        ",\"differences\":" + std::to_string(diffs.size()) +
                        ",\"stale_fids\":" + std::to_string(staleFids.size()) +
                        ",\"stale_files\":" + std::to_string(staleFiles.size()) +
                        ",\"skipped_database_folders\":" + std::to_string(skipped) +
                        ",\"other_file_systems\":" + std::to_string(found.otherFileSystems) +
                        ",\"vanished\":" + std::to_string(found.counts.vanished) +
                        ",\"duplicate_rows\":" + std::to_string(found.counts.duplicates) +
                        ",\"access_time_only\":" + std::to_string(found.accessOnly.size()) +
                        ",\"left_out\":" + out::JsonString(leftOut) +
                        ",\"difference_lines\":" + arr(diffs) + ",\"stale_fid_rows\":" + arr(staleFids) +
                        ",\"stale_files_rows\":" + arr(staleFiles) +
                        ",\"access_time_only_paths\":" + arr(found.accessOnly) + b64("difference_lines_b64", diffs) +
                        b64("stale_fid_rows_b64", staleFids) + b64("stale_files_rows_b64", staleFiles) + "}\n";
        if (!io.Out(j.data(), j.size())) return kExitError;
    } else {
        std::string s;
        if (!req.quiet) {
            for (const auto& d : diffs) s += "difference: " + out::QuotePath(d) + "\n";
            for (const auto& d : staleFids) s += "stale in FIDS: " + out::QuotePath(d) + "\n";
            for (const auto& d : staleFiles) s += "stale in FILES: " + out::QuotePath(d) + "\n";
            for (const auto& d : found.accessOnly) s += "access time set: " + out::QuotePath(d) + "\n";
        }
        s += "verify " + out::QuotePath(loc.root) + ": " + std::to_string(compared) + " entries compared, " +
             std::to_string(diffs.size()) + " difference lines, " +
             std::to_string(staleFids.size() + staleFiles.size()) + " stale rows (" +
             std::to_string(staleFids.size()) + " in FIDS, " + std::to_string(staleFiles.size()) + " in FILES)\n";
        if (!found.accessOnly.empty())
            s += "verify " + out::QuotePath(loc.root) + ": " + std::to_string(found.accessOnly.size()) +
                 " entries whose access and change times alone differ (an access time set without an event; "
                 "not a difference: the next reconcile brings them in line)\n";
        s += "verify " + out::QuotePath(loc.root) + ": left out: " + leftOut + "\n";
        if (!io.Out(s.data(), s.size())) return kExitError;
    }
    if (differ) {
        io.Error(cmd, "the catalogue differs from the disk: run 'dccatalog scan --force " + loc.root + "'");
        return kExitDiffer;
    }
    return kExitOk;
}

}  // namespace

int RunVerify(int argc, char** argv) { return RunVerifyTo(argc, argv, cmdio::Process()); }

int RunVerifyTo(int argc, char** argv, cmdio::Io& io) {
    const char* cmd = "verify";
    Request req;
    if (int rc = ParseRequest(cmd, argc, argv, io, &req); rc != kGoOn) return rc;
    dbloc::Location loc;
    if (int rc = ResolveSource(cmd, req, argc, argv, io, &loc); rc != kGoOn) return rc;
    struct stat rootSt;
    Collector found(loc.skipFolders, stat(loc.root.c_str(), &rootSt) == 0 ? rootSt.st_dev : loc.devt);
    if (int rc = RunPass(cmd, loc, io, &found); rc != kGoOn) return rc;
    return Report(cmd, req, loc, found, io);
}
