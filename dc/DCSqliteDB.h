// The per-volume database object. A volume's database folder holds two SQLite
// databases: the files database ".db.qz" (tables FILES and TIME) and the
// identifier database ".fid.qz" (table FIDS). DCSqliteDB owns one handle to
// each from OpenHandle (or CreateDb) to CloseHandle, keeps the prepared
// statements of every row operation, and carries the scan-time row
// operations, the identifier lookups and deletions, the journal operations and
// the database-versus-disk verification. One object is used by one thread at a
// time; objects of different volumes are independent. Hosts include the chief
// header dc/db_access.h, which brings in this class with everything around it.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <list>
#include <string>
#include <unordered_set>
#include <vector>

#include "dc/fid_ops.h"
#include "jrn/flr_jrn.h"
#include "base/fsf_fid.h"
#include "platform/FlrDriver.h"
#include "platform/KQHSM.h"
#include "platform/UDC_DBMS.h"
#include "platform/dc_export.h"

// A scan record: the lstat result of one entry, its identifier and its short
// name in the system's multibyte encoding.
struct StatFidName_s {
    struct stat stat;
    fsf_fid fid;
    std::string name;
};

// A scan record without the name.
struct StatFid_s {
    struct stat stat;
    fsf_fid fid;
};

// FILE_TYPE code of a mode's file-type bits (mode & 0xF000): 0 regular, 1
// folder, 2 symbolic link, 3 character device, 4 block device, 5 FIFO,
// 6 socket, 7 anything else. Never fails.
DC_EXPORT int GetFileType(unsigned int mode);

// Deletes the two databases of `folder` and their lock files, then the folder
// when it is left empty. Logs "Removing DC DB [%s]"; never reports a failure.
DC_EXPORT void RemoveDCDb(std::string folder);

// Row callback of DCSqliteDB::RemoveFolderGivenInode; db is the DCSqliteDB.
// 0 to go on, -1 (after an Error line) to stop the query. Never throws.
DC_EXPORT int DeleteCallBack(void* db, int columnCount, char** values, char** names);
// Row callback that stamps a child folder's subtree (UpdateTimeFieldRecursively
// on the row in values[0]); db is the DCSqliteDB. 0, or -1 on failure.
DC_EXPORT int UpdateTimeCallBack(void* db, int columnCount, char** columnValues,
                                 char** columnNames);
// Row callbacks of the two stale-row reports of DCSqliteDB::Verify.
// 0 to go on, -1 on a NULL cell or an exception.
DC_EXPORT int StaleFidCallBack(void* arg, int columns, char** values, char** names);
DC_EXPORT int StaleFilesCallBack(void* arg, int columns, char** values, char** names);

// FID_ROWID of a FILES row whose FIDS row is not written yet.
constexpr unsigned long long DC_PENDING_KEY = 9223372036854775807ULL;

class VerifySink;
class VerifyEntrySource;

class DC_EXPORT DCSqliteDB {
    friend class DCVerifyPass;  // the verification pass (dc/db_verify.cc)

public:
    // Builds the four paths below `folder` (no trailing slash); opens nothing.
    explicit DCSqliteDB(std::string folder);
    // Finalises the statements. CloseHandle must have been called; handles a
    // caller left open are closed here (their open transactions are committed
    // and the lock files released, but GRACEFUL_SHUTDOWN stays 0). Never
    // throws.
    virtual ~DCSqliteDB();
    DCSqliteDB(const DCSqliteDB&) = delete;
    DCSqliteDB& operator=(const DCSqliteDB&) = delete;

    // ---- Scan-time row operations (virtual slots 1 to 3) ----

    // Adds the FILES row (parent `pinode`) and the FIDS row of `record`;
    // type is a FILE_TYPE code or 7 (derive it from st_mode). Returns the new
    // FIDS key. Throws UDCException (type 3 for SQLite, 1 for a failed stub
    // check); when the FIDS row cannot be written or linked, both rows are
    // deleted again (UndoInsert).
    virtual unsigned long long Insert(StatFidName_s* record, unsigned long long pinode, int type);
    // Removes everything below the folder row `inode`, then the row itself and
    // the FIDS row `fidsRowId`. Returns the status of the last deletion.
    virtual int RemoveFolderGivenInode(unsigned long long inode, unsigned long long fidsRowId);
    // Removes every entry that carries `fid`, with everything below it.
    virtual void RemoveDuplicateFid(const fsf_fid* fid);

    // ---- Journal operations (virtual slots 4 to 11) ----

    virtual void CreateLink(const FlrJrnLinkRaw& rec, int time);
    virtual void Rename(const FlrJrnRenameRaw& rec, int time);
    virtual void SetAttr(const FlrJrnSetAttrRaw& rec, int time);
    virtual void SetAdditionalAttr(const fsf_fid* fid, int time);
    virtual void Stub(const FlrJrnStubRaw& rec, int time);
    virtual void UnStub(const FlrJrnUnStubRaw& rec, int time);
    virtual void Create(const FlrJrnCreateRaw& rec);
    virtual void Remove(const FlrJrnRemoveRaw& rec, unsigned long time);

    // ---- Lifecycle (virtual slot 12) ----

    // Commits the identifier database, then writes the reference time (minus
    // 600 s when above 600; 0 leaves TIME alone), marks the shutdown graceful
    // unless checkOnly and commits the files database last. Throws on
    // failure; both handles are then given up (GiveUpHandles) and the pair
    // stays marked as not closed gracefully.
    virtual void CloseHandle(unsigned long referenceTime, bool checkOnly);
    // Rolls back and closes whatever handles are open, releasing their lock
    // files, and finalises the statements; for a close that failed or a run
    // that is abandoned. Nothing of the open transactions is kept. Never
    // throws for SQLite failures (they are logged).
    void GiveUpHandles();

    // True when both databases and both lock files exist and are readable and
    // writable by this process.
    bool DoesDbExist();
    // Copies the two database paths (null pointers skipped).
    void GetDbPaths(std::string* dbPath, std::string* fidDbPath);
    // Replaces whatever is in the folder by a new, empty pair of databases and
    // leaves both closed. Throws UDCException on failure.
    void CreateDb();
    // Opens both databases. Unless checkOnly, marks them as open for work
    // (GRACEFUL_SHUTDOWN=0, committed before returning). False when either
    // cannot be opened (nothing stays open then); throws on other failures.
    // On an object already open it changes nothing and returns true.
    bool OpenHandle(bool checkOnly, bool openFlag);
    // A host's hook, run by every OpenHandle(false, ...) that succeeds, once
    // both databases are open and their work transaction has begun; null (the
    // default) runs nothing. A host uses it to add objects of its own to the
    // connections (TEMP triggers, an attached database) so that every row
    // operation of every caller in the process goes through them. The hook
    // must not throw and must leave both transactions open. Set it once,
    // before any database is opened; any thread may read it.
    typedef void (*OpenForWorkHook)(DCSqliteDB* db);
    static void SetOpenForWorkHook(OpenForWorkHook hook);
    // A statement of the host's own (for instance one that SQL functions of
    // the open hook run for every row) on the identifier connection when
    // fidDb, else on the files connection: prepared on the first call with
    // this `sql` (compared by address, so pass a constant), then the same
    // statement, until the object's statements are finalised (CloseHandle).
    // The object owns it: reset it after use, never finalise it. Null when
    // the connection is not open or preparing fails. Same thread as the
    // object's other operations.
    sqlite3_stmt* HostStatement(bool fidDb, const char* sql);
    // True, with TIME.TIME in *referenceTime, only after a full scan and a
    // graceful close. Throws when the query fails.
    bool GetReferenceTime(unsigned long* referenceTime);
    // True when TIME.VERSION is "10.1"; false on any failure (never throws).
    bool DBVersionCheck();
    // The usability test of an existing pair: all four files exist, both
    // databases open, a full scan completed and the last close was graceful,
    // and VERSION is "10.1". When folder lies below volume + "/", sets
    // dbOnVolume (never clears it) and fills dbFid and fidDbFid with the
    // identifiers of the two database files from driver->getFID. Leaves the
    // TIME row untouched. Never throws: failures are logged and give false.
    static bool IsDbGood(std::string folder, std::string volume, FlrDriver* driver,
                         bool& dbOnVolume, fsf_fid& dbFid, fsf_fid& fidDbFid);
    // Records a completed full scan (TIME, FULL_SCAN=1, DB_CREATION_TIME).
    // Returns 0; throws on failure.
    int UpdateTimesForFullScan();
    // Finalises every prepared statement and empties its slot. Never throws.
    void FinalizePreCompiledStatements();
    void SetDevt(unsigned long long devt);
    void LookForStubsDuringInsert();
    void LookForStubsDuringUpdate();

    // ---- Scan-time row operations (non-virtual) ----

    // Copies record and name into a StatFidName_s and calls Insert(.., 7).
    unsigned long long Insert(const char* name, StatFid_s* record, unsigned long long pinode);
    // Inserts the FILES row; resolves *type in place (7 -> GetFileType, 0 ->
    // 8 for a stub). fidsRowId 0 stores the pending key.
    void InsertFile(StatFidName_s* record, unsigned long long pinode, int* type,
                    unsigned long long fidsRowId);
    // Inserts the FIDS row (SEQNUM 0, RESCAN 0).
    void InsertFid(const fsf_fid* fid, unsigned long long filesRowId, int type);
    int UpdateFidRowIdInFilesDB(unsigned long long inode, unsigned long long fidsRowId);
    // Reads a FIDS row by key; true when it exists (outputs untouched if not).
    bool GetFidAndFilesRowId(unsigned long long fidsRowId, fsf_fid* fid,
                             unsigned long long* filesRowId);
    int Update1(unsigned long long inode, struct stat* st, fsf_fid* fid);
    int Update(unsigned long long inode, struct stat* st, unsigned long time);
    int UpdateSizeAndBlocks(unsigned long long inode, unsigned long long size,
                            unsigned long long blocks);
    void UpdateAtime(std::list<unsigned long long>& inodes, unsigned long atime);
    // Throws UDCE_LOGIC above 9223372036854775806.
    int UpdateSeqNum(unsigned long long fidsRowId, unsigned long long seqNum);
    // Calls the virtual RemoveDuplicateFid(fid).
    void DeleteDBEntries(const fsf_fid* fid);

    // ---- Identifier lookups, deletions, rescan marks ----

    // Number of FIDS rows carrying fid. Lists are appended to; scalar outputs
    // get the last row's values and stay untouched when no row matched.
    int GetFidTuple(const fsf_fid* fid, std::list<unsigned long long>* filesRowIds = nullptr,
                    unsigned long long* filesRowId = nullptr, unsigned long long* seqNum = nullptr,
                    bool* rescan = nullptr, unsigned long long* fidsRowId = nullptr,
                    std::list<unsigned long long>* fidsRowIds = nullptr);
    // True when the row exists; fid untouched otherwise.
    bool GetFidGivenFidsRowId(unsigned long long fidsRowId, fsf_fid* fid);
    // True when seqNum is above the SEQNUM of the identifier's only row.
    bool CheckSeqNum(const fsf_fid* fid, unsigned long long seqNum, int* count);
    bool IsFidFile(const fsf_fid* fid);
    int MarkForSelectiveRescan(unsigned long long fidsRowId);
    int GetRescanList(std::list<unsigned long long>* fidsRowIds);
    int ClearRescan();
    int DeleteInode(unsigned long long inode);
    int DeleteFidGivenRowId(unsigned long long fidsRowId);
    int DeleteFid(unsigned long long filesRowId);
    int DeleteEntry(unsigned long long inode, unsigned long long fidsRowId);

    // ---- Journal operations (non-virtual) and their row operations ----

    void MkDir(const FlrJrnMkDirRaw& rec);
    int RemoveDir(const FlrJrnRmDirRaw& rec, int time);
    int UpdateNlinkCtimeTime(unsigned long long inode, unsigned long time, int nlink);
    int UpdateCtimeTime(unsigned long long inode, unsigned long time);
    bool GetRowIdAndFileType(unsigned long long pinode, const char* name,
                             unsigned long long* inode, bool* notFolder,
                             unsigned long long* fidRowId);
    bool CheckDBToSeeIfThisIsAFolder(unsigned long long inode, int* fileType = nullptr);
    int GetNameFileTypePInodeAndFidRowId(unsigned long long inode, std::string* name,
                                         int* fileType, unsigned long long* pinode,
                                         unsigned long long* fidRowId);
    void FindWhichInodeCorrespondsToThisParentAndShortName(std::list<unsigned long long>& rows,
                                                           unsigned long long parent,
                                                           const char* shortName, int* fileType,
                                                           unsigned long long* row,
                                                           unsigned long long* fidRowId);
    bool UpdateTimeFieldRecursively(unsigned long long row);
    int PopulateSubFolderList(unsigned long long parent);
    bool GetStatInfo(unsigned long long row, struct stat* st, unsigned long* rowTime = nullptr);
    void CreateSymLink(const FlrJrnSymLinkRaw& rec, int time);
    void DeleteChildIfExists(unsigned long long parent, fsf_fid* fid, const char* name);
    int IfChildExists(unsigned long long parent, fsf_fid* fid, const char* name);

    // ---- Database-versus-disk verification ----

    // Walks the tree below root breadth first and logs every difference and
    // the stale rows; leaves RESCAN 1 on exactly the FIDS rows reached.
    // Throws UDCException type 5 when a folder cannot be read or an entry
    // cannot be examined; a missing root is logged and returns. An entry or
    // folder removed while the pass examines it is logged and skipped.
    void Verify(std::string root);
    // The same pass, also handing every difference, stale row and the final
    // counts to sink (dc/verify_sink.h; null: none). The log lines are the same.
    void Verify(std::string root, VerifySink* sink);
    // The same pass with the folders read by source (dc/verify_source.h;
    // null: the pass reads them itself), on the host's threads: the same
    // lines, report and marks. Not used while a test's entry hook is set.
    void Verify(std::string root, VerifySink* sink, VerifyEntrySource* source);
    // True when the folder is to be walked; rowId receives its FILES key.
    bool VerifyFolder(std::string path, unsigned long long parent, char* name,
                      unsigned long long& rowId, struct stat& info);
    // True when the entry was compared and marked.
    bool VerifyFile(std::string path, unsigned long long parent, char* name, struct stat& info);

    // ---- Access for the host tool and tests (the object keeps ownership) ----
    UDC_DBMS* FilesHandle() const { return FilesDb_m; }
    UDC_DBMS* FidHandle() const { return FidDb_m; }
    time_t OpenTime() const { return OpenTime_m; }
    unsigned long long Devt() const { return Devt_m; }

protected:
    // Removes everything below the folder row `inode`, then the folder's FILES
    // row and the FIDS row `fidsRowId`, walking with a work list (no
    // recursion, so any depth fits any stack). Every child that is not a
    // folder is first offered to pendingChild (when one is given) with its
    // FILES key and FID_ROWID; one it takes (returns true for) is its to
    // remove, the others are deleted with their FIDS rows. With logFolders,
    // each folder reached is logged at level 6 under `function`; a child row
    // with a NULL cell is logged under nullRowFunction and ends its folder's
    // level. Returns the
    // status of the last deletion; throws UDCException on failure.
    int RemoveSubtree(unsigned long long inode, unsigned long long fidsRowId,
                      const std::function<bool(unsigned long long, unsigned long long)>& pendingChild,
                      const char* function, bool logFolders, const char* nullRowFunction);

    // After a failed INSERT: whether its row went in all the same (a FAIL in
    // an AFTER trigger keeps it). The last inserted key is asked for the
    // value only this insert wrote: `sql` has ?1 for the key and ?2 for that
    // value and yields a row when both match. Counts of changes cannot tell,
    // as a trigger's own changes count too. Throws UDCException on failure.
    static bool InsertWentIn(UDC_DBMS* db, const char* sql, unsigned long long value, const char* function);
    // Takes back the rows of an Insert that failed: the FIDS row fidsKey (0
    // when it was not written) and then the FILES row filesKey. Never leaves
    // a row naming a key it does not own after one failure on the way: a
    // FIDS row that cannot be deleted keeps its FILES row, linked to it; a
    // FILES row that cannot be deleted gets the pending key. Never throws
    // (failures are logged).
    void UndoInsert(unsigned long long filesKey, unsigned long long fidsKey);

    // Shared statement handling. Prepare returns *slot, preparing `sql` on db
    // first when the slot is empty; throws UDCException(function, UDCE_SQLITE,
    // errText, rc) when preparing fails or yields no statement.
    sqlite3_stmt* PrepareStmt(sqlite3_stmt** slot, UDC_DBMS* db, const char* sql,
                              const char* function, const char* errText);
    // Binds; throw UDCException(function, UDCE_SQLITE, errText, rc) on failure.
    static void BindInt(sqlite3_stmt* stmt, int index, int value, const char* function,
                        const char* errText);
    static void BindInt64(sqlite3_stmt* stmt, int index, long long value, const char* function,
                          const char* errText);
    // Text bound without a copy: `text` must live until the statement has run.
    static void BindText(sqlite3_stmt* stmt, int index, const char* text, const char* function,
                         const char* errText);
    // sqlite3_step: true for a row, false for done; any other result throws
    // "Could not execute prepeared query".
    static bool StepRow(sqlite3_stmt* stmt, const char* function);
    // sqlite3_reset; a non-zero result throws "sqlite3_reset failed".
    static void ResetStmt(sqlite3_stmt* stmt, const char* function);
    // Binds a time in seconds to one of the time columns (ATIME, MTIME, CTIME,
    // TIME). Times are stored as full 64-bit values so that times after
    // January 2038 are kept exactly instead of wrapping; read them back with
    // sqlite3_column_int64. Throws as BindInt.
    static void BindTime(sqlite3_stmt* stmt, int index, long long seconds, const char* function,
                         const char* errText);
    // Prepares sql in *slot on db (once), binds key to ?1 and runs it; the
    // handle's status. Failures are logged under function and passed on.
    int RunKeyedStmt(sqlite3_stmt** slot, UDC_DBMS* db, const char* sql, const char* function,
                     const char* prepareError, const char* bindError, unsigned long long key);
    // One value of RunBoundStmt: bound as a 64-bit integer to ?index.
    struct BoundValue {
        int index;
        long long value;
        const char* bindError;
    };
    // Prepares sql in *slot on db (once), binds the values and runs it; the
    // handle's status. Failures are logged under function and passed on.
    int RunBoundStmt(sqlite3_stmt** slot, UDC_DBMS* db, const char* sql, const char* function,
                     const char* prepareError, std::initializer_list<BoundValue> values);
    // Binds inode to ?1 of the query st and steps to its row. When there is
    // none, logs "Could not find an entry with Inode:%llu" under function and
    // raises "DB Inconsistent" (the statement reset).
    static void StepRowOfInode(sqlite3_stmt* st, unsigned long long inode, const char* function);
    // The first of rows whose PINODE is parent and whose NAME is `wanted`
    // (already UTF-8); 0 when none. Fills the non-null fileType and fidRowId
    // from that row. A listed row without a FILES row raises "DB Inconsistent".
    unsigned long long FindNamedRow(const std::list<unsigned long long>& rows, unsigned long long parent,
                                    const std::string& wanted, int* fileType, unsigned long long* fidRowId);
    // The stub statements: runs the statement in *slot (prepared from sql on
    // the files database) once for every name of fid, with ?1 = type, ?2 =
    // *ctime when ctime is not null, ?3 = the current time and ?4 = the row.
    void SetStubType(sqlite3_stmt** slot, const char* sql, const fsf_fid& fid, int type, const long long* ctime,
                     const char* function);
    // Binds ?1..?9 (MODE, NLINK, UID, GID, SIZE, BLOCKSUSED, ATIME, MTIME,
    // CTIME) of the two stat-row updates from st. Throws as BindInt.
    static void BindStatColumns(sqlite3_stmt* stmt, const struct stat* st, const char* function);
    // The FILES visited marks of a verification pass.
    bool IsVisited(unsigned long long inode) const;
    void MarkVisited(unsigned long long inode);

    // Members, in declaration order.
    std::string DbPath_m;          // folder + "/.db.qz"
    std::string DbLockPath_m;      // DbPath_m + ".lock"
    std::string FidDbPath_m;       // folder + "/.fid.qz"
    std::string FidDbLockPath_m;   // FidDbPath_m + ".lock"
    std::string DbFolder_m;        // folder
    char* NameBuffer_m;            // 512 bytes, owned; verification pass
    unsigned long long* IntArray_m;  // 4 integers, owned; identifier split
    time_t StampTime_m;            // TIME written by the rename subtree walk
    FlrDriver FlrDriver_m;
    bool LookForStubsDuringInsert_m;
    bool LookForStubsDuringUpdate_m;
    KQHSMLowLevelKQFS HsmClient_m;

    // The 28 statement slots, null until first use.
    sqlite3_stmt* InsertFileStmt_m;
    sqlite3_stmt* InsertFidStmt_m;
    sqlite3_stmt* UpdateSeqNumStmt_m;
    sqlite3_stmt* StubStmt_m;
    sqlite3_stmt* UnStubStmt_m;
    sqlite3_stmt* DeleteInodeStmt_m;
    sqlite3_stmt* DeleteFidStmt_m;
    sqlite3_stmt* UpdateNlinkCtimeTimeStmt_m;
    sqlite3_stmt* UpdateCtimeTimeStmt_m;
    sqlite3_stmt* RenameStmt_m;
    sqlite3_stmt* GetFidTupleStmt_m;
    sqlite3_stmt* UpdateTimeFieldRecursivelyStmt_m;
    sqlite3_stmt* ClearRescanStmt_m;
    sqlite3_stmt* GetRescanListStmt_m;
    sqlite3_stmt* GetFidGivenFidsRowIdStmt_m;
    sqlite3_stmt* GetStatInfoStmt_m;
    sqlite3_stmt* GetRowIdAndFileTypeStmt_m;
    sqlite3_stmt* MarkForSelectiveRescanStmt_m;
    sqlite3_stmt* GetFidAndFilesRowIdStmt_m;
    sqlite3_stmt* DeleteFidGivenRowIdStmt_m;
    sqlite3_stmt* UpdateAtimeStmt_m;
    sqlite3_stmt* UpdateStmt_m;
    sqlite3_stmt* UpdateFidRowIdInFilesDBStmt_m;
    sqlite3_stmt* UpdateSizeAndBlocksStmt_m;
    sqlite3_stmt* Update1Stmt_m;
    sqlite3_stmt* PopulateSubFolderListStmt_m;
    sqlite3_stmt* CheckDBToSeeIfThisIsAFolderStmt_m;
    sqlite3_stmt* GetNameFileTypePInodeAndFidRowIdStmt_m;

    char* Query_m;                 // 1024 bytes, owned; statement texts
    time_t OpenTime_m;             // time of the last successful OpenHandle
    unsigned long long Devt_m;     // device number (SetDevt)
    std::list<unsigned long long> SubFolderList_m;  // rename subtree work list
    UDC_DBMS* FilesDb_m;           // owned; null when closed
    UDC_DBMS* FidDb_m;             // owned; null when closed
    // Successful OpenHandle calls that opened the pair: tells what a
    // specialisation counted during one open from what it counted before.
    unsigned long long OpenCount_m = 0;

    // Visited marks of the FILES rows during one verification pass (kept
    // apart from the stored columns): one bit per INODE for dense keys, a set
    // for keys too large for the bit vector.
    std::vector<bool> VisitedFiles_m;
    std::unordered_set<unsigned long long> VisitedFilesSparse_m;

    // SetAttr's statements, one per shape of its SET list (which columns it
    // sets and how it ends), prepared on first use with bound values and
    // finalised with the slots above.
    std::vector<std::pair<unsigned, sqlite3_stmt*>> SetAttrStmts_m;
    // HostStatement's statements, by the address of their text and the
    // connection; finalised with the others.
    std::vector<std::pair<std::pair<const char*, bool>, sqlite3_stmt*>> HostStmts_m;
    void FinalizeSetAttrStatements();

public:
    // The exception that made a removal row callback (DeleteCallBack,
    // DeleteCallBack1) stop its query. The removal that ran the query throws
    // it on instead of deleting the folder's own rows over a subtree it could
    // not remove. Set by the callbacks only.
    std::exception_ptr RemovalFailure_m;
};

// Sizes of the owned buffers.
constexpr size_t DC_NAME_BUFFER_SIZE = 512;
constexpr size_t DC_QUERY_BUFFER_SIZE = 1024;
