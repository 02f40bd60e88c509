// The database object of a full scan. Every entry's FIDS key is assigned
// when its FILES row is written, so the FILES row carries it from the start;
// folders get their FIDS row at once, the FIDS rows of everything else wait
// in SortMap_m and are written when the batch reaches its limit
// ("SortedInsertMapSize", default 1000000) and at CloseHandle, in the order
// of the IN_FID index (FID1, FID2, FID3, FID4 as unsigned integers; names of
// one identifier in the order they were added). Until then a pending entry's
// FILES row names a FIDS key that has no row yet. A key that something else
// took in the meantime is given up for a new one and the FILES row corrected.
// The scan's removals take the batch into account. One thread at a time.
#pragma once

#include <string>
#include <vector>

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

    // One pending entry: the identifier as the four integers FID1..FID4 that
    // IN_FID orders by, and the FILES key of the row waiting for its FIDS row.
    struct Pending {
        unsigned long long fid[4];
        unsigned long long filesKey;
        unsigned long long fidsKey;  // assigned up front
    };

protected:
    // The next FIDS key to assign (0: read MAX(FIDS_ROWID) first).
    unsigned long long TakeFidsKey();
    // Writes the FIDS row of (fid, filesKey) under fidsKey; when that key is
    // taken, under a new one, which is then stored in the FILES row. Returns
    // the key used.
    unsigned long long WriteFidRow(const unsigned long long (&fid)[4], unsigned long long filesKey,
                                   unsigned long long fidsKey);
    // Deletes the FILES row filesKey, whose FIDS row will not be written;
    // when the delete fails, leaves the row with the pending key so that it
    // names no key another entry may get. Throws when both fail.
    void DropFilesRow(unsigned long long filesKey);
    // True when the FILES row inode waits in the batch.
    bool IsPending(unsigned long long inode, unsigned long long fidsKey) const;

    unsigned long long SortedInsertMapSize_m;
    // The batch in insertion order; sorted once per flush. 48 bytes per
    // pending entry.
    std::vector<Pending> SortMap_m;
    unsigned long long NextFidsKey_m = 0;
    unsigned long long BatchFirstKey_m = 0;  // smallest key assigned since the last flush
    sqlite3_stmt* InsertKeyedFidStmt_m = nullptr;

    friend int DeleteCallBack1(void*, int, char**, char**);
};

// Row callback of DCSqliteDBSortedInsert::RemoveFolderGivenInode; db is the
// DCSqliteDBSortedInsert. 0 to go on, -1 to stop. Never throws.
DC_EXPORT int DeleteCallBack1(void* db, int columnCount, char** values, char** names);
