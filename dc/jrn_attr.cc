// Journal operations that change a file's attributes without touching its
// names: set-attributes (one prepared statement per shape of change, run once
// per name), access-list
// and extended-attribute changes, HSM stub and unstub, and the read of a row
// back as a stat structure.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <exception>
#include <list>
#include <string>

#include "dc/db_access.h"
#include "dc/jrn_util.h"
#include "platform/EvDebug.h"
#include "platform/UDCException.h"

// Turns attribute journal records into updates of the FILES table, one statement per row, since a
// file with several names has a row for each. The write methods have GetFidTuple collect the rows
// of the record's fid and run their statement over that list, so a fid without rows changes
// nothing and raises no error. SetAttr composes SQL text in Query_m, while Stub, UnStub and
// GetStatInfo use prepared statements kept in members. GetStatInfo goes the other way, from a row
// to a struct stat.
static EvDebug g_log;

using jrnutil::RecordSeconds;
using jrnutil::StmtGuard;

namespace {

// Appends a formatted term to a statement text; a term that does not fit the
// buffer is an error, never a cut statement.
void AppendTerm(char* buf, size_t size, size_t* used, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// *used must start below size and stays below it, because it advances only after a term has
// fitted; size - *used therefore cannot wrap around.
void AppendTerm(char* buf, size_t size, size_t* used, const char* function, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf + *used, size - *used, format, ap);
    va_end(ap);
    // vsnprintf returns the length the whole term needs, without the closing NUL, so equality is a
    // failure too: with 10 bytes left, a 10-character term gives n = 10 and would lose its last
    // character.
    if (n < 0 || (size_t)n >= size - *used)
        throw UDCException(function, UDCE_LOGIC, "SetAttr statement does not fit the query buffer", 0);
    *used += (size_t)n;
}

// The shape of one SetAttr statement: which terms its SET list has and how
// it ends. Every value is a bound parameter with a fixed number, so one
// prepared statement serves every record of the same shape.
enum : unsigned {
    kMode = 1u << 0,
    kUid = 1u << 1,
    kGid = 1u << 2,
    kAtime = 1u << 3,
    kMtime = 1u << 4,
    kCtimeOwn = 1u << 5,    // CTIME from the record's ctime
    kCtimeStamp = 1u << 6,  // CTIME from the record's timestamp
    kSize = 1u << 7,
    kBlocks = 1u << 8,
    kEndCtime = 1u << 9,    // ends " CTIME=stamp WHERE ..." (utime, no own ctime)
    kEndNlink = 1u << 10,   // ends " NLINK=NLINK WHERE ..." (utime with own ctime)
};

// Parameter numbers of the shape statements.
enum { pMode = 1, pUid, pGid, pAtime, pMtime, pCtime, pSize, pBlocks, pEnd, pInode };

std::string ShapeSql(unsigned shape) {
    std::string q = "UPDATE FILES SET ";
    if (shape & kMode) q += "MODE=?1 , ";
    if (shape & kUid) q += "UID=?2 , ";
    if (shape & kGid) q += "GID=?3 , ";
    if (shape & kAtime) q += "ATIME=?4 , ";
    if (shape & kMtime) q += "MTIME=?5 , ";
    if (shape & (kCtimeOwn | kCtimeStamp)) q += "CTIME=?6 , ";
    if (shape & kSize) q += "SIZE=?7 , ";
    if (shape & kBlocks) q += "BLOCKSUSED=?8 , ";
    if (shape & kEndCtime) q += " CTIME=?9 WHERE INODE=?10";
    else if (shape & kEndNlink) q += " NLINK=NLINK WHERE INODE=?10";
    else q += " TIME=?9 WHERE INODE=?10";
    return q;
}

// Binds an unsigned value as the text statement's literal stored it: an
// integer, or, above the largest signed 64-bit integer, the real number
// SQLite reads such a literal as.
int BindUnsigned(sqlite3_stmt* st, int index, unsigned long long v) {
    if (v > 9223372036854775807ULL) return sqlite3_bind_double(st, index, (double)v);
    return sqlite3_bind_int64(st, index, (long long)v);
}

}  // namespace

void DCSqliteDB::FinalizeSetAttrStatements() {
    for (auto& shape : SetAttrStmts_m) {
        if (sqlite3_finalize(shape.second) != SQLITE_OK)
            g_log.Error("DCSqliteDB :: FinalizePreCompiledStatements", "eRRoR -- %s", "sqlite3_finalize failed");
    }
    SetAttrStmts_m.clear();
    for (auto& host : HostStmts_m) {
        if (sqlite3_finalize(host.second) != SQLITE_OK)
            g_log.Error("DCSqliteDB :: FinalizePreCompiledStatements", "eRRoR -- %s", "sqlite3_finalize failed");
    }
    HostStmts_m.clear();
}

sqlite3_stmt* DCSqliteDB::HostStatement(bool fidDb, const char* sql) {
    for (const auto& h : HostStmts_m)
        if (h.first.first == sql && h.first.second == fidDb) return h.second;
    UDC_DBMS* db = fidDb ? FidDb_m : FilesDb_m;
    if (!db || !db->db_m) return nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db->db_m, sql, -1, &st, nullptr) != SQLITE_OK || !st) {
        sqlite3_finalize(st);
        return nullptr;
    }
    HostStmts_m.push_back({{sql, fidDb}, st});
    return st;
}

void DCSqliteDB::SetAttr(const FlrJrnSetAttrRaw& rec, int time) {
    static const char* kFn = "DCSqliteDB :: SetAttr";
    try {
        std::list<unsigned long long> rows;
        GetFidTuple(&rec.fid, &rows);
        if (rows.empty()) return;

        const bool otherValid = rec.mode_valid || rec.uid_valid || rec.gid_valid || rec.size_valid || rec.blocks_valid;
        if (!otherValid && !rec.mtime_valid && !rec.ctime_valid) {
            UpdateAtime(rows, (unsigned long)rec.atime.tv_sec);
            return;
        }
        const long long stamp = RecordSeconds(time);
        const bool utime = rec.mtime_valid == 1 && !otherValid && (long long)rec.mtime.tv_sec < stamp;
        if (utime) g_log.DebugLvl(kFn, 6, "Sent by a call to utime");

        unsigned shape = 0;
        if (rec.mode_valid == 1) shape |= kMode;
        if (rec.uid_valid == 1) shape |= kUid;
        if (rec.gid_valid == 1) shape |= kGid;
        if (rec.atime_valid == 1) shape |= kAtime;
        if (rec.mtime_valid == 1) shape |= kMtime;
        if (rec.ctime_valid == 1) {
            shape |= kCtimeOwn;
        } else if (otherValid) {
            g_log.DebugLvl(kFn, 6, "Auto generated Ctime update");
            shape |= kCtimeStamp;
        }
        if (rec.size_valid == 1) shape |= kSize;
        if (rec.blocks_valid == 1) shape |= kBlocks;
        if (utime) shape |= rec.ctime_valid != 1 ? kEndCtime : kEndNlink;

        sqlite3_stmt* st = nullptr;
        for (const auto& s : SetAttrStmts_m)
            if (s.first == shape) st = s.second;
        if (!st) {
            const std::string sql = ShapeSql(shape);
            int rc = sqlite3_prepare_v2(FilesDb_m->db_m, sql.c_str(), -1, &st, nullptr);
            if (rc != SQLITE_OK || !st) {
                sqlite3_finalize(st);
                throw UDCException(kFn, UDCE_SQLITE, "Could not prepeare the SetAttr query", rc);
            }
            SetAttrStmts_m.emplace_back(shape, st);
        }

        // The statement text, with the values in it, only for a log line
        // that someone reads.
        const bool logText = dclog::LevelEnabled(6);
        char set[DC_QUERY_BUFFER_SIZE];
        size_t used = 0;
        if (logText) {
            AppendTerm(set, sizeof set, &used, kFn, "UPDATE FILES SET ");
            if (shape & kMode) AppendTerm(set, sizeof set, &used, kFn, "MODE=%u , ", (unsigned)rec.mode);
            if (shape & kUid) AppendTerm(set, sizeof set, &used, kFn, "UID=%llu , ", (unsigned long long)rec.uid);
            if (shape & kGid) AppendTerm(set, sizeof set, &used, kFn, "GID=%llu , ", (unsigned long long)rec.gid);
            if (shape & kAtime)
                AppendTerm(set, sizeof set, &used, kFn, "ATIME=%llu , ", (unsigned long long)rec.atime.tv_sec);
            if (shape & kMtime)
                AppendTerm(set, sizeof set, &used, kFn, "MTIME=%llu , ", (unsigned long long)rec.mtime.tv_sec);
            if (shape & kCtimeOwn)
                AppendTerm(set, sizeof set, &used, kFn, "CTIME=%llu , ", (unsigned long long)rec.ctime.tv_sec);
            if (shape & kCtimeStamp) AppendTerm(set, sizeof set, &used, kFn, "CTIME=%lld , ", stamp);
            if (shape & kSize) AppendTerm(set, sizeof set, &used, kFn, "SIZE=%llu , ", (unsigned long long)rec.size);
            if (shape & kBlocks)
                AppendTerm(set, sizeof set, &used, kFn, "BLOCKSUSED=%llu , ", (unsigned long long)rec.blocks);
        }

        auto bind = [&](int rc, const char* what) {
            if (rc != SQLITE_OK) throw UDCException(kFn, UDCE_SQLITE, what, rc);
        };
        for (unsigned long long row : rows) {
            if (shape & kMode) bind(sqlite3_bind_int64(st, pMode, (long long)rec.mode), "MODE Bind failed");
            if (shape & kUid) bind(BindUnsigned(st, pUid, rec.uid), "UID Bind failed");
            if (shape & kGid) bind(BindUnsigned(st, pGid, rec.gid), "GID Bind failed");
            if (shape & kAtime) bind(BindUnsigned(st, pAtime, rec.atime.tv_sec), "ATIME Bind failed");
            if (shape & kMtime) bind(BindUnsigned(st, pMtime, rec.mtime.tv_sec), "MTIME Bind failed");
            if (shape & kCtimeOwn) bind(BindUnsigned(st, pCtime, rec.ctime.tv_sec), "CTIME Bind failed");
            if (shape & kCtimeStamp) bind(sqlite3_bind_int64(st, pCtime, stamp), "CTIME Bind failed");
            if (shape & kSize) bind(BindUnsigned(st, pSize, rec.size), "SIZE Bind failed");
            if (shape & kBlocks) bind(BindUnsigned(st, pBlocks, rec.blocks), "BLOCKSUSED Bind failed");
            long long end = 0;
            if (shape & kEndCtime) {
                end = stamp;
                bind(sqlite3_bind_int64(st, pEnd, end), "CTIME Bind failed");
            } else if (!(shape & kEndNlink)) {
                end = (long long)::time(nullptr);
                bind(sqlite3_bind_int64(st, pEnd, end), "TIME Bind failed");
            }
            bind(sqlite3_bind_int64(st, pInode, (long long)row), "INODE Bind failed");
            if (logText) {
                int n;
                if (shape & kEndCtime)
                    n = snprintf(Query_m, DC_QUERY_BUFFER_SIZE, "%s CTIME=%lld WHERE INODE=%llu", set, end, row);
                else if (shape & kEndNlink)
                    n = snprintf(Query_m, DC_QUERY_BUFFER_SIZE, "%s NLINK=NLINK WHERE INODE=%llu", set, row);
                else
                    n = snprintf(Query_m, DC_QUERY_BUFFER_SIZE, "%s TIME=%lld WHERE INODE=%llu", set, end, row);
                if (n < 0 || (size_t)n >= DC_QUERY_BUFFER_SIZE)
                    throw UDCException(kFn, UDCE_LOGIC, "SetAttr statement does not fit the query buffer", 0);
                g_log.DebugLvl(kFn, 6, "Executing : %s ", Query_m);
            }
            FilesDb_m->exec_prepared_query(st);
        }
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void DCSqliteDB::SetAdditionalAttr(const fsf_fid* fid, int time) {
    static const char* kFn = "DCSqliteDB :: SetAdditionalAttr";
    try {
        std::list<unsigned long long> rows;
        GetFidTuple(fid, &rows);
        // One value is computed before the loop so that the names of a file agree. The access list
        // or attribute itself is not stored, only the fact that the file changed, through its
        // times.
        const unsigned long seconds = (unsigned long)RecordSeconds(time);
        for (unsigned long long row : rows) UpdateCtimeTime(row, seconds);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void DCSqliteDB::SetStubType(sqlite3_stmt** slot, const char* sql, const fsf_fid& fid, int type,
                             const long long* ctime, const char* kFn) {
    sqlite3_stmt* st = PrepareStmt(slot, FilesDb_m, sql, kFn, "Could not prepeare the Stub query");
    std::list<unsigned long long> rows;
    GetFidTuple(&fid, &rows);
    for (unsigned long long row : rows) {
        BindInt(st, 1, type, kFn, "FILE_TYPE  Bind failed");
        if (ctime) BindTime(st, 2, *ctime, kFn, "CTIME  Bind failed");
        BindTime(st, 3, (long long)::time(nullptr), kFn, "TIME  Bind failed");
        BindInt64(st, 4, (long long)row, kFn, "INODE Bind failed");
        FilesDb_m->exec_prepared_query(st);
    }
}

void DCSqliteDB::Stub(const FlrJrnStubRaw& rec, int time) {
    static const char* kFn = "DCSqliteDb :: Stub";
    try {
        const long long seconds = RecordSeconds(time);
        SetStubType(&StubStmt_m, "UPDATE FILES SET FILE_TYPE=?1,CTIME=?2,TIME=?3 WHERE INODE=?4", rec.fid, 8,
                    &seconds, kFn);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void DCSqliteDB::UnStub(const FlrJrnUnStubRaw& rec, int /*time*/) {
    static const char* kFn = "DCSqliteDB :: UnStub";
    try {
        SetStubType(&UnStubStmt_m, "UPDATE FILES SET FILE_TYPE=?1,TIME=?3 WHERE INODE=?4", rec.fid, 0, nullptr,
                    kFn);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

bool DCSqliteDB::GetStatInfo(unsigned long long row, struct stat* st, unsigned long* rowTime) {
    static const char* kFn = "DCSqliteDB :: GetStatInfo";
    try {
        sqlite3_stmt* q = PrepareStmt(&GetStatInfoStmt_m, FilesDb_m,
                                      "SELECT MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,TIME FROM FILES "
                                      "WHERE INODE=?1",
                                      kFn, "Could not prepeare the Get Stat Info query");
        StmtGuard guard(q);
        BindInt64(q, 1, (long long)row, kFn, "INODE Bind failed");
        bool found = StepRow(q, kFn);
        if (found) {
            memset(st, 0, sizeof *st);
            st->st_mode = (mode_t)sqlite3_column_int(q, 0);
            st->st_nlink = (nlink_t)(unsigned)sqlite3_column_int(q, 1);
            st->st_uid = (uid_t)sqlite3_column_int64(q, 2);
            st->st_gid = (gid_t)sqlite3_column_int64(q, 3);
            st->st_size = (off_t)sqlite3_column_int64(q, 4);
            st->st_blocks = (blkcnt_t)sqlite3_column_int64(q, 5);
            // Times are stored as 64-bit values; reading them as such keeps
            // times after January 2038 intact.
            st->st_atim.tv_sec = (time_t)sqlite3_column_int64(q, 6);
            st->st_mtim.tv_sec = (time_t)sqlite3_column_int64(q, 7);
            st->st_ctim.tv_sec = (time_t)sqlite3_column_int64(q, 8);
            if (rowTime) *rowTime = (unsigned long)sqlite3_column_int64(q, 9);
        }
        guard.Done();
        ResetStmt(q, kFn);
        return found;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}
