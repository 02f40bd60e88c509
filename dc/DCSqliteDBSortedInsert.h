// The database object of a full scan. FILES rows are written at once; the
// FIDS rows of everything but folders wait in SortMap_m, ordered by
// identifier, and are written in identifier order when the batch reaches its
// limit ("SortedInsertMapSize", default 1000000) and at CloseHandle, after
// which each FILES row gets its FIDS key. The scan's removals take the batch
// into account. One thread at a time.
#pragma once

#include <map>
#include <string>

#include "dc/DCSqliteDB.h"

class DC_EXPORT DCSqliteDBSortedInsert : public DCSqliteDB {
public:
    // Reads the batch limit from the settings; opens nothing.
    explicit DCSqliteDBSortedInsert(std::string folder);
    // Writes nothing: a batch not written by CloseHandle is lost.
    ~DCSqliteDBSortedInsert() override;

    // A folder is inserted as by DCSqliteDB::Insert and its FIDS key returned;
    // any other entry gets its FILES row now and joins the batch (the returned
    // value then carries no key). Throws on failure.
    unsigned long long Insert(StatFidName_s* record, unsigned long long pinode, int type) override;
    using DCSqliteDB::Insert;
    // Removes pending and stored entries carrying fid.
    void RemoveDuplicateFid(const fsf_fid* fid) override;
    // Removes everything below the folder row inode, pending entries included,
    // then the folder's rows. Returns the result of the final DeleteEntry.
    int RemoveFolderGivenInode(unsigned long long inode, unsigned long long fidsRowId) override;
    // Writes the batch, then closes as DCSqliteDB::CloseHandle.
    void CloseHandle(unsigned long referenceTime, bool checkOnly) override;

    // Writes the whole batch in identifier order and empties it; a failure
    // leaves the batch as it was. Throws on failure.
    void FlushAllFids();
    // Drops the first pending entry whose FILES key is inode.
    void DeleteFromMap(unsigned long long inode);

    // Number of pending entries and the batch limit (for tests and the host).
    size_t PendingCount() const { return SortMap_m.size(); }
    unsigned long long BatchLimit() const { return SortedInsertMapSize_m; }

protected:
    unsigned long long SortedInsertMapSize_m;
    std::multimap<fsf_fid, unsigned long long> SortMap_m;
};

// Row callback of DCSqliteDBSortedInsert::RemoveFolderGivenInode; db is the
// DCSqliteDBSortedInsert. 0 to go on, -1 to stop. Never throws.
DC_EXPORT int DeleteCallBack1(void* db, int columnCount, char** values, char** names);
