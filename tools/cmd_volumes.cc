// `dccatalog volumes`: brings the volume catalogue into line with the mount
// table (scan_and_update_volumes) and lists it; `volumes init` creates the
// two catalogue files; `volumes list` only lists.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <list>
#include <map>
#include <string>

#include "platform/QZPlatformInfo.h"
#include "platform/QzMntTab.h"
#include "platform/UDCException.h"
#include "tools/commands.h"
#include "tools/core/cli.h"
#include "tools/core/libcall.h"
#include "tools/core/output.h"
#include "tools/service/service.h"
#include "volumes/DCHelper.h"
#include "volumes/catalogue_init.h"

// A plain literal handed to cli::Begin: it is not derived from the option table in RunVolumes, so
// an option added there has to be described here by hand.
static const char* kVolumesHelp =
    "Usage: dccatalog volumes [--monitor] [--mount-table FILE] [--shared-list FILE]\n"
    "                         [--snap-mount DIR]... [--json]\n"
    "       dccatalog volumes list [--json]\n"
    "       dccatalog volumes init\n"
    "\n"
    "Without a subcommand, reads the mount table and updates the volume\n"
    "catalogue in the registry root: in filter mode (the default) every mounted\n"
    "volume of a supported type is catalogued unless table FILTER names it; with\n"
    "--monitor only the volumes table MONITOR names, and catalogued volumes it no\n"
    "longer names are removed with their databases. Then lists the catalogue.\n"
    "\n"
    "  --mount-table FILE  read this mount table instead of /proc/self/mounts\n"
    "  --shared-list FILE  mount points shared with other hosts, one a line\n"
    "  --snap-mount DIR    a snapshot mount that is never catalogued (repeatable)\n"
    "  --json              list one JSON object a line\n"
    "\n"
    "list: prints the catalogue without changing it.\n"
    "init: creates the catalogue files (tables VOLUME, FILTER, MONITOR and\n"
    "FSTYPE, the latter with the usual local file-system types) when missing.\n"
    "\n"
    "List columns (tab-separated): mount point, device, type, device number,\n"
    "local (1/0), monitored code, database folder.\n"
    "Exit status: 0 done, 1 error, 2 usage.\n";

// The callback RunVolumes gives to scan_and_update_volumes; it answers true whatever it is passed,
// so this command turns down no volume by itself.
static bool KeepVolume(const char*) { return true; }

// What a running service says about each device (service::StatusFile()):
// devt -> (state, lag). A file not rewritten in the last 5 s is left by a
// service that is gone: no volume is watched then.
struct ServedState {
    std::string state;
    // Shown by ListCatalogue only while state is "watched"; for other states it is read but listed
    // as unknown.
    long lag = 0;
};
// Returns an empty map when the file is missing or stale, which ListCatalogue shows as "no" for
// every volume. If a device number occurs twice, the later entry wins.
static std::map<long long, ServedState> ReadServiceStatus() {
    std::map<long long, ServedState> out;
    std::string path = service::StatusFile();
    struct stat st;
    // Ages are whole seconds and the limit is inclusive: a file written at 100 is still read at
    // 105 and ignored at 106.
    if (stat(path.c_str(), &st) != 0 || time(nullptr) - st.st_mtime > 5) return out;
    std::ifstream in(path);
    long long devt;
    ServedState s;
    // Read only to step over the fourth field, so that the next round starts at a device number.
    // An entry cut short before this field fails the loop condition and is not stored.
    unsigned long pending;
    while (in >> devt >> s.state >> s.lag >> pending) out[devt] = s;
    return out;
}

// Row count and time of the last full scan of the databases in folder; -1
// when they cannot be read (none yet, or busy).
static void DatabaseFacts(const std::string& folder, long long* rows, long long* lastScan) {
    *rows = -1;
    *lastScan = -1;
    // Starts as null so that the shared cleanup below also works when access() fails and no open
    // was tried: sqlite3_close(nullptr) does nothing.
    sqlite3* db = nullptr;
    std::string path = folder + "/.db.qz";
    if (access(path.c_str(), R_OK) != 0 ||
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails, and it still has to be
        // closed.
        sqlite3_close(db);
        return;
    }
    // Waits up to a second for a lock, shorter than the ten seconds ListCatalogue grants the
    // catalogue, because this runs for each listed volume and a busy database costs only its two
    // figures.
    sqlite3_busy_timeout(db, 1000);
    // The two queries are independent: when one fails, its output stays -1 and the other is still
    // tried. A failed prepare leaves st null, which sqlite3_finalize accepts.
    for (int q = 0; q < 2; ++q) {
        sqlite3_stmt* st = nullptr;
        const char* sql = q == 0 ? "SELECT COUNT(*) FROM FILES" : "SELECT DB_CREATION_TIME FROM TIME";
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            *(q == 0 ? rows : lastScan) = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
}

// Builds the whole listing in memory and writes it only after the last row was read, so a read
// error gives a message and status 1 but no partial list. An empty VOLUME table gives empty output
// and success.
static int ListCatalogue(const char* cmd, bool json) {
    std::string path = qzpaths::VolumeDb();
    // Checked before the open so that a missing catalogue gets the hint to run init instead of
    // SQLite's general open error.
    if (access(path.c_str(), F_OK) != 0) {
        cli::Error(cmd, path + ": no volume catalogue: run 'dccatalog volumes init'");
        return kExitError;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        // db is null when SQLite could not even allocate a handle; the message then has to come
        // from the result code.
        cli::Error(cmd, path + ": cannot open: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        sqlite3_close(db);
        return kExitError;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db,
                            "SELECT MOUNT_POINT,DEVLABEL,FSTYPE,DEVTYPE,LOCAL,MONITORED,PATH_TO_DB FROM VOLUME "
                            "ORDER BY ROWID",
                            -1, &st, nullptr);
    if (rc != SQLITE_OK) {
        cli::Error(cmd, path + ": cannot read VOLUME: " + sqlite3_errmsg(db));
        sqlite3_close(db);
        return kExitError;
    }
    // Maps SQL NULL to an empty string. sqlite3_column_bytes comes after sqlite3_column_text, as
    // the length must be that of the UTF-8 form the text call may have converted to. It reads the
    // current row of st, so it is usable only inside the step loop.
    auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        return t ? std::string((const char*)t, (size_t)sqlite3_column_bytes(st, i)) : std::string();
    };
    std::string outText;
    // Read once before the loop, so all rows are judged by the same status snapshot.
    std::map<long long, ServedState> served = ReadServiceStatus();
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        long long rows = -1, lastScan = -1;
        DatabaseFacts(text(6), &rows, &lastScan);
        // DEVTYPE is the join key: it is matched against the device number that starts each status
        // entry.
        auto it = served.find(sqlite3_column_int64(st, 3));
        std::string watched = it == served.end() ? "no" : it->second.state;
        // A dash stands for "no figure" here and becomes null in JSON. A served volume whose state
        // is not "watched" shows that state but still a dash.
        std::string lag = it == served.end() || it->second.state != "watched" ? "-" : std::to_string(it->second.lag);
        // Negative means unknown, so -1 prints as "-" while 0 prints as "0": an empty database
        // stays distinct from an unreadable one.
        auto num = [](long long v) { return v < 0 ? std::string("-") : std::to_string(v); };
        if (json) {
            outText += "{\"mount_point\":" + out::JsonString(text(0)) + ",\"device\":" + out::JsonString(text(1)) +
                       ",\"fstype\":" + out::JsonString(text(2)) +
                       ",\"devt\":" + std::to_string(sqlite3_column_int64(st, 3)) +
                       ",\"local\":" + std::to_string(sqlite3_column_int(st, 4)) +
                       ",\"monitored\":" + std::to_string(sqlite3_column_int(st, 5)) +
                       ",\"database_folder\":" + out::JsonString(text(6)) +
                       ",\"watched\":" + out::JsonString(watched) + ",\"rows\":" + (rows < 0 ? "null" : num(rows)) +
                       ",\"last_full_scan\":" + (lastScan < 0 ? "null" : num(lastScan)) +
                       ",\"lag\":" + (lag == "-" ? "null" : lag) + "}\n";
        } else {
            outText += text(0) + "\t" + text(1) + "\t" + text(2) + "\t" + std::to_string(sqlite3_column_int64(st, 3)) +
                       "\t" + std::to_string(sqlite3_column_int(st, 4)) + "\t" +
                       std::to_string(sqlite3_column_int(st, 5)) + "\t" + text(6) + "\t" + watched + "\t" +
                       num(rows) + "\t" + num(lastScan) + "\t" + lag + "\n";
        }
    }
    // The loop also ends on errors such as a lock that outlasts the timeout; only SQLITE_DONE
    // means that every row was seen. The message is taken before finalize and close, while db is
    // still valid.
    bool ok = rc == SQLITE_DONE;
    if (!ok) cli::Error(cmd, path + ": cannot read VOLUME: " + sqlite3_errmsg(db));
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (!ok) return kExitError;
    return out::WriteAll(1, outText.data(), outText.size()) ? kExitOk : kExitError;
}

int RunVolumes(int argc, char** argv) {
    const char* cmd = "volumes";
    cli::Parsed p;
    // A result of zero or more is a final exit status and ends the command here; only a negative
    // one lets it go on with the parsed arguments in p.
    if (int rc = cli::Begin(cmd, argc, argv,
                            {{"monitor", 'm', false},
                             {"mount-table", 0, true},
                             {"shared-list", 0, true},
                             {"snap-mount", 0, true},
                             {"json", 'j', false}},
                            kVolumesHelp, &p);
        rc >= 0)
        return rc;
    std::string sub = p.positional.empty() ? "" : p.positional[0];
    if (p.positional.size() > 1) return cli::Usage(cmd, "too many arguments");
    // Handled before the existence check further down, since that check would refuse the very
    // state init is meant to resolve.
    if (sub == "init") {
        try {
            CreateCatalogueFiles();
        } catch (const std::exception& e) {
            cli::Error(cmd, qzpaths::VolumeDb() + ": cannot create the catalogue: " + libcall::Describe(e));
            return kExitError;
        }
        printf("%s\n%s\n", qzpaths::VolumeDb().c_str(), qzpaths::FsTypeDb().c_str());
        return kExitOk;
    }
    // Only --json has an effect here; the scan options are accepted but not looked at, as no scan
    // runs.
    if (sub == "list") return ListCatalogue(cmd, p.Has("json"));
    if (!sub.empty()) return cli::Usage(cmd, "unknown subcommand '" + sub + "'");

    // The scan path asks for both files, while list needs only the volume database.
    if (access(qzpaths::VolumeDb().c_str(), F_OK) != 0 || access(qzpaths::FsTypeDb().c_str(), F_OK) != 0) {
        cli::Error(cmd, qzpaths::VolumeDb() + ": no volume catalogue: run 'dccatalog volumes init'");
        return kExitError;
    }
    if (p.Has("mount-table")) {
        std::string t = p.Get("mount-table");
        if (access(t.c_str(), R_OK) != 0) {
            cli::Error(cmd, t + ": " + cli::ErrnoText(errno));
            return kExitError;
        }
        // Has to come before scan_and_update_volumes, which gets no table path among its
        // arguments.
        QzMntTab::SetTableFile(t);
    }
    std::string logFolder, rawBuffer;
    {
        std::string logFile;
        const char* env = getenv("DCCATALOG_LOG_FILE");
        // A non-empty environment variable wins over the platform setting; one set to an empty
        // string counts as unset.
        if (env && *env) logFile = env;
        else QZPlatformInfo().getString("DataClassification", "dLogFile", &logFile);
        size_t slash = logFile.find_last_of('/');
        // Keeps the folder part only: "/var/log/x.log" gives "/var/log", "/x.log" gives "/", and a
        // bare "x.log" leaves logFolder empty.
        if (slash != std::string::npos) logFolder = slash == 0 ? "/" : logFile.substr(0, slash);
        QZPlatformInfo().getString("DataClassification", "dRawBufferDir", &rawBuffer);
    }
    std::list<std::string> snaps;
    // The guard is needed because map::at throws when the option was not given.
    if (p.Has("snap-mount"))
        for (const auto& s : p.values.at("snap-mount")) snaps.push_back(s);
    std::string shared = p.Get("shared-list");
    try {
        // The second argument is true for filter mode, hence the negation of --monitor. Without
        // --shared-list the first is an empty string, not null.
        scan_and_update_volumes(shared.c_str(), !p.Has("monitor"), KeepVolume, logFolder.c_str(), rawBuffer.c_str(),
                                snaps);
    } catch (const std::exception& e) {
        cli::Error(cmd, qzpaths::VolumeDb() + ": the volume scan failed: " + libcall::Describe(e));
        return kExitError;
    } catch (const QzException& e) {
        cli::Error(cmd, qzpaths::VolumeDb() + ": the volume scan failed: " + libcall::Describe(e));
        return kExitError;
    }
    // Reached only after a scan that did not throw; the exit status is then that of the listing.
    return ListCatalogue(cmd, p.Has("json"));
}
