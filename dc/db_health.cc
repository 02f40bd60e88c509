// The database usability check with its cause, and the TIME-row rule.
#include "dc/db_health.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "dc/db_access.h"
#include "platform/EvDebug.h"
#include "platform/FlrDriver.h"
#include "platform/UDCException.h"

// Decides whether a stored database pair can be used again and, when it cannot, names a single
// cause. CheckDbHealth opens the pair check-only, reads the TIME row with ReadDbTimeRow, and
// leaves the verdict to DCSqliteDB's own tests; the row only tells which cause to report. The row
// functions judge a row already read, without touching a database.
static EvDebug g_log;

// Both flags must be exactly 1; any other value counts as not complete.
bool DbTimeRowComplete(const DbTimeRow& row) { return row.fullScan == 1 && row.graceful == 1; }

// An exact text comparison, so "10.10" or an empty version fails.
bool DbTimeRowVersionOk(const DbTimeRow& row) { return row.version == "10.1"; }

// The order sets which cause wins when several apply: fullScan 0, graceful 0 and version "9" give
// kNoFullScan. CheckDbHealth ranks its causes the same way.
DbHealthState JudgeDbTimeRow(const DbTimeRow& row) {
    if (row.fullScan != 1) return DbHealthState::kNoFullScan;
    if (row.graceful != 1) return DbHealthState::kNotClosedCleanly;
    if (!DbTimeRowVersionOk(row)) return DbHealthState::kWrongVersion;
    return DbHealthState::kGood;
}

// Reads the first row only. On false, *row is unchanged and *error holds the reason; on true,
// *error is unchanged.
bool ReadDbTimeRow(sqlite3* files, DbTimeRow* row, std::string* error) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(files, "SELECT TIME,FULL_SCAN,GRACEFUL_SHUTDOWN,VERSION FROM TIME", -1, &s,
                           nullptr) != SQLITE_OK) {
        *error = std::string("cannot read the TIME table: ") + sqlite3_errmsg(files);
        return false;
    }
    int rc = sqlite3_step(s);
    bool ok = rc == SQLITE_ROW;
    if (ok) {
        row->time = static_cast<unsigned long>(sqlite3_column_int64(s, 0));
        row->fullScan = static_cast<unsigned int>(sqlite3_column_int64(s, 1));
        row->graceful = static_cast<unsigned int>(sqlite3_column_int64(s, 2));
        // The text belongs to the statement and dies with sqlite3_finalize, so it is copied here.
        // A NULL version becomes an empty string, which fails the version test.
        const unsigned char* v = sqlite3_column_text(s, 3);
        row->version = v ? reinterpret_cast<const char*>(v) : "";
    } else {
        *error = rc == SQLITE_DONE ? std::string("the TIME table has no row")
                                   : std::string("cannot read the TIME table: ") + sqlite3_errmsg(files);
    }
    sqlite3_finalize(s);
    return ok;
}

namespace {

// For kFailed, CheckDbHealth stores the exception's text instead of this wording.
const char* Cause(DbHealthState s) {
    switch (s) {
        case DbHealthState::kGood: return "";
        case DbHealthState::kMissing: return "the databases do not exist";
        case DbHealthState::kCannotOpen: return "the databases cannot be opened";
        case DbHealthState::kNoTimeRow: return "the databases have no reference time";
        case DbHealthState::kNoFullScan: return "no full scan was completed";
        case DbHealthState::kNotClosedCleanly: return "they were not closed cleanly";
        case DbHealthState::kWrongVersion: return "the databases have another schema version than 10.1";
        case DbHealthState::kFailed: return "the check failed";
    }
    return "";
}

}  // namespace

DbHealth CheckDbHealth(const std::string& folder, const std::string& volume, FlrDriver* driver,
                       bool& dbOnVolume, fsf_fid& dbFid, fsf_fid& fidDbFid) {
    // The log lines are those of IsDbGood, which hosts and their logs know.
    static const char* kFn = "DCSqliteDB :: IsDbGood";
    DbHealth h;
    std::unique_ptr<DCSqliteDB> db;
    bool opened = false;
    // Every format passed here must take exactly two strings, folder and then volume.
    auto fail = [&](DbHealthState state, const char* format) {
        g_log.Debug(kFn, format, folder.c_str(), volume.c_str());
        h.state = state;
        h.cause = Cause(state);
    };
    try {
        db.reset(new DCSqliteDB(folder));
        if (!db->DoesDbExist()) {
            fail(DbHealthState::kMissing, "DB[%s] for Vol[%s] does not exist");
        } else if (!(opened = db->OpenHandle(true, false))) {
            fail(DbHealthState::kCannotOpen, "DbOpen failed on DB[%s] for Vol[%s] ");
        } else {
            unsigned long refTime = 0;
            std::string error;
            bool haveRow = ReadDbTimeRow(db->FilesHandle()->db_m, &h.row, &error);
            if (!db->GetReferenceTime(&refTime)) {
                // haveRow is tested first because h.row was not filled without a row. With a row
                // whose fullScan is 1, the graceful flag is what remains to blame.
                fail(!haveRow ? DbHealthState::kNoTimeRow
                     : h.row.fullScan != 1 ? DbHealthState::kNoFullScan
                                           : DbHealthState::kNotClosedCleanly,
                     "Could not obtain RefTime on  DB[%s] for Vol[%s] ");
            } else if (!db->DBVersionCheck()) {
                fail(DbHealthState::kWrongVersion, "DBVersionCheck failed on  DB[%s] for Vol[%s] ");
            } else {
                // The slash keeps a sibling out: for volume "/fs/a", folder "/fs/ab/db" does not
                // match "/fs/a/".
                std::string prefix = volume + "/";
                if (folder.size() > prefix.size() && folder.compare(0, prefix.size(), prefix) == 0)
                    dbOnVolume = true;
                // A caller that passes dbOnVolume as true gets the identifiers even when the
                // prefix does not match.
                if (dbOnVolume) {
                    FlrDriver own;
                    FlrDriver* d = driver ? driver : &own;
                    dbFid = d->getFID((folder + "/.db.qz").c_str(), false);
                    fidDbFid = d->getFID((folder + "/.fid.qz").c_str(), false);
                }
                h.state = DbHealthState::kGood;
            }
        }
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        h.state = DbHealthState::kFailed;
        h.cause = e.what();
    } catch (const QzException& e) {
        // getFID's failure must not escape the host-facing test with the
        // pair still open and locked.
        g_log.Error(kFn, "eRRoR -- %s", e.getMessage().c_str());
        h.state = DbHealthState::kFailed;
        h.cause = e.getMessage();
    }
    // opened stays false when OpenHandle returns false or throws, so only a successful open is
    // closed here.
    if (db && opened) {
        try {
            // Reference time 0 leaves TIME alone, and checkOnly leaves the shutdown mark as it
            // was. A failure here replaces any earlier state, even kGood.
            db->CloseHandle(0, true);
        } catch (const std::exception& e) {
            g_log.Error(kFn, "eRRoR -- %s", e.what());
            h.state = DbHealthState::kFailed;
            h.cause = e.what();
        }
    }
    return h;
}
