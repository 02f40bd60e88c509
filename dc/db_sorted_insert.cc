// DCSqliteDBSortedInsert: the full-scan database object that writes the FIDS
// rows of non-folders in identifier-ordered batches and then links each
// FILES row to its FIDS row in FILES key order.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

#include "dc/DCSqliteDBSortedInsert.h"
#include "dc/db_guard.h"
#include "platform/EvDebug.h"
#include "platform/QZPlatformInfo.h"
#include "platform/TextUtil.h"
#include "platform/UDCException.h"

static EvDebug g_log;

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
        SortMap_m.emplace(record->fid, filesKey);
        if (SortMap_m.size() >= SortedInsertMapSize_m) FlushAllFids();
        return DC_PENDING_KEY;
    });
}

void DCSqliteDBSortedInsert::FlushAllFids() {
    static const char* kFn = "DCSqliteDBSortedInsert :: FlushAllFids";
    DcGuard(g_log, kFn, [&] {
        g_log.Debug(kFn, "SortMap_m Size[%lu]", static_cast<unsigned long>(SortMap_m.size()));
        time_t start = time(nullptr);
        // FILES key -> FIDS key. The FILES keys of one scan grow with the
        // insert order, so a vector sorted once is the ordered map here.
        std::vector<std::pair<unsigned long long, unsigned long long>> links;
        links.reserve(SortMap_m.size());
        for (const auto& entry : SortMap_m) {
            InsertFid(&entry.first, entry.second, 0);
            links.emplace_back(entry.second, FidDb_m->LastInsertRowId());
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
            if (it->second == inode) {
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
        auto range = SortMap_m.equal_range(*fid);
        if (range.first != range.second) {
            std::vector<unsigned long long> pending;
            for (auto it = range.first; it != range.second; ++it) pending.push_back(it->second);
            SortMap_m.erase(range.first, range.second);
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
            [this](unsigned long long child) {
                DeleteInode(child);
                DeleteFromMap(child);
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
        try {
            FlushAllFids();
        } catch (const std::exception&) {
            // The batch may be half written: nothing of this run may be
            // committed, or the pair would hold rows without their FIDS.
            SortMap_m.clear();
            GiveUpHandles();
            throw;
        }
        DCSqliteDB::CloseHandle(referenceTime, checkOnly);
    });
}
