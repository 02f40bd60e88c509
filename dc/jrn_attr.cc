// Journal operations that change a file's attributes without touching its
// names: set-attributes (built as one text statement per name), access-list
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

static EvDebug g_log;

using jrnutil::RecordSeconds;
using jrnutil::StmtGuard;

namespace {

// Appends a formatted term to the SET list; a term that does not fit the
// list's buffer is an error, never a cut statement.
void AppendTerm(char* buf, size_t size, size_t* used, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void AppendTerm(char* buf, size_t size, size_t* used, const char* function, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf + *used, size - *used, format, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= size - *used)
        throw UDCException(function, UDCE_LOGIC, "SetAttr statement does not fit the query buffer", 0);
    *used += (size_t)n;
}

}  // namespace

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

        char set[DC_QUERY_BUFFER_SIZE];
        size_t used = 0;
        AppendTerm(set, sizeof set, &used, kFn, "UPDATE FILES SET ");
        if (rec.mode_valid == 1) AppendTerm(set, sizeof set, &used, kFn, "MODE=%u , ", (unsigned)rec.mode);
        if (rec.uid_valid == 1) AppendTerm(set, sizeof set, &used, kFn, "UID=%llu , ", (unsigned long long)rec.uid);
        if (rec.gid_valid == 1) AppendTerm(set, sizeof set, &used, kFn, "GID=%llu , ", (unsigned long long)rec.gid);
        if (rec.atime_valid == 1)
            AppendTerm(set, sizeof set, &used, kFn, "ATIME=%llu , ", (unsigned long long)rec.atime.tv_sec);
        if (rec.mtime_valid == 1)
            AppendTerm(set, sizeof set, &used, kFn, "MTIME=%llu , ", (unsigned long long)rec.mtime.tv_sec);
        if (rec.ctime_valid == 1) {
            AppendTerm(set, sizeof set, &used, kFn, "CTIME=%llu , ", (unsigned long long)rec.ctime.tv_sec);
        } else if (otherValid) {
            g_log.DebugLvl(kFn, 6, "Auto generated Ctime update");
            AppendTerm(set, sizeof set, &used, kFn, "CTIME=%lld , ", stamp);
        }
        if (rec.size_valid == 1)
            AppendTerm(set, sizeof set, &used, kFn, "SIZE=%llu , ", (unsigned long long)rec.size);
        if (rec.blocks_valid == 1)
            AppendTerm(set, sizeof set, &used, kFn, "BLOCKSUSED=%llu , ", (unsigned long long)rec.blocks);

        for (unsigned long long row : rows) {
            int n;
            if (utime && rec.ctime_valid != 1)
                n = snprintf(Query_m, DC_QUERY_BUFFER_SIZE, "%s CTIME=%lld WHERE INODE=%llu", set, stamp, row);
            else if (utime)
                n = snprintf(Query_m, DC_QUERY_BUFFER_SIZE, "%s NLINK=NLINK WHERE INODE=%llu", set, row);
            else
                n = snprintf(Query_m, DC_QUERY_BUFFER_SIZE, "%s TIME=%lld WHERE INODE=%llu", set,
                             (long long)::time(nullptr), row);
            if (n < 0 || (size_t)n >= DC_QUERY_BUFFER_SIZE)
                throw UDCException(kFn, UDCE_LOGIC, "SetAttr statement does not fit the query buffer", 0);
            g_log.DebugLvl(kFn, 6, "Executing : %s ", Query_m);
            FilesDb_m->exec_query(Query_m);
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
        const unsigned long seconds = (unsigned long)RecordSeconds(time);
        for (unsigned long long row : rows) UpdateCtimeTime(row, seconds);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void DCSqliteDB::Stub(const FlrJrnStubRaw& rec, int time) {
    static const char* kFn = "DCSqliteDb :: Stub";
    try {
        sqlite3_stmt* st = PrepareStmt(&StubStmt_m, FilesDb_m,
                                       "UPDATE FILES SET FILE_TYPE=?1,CTIME=?2,TIME=?3 WHERE INODE=?4", kFn,
                                       "Could not prepeare the Stub query");
        std::list<unsigned long long> rows;
        GetFidTuple(&rec.fid, &rows);
        const long long seconds = RecordSeconds(time);
        for (unsigned long long row : rows) {
            BindInt(st, 1, 8, kFn, "FILE_TYPE  Bind failed");
            BindTime(st, 2, seconds, kFn, "CTIME  Bind failed");
            BindTime(st, 3, (long long)::time(nullptr), kFn, "TIME  Bind failed");
            BindInt64(st, 4, (long long)row, kFn, "INODE Bind failed");
            FilesDb_m->exec_prepared_query(st);
        }
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void DCSqliteDB::UnStub(const FlrJrnUnStubRaw& rec, int /*time*/) {
    static const char* kFn = "DCSqliteDB :: UnStub";
    try {
        sqlite3_stmt* st = PrepareStmt(&UnStubStmt_m, FilesDb_m,
                                       "UPDATE FILES SET FILE_TYPE=?1,TIME=?3 WHERE INODE=?4", kFn,
                                       "Could not prepeare the Stub query");
        std::list<unsigned long long> rows;
        GetFidTuple(&rec.fid, &rows);
        for (unsigned long long row : rows) {
            BindInt(st, 1, 0, kFn, "FILE_TYPE  Bind failed");
            BindTime(st, 3, (long long)::time(nullptr), kFn, "TIME  Bind failed");
            BindInt64(st, 4, (long long)row, kFn, "INODE Bind failed");
            FilesDb_m->exec_prepared_query(st);
        }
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
