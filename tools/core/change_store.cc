// The change store (change_store.h, docs/change-store.md): its schema, the
// capture hook with its triggers and SQL functions, and the reader.
#include "tools/core/change_store.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <limits>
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
    // Since version 4: a position for every row change (DC_CHANGE.SEQ is
    // the position of a deletion or a move), the runs that hand them out,
    // the generation cursors name, and the windows a kill lost, by position.
    "CREATE TABLE IF NOT EXISTS dcchanges.DC_POS (POS INTEGER PRIMARY KEY, INODE INTEGER NOT NULL, "
    "KIND INTEGER NOT NULL, TIME INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS dcchanges.DC_EPOCH (EPOCH INTEGER PRIMARY KEY, ID INTEGER NOT NULL, "
    "TIME INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS dcchanges.DC_CURSOR (GENERATION INTEGER NOT NULL, FLOOR INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS dcchanges.DC_LOST_AT (AFTER INTEGER NOT NULL, UNTIL INTEGER NOT NULL)",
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
    "INSERT INTO DC_CHANGE(SEQ,KIND,TIME,INODE,FILE_TYPE,FID,PATH,BORN) VALUES(dc_pos(),'D',dc_now(),OLD.INODE,"
    "OLD.FILE_TYPE,dc_fid(OLD.FID_ROWID),dc_path(OLD.PINODE,OLD.NAME),"
    "(SELECT TIME FROM DC_MARK WHERE INODE<=OLD.INODE ORDER BY INODE DESC LIMIT 1)); "
    "UPDATE DC_CURSOR SET FLOOR=max(FLOOR,(SELECT max(SEQ) FROM DC_CHANGE WHERE TIME<dc_cutoff())) "
    "WHERE EXISTS (SELECT 1 FROM DC_CHANGE WHERE TIME<dc_cutoff()); "
    "DELETE FROM DC_CHANGE WHERE TIME<dc_cutoff(); "
    "DELETE FROM DC_MARK WHERE TIME<dc_cutoff(); "
    "UPDATE DC_STORE SET PRUNED_BEFORE=dc_cutoff() WHERE PRUNED_BEFORE<dc_cutoff(); END",
    "CREATE TEMP TRIGGER IF NOT EXISTS dc_capture_move AFTER UPDATE OF PINODE,NAME ON main.FILES "
    "WHEN OLD.PINODE IS NOT NEW.PINODE OR OLD.NAME IS NOT NEW.NAME BEGIN "
    "INSERT INTO DC_CHANGE(SEQ,KIND,TIME,INODE,FILE_TYPE,FID,PATH,NEW_PATH,OLD_TIME,OLD_MODE,OLD_UID,OLD_GID,"
    "OLD_SIZE,OLD_MTIME) VALUES(dc_pos(),'R',dc_now(),NEW.INODE,NEW.FILE_TYPE,dc_fid(NEW.FID_ROWID),"
    "dc_path(OLD.PINODE,OLD.NAME),dc_path(NEW.PINODE,NEW.NAME),OLD.TIME,OLD.MODE,OLD.UID,OLD.GID,"
    "OLD.SIZE,OLD.MTIME); "
    "UPDATE DC_CURSOR SET FLOOR=max(FLOOR,(SELECT max(SEQ) FROM DC_CHANGE WHERE TIME<dc_cutoff())) "
    "WHERE EXISTS (SELECT 1 FROM DC_CHANGE WHERE TIME<dc_cutoff()); "
    "DELETE FROM DC_CHANGE WHERE TIME<dc_cutoff(); "
    "UPDATE DC_STORE SET PRUNED_BEFORE=dc_cutoff() WHERE PRUNED_BEFORE<dc_cutoff(); END",
    // Positions of the row changes that the rows' change time (TIME) stands
    // for: every insert, and every statement that sets TIME, whether or not
    // its value moves (a change in the second of the last one leaves it
    // equal). The kind tells a change of the entry from its own move and
    // from a TIME set with nothing else changed (the rows below a moved
    // folder), which a reader since a cursor needs to tell a pure move.
    "CREATE TEMP TRIGGER IF NOT EXISTS dc_position_insert AFTER INSERT ON main.FILES BEGIN "
    "INSERT INTO DC_POS(POS,INODE,KIND,TIME) VALUES(dc_pos(),NEW.INODE,1,dc_now()); END",
    "CREATE TEMP TRIGGER IF NOT EXISTS dc_position_update AFTER UPDATE OF TIME ON main.FILES BEGIN "
    "INSERT INTO DC_POS(POS,INODE,KIND,TIME) VALUES(dc_pos(),NEW.INODE,"
    "CASE WHEN OLD.PINODE IS NOT NEW.PINODE OR OLD.NAME IS NOT NEW.NAME THEN 3 "
    "WHEN OLD.MODE IS NEW.MODE AND OLD.NLINK IS NEW.NLINK AND OLD.UID IS NEW.UID AND OLD.GID IS NEW.GID "
    "AND OLD.SIZE IS NEW.SIZE AND OLD.BLOCKSUSED IS NEW.BLOCKSUSED AND OLD.MTIME IS NEW.MTIME "
    "AND OLD.CTIME IS NEW.CTIME AND OLD.FILE_TYPE IS NEW.FILE_TYPE THEN 0 ELSE 2 END,dc_now()); END",
};
// Their names, for dropping them when capture is given up.
const char* const kTriggerNames[] = {"dc_capture_insert", "dc_capture_delete", "dc_capture_move",
                                     "dc_position_insert", "dc_position_update"};

// State of the SQL functions of one files connection; freed with it.
struct Context {
    DCSqliteDB* db = nullptr;
    long long retentionSeconds = 0;
    long long insertSecond = 0;  // SetInsertSecond; 0: the clock's
    // The last position handed out (dc_pos): this run's epoch in the bits
    // above kEpochShift, a count below.
    long long position = 0;
    long long base = 0;  // the epoch's: positions of this run are above it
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

// dc_pos(): the next position. Positions only grow: within a run by one,
// and each run starts above every earlier run's (its epoch was committed
// before it handed out any), whatever a kill took back.
void FnPos(sqlite3_context* ctx, int, sqlite3_value**) {
    Context* c = static_cast<Context*>(sqlite3_user_data(ctx));
    sqlite3_result_int64(ctx, ++c->position);
}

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

// One value of a query on db (the first column of its first row); `dflt`
// when there is no row or it is NULL. False with *error when it fails.
bool QueryInt(sqlite3* db, const std::string& sql, long long dflt, long long* out, std::string* error) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    *out = rc == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL ? sqlite3_column_int64(st, 0) : dflt;
    bool ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    if (!ok) *error = std::string(sqlite3_errmsg(db)) + " [" + sql + "]";
    sqlite3_finalize(st);
    return ok;
}

// A random 63-bit value: a new generation, or the identity of a run.
long long RandomId() {
    unsigned long long v = 0;
    if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        // Without the kernel's source, time and process still make two
        // stores or runs of one host differ.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = (static_cast<unsigned long long>(ts.tv_sec) << 32) ^ static_cast<unsigned long long>(ts.tv_nsec) ^
            (static_cast<unsigned long long>(getpid()) << 20);
    }
    v &= 0x7fffffffffffffffULL;
    return v == 0 ? 1 : static_cast<long long>(v);
}

// Brings the attached store to the current version for databases created
// at `created`: a store of version 1 of these databases gets its horizon,
// one of versions 1 to 3 the tables of positions; one that is new, of
// another version or of other databases starts again, complete from the
// next second. Then drops what the retention gives up, and begins a run:
// a new epoch, whose first position is *base + 1.
bool PrepareStore(sqlite3* db, long long created, long long retentionSeconds, long long* base,
                  std::string* error) {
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
    long long epoch = 0, cursorRows = 0;
    if (!QueryInt(db, "SELECT max(EPOCH)+1 FROM dcchanges.DC_EPOCH", 0, &epoch, error) ||
        !QueryInt(db, "SELECT count(*) FROM dcchanges.DC_CURSOR", 0, &cursorRows, error))
        return false;
    // A store whose epochs ran out (millions of runs) starts again, as one
    // of other databases does.
    have = rows == 1 && version >= 1 && version <= kFormatVersion && dbCreated == created && epoch < kMaxEpoch &&
           (version < 4 || cursorRows == 1);
    if (have && version < kFormatVersion) {
        // Version 2 has the horizon as it is; both had no DC_COMMIT row, so
        // a kill before the first commit of this version loses everything
        // since the horizon (RecordLost falls back to SINCE). Their records
        // keep their small SEQ, below every position: a cursor, which this
        // version is the first to give, never reaches back to them, while
        // an answer since a time reads them as before.
        std::string up = "UPDATE dcchanges.DC_STORE SET VERSION=" + std::to_string(kFormatVersion) +
                         (version == 1 ? ",SINCE=SINCE+" + std::to_string(kV1ScanMargin + 1) : std::string());
        if (!Exec(db, up.c_str(), error)) return false;
        if (!Exec(db, "DELETE FROM dcchanges.DC_CURSOR", error)) return false;
        cursorRows = 0;
    }
    if (!have) {
        if (rows > 0)
            g_log.Error(kFn, "the change store (version %lld, databases of %lld) does not belong to these "
                             "databases (of %lld): it starts again",
                        version, dbCreated, created);
        for (const char* t : {"DC_CHANGE", "DC_MARK", "DC_STORE", "DC_COMMIT", "DC_LOST", "DC_POS", "DC_EPOCH",
                              "DC_CURSOR", "DC_LOST_AT"}) {
            std::string del = std::string("DELETE FROM dcchanges.") + t;
            if (!Exec(db, del.c_str(), error)) return false;
        }
        const std::string since = std::to_string(Now() + 1);
        std::string ins = "INSERT INTO dcchanges.DC_STORE VALUES (" + std::to_string(kFormatVersion) + "," + since +
                          ",0," + std::to_string(created) + ")";
        if (!Exec(db, ins.c_str(), error)) return false;
        ins = "INSERT INTO dcchanges.DC_COMMIT VALUES (" + since + ")";
        if (!Exec(db, ins.c_str(), error)) return false;
        epoch = 0;
        cursorRows = 0;
    }
    *base = epoch << kEpochShift;
    if (cursorRows == 0) {
        // Positions start with this run: every change after its base is held.
        std::string ins = "INSERT INTO dcchanges.DC_CURSOR VALUES (" + std::to_string(RandomId()) + "," +
                          std::to_string(*base) + ")";
        if (!Exec(db, ins.c_str(), error)) return false;
    }
    std::string run = "INSERT INTO dcchanges.DC_EPOCH VALUES (" + std::to_string(epoch) + "," +
                      std::to_string(RandomId()) + "," + std::to_string(Now()) + ")";
    if (!Exec(db, run.c_str(), error)) return false;
    // Dropped only when there is something to drop.
    std::string cut = std::to_string(Cutoff(retentionSeconds));
    std::string due = "SELECT (SELECT PRUNED_BEFORE FROM dcchanges.DC_STORE)<" + cut;
    long long needed = 0;
    if (sqlite3_prepare_v2(db, due.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        needed = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (!needed) return true;
    // The positions of row changes go up to the first one of the kept
    // time (in the order of positions: a clock stepped back does not keep
    // older ones); the floor says what a cursor may still start from.
    long long keepFrom = 0;
    if (!QueryInt(db, "SELECT POS FROM dcchanges.DC_POS WHERE TIME>=" + cut + " ORDER BY POS LIMIT 1",
                  std::numeric_limits<long long>::max(), &keepFrom, error))
        return false;
    std::string keep = std::to_string(keepFrom);
    std::string prune[] = {
        "UPDATE dcchanges.DC_CURSOR SET FLOOR=max(FLOOR,coalesce((SELECT max(POS) FROM dcchanges.DC_POS WHERE POS<" +
            keep + "),0),coalesce((SELECT max(SEQ) FROM dcchanges.DC_CHANGE WHERE TIME<" + cut + "),0))",
        "DELETE FROM dcchanges.DC_POS WHERE POS<" + keep,
        "DELETE FROM dcchanges.DC_CHANGE WHERE TIME<" + cut,
        "DELETE FROM dcchanges.DC_MARK WHERE TIME<" + cut,
        "DELETE FROM dcchanges.DC_EPOCH WHERE EPOCH<(SELECT FLOOR FROM dcchanges.DC_CURSOR)>>" +
            std::to_string(kEpochShift),
        "DELETE FROM dcchanges.DC_LOST_AT WHERE UNTIL<=(SELECT FLOOR FROM dcchanges.DC_CURSOR)",
        "UPDATE dcchanges.DC_STORE SET PRUNED_BEFORE=" + cut + " WHERE PRUNED_BEFORE<" + cut};
    for (const auto& sql : prune)
        if (!Exec(db, sql.c_str(), error)) return false;
    return true;
}

// Brings the store of `folder` to the current version and begins a run
// (PrepareStore) in a transaction of its own, committed before the files
// connection attaches it: the new epoch is on disk before the run hands
// out a position, so a kill that takes back the run's work never lets the
// next run hand out the same positions again. *base gets the epoch's base.
bool BeginRun(const std::string& folder, long long created, long long retentionSeconds, long long* base,
              std::string* error) {
    sqlite3* db = nullptr;
    std::string store = folder + "/" + kStoreName;
    bool ok = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) sqlite3_busy_timeout(db, 10000);
    if (ok) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS dcchanges", -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_bind_text(st, 1, store.c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(st);
        }
        sqlite3_finalize(st);
        ok = rc == SQLITE_DONE;
        if (!ok) *error = "cannot attach " + store + ": " + sqlite3_errmsg(db);
    } else {
        *error = "cannot open a connection for " + store;
    }
    ok = ok && Exec(db, "BEGIN IMMEDIATE", error);
    ok = ok && PrepareStore(db, created, retentionSeconds, base, error);
    ok = ok && Exec(db, "COMMIT", error);
    sqlite3_close(db);
    return ok;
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

long long LastCommittedPosition(const std::string& folder) {
    sqlite3* db = nullptr;
    long long pos = -1;
    const std::string path = folder + "/" + kStoreName;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT max(coalesce((SELECT max(POS) FROM DC_POS),0),"
                               "coalesce((SELECT max(SEQ) FROM DC_CHANGE),0))",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            pos = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return pos;
}

bool RecordLost(DCSqliteDB* db, long long until, long long* from, long long afterPosition) {
    sqlite3* c = CapturedConnection(db);
    if (!c) return false;
    // Without a DC_COMMIT row (a store of an earlier version), nothing
    // since the horizon is known to have been committed.
    const char* const sql[] = {
        "INSERT INTO dcchanges.DC_COMMIT SELECT SINCE FROM dcchanges.DC_STORE "
        "WHERE NOT EXISTS (SELECT 1 FROM dcchanges.DC_COMMIT)",
        "INSERT INTO dcchanges.DC_LOST SELECT TIME,?1 FROM dcchanges.DC_COMMIT WHERE TIME<?1",
        "UPDATE dcchanges.DC_COMMIT SET TIME=?1 WHERE TIME<?1",
        "SELECT SINCE FROM dcchanges.DC_LOST WHERE UNTIL=?1 ORDER BY SINCE LIMIT 1",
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
    if (ok) {
        // By position: a cursor given while the stopped run held the
        // databases is the last change committed before this run, or the
        // base of a run begun after it that committed none; from that change
        // up to what this run has handed out, no answer since a cursor is
        // complete.
        long long base = 0, next = 0;
        {
            std::lock_guard<std::mutex> lock(g_contextsMutex);
            auto it = g_contexts.find(db);
            if (it != g_contexts.end()) {
                base = it->second->base;
                next = it->second->position + 1;
            }
        }
        sqlite3_stmt* st = nullptr;
        // The run may have applied records already (those saved or left in
        // the journal buffer by the stopped run) before its pass: where the
        // window starts was read when nothing watched began.
        ok = sqlite3_prepare_v2(
                 c,
                 afterPosition >= 0
                     ? "INSERT INTO dcchanges.DC_LOST_AT VALUES(?3,?2)"
                     : "INSERT INTO dcchanges.DC_LOST_AT SELECT max(coalesce((SELECT max(POS) FROM dcchanges.DC_POS "
                       "WHERE POS<=?1),0),coalesce((SELECT max(SEQ) FROM dcchanges.DC_CHANGE WHERE SEQ<=?1),0)),?2",
                 -1, &st, nullptr) == SQLITE_OK;
        if (ok) {
            if (afterPosition < 0) sqlite3_bind_int64(st, 1, base);
            sqlite3_bind_int64(st, 2, next);
            if (afterPosition >= 0) sqlite3_bind_int64(st, 3, afterPosition);
            ok = sqlite3_step(st) == SQLITE_DONE;
        }
        sqlite3_finalize(st);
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
                                 "INSERT INTO dcchanges.DC_CHANGE(SEQ,KIND,TIME,INODE,FILE_TYPE,FID,PATH,BORN) "
                                 "VALUES(dc_pos(),'D',dc_now(),0,NULL,?1,?2,dc_now()+1)",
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
    long long base = 0;
    std::string runError;
    const bool begun = BeginRun(folder, created, retention, &base, &runError);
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
    if (attached && !begun) {
        // The run's own commit failed (a sync that failed, say): the run
        // begins in the rows' transaction instead, committed or taken back
        // with them. Its positions are still above every committed one; only
        // a kill of this run may let the next one hand them out again, and
        // no reader has seen them then. A store that cannot be used at all
        // fails here too, and is removed below.
        attached = PrepareStore(db, created, retention, &base, &error);
        if (attached)
            g_log.Error(kFn, "the change store of %s could not begin its run by itself (%s): it begins it with the rows",
                        folder.c_str(), runError.c_str());
        else
            error = runError + "; " + error;
    }
    bool ok = attached;
    if (ok) {
        Context* c = new Context;
        c->db = obj;
        c->retentionSeconds = retention;
        c->position = base;
        c->base = base;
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
                 SQLITE_OK &&
             sqlite3_create_function_v2(db, "dc_pos", 0, SQLITE_UTF8, c, FnPos, nullptr, nullptr, nullptr) ==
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
            // A new generation: no cursor of the store before the scan is
            // answered from this one. Epoch 0 lets a cursor be given before
            // the first run.
            std::string cursor = "INSERT INTO DC_CURSOR VALUES (" + std::to_string(RandomId()) + ",0)";
            std::string epoch = "INSERT INTO DC_EPOCH VALUES (0," + std::to_string(RandomId()) + "," +
                                std::to_string(Now()) + ")";
            ok = Exec(db, ins.c_str(), error) && Exec(db, commit.c_str(), error) && Exec(db, cursor.c_str(), error) &&
                 Exec(db, epoch.c_str(), error) && Exec(db, "COMMIT", error);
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

namespace {

// A row of the DC_CHANGE query of Read and ReadSinceCursor (SEQ, KIND,
// TIME, INODE, FILE_TYPE, FID, PATH, NEW_PATH, BORN, OLD_TIME, OLD_MODE,
// OLD_UID, OLD_GID, OLD_SIZE, OLD_MTIME).
Event EventAt(sqlite3_stmt* st) {
    auto blob = [&](int col, std::string* out) {
        if (sqlite3_column_type(st, col) == SQLITE_NULL) return false;
        const void* b = sqlite3_column_blob(st, col);
        int n = sqlite3_column_bytes(st, col);
        out->assign(b ? static_cast<const char*>(b) : "", static_cast<size_t>(n));
        return true;
    };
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
    return e;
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
                             std::pair<long long, unsigned long long*>{
                                 since > LLONG_MAX - 2 ? LLONG_MAX : since + 2, &v->laterInode}}) {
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
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Event e = EventAt(st);
        if (e.kind == 'D' || e.kind == 'R') v->events.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE) return fail("cannot read DC_CHANGE");
    sqlite3_finalize(st);
    return true;
}


std::string FormatCursor(const Cursor& c) {
    char buf[128];
    snprintf(buf, sizeof buf, "c1-%llx-%llx-%llx-%lld", static_cast<unsigned long long>(c.generation),
             static_cast<unsigned long long>(c.epochId), static_cast<unsigned long long>(c.position), c.wall);
    return buf;
}

bool ParseCursor(const std::string& text, Cursor* c, std::string* why) {
    // Strictly the form FormatCursor writes: an agent's file with anything
    // else in it is a fault to report, never a position to guess.
    std::string t = text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    long long v[4] = {0, 0, 0, 0};
    size_t at = 3;
    bool ok = t.compare(0, 3, "c1-") == 0;
    for (int i = 0; ok && i < 4; ++i) {
        size_t end = t.find('-', at);
        if (i == 3) end = t.size();
        if (end == std::string::npos || end == at || end - at > 16) {
            ok = false;
            break;
        }
        unsigned long long x = 0;
        for (size_t j = at; j < end; ++j) {
            char ch = t[j];
            int d = i == 3 ? (ch >= '0' && ch <= '9' ? ch - '0' : -1)
                           : (ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1);
            if (d < 0) {
                ok = false;
                break;
            }
            x = x * (i == 3 ? 10 : 16) + static_cast<unsigned>(d);
        }
        if (x > 0x7fffffffffffffffULL) ok = false;
        v[i] = static_cast<long long>(x);
        at = end + 1;
    }
    if (!ok) {
        *why = "not a cursor: " + std::string(t.size() > 80 ? t.substr(0, 80) + "..." : t);
        return false;
    }
    c->generation = v[0];
    c->epochId = v[1];
    c->position = v[2];
    c->wall = v[3];
    return true;
}

namespace {

// The store's generation, floor and the position and epoch identity of its
// last committed change. False with *why when it has no positions.
bool ReadPositions(sqlite3* db, long long* generation, long long* floor, Cursor* now, std::string* why) {
    std::string err;
    long long rows = 0;
    if (!QueryInt(db, "SELECT count(*) FROM dcchanges.DC_CURSOR", 0, &rows, &err) || rows != 1) {
        *why = "the change store holds no positions yet (an earlier format, not opened for work since)";
        return false;
    }
    long long cur = 0, id = 0;
    bool ok = QueryInt(db, "SELECT GENERATION FROM dcchanges.DC_CURSOR", 0, generation, &err) &&
              QueryInt(db, "SELECT FLOOR FROM dcchanges.DC_CURSOR", 0, floor, &err) &&
              QueryInt(db,
                       "SELECT max(coalesce((SELECT max(POS) FROM dcchanges.DC_POS),0),"
                       "coalesce((SELECT max(SEQ) FROM dcchanges.DC_CHANGE),0),"
                       "coalesce((SELECT max(EPOCH) FROM dcchanges.DC_EPOCH)<<" +
                           std::to_string(kEpochShift) + ",0))",
                       0, &cur, &err) &&
              QueryInt(db,
                       "SELECT ID FROM dcchanges.DC_EPOCH WHERE EPOCH=" + std::to_string(cur >> kEpochShift), 0,
                       &id, &err);
    if (!ok) {
        *why = err;
        return false;
    }
    now->generation = *generation;
    now->epochId = id;
    now->position = cur;
    now->wall = Now();
    return true;
}

}  // namespace

bool ReadCursor(sqlite3* db, Cursor* now, std::string* why) {
    long long generation = 0, floor = 0;
    return ReadPositions(db, &generation, &floor, now, why);
}

bool ReadSinceCursor(sqlite3* db, const Cursor& from, View* v, std::string* error) {
    // The header checks of an answer since a time (format, databases); it
    // holds no event after the end of time.
    if (!Read(db, std::numeric_limits<long long>::max(), v, error)) return false;
    v->byPosition = true;
    v->cursorWall = from.wall;
    v->completeSince = std::numeric_limits<long long>::min();
    if (!v->present) return true;
    long long generation = 0, floor = 0;
    Cursor now;
    std::string why;
    if (!ReadPositions(db, &generation, &floor, &now, &why)) {
        v->present = false;
        v->why = why;
        return true;
    }
    const long long p = from.position;
    long long epochId = 0;
    std::string err;
    if (!QueryInt(db, "SELECT ID FROM dcchanges.DC_EPOCH WHERE EPOCH=" + std::to_string(p >> kEpochShift), 0,
                  &epochId, &err)) {
        *error = err;
        return false;
    }
    // The last position the cursor's run committed: a cursor beyond it
    // names one that run never handed out (or one a kill took back).
    const long long runBase = (p >> kEpochShift) << kEpochShift, runEnd = runBase + (1LL << kEpochShift);
    long long runLast = 0;
    if (!QueryInt(db,
                  "SELECT max(" + std::to_string(runBase) +
                      ",coalesce((SELECT max(POS) FROM dcchanges.DC_POS WHERE POS<" + std::to_string(runEnd) +
                      "),0),coalesce((SELECT max(SEQ) FROM dcchanges.DC_CHANGE WHERE SEQ<" + std::to_string(runEnd) +
                      "),0))",
                  0, &runLast, &err)) {
        *error = err;
        return false;
    }
    auto refuse = [&](const std::string& text) {
        v->present = false;
        v->why = text;
        return true;
    };
    if (from.generation != generation)
        return refuse("the cursor is of another generation of the catalogue (rebuilt since)");
    if (p < floor) return refuse("the cursor is older than what the change store keeps");
    // A position the store never committed, or one of a run it does not
    // know (a store put back from an older copy counts again from there).
    if (epochId == 0 || epochId != from.epochId || p > now.position || p > runLast)
        return refuse("the cursor names a position this change store did not hand out");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT min(AFTER),max(UNTIL) FROM dcchanges.DC_LOST_AT WHERE AFTER<=?1 AND UNTIL>?1",
                           -1, &st, nullptr) != SQLITE_OK) {
        *error = std::string("cannot read DC_LOST_AT: ") + sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return false;
    }
    sqlite3_bind_int64(st, 1, p);
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
        v->lost = true;
        v->lostFrom = sqlite3_column_int64(st, 0);
        v->lostUntil = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    st = nullptr;
    // The row changes after the cursor: which keys, and for each the
    // positions of its inserts and of its own changes, to place the events.
    std::unordered_map<unsigned long long, std::vector<long long>> inserts, own;
    if (sqlite3_prepare_v2(db, "SELECT POS,INODE,KIND FROM dcchanges.DC_POS WHERE POS>?1 ORDER BY POS", -1, &st,
                           nullptr) != SQLITE_OK) {
        *error = std::string("cannot read DC_POS: ") + sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return false;
    }
    sqlite3_bind_int64(st, 1, p);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        long long pos = sqlite3_column_int64(st, 0);
        auto key = static_cast<unsigned long long>(sqlite3_column_int64(st, 1));
        int kind = sqlite3_column_int(st, 2);
        v->touchedKeys.insert(key);
        if (kind == 1) {
            v->insertedKeys.insert(key);
            inserts[key].push_back(pos);
        }
        if (kind == 1 || kind == 2) {
            v->changedKeys.insert(key);
            own[key].push_back(pos);
        }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        *error = std::string("cannot read DC_POS: ") + sqlite3_errmsg(db);
        return false;
    }
    // The last position of list below `before`, 0 when none.
    auto lastBelow = [](const std::vector<long long>* list, long long before) {
        if (!list) return 0LL;
        auto it = std::lower_bound(list->begin(), list->end(), before);
        return it == list->begin() ? 0LL : *(it - 1);
    };
    auto find = [](std::unordered_map<unsigned long long, std::vector<long long>>& m, unsigned long long k) {
        auto it = m.find(k);
        return it == m.end() ? nullptr : &it->second;
    };
    if (sqlite3_prepare_v2(db,
                           "SELECT SEQ,KIND,TIME,INODE,FILE_TYPE,FID,PATH,NEW_PATH,BORN,OLD_TIME,OLD_MODE,OLD_UID,"
                           "OLD_GID,OLD_SIZE,OLD_MTIME FROM dcchanges.DC_CHANGE WHERE SEQ>?1 ORDER BY SEQ",
                           -1, &st, nullptr) != SQLITE_OK) {
        *error = std::string("cannot read DC_CHANGE: ") + sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return false;
    }
    sqlite3_bind_int64(st, 1, p);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Event e = EventAt(st);
        // Since a cursor BORN and OLD_TIME are positions, found below.
        e.hasBorn = false;
        e.born = e.oldTime = 0;
        if (e.kind == 'D') {
            // A key is inserted again only once its row is gone: an insert
            // of it between the cursor and the deletion made the row that
            // went. An entry that never had a row (key 0) was never there.
            long long born = e.inode == 0 ? e.seq : lastBelow(find(inserts, e.inode), e.seq);
            e.hasBorn = born > 0;
            e.born = born;
        } else if (e.kind == 'R') {
            e.oldTime = lastBelow(find(own, e.inode), e.seq);
        }
        if (e.kind == 'D' || e.kind == 'R') v->events.push_back(std::move(e));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        *error = std::string("cannot read DC_CHANGE: ") + sqlite3_errmsg(db);
        return false;
    }
    return true;
}

}  // namespace changes
