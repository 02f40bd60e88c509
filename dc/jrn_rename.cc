// The rename journal: removes the entry a rename replaced, moves the source
// row to its new parent and name, and re-stamps the change time of every row
// below a moved folder. Also the lookup of one name among the names of a
// hard-linked file and the breadth-first subtree walk.
#include <string.h>
#include <time.h>

#include <exception>
#include <list>
#include <string>
#include <unordered_set>

#include "dc/db_access.h"
#include "dc/jrn_util.h"
#include "platform/EvDebug.h"
#include "platform/TextUtil.h"
#include "platform/UDCException.h"

// Applies one rename record to the catalogue's rows. Rename first deletes the row that the new
// name replaced, then finds the source row and rewrites its parent, name and times, and for a
// folder goes on to stamp the rows beneath it. Where a file identifier has several rows, the
// parent and short name pick the right one. The subtree walk works through two members, the stamp
// time and a queue of folders, so the stamp must be set before the walk starts. Failures are
// logged and rethrown, except in the C-style callback, which turns them into a return code.
static EvDebug g_log;

using jrnutil::RecordSeconds;
using jrnutil::StmtGuard;

void DCSqliteDB::Rename(const FlrJrnRenameRaw& rec, int time) {
    static const char* kFn = "DCSqliteDB :: Rename";
    try {
        unsigned long long dstParent = 0;
        // This row id serves twice: it picks the replaced entry among several rows, and it becomes
        // the PINODE of the moved row.
        GetFidTuple(&rec.dst_par_fid, nullptr, &dstParent);

        if (rec.dst_fid_valid) {
            // Here the old and new names denote the same entry, so deleting the destination would
            // remove the very row that the UPDATE below has to find.
            if (rec.dst_par_fid == rec.src_par_fid && strcmp(rec.src_short_name, rec.dst_short_name) == 0) {
                g_log.DebugLvl(kFn, 6,
                               "A file/folder is being renamed as itself !!. We are applying this journal so "
                               "this file/dir will be picked for next incremental");
            } else {
                std::list<unsigned long long> rows;
                unsigned long long dstRow = 0, dstFidRow = 0;
                int n = GetFidTuple(&rec.dst_fid, &rows, &dstRow, nullptr, nullptr, &dstFidRow);
                if (n == 0) {
                    g_log.Error(kFn, "Could not find an entry with dst_fid[%s]", fid2str(rec.dst_fid).c_str());
                    throw UDCException(kFn, UDCE_LOGIC, "DB Inconsistent", 0);
                }
                // Several rows share this identifier, so the one GetFidTuple gave may belong to
                // another name; parent and short name decide, and both ids are overwritten
                // together.
                if (n > 1)
                    FindWhichInodeCorrespondsToThisParentAndShortName(rows, dstParent, rec.dst_short_name, nullptr,
                                                                      &dstRow, &dstFidRow);
                g_log.DebugLvl(kFn, 6, "Deleting destination. Inode[%llu] FidRowId[%llu]", dstRow, dstFidRow);
                if (dstRow == 0 || dstFidRow == 0) {
                    g_log.Error(kFn,
                                "Could not find the Inode corresponding to dst_par_fid[%s] dst_short_name[%s] "
                                "dst_fid[%s]",
                                fid2str(rec.dst_par_fid).c_str(), rec.dst_short_name, fid2str(rec.dst_fid).c_str());
                    throw UDCException(kFn, UDCE_LOGIC, "DB Inconsistent", 0);
                }
                DeleteInode(dstRow);
                DeleteFidGivenRowId(dstFidRow);
            }
        }

        bool isFolder = true;
        unsigned long long srcRow = 0;
        std::list<unsigned long long> rows;
        int n = GetFidTuple(&rec.src_fid, &rows, &srcRow);
        if (n == 0) {
            g_log.Error(kFn, "Could not find an entry with src_fid[%s]", fid2str(rec.src_fid).c_str());
            throw UDCException(kFn, UDCE_LOGIC, "DB Inconsistent", 0);
        }
        if (n == 1) {
            // With a single row the record's source parent and name are not consulted; the
            // identifier alone settles which row moves.
            isFolder = CheckDBToSeeIfThisIsAFolder(srcRow);
        } else {
            unsigned long long srcParent = 0;
            GetFidTuple(&rec.src_par_fid, nullptr, &srcParent);
            int type = 0;
            srcRow = 0;
            FindWhichInodeCorrespondsToThisParentAndShortName(rows, srcParent, rec.src_short_name, &type, &srcRow,
                                                              nullptr);
            // The value 1 marks a folder, the same test as FILE_TYPE=1 in PopulateSubFolderList.
            isFolder = type == 1;
        }
        g_log.DebugLvl(kFn, 6, "Renaming Source. Inode[%llu]", srcRow);
        if (srcRow == 0) {
            g_log.Error(kFn, "Could not find the Inode corresponding to src_par_fid[%s] src_short_name[%s] src_fid[%s]",
                        fid2str(rec.src_par_fid).c_str(), rec.src_short_name, fid2str(rec.src_fid).c_str());
            throw UDCException(kFn, UDCE_LOGIC, "DB Inconsistent", 0);
        }

        sqlite3_stmt* st = PrepareStmt(&RenameStmt_m, FilesDb_m,
                                       "UPDATE FILES SET PINODE=?1,CTIME=?2,TIME=?3,NAME=?4 WHERE INODE=?5", kFn,
                                       "Could not prepeare the Rename query");
        std::string utf;
        mbeToUtf(rec.dst_short_name, &utf);
        // The conversion matters for late dates: a time of -2147483648 is stored as 2147483648,
        // the first second past the signed 32-bit range.
        const long long seconds = RecordSeconds(time);
        BindInt64(st, 1, (long long)dstParent, kFn, "PINODE Bind failed");
        BindTime(st, 2, seconds, kFn, "CTIME Bind failed");
        BindTime(st, 3, seconds, kFn, "TIME Bind failed");
        BindText(st, 4, utf.c_str(), kFn, "NAME Bind failed");
        BindInt64(st, 5, (long long)srcRow, kFn, "INODE Bind failed");
        FilesDb_m->exec_prepared_query(st);

        if (isFolder) {
            // Rows below the folder get the current clock time, while the moved row keeps the
            // record's time, because the walk updates children by PINODE and starts from srcRow.
            StampTime_m = ::time(nullptr);
            UpdateTimeFieldRecursively(srcRow);
        }
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Converts the short name to UTF-8 and lets FindNamedRow search the candidate rows under the given
// parent. Each output pointer may be null and is written only on a match; no match throws, so a
// normal return means a nonzero row was found.
void DCSqliteDB::FindWhichInodeCorrespondsToThisParentAndShortName(std::list<unsigned long long>& rows,
                                                                    unsigned long long parent,
                                                                    const char* shortName, int* fileType,
                                                                    unsigned long long* row,
                                                                    unsigned long long* fidRowId) {
    static const char* kFn = "DCSqliteDB :: FindWhichInodeCorrespondsToThisParentAndShortName";
    try {
        std::string wanted;
        mbeToUtf(shortName, &wanted);
        int type = 0;
        unsigned long long fidRow = 0;
        // Row id 0 stands for no match, which is why the id itself can serve as the condition.
        if (unsigned long long r = FindNamedRow(rows, parent, wanted, &type, &fidRow)) {
            if (fileType) *fileType = type;
            if (row) *row = r;
            if (fidRowId) *fidRowId = fidRow;
            return;
        }
        g_log.Error(kFn, "Could not find an entry with ParentInode[%llu] ShortName[%s]", parent, shortName);
        throw UDCException(kFn, UDCE_LOGIC, "DB Inconsistent", 0);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Stamps everything below row, but not row itself, breadth first. If folder 5 holds folder 8 and
// file 9, the first UPDATE stamps 8 and 9, then 8 is queued and its own children follow. Only TIME
// changes; CTIME stays. The result is always false, and failure shows as an exception.
bool DCSqliteDB::UpdateTimeFieldRecursively(unsigned long long row) {
    static const char* kFn = "DCSqliteDB :: UpdateTimeFieldRecursively";
    try {
        sqlite3_stmt* st = PrepareStmt(&UpdateTimeFieldRecursivelyStmt_m, FilesDb_m,
                                       "UPDATE FILES SET TIME=?1 WHERE PINODE=?2", kFn,
                                       "Could not prepeare the UpdateTimeField query");
        // SQLite keeps bindings when a statement is reset, so the time is bound once and only the
        // parent changes per folder.
        BindTime(st, 1, (long long)StampTime_m, kFn, "TIME Bind failed");
        // A walk that threw halfway can leave folders in this shared queue.
        SubFolderList_m.clear();
        SubFolderList_m.push_back(row);
        // The PINODE links are not guaranteed to form a tree; visiting every
        // folder once keeps a cycle from making the walk endless.
        std::unordered_set<unsigned long long> visited;
        while (!SubFolderList_m.empty()) {
            unsigned long long p = SubFolderList_m.front();
            SubFolderList_m.pop_front();
            // With 5 under 8 and 8 under 5, the walk handles 5, then 8, then drops the second 5
            // here and ends.
            if (!visited.insert(p).second) continue;
            BindInt64(st, 2, (long long)p, kFn, "PINODE Bind failed");
            FilesDb_m->exec_prepared_query(st);
            PopulateSubFolderList(p);
        }
        return false;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Appends the direct subfolders of parent to the shared queue without clearing it, since the
// caller's loop is still draining it.
int DCSqliteDB::PopulateSubFolderList(unsigned long long parent) {
    static const char* kFn = "DCSqliteDB :: PopulateSubFolderList";
    try {
        sqlite3_stmt* st = PrepareStmt(&PopulateSubFolderListStmt_m, FilesDb_m,
                                       "SELECT INODE FROM FILES WHERE PINODE=?1 AND FILE_TYPE=1", kFn,
                                       "Could not prepeare the GetSubFolder query");
        // Covers a throw from the bind or the stepping; a SELECT left unreset can keep its read
        // lock on the database.
        StmtGuard guard(st);
        BindInt64(st, 1, (long long)parent, kFn, "PINODE Bind failed");
        while (StepRow(st, kFn)) SubFolderList_m.push_back((unsigned long long)sqlite3_column_int64(st, 0));
        // Releasing the guard first leaves the reset to ResetStmt alone, so the statement is not
        // reset twice.
        guard.Done();
        ResetStmt(st, kFn);
        return 0;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Has the shape of an sqlite3_exec callback: db must be the DCSqliteDB pointer and the first
// column the row to walk from. StampTime_m must already be set, and each call restarts the shared
// folder queue.
int UpdateTimeCallBack(void* db, int /*columnCount*/, char** columnValues, char** /*columnNames*/) {
    static const char* kFn = "UpdateTimeCallBack";
    try {
        if (!columnValues || !columnValues[0]) {
            g_log.Error(kFn, "INODE cannot be NULL");
            return -1;
        }
        static_cast<DCSqliteDB*>(db)->UpdateTimeFieldRecursively((unsigned long long)atoll(columnValues[0]));
        return 0;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        // SQLite's C code cannot carry a C++ exception, so the error ends here; a nonzero result
        // makes sqlite3_exec stop with SQLITE_ABORT.
        return -1;
    }
}
