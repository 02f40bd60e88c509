// Scan-time row operations of DCSqliteDB: inserting a name entry as a FILES
// row and a FIDS row that point at each other, rewriting a row's attributes
// from a stat result, sequence numbers, and the recursive removals.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unordered_set>
#include <vector>

#include "dc/db_access.h"
#include "dc/db_guard.h"
#include "platform/EvDebug.h"
#include "platform/TextUtil.h"
#include "platform/UDCException.h"

// Keeps FILES and FIDS rows in step while entries are added, refreshed and removed. An insert
// settles the file type, writes the FILES row with a predicted FIDS key, writes the FIDS row with
// the real FILES key, and corrects the prediction if it was wrong. Updates bind a stat result to
// the FILES row found by INODE. Removal walks a folder's children through a SQLite callback that
// calls back into the object, and exceptions cross that boundary in RemovalFailure_m.
static EvDebug g_log;

namespace {
// Asks the HSM client whether a regular file is a stub; 8 when it is.
int StubType(KQHSMLowLevelKQFS& hsm, const char* function, unsigned long long dev,
             const fsf_fid& fid, int type) {
    int r = hsm.isStub(dev, fid);
    // Only a result of 1 means a stub. A negative result throws, so that an entry whose state
    // could not be found out is not recorded as an ordinary file.
    if (r < 0) {
        g_log.Error(function, "eRRoR -- isStub failed.error[%d]", r);
        throw UDCException(function, UDCE_LOGIC, "isStub failed", 0);
    }
    return r == 1 ? 8 : type;
}
}  // namespace

unsigned long long DCSqliteDB::Insert(StatFidName_s* record, unsigned long long pinode, int type) {
    return DcGuard(g_log, "DCSqliteDB :: Insert", [&]() -> unsigned long long {
        // The key SQLite gives the FIDS row is predicted so that the FILES row
        // can name it in its own INSERT. A connection that has inserted
        // nothing since its open knows no key at all (1, the root's FIDS row,
        // would be the guess): that row starts with the pending key, which
        // no FIDS row ever has.
        const unsigned long long lastFid = FidDb_m ? FidDb_m->LastInsertRowId() : 0;
        const unsigned long long expected = lastFid ? lastFid + 1 : DC_PENDING_KEY;
        try {
            InsertFile(record, pinode, &type, expected);
        } catch (const std::exception&) {
            // The row went in and a later step of InsertFile failed.
            if (InsertWentIn(FilesDb_m, "SELECT 1 FROM FILES WHERE INODE=?1 AND FID_ROWID=?2", expected,
                             "DCSqliteDB :: Insert"))
                UndoInsert(FilesDb_m->LastInsertRowId(), 0);
            throw;
        }
        const unsigned long long filesKey = FilesDb_m->LastInsertRowId();
        unsigned long long actual = 0;
        try {
            InsertFid(&record->fid, filesKey, type);
            actual = FidDb_m->LastInsertRowId();
            // Until it is corrected the FILES row names a key that may be
            // another entry's FIDS row (the prediction misses after deletions,
            // and a sorted insert writes keys out of order).
            if (actual != expected) UpdateFidRowIdInFilesDB(filesKey, actual);
        } catch (const std::exception&) {
            // A folder's FIDS row is in when its SEQNUM update fails: it names
            // filesKey, which SQLite hands to the next FILES row once this one
            // is gone.
            if (actual == 0 &&
                InsertWentIn(FidDb_m, "SELECT 1 FROM FIDS WHERE FIDS_ROWID=?1 AND FILES_ROWID=?2", filesKey,
                             "DCSqliteDB :: Insert"))
                actual = FidDb_m->LastInsertRowId();
            UndoInsert(filesKey, actual);
            throw;
        }
        return actual;
    });
}

void DCSqliteDB::UndoInsert(unsigned long long filesKey, unsigned long long fidsKey) {
    static const char* kFn = "DCSqliteDB :: Insert";
    // The FIDS row goes first: while the FILES row is there, the FIDS row
    // names a row it owns. When it cannot go, both stay and the FILES row is
    // pointed at it, so the entry is whole rather than half.
    if (fidsKey != 0) {
        try {
            DeleteFidGivenRowId(fidsKey);
        } catch (const std::exception& e) {
            g_log.Error(kFn, "eRRoR -- the FIDS row %llu of a failed insert stays: %s", fidsKey, e.what());
            try {
                UpdateFidRowIdInFilesDB(filesKey, fidsKey);
            } catch (const std::exception& e2) {
                g_log.Error(kFn, "eRRoR -- FILES row %llu cannot be linked to FIDS row %llu: %s", filesKey,
                            fidsKey, e2.what());
            }
            return;
        }
    }
    // Without its FIDS row the FILES row must not name any key: one that is
    // free now is the next FIDS row's.
    try {
        DeleteInode(filesKey);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- the FILES row %llu of a failed insert stays: %s", filesKey, e.what());
        try {
            UpdateFidRowIdInFilesDB(filesKey, DC_PENDING_KEY);
        } catch (const std::exception& e2) {
            g_log.Error(kFn, "eRRoR -- FILES row %llu keeps FID_ROWID: %s", filesKey, e2.what());
        }
    }
}

bool DCSqliteDB::InsertWentIn(UDC_DBMS* db, const char* sql, unsigned long long value, const char* function) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db->db_m, sql, -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> q(raw, sqlite3_finalize);
    if (rc != SQLITE_OK || !raw) throw UDCException(function, UDCE_SQLITE, "Could not prepeare the check query", rc);
    BindInt64(raw, 1, static_cast<long long>(db->LastInsertRowId()), function, "Key Bind failed");
    BindInt64(raw, 2, static_cast<long long>(value), function, "Value Bind failed");
    return StepRow(raw, function);
}

unsigned long long DCSqliteDB::Insert(const char* name, StatFid_s* record,
                                      unsigned long long pinode) {
    return DcGuard(g_log, "DCSqliteDB :: Insert", [&]() -> unsigned long long {
        StatFidName_s copy;
        copy.stat = record->stat;
        copy.fid = record->fid;
        // A null name becomes an empty string, since assigning a null pointer to a std::string is
        // undefined. Type 7 below leaves the choice to InsertFile, which derives it from the mode.
        copy.name = name ? name : "";
        return Insert(&copy, pinode, 7);
    });
}

void DCSqliteDB::InsertFile(StatFidName_s* record, unsigned long long pinode, int* type,
                            unsigned long long fidsRowId) {
    static const char* kFn = "DCSqliteDB :: InsertFile";
    DcGuard(g_log, kFn, [&] {
        const struct stat& st = record->stat;
        if (*type == 7) *type = GetFileType(st.st_mode);
        if (*type == 0 && LookForStubsDuringInsert_m)
            *type = StubType(HsmClient_m, kFn, st.st_dev, record->fid, *type);
        sqlite3_stmt* s = PrepareStmt(
            &InsertFileStmt_m, FilesDb_m,
            "INSERT INTO FILES (PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,TIME,"
            "FILE_TYPE,NAME,FID_ROWID) VALUES ( ?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
            kFn, "Could not prepeare the Insert Files query");
        BindInt64(s, 14, static_cast<long long>(fidsRowId ? fidsRowId : DC_PENDING_KEY), kFn,
                  "FidRowId Bind failed");
        BindInt64(s, 1, static_cast<long long>(pinode), kFn, "PINODE Bind failed");
        BindInt(s, 2, static_cast<int>(st.st_mode), kFn, "MODE Bind failed");
        BindInt(s, 3, static_cast<int>(static_cast<unsigned int>(st.st_nlink)), kFn,
                "NLINK Bind failed");
        // Ids of 2^31 and above must not wrap to negative values.
        BindInt64(s, 4, static_cast<long long>(static_cast<unsigned int>(st.st_uid)), kFn, "UID Bind failed");
        BindInt64(s, 5, static_cast<long long>(static_cast<unsigned int>(st.st_gid)), kFn, "GID Bind failed");
        // SIZE and BLOCKSUSED go into the INSERT itself for every type: the
        // row ends as it would after the INSERT with placeholders and the
        // second UPDATE, with one statement instead of two.
        BindInt64(s, 6, static_cast<long long>(st.st_size), kFn, "SIZE Bind failed");
        BindInt64(s, 7, static_cast<long long>(st.st_blocks), kFn, "BLOCKS_USED Bind failed");
        BindTime(s, 8, st.st_atim.tv_sec, kFn, "ATIME Bind failed");
        BindTime(s, 9, st.st_mtim.tv_sec, kFn, "MTIME Bind failed");
        BindTime(s, 10, st.st_ctim.tv_sec, kFn, "CTIME Bind failed");
        long long changed = st.st_mtim.tv_sec > st.st_ctim.tv_sec ? st.st_mtim.tv_sec
                                                                 : st.st_ctim.tv_sec;
        if (static_cast<unsigned long long>(changed) <
            static_cast<unsigned long long>(OpenTime_m))
            changed = time(nullptr);
        BindTime(s, 11, changed, kFn, "TIME Bind failed");
        BindInt(s, 12, *type, kFn, "FILE_TYPE Bind failed");
        std::string utf;
        mbeToUtf(record->name.c_str(), &utf);
        BindText(s, 13, utf.c_str(), kFn, "NAME Bind failed");
        FilesDb_m->exec_prepared_query(s);
    });
}

void DCSqliteDB::InsertFid(const fsf_fid* fid, unsigned long long filesRowId, int type) {
    static const char* kFn = "DCSqliteDB :: InsertFid";
    DcGuard(g_log, kFn, [&] {
        sqlite3_stmt* s = PrepareStmt(&InsertFidStmt_m, FidDb_m,
                                      "INSERT INTO FIDS (FILES_ROWID,SEQNUM,RESCAN,FID1,FID2,FID3,"
                                      "FID4) VALUES (?1,?6,0,?2,?3,?4,?5)",
                                      kFn, "Could not prepeare the Insert Fid query");
        // A folder's SEQNUM starts as DC_PENDING_KEY and is set to 0 by UpdateSeqNum below. Stubs
        // and ordinary files are treated alike and start with 0 directly.
        BindInt64(s, 6, type == 1 ? (long long)DC_PENDING_KEY : 0, kFn, "SEQNUM Bind failed");
        GetIntForBlob(fid, &IntArray_m);
        BindInt64(s, 1, static_cast<long long>(filesRowId), kFn, "FILES_ROWID Bind failed");
        static const char* const kFidErr[] = {"FID1 Bind failed", "FID2 Bind failed",
                                              "FID3 Bind failed", "FID4 Bind failed"};
        for (int i = 0; i < 4; ++i)
            BindInt64(s, 2 + i, static_cast<long long>(IntArray_m[i]), kFn, kFidErr[i]);
        FidDb_m->exec_prepared_query(s);
        if (type == 1) UpdateSeqNum(FidDb_m->LastInsertRowId(), 0);
    });
}

int DCSqliteDB::UpdateFidRowIdInFilesDB(unsigned long long inode, unsigned long long fidsRowId) {
    return RunBoundStmt(&UpdateFidRowIdInFilesDBStmt_m, FilesDb_m, "UPDATE FILES SET FID_ROWID=?1 WHERE INODE=?2",
                        "DCSqliteDB :: UpdateFidRowIdInFilesDB",
                        "Could not prepeare the query to update FidRowIdInFilesDB",
                        {{1, static_cast<long long>(fidsRowId), "FidRowId Bind failed"},
                         {2, static_cast<long long>(inode), "INODE Bind failed"}});
}

bool DCSqliteDB::GetFidAndFilesRowId(unsigned long long fidsRowId, fsf_fid* fid,
                                     unsigned long long* filesRowId) {
    static const char* kFn = "DCSqliteDB :: GetFidAndFilesRowId";
    return DcGuard(g_log, kFn, [&] {
        sqlite3_stmt* s = PrepareStmt(
            &GetFidAndFilesRowIdStmt_m, FidDb_m,
            "SELECT FILES_ROWID,FID1,FID2,FID3,FID4 FROM FIDS WHERE FIDS_ROWID=?1", kFn,
            "Could not prepeare the GetFidAndFilesRowId  query");
        BindInt64(s, 1, static_cast<long long>(fidsRowId), kFn, "FIDS_ROWID Bind failed");
        bool found = StepRow(s, kFn);
        if (found) {
            if (filesRowId)
                *filesRowId = static_cast<unsigned long long>(sqlite3_column_int64(s, 0));
            for (int i = 0; i < 4; ++i)
                IntArray_m[i] = static_cast<unsigned long long>(sqlite3_column_int64(s, 1 + i));
            if (fid) GetBlobForInt(IntArray_m, fid);
        }
        ResetStmt(s, kFn);
        return found;
    });
}

namespace {
// The two texts number ?1 to ?10 alike, which lets BindStatColumns serve both. They part at ?11,
// which is FILE_TYPE in the first and the INODE key in the second.
const char* const kUpdate1Sql =
    "UPDATE FILES SET MODE=?1,NLINK=?2,UID=?3,GID=?4,SIZE=?5,BLOCKSUSED=?6,ATIME=?7,MTIME=?8,"
    "CTIME=?9,TIME=?10,FILE_TYPE=?11 WHERE INODE=?12";
const char* const kUpdateSql =
    "UPDATE FILES SET MODE=?1,NLINK=?2,UID=?3,GID=?4,SIZE=?5,BLOCKSUSED=?6,ATIME=?7,MTIME=?8,"
    "CTIME=?9,TIME=?10 WHERE INODE=?11";
}  // namespace

void DCSqliteDB::BindStatColumns(sqlite3_stmt* s, const struct stat* st, const char* kFn) {
    BindInt(s, 1, static_cast<int>(st->st_mode), kFn, "Mode Bind failed");
    BindInt(s, 2, static_cast<int>(static_cast<unsigned int>(st->st_nlink)), kFn,
            "Nlink Bind failed");
    BindInt64(s, 3, static_cast<long long>(static_cast<unsigned int>(st->st_uid)), kFn, "Uid Bind failed");
    BindInt64(s, 4, static_cast<long long>(static_cast<unsigned int>(st->st_gid)), kFn, "Gid Bind failed");
    BindInt64(s, 5, st->st_size, kFn, "SIZE Bind failed");
    BindInt64(s, 6, st->st_blocks, kFn, "BLOCKS Bind failed");
    BindTime(s, 7, st->st_atim.tv_sec, kFn, "ATIME Bind failed");
    BindTime(s, 8, st->st_mtim.tv_sec, kFn, "MTIME Bind failed");
    BindTime(s, 9, st->st_ctim.tv_sec, kFn, "CTIME Bind failed");
}

// Refreshes the type along with the stat values and stamps TIME with the clock. fid is read only
// if the type is 0 and stub checks are on, and must not be null then.
int DCSqliteDB::Update1(unsigned long long inode, struct stat* st, fsf_fid* fid) {
    static const char* kFn = "DCSqliteDB :: Update1";
    return DcGuard(g_log, kFn, [&] {
        sqlite3_stmt* s = PrepareStmt(&Update1Stmt_m, FilesDb_m, kUpdate1Sql, kFn,
                                      "Could not prepeare the Update Files query");
        BindStatColumns(s, st, kFn);
        BindTime(s, 10, time(nullptr), kFn, "TIME Bind failed");
        int type = GetFileType(st->st_mode);
        if (type == 0 && LookForStubsDuringUpdate_m)
            type = StubType(HsmClient_m, kFn, st->st_dev, *fid, type);
        BindInt(s, 11, type, kFn, "FILETYPE Bind failed");
        BindInt64(s, 12, static_cast<long long>(inode), kFn, "INODE Bind failed");
        return FilesDb_m->exec_prepared_query(s);
    });
}

// Leaves FILE_TYPE as it was, so a stub stays recorded as one. A time_ of 0 stands for the current
// clock; other values are stored as TIME.
int DCSqliteDB::Update(unsigned long long inode, struct stat* st, unsigned long time_) {
    static const char* kFn = "DCSqliteDB :: Update";
    return DcGuard(g_log, kFn, [&] {
        sqlite3_stmt* s = PrepareStmt(&UpdateStmt_m, FilesDb_m, kUpdateSql, kFn,
                                      "Could not prepeare the Update Files query");
        BindStatColumns(s, st, kFn);
        BindTime(s, 10, time_ ? static_cast<long long>(time_) : static_cast<long long>(time(nullptr)),
                 kFn, "TIME Bind failed");
        BindInt64(s, 11, static_cast<long long>(inode), kFn, "INODE Bind failed");
        return FilesDb_m->exec_prepared_query(s);
    });
}

int DCSqliteDB::UpdateSizeAndBlocks(unsigned long long inode, unsigned long long size,
                                    unsigned long long blocks) {
    return RunBoundStmt(&UpdateSizeAndBlocksStmt_m, FilesDb_m, "UPDATE FILES SET SIZE=?1,BLOCKSUSED=?2 WHERE INODE=?3",
                        "DCSqliteDB :: UpdateSizeAndBlocks", "Could not prepeare the Size and blocks upate query",
                        {{1, static_cast<long long>(size), "Size Bind failed"},
                         {2, static_cast<long long>(blocks), "Blocks Bind failed"},
                         {3, static_cast<long long>(inode), "Inode Bind failed"}});
}

void DCSqliteDB::UpdateAtime(std::list<unsigned long long>& inodes, unsigned long atime) {
    for (unsigned long long inode : inodes)
        RunBoundStmt(&UpdateAtimeStmt_m, FilesDb_m, "UPDATE FILES SET ATIME=?1 WHERE INODE=?2",
                     "DCSqliteDB :: UpdateAtime", "Could not prepeare the Atime update query",
                     {{1, static_cast<long long>(atime), "Atime Bind failed"},
                      {2, static_cast<long long>(inode), "INODE Bind failed"}});
}

int DCSqliteDB::UpdateSeqNum(unsigned long long fidsRowId, unsigned long long seqNum) {
    static const char* kFn = "DCSqliteDB :: UpdateSeqNum";
    return DcGuard(g_log, kFn, [&] {
        g_log.DebugLvl(kFn, 7, "RowId[%llu] SeqNum[%llu]", fidsRowId, seqNum);
        // The largest number accepted is 2^63 - 2. From 2^63 on, the cast to signed below would
        // turn the value negative.
        if (seqNum > 9223372036854775806ULL)
            throw UDCException(kFn, UDCE_LOGIC,
                               "Sqlite cannot handle this large SeqNo. Wait till it is rolled over",
                               0);
        sqlite3_stmt* s = PrepareStmt(&UpdateSeqNumStmt_m, FidDb_m,
                                      "UPDATE FIDS SET SEQNUM=?1 WHERE FIDS_ROWID=?2", kFn,
                                      "Could not prepeare the Update SeqNum query");
        BindInt64(s, 1, static_cast<long long>(seqNum), kFn, "SEQNUM Bind failed");
        BindInt64(s, 2, static_cast<long long>(fidsRowId), kFn, "FIDS_ROWID Bind failed");
        return FidDb_m->exec_prepared_query(s);
    });
}

void DCSqliteDB::RemoveDuplicateFid(const fsf_fid* fid) {
    static const char* kFn = "DCSqliteDB :: RemoveDuplicateFid";
    DcGuard(g_log, kFn, [&] {
        std::list<unsigned long long> filesRows, fidsRows;
        // Collects the keys first and deletes afterwards, so the lookup is finished before its
        // table changes. GetFidTuple fills both lists in the same pass, which is why equal
        // positions belong to one row. The loop covers all rows with the identifier; none is
        // spared as the survivor.
        GetFidTuple(fid, &filesRows, nullptr, nullptr, nullptr, nullptr, &fidsRows);
        auto f = filesRows.begin();
        auto d = fidsRows.begin();
        for (; f != filesRows.end() && d != fidsRows.end(); ++f, ++d) {
            g_log.DebugLvl(kFn, 6, "Fid[%s]", fid2str(*fid).c_str());
            RemoveFolderGivenInode(*f, *d);
        }
    });
}

int DCSqliteDB::RemoveFolderGivenInode(unsigned long long inode, unsigned long long fidsRowId) {
    static const char* kFn = "DCSqliteDB :: RemoveFolderGivenInode";
    return DcGuard(g_log, kFn, [&] { return RemoveSubtree(inode, fidsRowId, nullptr, kFn, false, "DeleteCallBack"); });
}

namespace {
const char* const kChildrenSql = "SELECT INODE,FID_ROWID,FILE_TYPE FROM FILES WHERE PINODE=?1";
}  // namespace

int DCSqliteDB::RemoveSubtree(unsigned long long inode, unsigned long long fidsRowId,
                              const std::function<bool(unsigned long long, unsigned long long)>& pendingChild,
                              const char* function, bool logFolders, const char* nullRowFunction) {
    // A work list instead of recursion: any local user can build a chain of
    // folders deep enough to overflow the stack of the database thread.
    // Prepared once per open object: the walk steps it to the end and resets
    // it before it deletes anything, so no other walk can find it in use.
    sqlite3_stmt* raw = HostStatement(false, kChildrenSql);
    if (!raw) throw UDCException(function, UDCE_SQLITE, "Could not prepeare the subtree query", SQLITE_ERROR);
    struct Reset {
        sqlite3_stmt* s;
        ~Reset() { sqlite3_reset(s); }
        sqlite3_stmt* get() const { return s; }
    } children{raw};
    struct Row {
        unsigned long long inode, fidRow;
        int type;
    };
    std::vector<Row> folders;   // every folder reached, each before its sub-folders
    std::vector<Row> todo{{inode, fidsRowId, 1}};
    std::vector<Row> found;
    std::unordered_set<unsigned long long> seen;
    while (!todo.empty()) {
        Row f = todo.back();
        todo.pop_back();
        // A damaged catalogue may hold a folder among its own descendants.
        if (!seen.insert(f.inode).second) continue;
        if (logFolders) g_log.DebugLvl(function, 6, "Inode[%llu] FidRowId[%llu]", f.inode, f.fidRow);
        folders.push_back(f);
        found.clear();
        BindInt64(children.get(), 1, static_cast<long long>(f.inode), function, "PINODE Bind failed");
        while (StepRow(children.get(), function)) {
            // A row with a NULL cell ends this folder's level, as a row
            // callback stopping its query would.
            bool null = false;
            for (int c = 0; c < 3; ++c) null = null || sqlite3_column_type(children.get(), c) == SQLITE_NULL;
            if (null) {
                g_log.Error(nullRowFunction, "INODE,FID_ROWID,FILE_TYPE cannot be NULL");
                break;
            }
            found.push_back({static_cast<unsigned long long>(sqlite3_column_int64(children.get(), 0)),
                             static_cast<unsigned long long>(sqlite3_column_int64(children.get(), 1)),
                             sqlite3_column_int(children.get(), 2)});
        }
        ResetStmt(children.get(), function);
        for (const Row& c : found) {
            if (c.type == 1)
                todo.push_back(c);
            else if (!pendingChild || !pendingChild(c.inode, c.fidRow))
                DeleteEntry(c.inode, c.fidRow);
        }
    }
    // Sub-folders before the folders that hold them, the given folder last.
    int result = SQLITE_DONE;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) result = DeleteEntry(it->inode, it->fidRow);
    return result;
}

// The columns arrive as text in SELECT order: INODE, FID_ROWID, FILE_TYPE. Type 1 recurses, while
// other types lose their two rows at once; a nonzero return asks SQLite to stop the query.
int DeleteCallBack(void* db, int, char** values, char**) {
    try {
        if (!values || !values[0] || !values[1] || !values[2]) {
            g_log.Error("DeleteCallBack", "INODE,FID_ROWID,FILE_TYPE cannot be NULL");
            return -1;
        }
        DCSqliteDB* self = static_cast<DCSqliteDB*>(db);
        int type = atoi(values[2]);
        unsigned long long inode = static_cast<unsigned long long>(atoll(values[0]));
        unsigned long long fidRow = static_cast<unsigned long long>(atoll(values[1]));
        if (type == 1)
            self->RemoveFolderGivenInode(inode, fidRow);
        else
            self->DeleteEntry(inode, fidRow);
        return 0;
    } catch (const std::exception& e) {
        g_log.Error("DeleteCallBack", "eRRoR -- %s", e.what());
        static_cast<DCSqliteDB*>(db)->RemovalFailure_m = std::current_exception();
        return -1;
    } catch (...) {
        // Nothing may unwind through SQLite's C frames.
        g_log.Error("DeleteCallBack", "eRRoR -- %s", "unknown exception");
        static_cast<DCSqliteDB*>(db)->RemovalFailure_m = std::current_exception();
        return -1;
    }
}

void DCSqliteDB::DeleteDBEntries(const fsf_fid* fid) {
    DcGuard(g_log, "DCSqliteDB :: DeleteDBEntries", [&] { RemoveDuplicateFid(fid); });
}
