// DCSqliteDBSortedInsert: the full-scan database object that gives every
// entry its FIDS key with its FILES row and writes the FIDS rows of
// non-folders in batches ordered as the IN_FID index orders them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "dc/DCSqliteDBSortedInsert.h"
#include "dc/db_guard.h"
#include "platform/EvDebug.h"
#include "platform/QZPlatformInfo.h"
#include "platform/TextUtil.h"
#include "platform/UDCException.h"

// Queues the identifiers of non-folders in SortMap_m while their FILES rows are written at once,
// so that the FIDS inserts can run in identifier order. Until a flush, such a FILES row carries
// DC_PENDING_KEY and its identifier exists only in memory, so removals have to look in the map as
// well as in the tables. A full map or CloseHandle triggers the flush, which writes the FIDS rows
// and then the missing links. Folders skip the queue and get both rows immediately.
static EvDebug g_log;

namespace {
// The order of IN_FID (FID1, FID2, FID3, FID4; the four integers are below
// 2^48, so SQLite's signed order is the unsigned one), names of one
// identifier by FILES key, which grows with the insert order of the batch.
bool IndexOrder(const DCSqliteDBSortedInsert::Pending& a, const DCSqliteDBSortedInsert::Pending& b) {
    for (int i = 0; i < 4; ++i)
        if (a.fid[i] != b.fid[i]) return a.fid[i] < b.fid[i];
    return a.filesKey < b.filesKey;
}

DCSqliteDBSortedInsert::Pending MakePending(const fsf_fid& fid, unsigned long long filesKey,
                                            unsigned long long fidsKey) {
    DCSqliteDBSortedInsert::Pending p;
    unsigned long long* ints = p.fid;
    GetIntForBlob(&fid, &ints);
    p.filesKey = filesKey;
    p.fidsKey = fidsKey;
    return p;
}

bool SameFid(const DCSqliteDBSortedInsert::Pending& p, const unsigned long long (&fid)[4]) {
    return p.fid[0] == fid[0] && p.fid[1] == fid[1] && p.fid[2] == fid[2] && p.fid[3] == fid[3];
}
}  // namespace

// The handler also covers the DCSqliteDB part; the exception goes on by itself.
DCSqliteDBSortedInsert::DCSqliteDBSortedInsert(std::string folder) try
    : DCSqliteDB(folder), SortedInsertMapSize_m(1000000) {
    unsigned long limit = 1000000;
    if (QZPlatformInfo().getNumber("DataClassification", "SortedInsertMapSize", &limit))
        SortedInsertMapSize_m = limit;
} catch (const std::exception& e) {
    g_log.Error("DCSqliteDBSortedInsert :: DCSqliteDBSortedInsert", "eRRoR -- %s", e.what());
}

DCSqliteDBSortedInsert::~DCSqliteDBSortedInsert() {
    // Before the DCSqliteDB part gives up handles a caller left open.
    if (InsertKeyedFidStmt_m) sqlite3_finalize(InsertKeyedFidStmt_m);
}

unsigned long long DCSqliteDBSortedInsert::TakeFidsKey() {
    static const char* kFn = "DCSqliteDBSortedInsert :: TakeFidsKey";
    if (NextFidsKey_m == 0) {
        sqlite3_stmt* q = nullptr;
        int rc = sqlite3_prepare_v2(FidDb_m->db_m, "SELECT MAX(FIDS_ROWID) FROM FIDS", -1, &q, nullptr);
        if (rc != SQLITE_OK || !q) {
            sqlite3_finalize(q);
            throw UDCException(kFn, UDCE_SQLITE, "Could not prepeare the Max FidsRowId query", rc);
        }
        rc = sqlite3_step(q);
        long long last = rc == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
        sqlite3_finalize(q);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throw UDCException(kFn, UDCE_SQLITE, "Could not execute prepeared query", rc);
        NextFidsKey_m = (unsigned long long)(last > 0 ? last : 0) + 1;
    }
    if (SortMap_m.empty() && BatchFirstKey_m == 0) BatchFirstKey_m = NextFidsKey_m;
    return NextFidsKey_m++;
}

unsigned long long DCSqliteDBSortedInsert::WriteFidRow(const unsigned long long (&fid)[4],
                                                       unsigned long long filesKey,
                                                       unsigned long long fidsKey) {
    static const char* kFn = "DCSqliteDBSortedInsert :: WriteFidRow";
    sqlite3_stmt* s = PrepareStmt(&InsertKeyedFidStmt_m, FidDb_m,
                                  "INSERT OR IGNORE INTO FIDS (FIDS_ROWID,FILES_ROWID,SEQNUM,RESCAN,FID1,FID2,"
                                  "FID3,FID4) VALUES (?1,?2,0,0,?3,?4,?5,?6)",
                                  kFn, "Could not prepeare the Insert Fid query");
    BindInt64(s, 1, (long long)fidsKey, kFn, "FIDS_ROWID Bind failed");
    BindInt64(s, 2, (long long)filesKey, kFn, "FILES_ROWID Bind failed");
    static const char* const kFidErr[] = {"FID1 Bind failed", "FID2 Bind failed", "FID3 Bind failed",
                                          "FID4 Bind failed"};
    for (int i = 0; i < 4; ++i) BindInt64(s, 3 + i, (long long)fid[i], kFn, kFidErr[i]);
    FidDb_m->exec_prepared_query(s);
    if (sqlite3_changes(FidDb_m->db_m) == 1) return fidsKey;
    // The key is taken. By this very row, when a flush that failed half-way
    // is run again: the FILES row gets the key back in case a failure below
    // had left it with the pending key.
    fsf_fid f;
    unsigned long long owner = 0;
    bool own = false;
    try {
        own = GetFidAndFilesRowId(fidsKey, &f, &owner) && owner == filesKey;
    } catch (const std::exception&) {
        UpdateFidRowIdInFilesDB(filesKey, DC_PENDING_KEY);
        throw;
    }
    if (own) {
        UpdateFidRowIdInFilesDB(filesKey, fidsKey);
        return fidsKey;
    }
    // By another operation on this object in the meantime: the row goes
    // where SQLite puts it and the FILES row is told. Until then the FILES
    // row names the other entry's FIDS row, so a failure on the way leaves
    // it with the pending key instead (and no FIDS row of its own): a run
    // again finds the key taken once more and ends the work.
    GetBlobForInt(const_cast<unsigned long long*>(fid), &f);
    unsigned long long actual = 0;
    try {
        InsertFid(&f, filesKey, 0);
        actual = FidDb_m->LastInsertRowId();
        UpdateFidRowIdInFilesDB(filesKey, actual);
    } catch (const std::exception&) {
        try {
            if (actual != 0)
                DeleteFidGivenRowId(actual);
            else if (InsertWentIn(FidDb_m, "SELECT 1 FROM FIDS WHERE FIDS_ROWID=?1 AND FILES_ROWID=?2", filesKey, kFn))
                DeleteFidGivenRowId(FidDb_m->LastInsertRowId());
        } catch (const std::exception&) {
        }
        try {
            UpdateFidRowIdInFilesDB(filesKey, DC_PENDING_KEY);
        } catch (const std::exception&) {
            DropFilesRow(filesKey);
            DeleteFromMap(filesKey);
        }
        throw;
    }
    return actual;
}

void DCSqliteDBSortedInsert::DropFilesRow(unsigned long long filesKey) {
    try {
        DeleteInode(filesKey);
    } catch (const std::exception&) {
        UpdateFidRowIdInFilesDB(filesKey, DC_PENDING_KEY);
    }
}

bool DCSqliteDBSortedInsert::IsPending(unsigned long long inode, unsigned long long fidsKey) const {
    if (BatchFirstKey_m == 0 || fidsKey < BatchFirstKey_m) return false;
    for (const Pending& p : SortMap_m)
        if (p.filesKey == inode) return true;
    return false;
}

unsigned long long DCSqliteDBSortedInsert::Insert(StatFidName_s* record, unsigned long long pinode,
                                                  int type) {
    return DcGuard(g_log, "DCSqliteDBSortedInsert :: Insert", [&]() -> unsigned long long {
        if (type == 7) type = GetFileType(record->stat.st_mode);
        const unsigned long long fidsKey = TakeFidsKey();
        // The FILES row names its FIDS key from the start. When neither the
        // FIDS row nor the batch entry that is to write it comes about, the
        // row goes again: nothing would ever claim the key for it, and
        // another insert may get it.
        try {
            InsertFile(record, pinode, &type, fidsKey);
        } catch (const std::exception&) {
            // The row went in and a later step of the INSERT failed: the key
            // was just taken, so only this row carries it.
            if (InsertWentIn(FilesDb_m, "SELECT 1 FROM FILES WHERE INODE=?1 AND FID_ROWID=?2", fidsKey,
                             "DCSqliteDBSortedInsert :: Insert"))
                DropFilesRow(FilesDb_m->LastInsertRowId());
            throw;
        }
        const unsigned long long filesKey = FilesDb_m->LastInsertRowId();
        try {
            Pending entry = MakePending(record->fid, filesKey, fidsKey);
            if (type == 1) return WriteFidRow(entry.fid, filesKey, fidsKey);
            SortMap_m.push_back(entry);
        } catch (const std::exception&) {
            DropFilesRow(filesKey);
            throw;
        }
        // A flush that fails keeps the batch, this entry with it.
        if (SortMap_m.size() >= SortedInsertMapSize_m) FlushAllFids();
        return DC_PENDING_KEY;
    });
}

void DCSqliteDBSortedInsert::FlushAllFids() {
    static const char* kFn = "DCSqliteDBSortedInsert :: FlushAllFids";
    DcGuard(g_log, kFn, [&] {
        g_log.Debug(kFn, "SortMap_m Size[%lu]", static_cast<unsigned long>(SortMap_m.size()));
        time_t start = time(nullptr);
        // Sorting reorders the batch but keeps its entries, so a failure
        // below still leaves every pending entry in it. The FILES rows
        // already carry their keys: nothing is linked afterwards.
        std::sort(SortMap_m.begin(), SortMap_m.end(), IndexOrder);
        for (const Pending& entry : SortMap_m) WriteFidRow(entry.fid, entry.filesKey, entry.fidsKey);
        SortMap_m.clear();
        BatchFirstKey_m = 0;
        g_log.Debug(kFn, "Sorted inserts took[%lu]",
                    static_cast<unsigned long>(time(nullptr) - start));
    });
}

void DCSqliteDBSortedInsert::DeleteFromMap(unsigned long long inode) {
    static const char* kFn = "DCSqliteDBSortedInsert :: DeleteFromMap";
    DcGuard(g_log, kFn, [&] {
        g_log.DebugLvl(kFn, 6, "Inode[%llu]", inode);
        for (auto it = SortMap_m.begin(); it != SortMap_m.end(); ++it) {
            if (it->filesKey == inode) {
                SortMap_m.erase(it);
                return;
            }
        }
    });
}

void DCSqliteDBSortedInsert::RemoveDuplicateFid(const fsf_fid* fid) {
    static const char* kFn = "DCSqliteDBSortedInsert :: RemoveDuplicateFid";
    DcGuard(g_log, kFn, [&] {
        g_log.DebugLvl(kFn, 6, "Fid[%s]", fid2str(*fid).c_str());
        // A linear pass over the batch: the host calls this for single
        // entries, never once per scanned entry.
        const Pending wanted = MakePending(*fid, 0, 0);
        std::vector<unsigned long long> pending;
        for (const Pending& p : SortMap_m)
            if (SameFid(p, wanted.fid)) pending.push_back(p.filesKey);
        if (!pending.empty()) {
            SortMap_m.erase(std::remove_if(SortMap_m.begin(), SortMap_m.end(),
                                           [&](const Pending& p) { return SameFid(p, wanted.fid); }),
                            SortMap_m.end());
            std::sort(pending.begin(), pending.end());
            for (unsigned long long inode : pending) DeleteInode(inode);
        }
        DCSqliteDB::RemoveDuplicateFid(fid);
    });
}

int DCSqliteDBSortedInsert::RemoveFolderGivenInode(unsigned long long inode,
                                                   unsigned long long fidsRowId) {
    static const char* kFn = "DCSqliteDBSortedInsert :: RemoveFolderGivenInode";
    return DcGuard(g_log, kFn, [&] {
        return RemoveSubtree(
            inode, fidsRowId,
            // A pending child is known by the batch: its FILES row already
            // names the FIDS key it is to get, which has no row yet.
            [this](unsigned long long child, unsigned long long fidRow) {
                if (fidRow != DC_PENDING_KEY && !IsPending(child, fidRow)) return false;
                DeleteInode(child);
                DeleteFromMap(child);
                return true;
            },
            kFn, true, "DeleteCallBack1");
    });
}

int DeleteCallBack1(void* db, int, char** values, char**) {
    try {
        if (!values || !values[0] || !values[1] || !values[2]) {
            g_log.Error("DeleteCallBack1", "INODE,FID_ROWID,FILE_TYPE cannot be NULL");
            return -1;
        }
        DCSqliteDBSortedInsert* self = static_cast<DCSqliteDBSortedInsert*>(db);
        int type = atoi(values[2]);
        unsigned long long inode = static_cast<unsigned long long>(atoll(values[0]));
        unsigned long long fidRow = static_cast<unsigned long long>(atoll(values[1]));
        if (type == 1) {
            self->RemoveFolderGivenInode(inode, fidRow);
        } else if (fidRow == DC_PENDING_KEY || self->IsPending(inode, fidRow)) {
            self->DeleteInode(inode);
            self->DeleteFromMap(inode);
        } else {
            self->DeleteEntry(inode, fidRow);
        }
        return 0;
    } catch (const std::exception& e) {
        g_log.Error("DeleteCallBack1", "eRRoR -- %s", e.what());
        static_cast<DCSqliteDBSortedInsert*>(db)->RemovalFailure_m = std::current_exception();
        return -1;
    } catch (...) {
        // Nothing may unwind through SQLite's C frames.
        g_log.Error("DeleteCallBack1", "eRRoR -- %s", "unknown exception");
        static_cast<DCSqliteDBSortedInsert*>(db)->RemovalFailure_m = std::current_exception();
        return -1;
    }
}

void DCSqliteDBSortedInsert::CloseHandle(unsigned long referenceTime, bool checkOnly) {
    static const char* kFn = "DCSqliteDBSortedInsert :: CloseHandle";
    DcGuard(g_log, kFn, [&] {
        g_log.Debug(kFn, "Flush Remaining FIDS and close the DB Handle");
        try {
            FlushAllFids();
        } catch (const std::exception&) {
            // The batch may be half written: nothing of this run may be
            // committed, or the pair would hold rows without their FIDS.
            SortMap_m.clear();
            GiveUpHandles();
            throw;
        }
        if (InsertKeyedFidStmt_m) {
            sqlite3_finalize(InsertKeyedFidStmt_m);
            InsertKeyedFidStmt_m = nullptr;
        }
        NextFidsKey_m = 0;
        BatchFirstKey_m = 0;
        DCSqliteDB::CloseHandle(referenceTime, checkOnly);
    });
}
