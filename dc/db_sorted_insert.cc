// DCSqliteDBSortedInsert: the full-scan database object that writes the FIDS
// rows of non-folders in batches ordered as the IN_FID index orders them and
// then links each FILES row to its FIDS row in FILES key order.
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

DCSqliteDBSortedInsert::Pending MakePending(const fsf_fid& fid, unsigned long long filesKey) {
    DCSqliteDBSortedInsert::Pending p;
    unsigned long long* ints = p.fid;
    GetIntForBlob(&fid, &ints);
    p.filesKey = filesKey;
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

DCSqliteDBSortedInsert::~DCSqliteDBSortedInsert() {}

unsigned long long DCSqliteDBSortedInsert::Insert(StatFidName_s* record, unsigned long long pinode,
                                                  int type) {
    return DcGuard(g_log, "DCSqliteDBSortedInsert :: Insert", [&]() -> unsigned long long {
        if (type == 7) type = GetFileType(record->stat.st_mode);
        if (type == 1) return DCSqliteDB::Insert(record, pinode, type);
        InsertFile(record, pinode, &type, 0);
        unsigned long long filesKey = FilesDb_m->LastInsertRowId();
        SortMap_m.push_back(MakePending(record->fid, filesKey));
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
        // below still leaves every pending entry in it.
        std::sort(SortMap_m.begin(), SortMap_m.end(), IndexOrder);
        // FILES key -> FIDS key, sorted once into FILES key order.
        std::vector<std::pair<unsigned long long, unsigned long long>> links;
        links.reserve(SortMap_m.size());
        for (const Pending& entry : SortMap_m) {
            fsf_fid fid;
            GetBlobForInt(const_cast<unsigned long long*>(entry.fid), &fid);
            InsertFid(&fid, entry.filesKey, 0);
            links.emplace_back(entry.filesKey, FidDb_m->LastInsertRowId());
        }
        SortMap_m.clear();
        std::sort(links.begin(), links.end());
        for (const auto& link : links) UpdateFidRowIdInFilesDB(link.first, link.second);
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
        const Pending wanted = MakePending(*fid, 0);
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
        g_log.DebugLvl(kFn, 6, "Inode[%llu] FidRowId[%llu]", inode, fidsRowId);
        char q[128];
        snprintf(q, sizeof q, "SELECT INODE,FID_ROWID,FILE_TYPE FROM FILES WHERE PINODE=%llu",
                 inode);
        RemovalFailure_m = nullptr;
        FilesDb_m->exec_query_with_callback(q, DeleteCallBack1, this);
        if (RemovalFailure_m) {
            std::exception_ptr failure = RemovalFailure_m;
            RemovalFailure_m = nullptr;
            std::rethrow_exception(failure);
        }
        return DeleteEntry(inode, fidsRowId);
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
        } else if (fidRow == DC_PENDING_KEY) {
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
        FlushAllFids();
        DCSqliteDB::CloseHandle(referenceTime, checkOnly);
    });
}
