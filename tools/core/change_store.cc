// The change store (change_store.h, docs/change-store.md): its schema, the
// capture hook with its triggers and SQL functions, and the reader.
#include "tools/core/change_store.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dc/db_access.h"
#include "dc/fid_ops.h"
#include "platform/EvDebug.h"
#include "platform/QZPlatformInfo.h"
#include "platform/TextUtil.h"

namespace changes {

const char* const kStoreName = "changes.dcq";
const char* const kSchema = "dcchanges";

namespace {

EvDebug g_log;
const char* const kFn = "ChangeStore";

// The store's schema (the tables of version 1, and two more since version
// 3). Tables of the attached store are named so
// that the unqualified names in the TEMP triggers' bodies find them.
const char* const kSchemaSql[] = {
    "CREATE TABLE IF NOT EXISTS dcchanges.DC_STORE (VERSION INTEGER NOT NULL, SINCE INTEGER NOT NULL, "
    "PRUNED_BEFORE INTEGER NOT NULL, DB_CREATION_TIME INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS dcchanges.DC_CHANGE (SEQ INTEGER PRIMARY KEY, KIND TEXT NOT NULL, "
    "TIME INTEGER NOT NULL, INODE INTEGER NOT NULL, FILE_TYPE INTEGER, FID BLOB, PATH BLOB, NEW_PATH BLOB, "
    "BORN INTEGER, OLD_TIME INTEGER, OLD_MODE INTEGER, OLD_UID INTEGER, OLD_GID INTEGER, OLD_SIZE INTEGER, "
    "OLD_MTIME INTEGER)",
    "CREATE INDEX IF NOT EXISTS dcchanges.DC_CHANGE_TIME ON DC_CHANGE(TIME)",
    "CREATE TABLE IF NOT EXISTS dcchanges.DC_MARK (TIME INTEGER PRIMARY KEY, INODE INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS dcchanges.DC_MARK_INODE ON DC_MARK(INODE)",
    // Since version 3: the second before which every event is in the
    // committed rows (one row), and the windows a kill lost.
    "CREATE TABLE IF NOT EXISTS dcchanges.DC_COMMIT (TIME INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS dcchanges.DC_LOST (SINCE INTEGER NOT NULL, UNTIL INTEGER NOT NULL)",
};

// Capture, on the files connection. A deletion keeps the row's path built
// from the rows still present (children go before their folder), its
// identifier (its FIDS row is deleted after the FILES row) and the second
// in which the row was inserted, when a mark says so. A rename keeps both
// paths and the row's values before it. Each drops what is older than the
// retention.
//
// Marks: the first row inserted in each second leaves (second, key). Keys
// only grow while a row lives, so a row whose key is at or above the first
// mark at or after T was inserted at or after T. The mark is written by the
// insert's own trigger, in the same transaction as the row: a periodic
// commit followed by a kill keeps both or neither. The second is the one
// the inserting host gives (SetInsertSecond: the record that created the
// entry, whose row a coalescing object writes later) or the clock's. A mark
// holds the lowest key inserted in its second. SQLite gives a new row the key
// max(INODE)+1, so once the highest rows are deleted their keys come back:
// every mark at or above the new key then describes rows that are all gone,
// and is dropped, so the marks stay ordered the way the keys are (a D row's
// BORN is the mark with the largest key at or below its own). A row whose key
// lies above a mark of its second or a later one needs none.
const char* const kTriggerSql[] = {
    "CREATE TEMP TRIGGER IF NOT EXISTS dc_capture_insert AFTER INSERT ON main.FILES "
    "WHEN NOT EXISTS (SELECT 1 FROM DC_MARK WHERE TIME>=dc_second() AND INODE<=NEW.INODE) BEGIN "
    "DELETE FROM DC_MARK WHERE INODE>=NEW.INODE; "
    "INSERT OR REPLACE INTO DC_MARK(TIME,INODE) VALUES(dc_second(),NEW.INODE); END",
    "CREATE TEMP TRIGGER IF NOT EXISTS dc_capture_delete AFTER DELETE ON main.FILES BEGIN "
    "INSERT INTO DC_CHANGE(KIND,TIME,INODE,FILE_TYPE,FID,PATH,BORN) VALUES('D',dc_now(),OLD.INODE,"
    "OLD.FILE_TYPE,dc_fid(OLD.FID_ROWID),dc_path(OLD.PINODE,OLD.NAME),"
    "(SELECT TIME FROM DC_MARK WHERE INODE<=OLD.INODE ORDER BY INODE DESC LIMIT 1)); "
    "DELETE FROM DC_CHANGE WHERE TIME<dc_cutoff(); "
    "DELETE FROM DC_MARK WHERE TIME<dc_cutoff(); "
    "UPDATE DC_STORE SET PRUNED_BEFORE=dc_cutoff() WHERE PRUNED_BEFORE<dc_cutoff(); END",
    "CREATE TEMP TRIGGER IF NOT EXISTS dc_capture_move AFTER UPDATE OF PINODE,NAME ON main.FILES "
    "WHEN OLD.PINODE IS NOT NEW.PINODE OR OLD.NAME IS NOT NEW.NAME BEGIN "
    "INSERT INTO DC_CHANGE(KIND,TIME,INODE,FILE_TYPE,FID,PATH,NEW_PATH,OLD_TIME,OLD_MODE,OLD_UID,OLD_GID,"
    "OLD_SIZE,OLD_MTIME) VALUES('R',dc_now(),NEW.INODE,NEW.FILE_TYPE,dc_fid(NEW.FID_ROWID),"
    "dc_path(OLD.PINODE,OLD.NAME),dc_path(NEW.PINODE,NEW.NAME),OLD.TIME,OLD.MODE,OLD.UID,OLD.GID,"
    "OLD.SIZE,OLD.MTIME); "
    "DELETE FROM DC_CHANGE WHERE TIME<dc_cutoff(); "
    "UPDATE DC_STORE SET PRUNED_BEFORE=dc_cutoff() WHERE PRUNED_BEFORE<dc_cutoff(); END",
};
// Their names, for dropping them when capture is given up.
const char* const kTriggerNames[] = {"dc_capture_insert", "dc_capture_delete", "dc_capture_move"};

// State of the SQL functions of one files connection; freed with it.
struct Context {
    DCSqliteDB* db = nullptr;
    long long retentionSeconds = 0;
    long long insertSecond = 0;  // SetInsertSecond; 0: the clock's
};

// The context of each database object's files connection, for
// SetInsertSecond. A context leaves it when its connection closes.
std::mutex g_contextsMutex;
std::unordered_map<const DCSqliteDB*, Context*> g_contexts;

// The statements of dc_path and dc_fid (DCSqliteDB::HostStatement).
const char* const kParentSql = "SELECT PINODE,NAME FROM main.FILES WHERE INODE=?1";
const char* const kFidSql = "SELECT FID1,FID2,FID3,FID4 FROM FIDS WHERE FIDS_ROWID=?1";

long long Now() { return static_cast<long long>(time(nullptr)); }

long long Cutoff(long long retentionSeconds) {
    // Whole hours, so the pruning statements find nothing to do most of the
    // time and the kept window moves in steps.
    long long c = Now() - retentionSeconds;
    return c - c % 3600;
}

void FnNow(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int64(ctx, Now()); }

void FnCutoff(sqlite3_context* ctx, int, sqlite3_value**) {
    Context* c = static_cast<Context*>(sqlite3_user_data(ctx));
    sqlite3_result_int64(ctx, Cutoff(c->retentionSeconds));
}

// dc_second(): the second the row being inserted counts as inserted in.
void FnSecond(sqlite3_context* ctx, int, sqlite3_value**) {
    Context* c = static_cast<Context*>(sqlite3_user_data(ctx));
    sqlite3_result_int64(ctx, c->insertSecond > 0 ? c->insertSecond : Now());
}

// dc_path(PINODE, NAME): the entry's path as on-disk bytes, from the rows
// of its ancestors; NULL when one is missing or the chain loops.
void FnPath(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Context* c = static_cast<Context*>(sqlite3_user_data(ctx));
    const unsigned char* n = sqlite3_value_text(argv[1]);
    std::string path = utfToMbe(n ? std::string(reinterpret_cast<const char*>(n),
                                                 static_cast<size_t>(sqlite3_value_bytes(argv[1])))
                                  : std::string());
    sqlite3_int64 parent = sqlite3_value_int64(argv[0]);
    if (parent != 0) {
        // The object keeps the statement with its own and finalises it
        // before its connection closes; this code is not told when that is.
        sqlite3_stmt* st = c->db ? c->db->HostStatement(false, kParentSql) : nullptr;
        if (!st) {
            sqlite3_result_null(ctx);
            return;
        }
        bool ok = false;
        for (int depth = 0; depth < 4096; ++depth) {
            sqlite3_bind_int64(st, 1, parent);
            if (sqlite3_step(st) != SQLITE_ROW) break;
            sqlite3_int64 up = sqlite3_column_int64(st, 0);
            const unsigned char* t = sqlite3_column_text(st, 1);
            std::string name = utfToMbe(
                t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, 1)))
                  : std::string());
            sqlite3_reset(st);
            if (up == 0) {
                path = (!name.empty() && name.back() == '/' ? name : name + "/") + path;
                ok = true;
                break;
            }
            path = name + "/" + path;
            parent = up;
        }
        sqlite3_reset(st);
        if (!ok) {
            sqlite3_result_null(ctx);
            return;
        }
    }
    sqlite3_result_blob(ctx, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
}

// dc_fid(FID_ROWID): the 24-byte identifier from the identifier database,
// read on the object's own identifier connection (which sees its own
// uncommitted rows); NULL when unknown.
void FnFid(sqlite3_context* ctx, int, sqlite3_value** argv) {
    Context* c = static_cast<Context*>(sqlite3_user_data(ctx));
    sqlite3_int64 key = sqlite3_value_int64(argv[0]);
    sqlite3_stmt* st = nullptr;
    if (c->db && static_cast<unsigned long long>(key) != DC_PENDING_KEY) st = c->db->HostStatement(true, kFidSql);
    if (!st) {
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_bind_int64(st, 1, key);
    if (sqlite3_step(st) == SQLITE_ROW) {
        unsigned long long ints[4];
        for (int i = 0; i < 4; ++i) ints[i] = static_cast<unsigned long long>(sqlite3_column_int64(st, i));
        fsf_fid fid;
        GetBlobForInt(ints, &fid);
        sqlite3_result_blob(ctx, &fid, static_cast<int>(sizeof fid), SQLITE_TRANSIENT);
    } else {
        sqlite3_result_null(ctx);
    }
    sqlite3_reset(st);
}

void FreeContext(void* p) {
    Context* c = static_cast<Context*>(p);
    {
        std::lock_guard<std::mutex> lock(g_contextsMutex);
        auto it = g_contexts.find(c->db);
        if (it != g_contexts.end() && it->second == c) g_contexts.erase(it);
    }
    delete c;
}

bool Exec(sqlite3* db, const char* sql, std::string* error) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return true;
    *error = std::string(err ? err : sqlite3_errstr(rc)) + " [" + sql + "]";
    sqlite3_free(err);
    return false;
}

std::string Folder(const std::string& dbPath) {
    size_t s = dbPath.find_last_of('/');
    return s == std::string::npos ? "." : dbPath.substr(0, s);
}

// FULL_SCAN and DB_CREATION_TIME of the files database on db.
bool ReadTimeRow(sqlite3* db, int* fullScan, long long* created) {
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(db, "SELECT FULL_SCAN,DB_CREATION_TIME FROM main.TIME", -1, &st, nullptr) ==
                  SQLITE_OK &&
              sqlite3_step(st) == SQLITE_ROW;
    if (ok) {
        *fullScan = sqlite3_column_int(st, 0);
        *created = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    return ok;
}

// A store of version 1 counted itself complete from the second after SINCE,
// and a full scan gave it the stored reference time as SINCE, which the
// library sets kV1ScanMargin seconds before the end of the scan. Its
// horizon is taken that much later (a store that version 1 started at an
// open only loses those minutes).
constexpr long long kV1ScanMargin = 600;
long long HorizonOfVersion1(long long since) { return since + kV1ScanMargin + 1; }

// Brings the attached store to the current version for databases created
// at `created`: a store of version 1 of these databases gets its horizon;
// one that is new, of another version or of other databases starts again,
// complete from the next second. Then drops what the retention gives up.
bool PrepareStore(sqlite3* db, long long created, long long retentionSeconds, std::string* error) {
    for (const char* sql : kSchemaSql)
        if (!Exec(db, sql, error)) return false;
    sqlite3_stmt* st = nullptr;
    bool have = false;
    long long version = 0, dbCreated = 0;
    if (sqlite3_prepare_v2(db, "SELECT VERSION,DB_CREATION_TIME FROM dcchanges.DC_STORE", -1, &st, nullptr) !=
        SQLITE_OK) {
        *error = sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return false;
    }
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        version = sqlite3_column_int64(st, 0);
        dbCreated = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    have = rows == 1 && version >= 1 && version <= kFormatVersion && dbCreated == created;
    if (have && version < kFormatVersion) {
        // Version 2 has the horizon as it is; both had no DC_COMMIT row, so
        // a kill before the first commit of this version loses everything
        // since the horizon (RecordLost falls back to SINCE).
        std::string up = "UPDATE dcchanges.DC_STORE SET VERSION=" + std::to_string(kFormatVersion) +
                         (version == 1 ? ",SINCE=SINCE+" + std::to_string(kV1ScanMargin + 1) : std::string());
        if (!Exec(db, up.c_str(), error)) return false;
    }
    if (!have) {
        if (rows > 0)
            g_log.Error(kFn, "the change store (version %lld, databases of %lld) does not belong to these "
                             "databases (of %lld): it starts again",
                        version, dbCreated, created);
        if (!Exec(db, "DELETE FROM dcchanges.DC_CHANGE", error) || !Exec(db, "DELETE FROM dcchanges.DC_MARK", error) ||
            !Exec(db, "DELETE FROM dcchanges.DC_STORE", error) || !Exec(db, "DELETE FROM dcchanges.DC_COMMIT", error) ||
            !Exec(db, "DELETE FROM dcchanges.DC_LOST", error))
            return false;
        const std::string since = std::to_string(Now() + 1);
        std::string ins = "INSERT INTO dcchanges.DC_STORE VALUES (" + std::to_string(kFormatVersion) + "," + since +
                          ",0," + std::to_string(created) + ")";
        if (!Exec(db, ins.c_str(), error)) return false;
        ins = "INSERT INTO dcchanges.DC_COMMIT VALUES (" + since + ")";
        if (!Exec(db, ins.c_str(), error)) return false;
    }
    // Written only when there is something to drop: a store written in the
    // transaction makes its commit a two-file commit (a super-journal and
    // more syncs), which an open that records nothing should not pay.
    std::string cut = std::to_string(Cutoff(retentionSeconds));
    std::string due = "SELECT (SELECT PRUNED_BEFORE FROM dcchanges.DC_STORE)<" + cut;
    long long needed = 0;
    if (sqlite3_prepare_v2(db, due.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        needed = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (!needed) return true;
    std::string prune[] = {"DELETE FROM dcchanges.DC_CHANGE WHERE TIME<" + cut,
                           "DELETE FROM dcchanges.DC_MARK WHERE TIME<" + cut,
                           "UPDATE dcchanges.DC_STORE SET PRUNED_BEFORE=" + cut + " WHERE PRUNED_BEFORE<" + cut};
    for (const auto& sql : prune)
        if (!Exec(db, sql.c_str(), error)) return false;
    return true;
}

}  // namespace

unsigned long RetentionDays() {
    unsigned long days = 30;
    QZPlatformInfo().getNumber("DataClassification", "nChangeRetentionDays", &days);
    // Beyond a century the seconds would overflow nothing, but mean nothing.
    return days > 36500 ? 36500 : days;
}

void InstallCapture() { DCSqliteDB::SetOpenForWorkHook(&OnOpenForWork); }

void SetInsertSecond(const DCSqliteDB* db, long long second) {
    std::lock_guard<std::mutex> lock(g_contextsMutex);
    auto it = g_contexts.find(db);
    if (it != g_contexts.end()) it->second->insertSecond = second;
}

namespace {

// The files connection of db when its store is attached with capture.
sqlite3* CapturedConnection(DCSqliteDB* db) {
    {
        std::lock_guard<std::mutex> lock(g_contextsMutex);
        if (!g_contexts.count(db)) return nullptr;
    }
    UDC_DBMS* files = db->FilesHandle();
    return files ? files->db_m : nullptr;
}

}  // namespace

bool NoteCommitted(DCSqliteDB* db, long long second) {
    sqlite3* c = CapturedConnection(db);
    if (!c || second <= 0) return false;
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(c, "UPDATE dcchanges.DC_COMMIT SET TIME=?1 WHERE TIME<?1", -1, &st, nullptr) ==
              SQLITE_OK;
    if (ok) {
        sqlite3_bind_int64(st, 1, second);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    if (!ok) g_log.Error(kFn, "cannot note the last commit in the change store: %s", sqlite3_errmsg(c));
    return ok;
}

bool RecordLost(DCSqliteDB* db, long long until, long long* from) {
    sqlite3* c = CapturedConnection(db);
    if (!c) return false;
    // Without a DC_COMMIT row (a store of an earlier version), nothing
    // since the horizon is known to have been committed.
    const char* const sql[] = {
        "INSERT INTO dcchanges.DC_COMMIT SELECT SINCE FROM dcchanges.DC_STORE "
        "WHERE NOT EXISTS (SELECT 1 FROM dcchanges.DC_COMMIT)",
        "INSERT INTO dcchanges.DC_LOST SELECT TIME,?1 FROM dcchanges.DC_COMMIT WHERE TIME<?1",
        "UPDATE dcchanges.DC_COMMIT SET TIME=?1 WHERE TIME<?1",
        "SELECT TIME FROM dcchanges.DC_LOST WHERE UNTIL=?1 ORDER BY TIME LIMIT 1",
    };
    *from = until;
    bool ok = true;
    for (const char* q : sql) {
        sqlite3_stmt* st = nullptr;
        ok = sqlite3_prepare_v2(c, q, -1, &st, nullptr) == SQLITE_OK;
        if (ok && sqlite3_bind_parameter_count(st) > 0) sqlite3_bind_int64(st, 1, until);
        int rc = ok ? sqlite3_step(st) : SQLITE_ERROR;
        if (rc == SQLITE_ROW) *from = sqlite3_column_int64(st, 0);
        ok = ok && (rc == SQLITE_ROW || rc == SQLITE_DONE);
        sqlite3_finalize(st);
        if (!ok) break;
    }
    if (!ok) g_log.Error(kFn, "cannot record the window lost to an unclean stop: %s", sqlite3_errmsg(c));
    return ok;
}

bool PathOfRow(DCSqliteDB* db, unsigned long long key, std::string* path) {
    sqlite3* c = CapturedConnection(db);
    if (!c) return false;
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(c, "SELECT dc_path(PINODE,NAME) FROM main.FILES WHERE INODE=?1", -1, &st, nullptr) ==
              SQLITE_OK;
    if (ok) {
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(key));
        ok = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL;
        if (ok) {
            const void* p = sqlite3_column_blob(st, 0);
            path->assign(p ? static_cast<const char*>(p) : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        }
    }
    sqlite3_finalize(st);
    return ok && !path->empty();
}

bool RecordGone(DCSqliteDB* db, const std::string& path, const void* fid) {
    sqlite3* c = CapturedConnection(db);
    if (!c || path.empty()) return false;
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(c,
                                 "INSERT INTO dcchanges.DC_CHANGE(KIND,TIME,INODE,FILE_TYPE,FID,PATH,BORN) "
                                 "VALUES('D',dc_now(),0,NULL,?1,?2,dc_now()+1)",
                                 -1, &st, nullptr) == SQLITE_OK;
    if (ok) {
        if (fid) sqlite3_bind_blob(st, 1, fid, static_cast<int>(sizeof(fsf_fid)), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 2, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    if (!ok) g_log.Error(kFn, "cannot record an entry that went before it had a row: %s", sqlite3_errmsg(c));
    return ok;
}

void RemoveStore(const std::string& dbFolder) {
    std::string p = dbFolder + "/" + kStoreName;
    unlink(p.c_str());
    unlink((p + "-journal").c_str());
}

void OnOpenForWork(DCSqliteDB* obj) {
    UDC_DBMS* files = obj ? obj->FilesHandle() : nullptr;
    if (!files || !files->db_m) return;
    sqlite3* db = files->db_m;
    std::string dbPath;
    obj->GetDbPaths(&dbPath, nullptr);
    const std::string folder = Folder(dbPath);
    int fullScan = 0;
    long long created = 0;
    // Databases being filled by a full scan get no capture: the scan's
    // completion starts the store afresh.
    if (!ReadTimeRow(db, &fullScan, &created) || fullScan != 1) return;
    unsigned long days = RetentionDays();
    if (days == 0) {
        RemoveStore(folder);
        return;
    }
    const long long retention = static_cast<long long>(days) * 86400;
    std::string error;
    bool attached = false;
    {
        sqlite3_stmt* st = nullptr;
        std::string store = folder + "/" + kStoreName;
        int rc = sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS dcchanges", -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(st, 1, store.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(st);
        }
        attached = rc == SQLITE_DONE;
        if (!attached) error = std::string("cannot attach ") + store + ": " + sqlite3_errmsg(db);
        sqlite3_finalize(st);
    }
    bool ok = attached && PrepareStore(db, created, retention, &error);
    if (ok) {
        Context* c = new Context;
        c->db = obj;
        c->retentionSeconds = retention;
        // The first registration owns the context; the others borrow it.
        ok = sqlite3_create_function_v2(db, "dc_path", 2, SQLITE_UTF8, c, FnPath, nullptr, nullptr, FreeContext) ==
                 SQLITE_OK &&
             sqlite3_create_function_v2(db, "dc_fid", 1, SQLITE_UTF8, c, FnFid, nullptr, nullptr, nullptr) ==
                 SQLITE_OK &&
             sqlite3_create_function_v2(db, "dc_now", 0, SQLITE_UTF8, c, FnNow, nullptr, nullptr, nullptr) ==
                 SQLITE_OK &&
             sqlite3_create_function_v2(db, "dc_cutoff", 0, SQLITE_UTF8, c, FnCutoff, nullptr, nullptr, nullptr) ==
                 SQLITE_OK &&
             sqlite3_create_function_v2(db, "dc_second", 0, SQLITE_UTF8, c, FnSecond, nullptr, nullptr, nullptr) ==
                 SQLITE_OK;
        if (!ok) error = std::string("cannot add the capture functions: ") + sqlite3_errmsg(db);
        for (size_t i = 0; ok && i < sizeof kTriggerSql / sizeof *kTriggerSql; ++i) ok = Exec(db, kTriggerSql[i], &error);
        if (ok) {
            std::lock_guard<std::mutex> lock(g_contextsMutex);
            g_contexts[obj] = c;
        }
    }
    if (ok) return;
    // Without capture the store would silently miss this run's changes:
    // take it away, so that a reader reports that it knows nothing, and go
    // on changing the rows. The next open starts a new store.
    g_log.Error(kFn, "the change store of %s cannot be used (%s): it is removed; deletions and moves are not "
                     "recorded until the databases are opened again",
                folder.c_str(), error.c_str());
    for (const char* t : kTriggerNames) {
        std::string drop = std::string("DROP TRIGGER IF EXISTS temp.") + t;
        std::string ignored;
        Exec(db, drop.c_str(), &ignored);
    }
    RemoveStore(folder);
}

bool CreateFresh(const std::string& dbFolder, long long horizon, std::string* error) {
    RemoveStore(dbFolder);
    if (RetentionDays() == 0) return true;
    sqlite3* db = nullptr;
    std::string filesDb = dbFolder + "/.db.qz";
    bool ok = sqlite3_open_v2(filesDb.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    int fullScan = 0;
    long long created = 0;
    if (ok) ok = ReadTimeRow(db, &fullScan, &created);
    sqlite3_close(db);
    db = nullptr;
    if (!ok) {
        *error = filesDb + ": cannot read the TIME row";
        return false;
    }
    std::string store = dbFolder + "/" + kStoreName;
    ok = sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) sqlite3_busy_timeout(db, 10000);
    // The schema texts name their schema; on this connection the store is main.
    if (ok) {
        ok = Exec(db, "BEGIN IMMEDIATE", error);
        for (const char* sql : kSchemaSql) {
            if (!ok) break;
            std::string s = sql;
            for (size_t p; (p = s.find("dcchanges.")) != std::string::npos;) s.replace(p, 10, "");
            ok = Exec(db, s.c_str(), error);
        }
        if (ok) {
            std::string ins = "INSERT INTO DC_STORE VALUES (" + std::to_string(kFormatVersion) + "," +
                              std::to_string(horizon) + ",0," + std::to_string(created) + ")";
            std::string commit = "INSERT INTO DC_COMMIT VALUES (" + std::to_string(horizon) + ")";
            ok = Exec(db, ins.c_str(), error) && Exec(db, commit.c_str(), error) && Exec(db, "COMMIT", error);
        }
    } else if (error->empty()) {
        *error = store + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
    }
    sqlite3_close(db);
    if (!ok) RemoveStore(dbFolder);
    return ok;
}

bool AttachForReading(sqlite3* db, const std::string& dbFolder) {
    std::string store = dbFolder + "/" + kStoreName;
    if (access(store.c_str(), F_OK) != 0) return false;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS dcchanges", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st, 1, store.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(st);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

namespace {

// Whether `since` lies in a lost window of the attached store (version 3
// on): fills v->lost, lostFrom, lostUntil.
void ReadLost(sqlite3* db, long long since, View* v) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT min(SINCE),max(UNTIL) FROM dcchanges.DC_LOST WHERE SINCE<=?1 AND UNTIL>?1",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, since);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
            v->lost = true;
            v->lostFrom = sqlite3_column_int64(st, 0);
            v->lostUntil = sqlite3_column_int64(st, 1);
        }
    }
    sqlite3_finalize(st);
}

}  // namespace

bool Read(sqlite3* db, long long since, View* v, std::string* error) {
    *v = View();
    sqlite3_stmt* st = nullptr;
    auto fail = [&](const char* what) {
        *error = std::string(what) + ": " + sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return false;
    };
    int fullScan = 0;
    long long created = 0;
    if (!ReadTimeRow(db, &fullScan, &created)) return fail("cannot read the TIME row");
    if (sqlite3_prepare_v2(db, "SELECT VERSION,SINCE,PRUNED_BEFORE,DB_CREATION_TIME FROM dcchanges.DC_STORE", -1,
                           &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        v->why = "the change store has no DC_STORE table";
        return true;
    }
    int rows = 0;
    long long version = 0, sinceStore = 0, pruned = 0, dbCreated = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        version = sqlite3_column_int64(st, 0);
        sinceStore = sqlite3_column_int64(st, 1);
        pruned = sqlite3_column_int64(st, 2);
        dbCreated = sqlite3_column_int64(st, 3);
    }
    sqlite3_finalize(st);
    st = nullptr;
    if (rows != 1 || version < 1 || version > kFormatVersion) {
        v->why = "the change store is of another format (version " + std::to_string(version) + ")";
        return true;
    }
    if (dbCreated != created) {
        v->why = "the change store belongs to databases built earlier";
        return true;
    }
    v->present = true;
    // SINCE is the store's horizon (version 1: see HorizonOfVersion1; a
    // reader does not migrate). Entries at or after the cutoff are all kept.
    long long horizon = version == 1 ? HorizonOfVersion1(sinceStore) : sinceStore;
    v->completeSince = horizon > pruned ? horizon : pruned;
    if (version >= 3) ReadLost(db, since, v);
    for (auto [from, key] : {std::pair<long long, unsigned long long*>{since, &v->firstNewInode},
                             std::pair<long long, unsigned long long*>{since + 2, &v->laterInode}}) {
        if (sqlite3_prepare_v2(db, "SELECT min(INODE) FROM dcchanges.DC_MARK WHERE TIME>=?1", -1, &st, nullptr) !=
            SQLITE_OK)
            return fail("cannot read DC_MARK");
        sqlite3_bind_int64(st, 1, from);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
            *key = static_cast<unsigned long long>(sqlite3_column_int64(st, 0));
        sqlite3_finalize(st);
        st = nullptr;
    }
    if (sqlite3_prepare_v2(db,
                           "SELECT SEQ,KIND,TIME,INODE,FILE_TYPE,FID,PATH,NEW_PATH,BORN,OLD_TIME,OLD_MODE,OLD_UID,"
                           "OLD_GID,OLD_SIZE,OLD_MTIME FROM dcchanges.DC_CHANGE WHERE TIME>=?1 ORDER BY SEQ",
                           -1, &st, nullptr) != SQLITE_OK)
        return fail("cannot read DC_CHANGE");
    sqlite3_bind_int64(st, 1, since);
    auto blob = [&](int col, std::string* out) {
        if (sqlite3_column_type(st, col) == SQLITE_NULL) return false;
        const void* p = sqlite3_column_blob(st, col);
        int n = sqlite3_column_bytes(st, col);
        out->assign(p ? static_cast<const char*>(p) : "", static_cast<size_t>(n));
        return true;
    };
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Event e;
        e.seq = sqlite3_column_int64(st, 0);
        const unsigned char* k = sqlite3_column_text(st, 1);
        e.kind = k ? static_cast<char>(k[0]) : 0;
        e.time = sqlite3_column_int64(st, 2);
        e.inode = static_cast<unsigned long long>(sqlite3_column_int64(st, 3));
        e.type = sqlite3_column_int(st, 4);
        blob(5, &e.fid);
        bool p1 = blob(6, &e.path);
        bool p2 = blob(7, &e.newPath);
        e.pathKnown = p1 && (e.kind != 'R' || p2);
        e.hasBorn = sqlite3_column_type(st, 8) != SQLITE_NULL;
        e.born = sqlite3_column_int64(st, 8);
        e.oldTime = sqlite3_column_int64(st, 9);
        e.oldMode = sqlite3_column_int64(st, 10);
        e.oldUid = sqlite3_column_int64(st, 11);
        e.oldGid = sqlite3_column_int64(st, 12);
        e.oldSize = sqlite3_column_int64(st, 13);
        e.oldMtime = sqlite3_column_int64(st, 14);
        if (e.kind == 'D' || e.kind == 'R') v->events.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE) return fail("cannot read DC_CHANGE");
    sqlite3_finalize(st);
    return true;
}

}  // namespace changes
