// Identifier lookups of DCSqliteDB (identifier to FIDS and FILES keys and
// back), the deletions of single rows by key, the sequence-number check and
// the rescan marks.
#include "dc/db_access.h"
#include "dc/db_guard.h"
#include "platform/EvDebug.h"
#include "platform/UDCException.h"

// Keeps the link between the two databases usable in both directions: an identifier is split into
// four integers, matched in FIDS, and the row found there gives the key of its FILES row. Lookups
// prepare a statement in a member slot, bind, step and reset it, while single-row changes go
// through RunKeyedStmt and RunBoundStmt. Both identifier lookups use IntArray_m as scratch space,
// so its contents do not outlast the next lookup. The databases must be open, and the slots are
// released by FinalizePreCompiledStatements.
static EvDebug g_log;

namespace {
// Indexed by the bind loop of GetFidTuple, so the order must follow parameters ?1 to ?4.
const char* const kFidErr[] = {"FID1 Bind failed", "FID2 Bind failed", "FID3 Bind failed",
                               "FID4 Bind failed"};
}

// Returns the number of matching rows, since the index on FID1..FID4 is not unique. The lists gain
// one entry per row and are not cleared first; the single-value outputs are overwritten by each
// row and end with the last one stepped. With no match nothing is written, so callers initialize
// their variables beforehand.
int DCSqliteDB::GetFidTuple(const fsf_fid* fid, std::list<unsigned long long>* filesRowIds,
                            unsigned long long* filesRowId, unsigned long long* seqNum,
                            bool* rescan, unsigned long long* fidsRowId,
                            std::list<unsigned long long>* fidsRowIds) {
    static const char* kFn = "DCSqliteDB :: GetFidTuple";
    return DcGuard(g_log, kFn, [&] {
        sqlite3_stmt* s = PrepareStmt(&GetFidTupleStmt_m, FidDb_m,
                                      "SELECT FIDS_ROWID,FILES_ROWID,SEQNUM,RESCAN FROM FIDS WHERE "
                                      "FID1=?1 AND FID2=?2 AND FID3=?3 AND FID4=?4",
                                      kFn, "Could not prepeare the GetFid query");
        GetIntForBlob(fid, &IntArray_m);
        // SQLite integers are signed, so the bits are stored as they are and cast back on reading:
        // 18446744073709551615 is kept as -1 and returns unchanged. Equality survives this, but an
        // ordering done in SQL would not.
        for (int i = 0; i < 4; ++i)
            BindInt64(s, 1 + i, static_cast<long long>(IntArray_m[i]), kFn, kFidErr[i]);
        int count = 0;
        while (StepRow(s, kFn)) {
            ++count;
            unsigned long long fidsKey = static_cast<unsigned long long>(sqlite3_column_int64(s, 0));
            unsigned long long filesKey = static_cast<unsigned long long>(sqlite3_column_int64(s, 1));
            if (fidsRowId) *fidsRowId = fidsKey;
            if (fidsRowIds) fidsRowIds->push_back(fidsKey);
            if (filesRowId) *filesRowId = filesKey;
            if (filesRowIds) filesRowIds->push_back(filesKey);
            if (seqNum) *seqNum = static_cast<unsigned long long>(sqlite3_column_int64(s, 2));
            if (rescan) *rescan = sqlite3_column_int64(s, 3) != 0;
        }
        // SQLite refuses new bindings on a statement that was stepped and not reset, so the next
        // lookup through this slot depends on this.
        ResetStmt(s, kFn);
        return count;
    });
}

// The reverse of GetFidTuple. Returns false and leaves fid untouched when the key does not exist;
// a null fid turns the call into an existence test.
bool DCSqliteDB::GetFidGivenFidsRowId(unsigned long long fidsRowId, fsf_fid* fid) {
    static const char* kFn = "DCSqliteDB :: GetFidGivenFidsRowId";
    return DcGuard(g_log, kFn, [&] {
        sqlite3_stmt* s = PrepareStmt(&GetFidGivenFidsRowIdStmt_m, FidDb_m,
                                      "SELECT FID1,FID2,FID3,FID4 FROM FIDS WHERE FIDS_ROWID=?1",
                                      kFn, "Could not prepeare the Get Rescan query");
        BindInt64(s, 1, static_cast<long long>(fidsRowId), kFn, "FIDS_ROWID Bind failed");
        // FIDS_ROWID is the primary key, so there is at most one row and a single step is enough.
        bool found = StepRow(s, kFn);
        if (found) {
            for (int i = 0; i < 4; ++i)
                IntArray_m[i] = static_cast<unsigned long long>(sqlite3_column_int64(s, i));
            if (fid) GetBlobForInt(IntArray_m, fid);
        }
        ResetStmt(s, kFn);
        return found;
    });
}

// True only for a number strictly above the stored one: with 7 stored, 8 passes and 7 does not.
// When false, count tells the cases apart: 1 means the number is not newer, 0 that the identifier
// is unknown, 2 or more that it is duplicated. fid must not be null, as the log line dereferences
// it.
bool DCSqliteDB::CheckSeqNum(const fsf_fid* fid, unsigned long long seqNum, int* count) {
    static const char* kFn = "DCSqliteDb :: CheckSeqNum";
    return DcGuard(g_log, kFn, [&] {
        if (count) *count = 1;
        unsigned long long stored = 0;
        int rows = GetFidTuple(fid, nullptr, nullptr, &stored);
        if (rows != 1) {
            if (count) *count = rows;
            g_log.Error(kFn, "Db has multiple or no entries with this fid:%s", fid2str(*fid).c_str());
            return false;
        }
        // Compared here as unsigned values, so numbers above the signed 64-bit range still order
        // correctly.
        return seqNum > stored;
    });
}

// The answer comes from the RESCAN flag: true when a row matches and the last one stepped has a
// non-zero flag.
bool DCSqliteDB::IsFidFile(const fsf_fid* fid) {
    return DcGuard(g_log, "DCSqliteDB :: IsFidFile", [&] {
        unsigned long long filesRow = 0;
        bool rescan = false;
        int rows = GetFidTuple(fid, nullptr, &filesRow, nullptr, &rescan);
        return rows > 0 && rescan;
    });
}

// Returns 0 even if no row has this key, so the result does not show that a mark was set.
int DCSqliteDB::MarkForSelectiveRescan(unsigned long long fidsRowId) {
    static const char* kFn = "DCSqliteDB :: MarkForSelectiveRescan";
    return DcGuard(g_log, kFn, [&] {
        sqlite3_stmt* s = PrepareStmt(&MarkForSelectiveRescanStmt_m, FidDb_m,
                                      "UPDATE FIDS SET RESCAN=1 WHERE FIDS_ROWID=?1", kFn,
                                      "Could not prepeare the Get MarkRescan query");
        BindInt64(s, 1, static_cast<long long>(fidsRowId), kFn, "FIDS_ROWID Bind failed");
        StepRow(s, kFn);
        ResetStmt(s, kFn);
        return 0;
    });
}

// Appends to the list without clearing it. The keys can be turned back into identifiers with
// GetFidGivenFidsRowId.
int DCSqliteDB::GetRescanList(std::list<unsigned long long>* fidsRowIds) {
    static const char* kFn = "DCSqliteDB :: GetRescanList";
    return DcGuard(g_log, kFn, [&] {
        sqlite3_stmt* s = PrepareStmt(&GetRescanListStmt_m, FidDb_m,
                                      "SELECT FIDS_ROWID FROM FIDS WHERE RESCAN=1", kFn,
                                      "Could not prepeare the Get Rescan query");
        while (StepRow(s, kFn))
            if (fidsRowIds)
                fidsRowIds->push_back(static_cast<unsigned long long>(sqlite3_column_int64(s, 0)));
        ResetStmt(s, kFn);
        return 0;
    });
}

// Resets the flag on the whole table, so the list from GetRescanList has to be fetched before this
// call.
int DCSqliteDB::ClearRescan() {
    static const char* kFn = "DCSqliteDB :: ClearRescan";
    return DcGuard(g_log, kFn, [&] {
        sqlite3_stmt* s = PrepareStmt(&ClearRescanStmt_m, FidDb_m, "UPDATE FIDS SET RESCAN=0", kFn,
                                      "Could not prepeare the Check SeqNum query");
        return FidDb_m->exec_prepared_query(s);
    });
}

// The SQL text must take the key as ?1, its only bound parameter.
int DCSqliteDB::RunKeyedStmt(sqlite3_stmt** slot, UDC_DBMS* db, const char* sql,
                             const char* function, const char* prepareError,
                             const char* bindError, unsigned long long key) {
    return RunBoundStmt(slot, db, sql, function, prepareError, {{1, static_cast<long long>(key), bindError}});
}

// The slot, the SQL text and the database belong together: pass the same three on every call.
int DCSqliteDB::RunBoundStmt(sqlite3_stmt** slot, UDC_DBMS* db, const char* sql, const char* function,
                             const char* prepareError, std::initializer_list<BoundValue> values) {
    return DcGuard(g_log, function, [&] {
        sqlite3_stmt* s = PrepareStmt(slot, db, sql, function, prepareError);
        for (const BoundValue& v : values) BindInt64(s, v.index, v.value, function, v.bindError);
        return db->exec_prepared_query(s);
    });
}

// On success st is left on the row, so the caller can read its columns and must reset it
// afterwards.
void DCSqliteDB::StepRowOfInode(sqlite3_stmt* st, unsigned long long inode, const char* function) {
    BindInt64(st, 1, static_cast<long long>(inode), function, "INODE Bind failed");
    if (!StepRow(st, function)) {
        // Reset before throwing, or the statement would stay unusable for the next bind.
        sqlite3_reset(st);
        g_log.Error(function, "Could not find an entry with Inode:%llu", inode);
        throw UDCException(function, UDCE_LOGIC, "DB Inconsistent", 0);
    }
}

int DCSqliteDB::DeleteInode(unsigned long long inode) {
    return RunKeyedStmt(&DeleteInodeStmt_m, FilesDb_m, "DELETE FROM FILES WHERE INODE=?1",
                        "DCSqliteDB :: DeleteInode", "Could not prepeare the Remove Inode query",
                        "INODE Bind failed", inode);
}

int DCSqliteDB::DeleteFidGivenRowId(unsigned long long fidsRowId) {
    return RunKeyedStmt(&DeleteFidGivenRowIdStmt_m, FidDb_m, "DELETE FROM FIDS WHERE FIDS_ROWID=?1",
                        "DCSqliteDB :: DeleteFidGivenRowId", "Could not prepeare the Remove Row query",
                        "FIDS_ROWID Bind failed", fidsRowId);
}

// FILES_ROWID is neither unique nor indexed in the schema, so this scans FIDS and removes every
// row pointing at that FILES row.
int DCSqliteDB::DeleteFid(unsigned long long filesRowId) {
    return RunKeyedStmt(&DeleteFidStmt_m, FidDb_m, "DELETE FROM FIDS WHERE FILES_ROWID=?1",
                        "DCSqliteDB :: DeleteFid", "Could not prepeare the Remove Row query",
                        "FILES_ROWID Bind failed", filesRowId);
}

// The two keys must describe the same object, because nothing here checks that the FIDS row refers
// to this inode.
int DCSqliteDB::DeleteEntry(unsigned long long inode, unsigned long long fidsRowId) {
    static const char* kFn = "DCSqliteDB :: DeleteEntry";
    return DcGuard(g_log, kFn, [&] {
        g_log.DebugLvl(kFn, 5, "Inode[%llu] FidRowId[%llu]", inode, fidsRowId);
        DeleteInode(inode);
        return DeleteFidGivenRowId(fidsRowId);
    });
}
