// Journal operations that add or take away names: create, mkdir, remove and
// rmdir records, with the hard-link rules of remove, and the small row
// operations the other journal operations are built from (link count and
// change-time updates, lookups of a row by parent and name or by key).
#include <string.h>

#include <exception>
#include <list>
#include <string>

#include "dc/db_access.h"
#include "dc/jrn_util.h"
#include "platform/EvDebug.h"
#include "platform/TextUtil.h"
#include "platform/UDCException.h"

// Adds and deletes rows of the FILES table as names come and go, together with the identifier row
// that belongs to each name. Create and MkDir share one path: fill a scan record, resolve the
// parent's row, insert. Remove deletes by identifier alone when no link is left; otherwise it uses
// FindNamedRow to pick the right name among the file's rows and then corrects the link count on
// the others. Lookups read their columns before resetting the statement, and failures are logged
// and thrown on to the caller.
static EvDebug g_log;

using jrnutil::RecordSeconds;
using jrnutil::StmtGuard;

namespace {

// The scan record of a new name made by a create or mkdir record.
template <class Rec>
void FillFromCreate(const Rec& rec, StatFidName_s* out, nlink_t nlink) {
    // Size and block count are not set below, so a new name starts with 0 for both until an
    // attribute record brings them.
    memset(&out->stat, 0, sizeof out->stat);
    out->fid = rec.fid;
    out->name = rec.short_name;
    out->stat.st_mode = rec.mode;
    out->stat.st_uid = (uid_t)rec.uid;
    out->stat.st_gid = (gid_t)rec.gid;
    out->stat.st_atim.tv_sec = (time_t)rec.atime.tv_sec;
    out->stat.st_atim.tv_nsec = (long)rec.atime.tv_nsec;
    out->stat.st_mtim.tv_sec = (time_t)rec.mtime.tv_sec;
    out->stat.st_mtim.tv_nsec = (long)rec.mtime.tv_nsec;
    // The change time is taken from the modification time, in whole seconds; its nanoseconds stay
    // 0 from the memset.
    out->stat.st_ctim.tv_sec = (time_t)rec.mtime.tv_sec;
    out->stat.st_nlink = nlink;
}

// Inserts the name a create or mkdir record makes below its parent's row.
template <class Rec>
void InsertNewName(DCSqliteDB* db, const Rec& rec, const char* fn, nlink_t nlink, int type) {
    // The parent's identifier has to be turned into its row number before the insert, because rows
    // refer to their parent by that number. Errors are logged under fn, the name of the public
    // method that was called.
    try {
        StatFidName_s record;
        FillFromCreate(rec, &record, nlink);
        unsigned long long parent = 0;
        db->GetFidTuple(&rec.par_fid, nullptr, &parent);
        db->Insert(&record, parent, type);
    } catch (const std::exception& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw;
    }
}

}  // namespace

void DCSqliteDB::Create(const FlrJrnCreateRaw& rec) { InsertNewName(this, rec, "DCSqliteDB :: Create", 1, 7); }

// A new directory starts with two links, its name and its own "." entry. Type 1 is the value the
// lookups below test for to recognise a folder.
void DCSqliteDB::MkDir(const FlrJrnMkDirRaw& rec) { InsertNewName(this, rec, "DCSqliteDB :: MkDir", 2, 1); }

// rec.nlink is the number of links left after the removal. Take a file with names in rows 11, 12
// and 13: removing the name in row 12 with nlink 2 deletes that row and sets NLINK to 2 in rows 11
// and 13. With nlink 0 the name is not looked at, since the identifier is enough to find the last
// row.
void DCSqliteDB::Remove(const FlrJrnRemoveRaw& rec, unsigned long time) {
    static const char* kFn = "DCSqliteDB :: Remove";
    try {
        if (rec.nlink == 0) {
            unsigned long long filesRowId = 0, fidsRowId = 0;
            // Both row numbers are fetched in one lookup before anything is deleted, as the second
            // delete could not find its row through the identifier afterwards.
            GetFidTuple(&rec.file_fid, nullptr, &filesRowId, nullptr, nullptr, &fidsRowId);
            DeleteInode(filesRowId);
            DeleteFidGivenRowId(fidsRowId);
            return;
        }
        unsigned long long parent = 0;
        GetFidTuple(&rec.par_fid, nullptr, &parent);
        // The row to delete is the file's own row of that name: another file
        // may carry the same name below the same parent in the catalogue.
        std::list<unsigned long long> rows;
        GetFidTuple(&rec.file_fid, &rows);
        std::string wanted;
        // Stored names are compared in their converted form, so the record's name must pass
        // through the same conversion before it is matched.
        mbeToUtf(rec.short_name, &wanted);
        unsigned long long fidRowId = 0;
        const unsigned long long row = FindNamedRow(rows, parent, wanted, nullptr, &fidRowId);
        // Thrown before the first delete, so a name that cannot be found leaves the rows as they
        // were.
        if (row == 0) {
            g_log.Error(kFn, "Could not find an entry with Pinode:%llu and name:%s", parent, rec.short_name);
            throw UDCException(kFn, UDCE_LOGIC, "DB Inconsistent", 0);
        }
        DeleteInode(row);
        DeleteFidGivenRowId(fidRowId);
        // The deleted row is taken off the list so that the loop below updates the surviving names
        // only.
        rows.remove(row);
        const unsigned long seconds = (unsigned long)RecordSeconds(time);
        for (unsigned long long r : rows) UpdateNlinkCtimeTime(r, seconds, (int)rec.nlink);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// The directory is found by its identifier alone, without the parent and name matching that Remove
// needs for hard links. The time is not used, and the result is that of deleting the identifier
// row.
int DCSqliteDB::RemoveDir(const FlrJrnRmDirRaw& rec, int /*time*/) {
    static const char* kFn = "DCSqliteDB :: RemoveDir";
    try {
        unsigned long long filesRowId = 0, fidsRowId = 0;
        GetFidTuple(&rec.dir_fid, nullptr, &filesRowId, nullptr, nullptr, &fidsRowId);
        DeleteInode(filesRowId);
        return DeleteFidGivenRowId(fidsRowId);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Writes the same time to CTIME and TIME, so the row's own time moves along with the change time.
// It is called for the names that remain after a remove and for the existing names when a link is
// added.
int DCSqliteDB::UpdateNlinkCtimeTime(unsigned long long inode, unsigned long time, int nlink) {
    return RunBoundStmt(&UpdateNlinkCtimeTimeStmt_m, FilesDb_m,
                        "UPDATE FILES SET NLINK=?1,CTIME=?2,TIME=?3 WHERE INODE=?4",
                        "DCSqliteDB :: UpdateNlinkCtimeTime", "Could not prepeare the Remove query",
                        {{1, nlink, "NLINK Bind failed"},
                         {2, (long long)time, "CTIME Bind failed"},
                         {3, (long long)time, "TIME Bind failed"},
                         {4, (long long)inode, "INODE Bind failed"}});
}

// The counterpart for a change that leaves the number of links alone; NLINK is not touched.
int DCSqliteDB::UpdateCtimeTime(unsigned long long inode, unsigned long time) {
    return RunBoundStmt(&UpdateCtimeTimeStmt_m, FilesDb_m, "UPDATE FILES SET CTIME=?1,TIME=?2 WHERE INODE=?3",
                        "DCSqliteDB :: UpdateCtimeTime", "Could not prepeare the UpdateCtimeTime query",
                        {{1, (long long)time, "CTIME Bind failed"},
                         {2, (long long)time, "TIME Bind failed"},
                         {3, (long long)inode, "INODE Bind failed"}});
}

// Returns false if the parent has no child of that name, and then leaves the outputs as they were,
// so callers should initialise them. Any output pointer may be null. If several rows match, the
// first one returned is used.
bool DCSqliteDB::GetRowIdAndFileType(unsigned long long pinode, const char* name, unsigned long long* inode,
                                     bool* notFolder, unsigned long long* fidRowId) {
    static const char* kFn = "DCSqliteDB :: GetRowIdAndFileType";
    try {
        sqlite3_stmt* st = PrepareStmt(&GetRowIdAndFileTypeStmt_m, FilesDb_m,
                                       "SELECT INODE,FILE_TYPE,FID_ROWID FROM FILES WHERE PINODE=?1 AND NAME=?2",
                                       kFn, "Could not prepeare the GetRowId query");
        // Declared before the guard and therefore destroyed after it, so the bound text stays
        // alive for as long as the guard does, also when a step throws.
        std::string utf;
        mbeToUtf(name, &utf);
        StmtGuard guard(st);
        BindInt64(st, 1, (long long)pinode, kFn, "PINODE Bind failed");
        BindText(st, 2, utf.c_str(), kFn, "NAME Bind failed");
        bool found = StepRow(st, kFn);
        if (found) {
            // Column values belong to the current row and must be read before the statement is
            // reset.
            if (inode) *inode = (unsigned long long)sqlite3_column_int64(st, 0);
            if (notFolder) *notFolder = sqlite3_column_int(st, 1) != 1;
            if (fidRowId) *fidRowId = (unsigned long long)sqlite3_column_int64(st, 2);
        }
        guard.Done();
        ResetStmt(st, kFn);
        return found;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Has no answer for a missing row: StepRowOfInode must leave the statement on one before the type
// is read. fileType may be null if the yes or no is enough.
bool DCSqliteDB::CheckDBToSeeIfThisIsAFolder(unsigned long long inode, int* fileType) {
    static const char* kFn = "DCSqliteDB :: CheckDBToSeeIfThisIsAFolder";
    try {
        sqlite3_stmt* st = PrepareStmt(&CheckDBToSeeIfThisIsAFolderStmt_m, FilesDb_m,
                                       "SELECT FILE_TYPE FROM FILES WHERE INODE=?1", kFn,
                                       "Could not prepeare the Get File Type query");
        StmtGuard guard(st);
        StepRowOfInode(st, inode, kFn);
        int type = sqlite3_column_int(st, 0);
        guard.Done();
        ResetStmt(st, kFn);
        if (fileType) *fileType = type;
        return type == 1;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Any output pointer may be null. The return value is 0 whenever the method returns, so a caller
// learns of a failure only through the exception.
int DCSqliteDB::GetNameFileTypePInodeAndFidRowId(unsigned long long inode, std::string* name, int* fileType,
                                                 unsigned long long* pinode, unsigned long long* fidRowId) {
    static const char* kFn = "DCSqliteDB :: GetNameFileTypePInodeAndFidRowId";
    try {
        sqlite3_stmt* st = PrepareStmt(&GetNameFileTypePInodeAndFidRowIdStmt_m, FilesDb_m,
                                       "SELECT FID_ROWID,PINODE,FILE_TYPE,NAME FROM FILES WHERE INODE=?1", kFn,
                                       "Could not prepeare the Get Name File Type query");
        StmtGuard guard(st);
        StepRowOfInode(st, inode, kFn);
        if (fidRowId) *fidRowId = (unsigned long long)sqlite3_column_int64(st, 0);
        if (pinode) *pinode = (unsigned long long)sqlite3_column_int64(st, 1);
        if (fileType) *fileType = sqlite3_column_int(st, 2);
        if (name) {
            const unsigned char* text = sqlite3_column_text(st, 3);
            // SQLite owns the text and may free it on reset, so it is copied here; a NULL name
            // becomes an empty string.
            name->assign(text ? (const char*)text : "");
        }
        guard.Done();
        ResetStmt(st, kFn);
        return 0;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Parent and name must both match, because hard links may share either one. With row 11 as "a"
// below parent 5 and row 12 as "a" below parent 6, asking for "a" below 6 gives 12. The name is
// compared byte by byte, so wanted must already be converted. Each row costs one query until a
// match is found.
unsigned long long DCSqliteDB::FindNamedRow(const std::list<unsigned long long>& rows, unsigned long long parent,
                                            const std::string& wanted, int* fileType,
                                            unsigned long long* fidRowId) {
    std::string name;
    for (unsigned long long r : rows) {
        int type = 0;
        unsigned long long pinode = 0, fidRow = 0;
        GetNameFileTypePInodeAndFidRowId(r, &name, &type, &pinode, &fidRow);
        if (pinode == parent && name == wanted) {
            if (fileType) *fileType = type;
            if (fidRowId) *fidRowId = fidRow;
            return r;
        }
    }
    // 0 stands for no match, and the outputs have not been written in that case.
    return 0;
}
