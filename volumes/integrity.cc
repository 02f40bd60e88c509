// Integrity check and vacuum repair of database files.
#include "volumes/integrity.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "platform/EvDebug.h"
#include "platform/UDCException.h"
#include "platform/UDC_DBMS.h"

static EvDebug g_log;

namespace {
const char* FirstCell(const UDC_DBMS& db) {
    if (db.rows_m < 1 || db.cols_m < 1 || !db.result_m) return nullptr;
    return db.result_m[db.cols_m];
}
}  // namespace

bool VerifyDBIntegrity(const char* dbFile) {
    static const char* kFn = "VerifyDBIntegrity";
    static const char* kCheck = "PRAGMA integrity_check";
    std::unique_ptr<UDC_DBMS> db;
    try {
        // The handle opens in read-write mode, which creates a missing file
        // (and its lock file): a missing database would then come back as a
        // new, empty and sound one. A path that names no file is simply not
        // a sound database.
        struct stat st;
        if (!dbFile || stat(dbFile, &st) != 0) {
            g_log.Debug(kFn, "open db failed for %s", dbFile ? dbFile : "(null)");
            return false;
        }
        db.reset(new UDC_DBMS(dbFile, 2, 120, false));
        if (!db->opendb(false)) {
            g_log.Debug(kFn, "open db failed for %s", dbFile);
            return false;
        }
        bool result = false;
        g_log.Debug(kFn, "Executing Query : %s", kCheck);
        db->exec_query_get_table(kCheck);
        const char* first = FirstCell(*db);
        if (db->rows_m < 1) {
            g_log.Debug(kFn, "Integrity Check on %s returned nothing ", dbFile);
        } else if (first && std::strcmp(first, "ok") == 0) {
            g_log.Debug(kFn, "Integrity Check on %s returned TRUE", dbFile);
            result = true;
        } else {
            g_log.Debug(kFn, "Integrity check on %s Failed : Trying Vacuum ", dbFile);
            for (int r = 1; r <= db->rows_m; ++r) {
                const char* cell = db->result_m[r * db->cols_m];
                g_log.DebugLvl(kFn, 2, "Integrity Check on %s returned %s ", dbFile,
                               cell ? cell : "");
            }
            // VACUUM cannot run inside the transaction the handle keeps open;
            // a new one is begun for closedb to end.
            db->exec_query("END TRANSACTION");
            db->exec_query("VACUUM");
            db->exec_query("BEGIN EXCLUSIVE");
            db->exec_query_get_table(kCheck);
            first = FirstCell(*db);
            if (db->rows_m == 1 && first && std::strcmp(first, "ok") == 0) {
                g_log.Debug(kFn, "Vacuum Got rid of the corruption for %s ", dbFile);
                result = true;
            } else {
                g_log.Debug(kFn, "%s is corrupt", dbFile);
            }
        }
        db->closedb(false);
        return result;
    } catch (UDCException& e) {
        g_log.Error(kFn, "eRRoR -- UDCException: %s", e.GetErrorMsg());
        // Released without closedb: whatever transaction is still open is
        // dropped rather than committed (it holds no change of ours), so a
        // malformed file gives no second failure on the way out.
        if (db && db->db_m && !sqlite3_get_autocommit(db->db_m))
            sqlite3_exec(db->db_m, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
}

bool CheckDBIntegrity(UDC_DBMS* db) {
    try {
        if (!db) return false;
        db->exec_query_get_table("pragma integrity_check");
        const char* first = FirstCell(*db);
        return first && std::strcmp(first, "ok") == 0;
    } catch (...) {
        return false;
    }
}
