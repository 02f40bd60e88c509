// Lifecycle of a volume's pair of databases: construction, removal, creation
// with the fixed schema, open and close with the graceful-shutdown and
// reference-time bookkeeping, and the usability test IsDbGood.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "dc/db_access.h"
#include "dc/db_health.h"
#include "platform/EvDebug.h"
#include "platform/QZPlatformInfo.h"
#include "platform/UDCException.h"

// Builds, opens, closes and judges the two SQLite files of one volume folder. CreateDb lays down
// the schema and closes the pair again; OpenHandle then takes both handles, and CloseHandle
// finalises the statements before giving the handles back. The single row of TIME carries the
// state between runs: a working open sets GRACEFUL_SHUTDOWN to 0, a working close sets it to 1,
// and UpdateTimesForFullScan sets FULL_SCAN. IsDbGood reads that row through a check-only open, so
// that testing a pair does not alter the marks it tests.
static EvDebug g_log;

namespace {

// INODE is an INTEGER PRIMARY KEY and therefore SQLite's own rowid. FID_ROWID points to a FIDS row
// and FIDS.FILES_ROWID points back; the tables live in separate database files, where SQLite
// cannot enforce a foreign key, so the row operations must keep both sides in step.
const char* const kFilesTable =
    "CREATE TABLE FILES ( INODE INTEGER PRIMARY KEY, FID_ROWID sqlite_uint64, PINODE "
    "sqlite_uint64, MODE INTEGER UNSIGNED, NLINK INTEGER UNSIGNED, UID INTEGER UNSIGNED, GID "
    "INTEGER UNSIGNED, SIZE sqlite_int64, BLOCKSUSED sqlite_int64, ATIME INTEGER UNSIGNED, MTIME "
    "INTEGER UNSIGNED, CTIME INTEGER UNSIGNED,TIME INTEGER UNSIGNED,FILE_TYPE INTEGER, NAME TEXT )";
// GetReferenceTime, DBVersionCheck and the UPDATE statements here have no WHERE clause, so they
// rely on this table holding exactly one row.
const char* const kTimeTable =
    "CREATE TABLE TIME ( TIME INTEGER UNSIGNED , FULL_SCAN INTEGER UNSIGNED, DB_CREATION_TIME "
    "INTEGER UNSIGNED, TOTAL_CHANGES sqlite_uint64 , VERSION TEXT,GRACEFUL_SHUTDOWN INTEGER )";
// FULL_SCAN starts at 0, so a new pair fails GetReferenceTime, even though its shutdown mark is 1,
// until a full scan has been recorded. The version text must stay equal to the one DBVersionCheck
// compares with.
const char* const kTimeRow = "INSERT INTO TIME VALUES (0,0,0,0,'10.1',1)";
// Finding the children of a folder means searching by PINODE; without the index each such search
// would read the whole FILES table.
const char* const kPinodeIndex = "CREATE INDEX IF NOT EXISTS IN_PINODE ON FILES(PINODE)";
const char* const kFidsTable =
    "CREATE TABLE FIDS ( FIDS_ROWID INTEGER PRIMARY KEY, FILES_ROWID sqlite_int64 , SEQNUM "
    "sqlite_unit64, RESCAN INTEGER,FID1 sqlite_uint64, FID2 sqlite_uint64,FID3 sqlite_uint64,FID4 "
    "sqlite_uint64 )";
// Not UNIQUE on purpose of the schema's users: GetFidTuple counts the rows that carry one
// identifier and can return several.
const char* const kFidIndex = "CREATE INDEX IN_FID ON FIDS (FID1,FID2,FID3,FID4)";
// SQLite accepts a new text encoding only while a database is still empty, so CreateDb runs these
// before the first CREATE TABLE. case_sensitive_like is a setting of the connection and is not
// stored in the file.
const char* const kPragmas[] = {"PRAGMA case_sensitive_like=1", "PRAGMA encoding = \"UTF-8\"",
                                "PRAGMA legacy_file_format = OFF"};

std::atomic<DCSqliteDB::OpenForWorkHook> g_openForWorkHook{nullptr};

void Run(UDC_DBMS* db, const char* function, const char* sql) {
    g_log.DebugLvl(function, 3, "Executing : %s ", sql);
    db->exec_query(sql);
}

}  // namespace

DCSqliteDB::DCSqliteDB(std::string folder)
    : NameBuffer_m(nullptr),
      IntArray_m(nullptr),
      StampTime_m(0),
      LookForStubsDuringInsert_m(false),
      LookForStubsDuringUpdate_m(false),
      InsertFileStmt_m(nullptr),
      InsertFidStmt_m(nullptr),
      UpdateSeqNumStmt_m(nullptr),
      StubStmt_m(nullptr),
      UnStubStmt_m(nullptr),
      DeleteInodeStmt_m(nullptr),
      DeleteFidStmt_m(nullptr),
      UpdateNlinkCtimeTimeStmt_m(nullptr),
      UpdateCtimeTimeStmt_m(nullptr),
      RenameStmt_m(nullptr),
      GetFidTupleStmt_m(nullptr),
      UpdateTimeFieldRecursivelyStmt_m(nullptr),
      ClearRescanStmt_m(nullptr),
      GetRescanListStmt_m(nullptr),
      GetFidGivenFidsRowIdStmt_m(nullptr),
      GetStatInfoStmt_m(nullptr),
      GetRowIdAndFileTypeStmt_m(nullptr),
      MarkForSelectiveRescanStmt_m(nullptr),
      GetFidAndFilesRowIdStmt_m(nullptr),
      DeleteFidGivenRowIdStmt_m(nullptr),
      UpdateAtimeStmt_m(nullptr),
      UpdateStmt_m(nullptr),
      UpdateFidRowIdInFilesDBStmt_m(nullptr),
      UpdateSizeAndBlocksStmt_m(nullptr),
      Update1Stmt_m(nullptr),
      PopulateSubFolderListStmt_m(nullptr),
      CheckDBToSeeIfThisIsAFolderStmt_m(nullptr),
      GetNameFileTypePInodeAndFidRowIdStmt_m(nullptr),
      Query_m(nullptr),
      OpenTime_m(0),
      Devt_m(0),
      FilesDb_m(nullptr),
      FidDb_m(nullptr) {
    // The pointers are already null from the initialiser list, so the handler can delete all three
    // buffers whichever allocation threw. It has to, because C++ does not run the destructor of an
    // object whose constructor failed.
    try {
        DbPath_m = folder + "/.db.qz";
        DbLockPath_m = DbPath_m + ".lock";
        FidDbPath_m = folder + "/.fid.qz";
        FidDbLockPath_m = FidDbPath_m + ".lock";
        DbFolder_m = folder;
        NameBuffer_m = new char[DC_NAME_BUFFER_SIZE]();
        IntArray_m = new unsigned long long[4]();
        Query_m = new char[DC_QUERY_BUFFER_SIZE]();
        StampTime_m = time(nullptr);
    } catch (const std::exception& e) {
        g_log.Error("DCSqliteDB :: DCSqliteDB", "eRRoR -- %s", e.what());
        delete[] NameBuffer_m;
        delete[] IntArray_m;
        delete[] Query_m;
        throw;
    }
}

DCSqliteDB::~DCSqliteDB() {
    try {
        FinalizePreCompiledStatements();
        // Handles left open by a caller that skipped CloseHandle are closed
        // here so that their lock files are released; GRACEFUL_SHUTDOWN stays
        // 0 on disk, so the pair is not trusted afterwards. (A failed close
        // has already given its handles up.)
        delete FidDb_m;
        delete FilesDb_m;
        FilesDb_m = nullptr;
        FidDb_m = nullptr;
    } catch (const std::exception& e) {
        g_log.Error("DCSqliteDB :: ~DCSqliteDB", "eRRoR -- %s", e.what());
    }
    delete[] NameBuffer_m;
    delete[] IntArray_m;
    delete[] Query_m;
}

void DCSqliteDB::GiveUpHandles() {
    FinalizePreCompiledStatements();
    for (UDC_DBMS** h : {&FilesDb_m, &FidDb_m}) {
        if (!*h) continue;
        (*h)->rollbackdb();
        delete *h;
        *h = nullptr;
    }
}

void RemoveDCDb(std::string folder) {
    g_log.Debug("RemoveDCDb", "Removing DC DB [%s]", folder.c_str());
    std::string db = folder + "/.db.qz";
    std::string dbLock = db + ".lock";
    std::string fid = folder + "/.fid.qz";
    std::string fidLock = fid + ".lock";
    if (access(folder.c_str(), F_OK) != 0) return;
    // A process that died with the databases open leaves SQLite's journal
    // files beside them; they belong to the databases being deleted and
    // would otherwise keep the folder alive, so a rebuild could never start.
    auto unlinkDb = [](const std::string& path) {
        unlink(path.c_str());
        for (const char* ext : {"-journal", "-wal", "-shm"}) unlink((path + ext).c_str());
    };
    unlinkDb(db);
    unlink(dbLock.c_str());
    unlinkDb(fid);
    unlink(fidLock.c_str());
    // The host's change store lives beside the pair and describes its rows
    // (docs/change-store.md); it goes with them. A transaction that wrote
    // both may have left a super-journal ".db.qz-mj..." behind.
    unlinkDb(folder + "/changes.dcq");
    if (DIR* d = opendir(folder.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strncmp(e->d_name, ".db.qz-mj", 9) == 0) unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
    rmdir(folder.c_str());
}

// access() checks with the real user id, not the effective one. A missing lock file alone is
// enough for false.
bool DCSqliteDB::DoesDbExist() {
    const std::string* paths[] = {&DbPath_m, &DbLockPath_m, &FidDbPath_m, &FidDbLockPath_m};
    for (const std::string* p : paths)
        if (access(p->c_str(), R_OK | W_OK) != 0) return false;
    return true;
}

void DCSqliteDB::GetDbPaths(std::string* dbPath, std::string* fidDbPath) {
    if (dbPath) *dbPath = DbPath_m;
    if (fidDbPath) *fidDbPath = FidDbPath_m;
}

void DCSqliteDB::CreateDb() {
    static const char* kFn = "DCSqliteDB :: CreateDb";
    std::unique_ptr<UDC_DBMS> files, fids;
    try {
        RemoveDCDb(DbFolder_m);
        if (access(DbFolder_m.c_str(), F_OK) == 0)
            throw UDCException(kFn, UDCE_LOGIC, "Failed to clean up the stale db", 0);
        // mkdir creates just the last path component, so the parent must exist. Mode 0700 keeps
        // other users out of the databases.
        if (mkdir(DbFolder_m.c_str(), 0700) != 0) {
            // errno is saved first because building the exception may make calls that change it.
            int err = errno;
            throw UDCException(kFn, UDCE_SYSTEM, "Unable to Create the DATACLASS Dir", err);
        }
        // 1024 is the value in place before the setting is looked up. SQLite fixes the page size
        // when it first writes a database, hence SetPageSize before opendb and before the first
        // table.
        unsigned long pageSize = 1024;
        QZPlatformInfo().getNumber("DataClassification", "SqlitePageSize", &pageSize);

        files.reset(new UDC_DBMS(DbPath_m.c_str(), 2, 0, false));
        files->SetPageSize(static_cast<int>(pageSize));
        if (!files->opendb(false)) throw UDCException(kFn, UDCE_SYSTEM, "Unable to Open FilesDb", 0);
        fids.reset(new UDC_DBMS(FidDbPath_m.c_str(), 2, 0, false));
        fids->SetPageSize(static_cast<int>(pageSize));
        if (!fids->opendb(false)) throw UDCException(kFn, UDCE_SYSTEM, "Unable to open FidDb", 0);

        for (const char* pragma : kPragmas) {
            g_log.DebugLvl(kFn, 3, "Executing : %s ", pragma);
            files->exec_query(pragma);
            fids->exec_query(pragma);
        }
        // The list runs in order: TIME must exist before its row is inserted, and FILES before its
        // index.
        for (const char* sql : {kFilesTable, kTimeTable, kTimeRow, kPinodeIndex})
            Run(files.get(), kFn, sql);
        for (const char* sql : {kFidsTable, kFidIndex}) Run(fids.get(), kFn, sql);

        // Each handle keeps a transaction open until closedb, so the new schema is complete on
        // disk only after these calls.
        files->closedb(false);
        fids->closedb(false);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

bool DCSqliteDB::OpenHandle(bool checkOnly, bool openFlag) {
    static const char* kFn = "DCSqliteDB :: OpenHandle";
    try {
        // A second open must not replace the open handles: their transaction
        // and locks would be lost with them.
        if (FilesDb_m && FidDb_m) {
            g_log.DebugLvl(kFn, 3, "The databases of %s are already open", DbFolder_m.c_str());
            return true;
        }
        if (FilesDb_m || FidDb_m) {
            g_log.Error(kFn, "eRRoR -- %s", "only one of the databases is open; refusing to open again");
            return false;
        }
        auto open = [&](const std::string& path) -> UDC_DBMS* {
            std::unique_ptr<UDC_DBMS> h(new UDC_DBMS(path.c_str(), 2, 0, false));
            bool ok = false;
            try {
                ok = h->opendb(openFlag);
            } catch (const std::exception& e) {
                g_log.Error(kFn, "Mitigated eRRoR -- %s", e.what());
            }
            return ok ? h.release() : nullptr;
        };
        FilesDb_m = open(DbPath_m);
        if (!FilesDb_m) return false;
        FidDb_m = open(FidDbPath_m);
        if (!FidDb_m) {
            try {
                FilesDb_m->closedb(false);
            } catch (const std::exception& e) {
                g_log.Error(kFn, "Mitigated eRRoR -- %s", e.what());
            }
            delete FilesDb_m;
            FilesDb_m = nullptr;
            return false;
        }
        ++OpenCount_m;
        if (!checkOnly) {
            Run(FilesDb_m, kFn, "UPDATE TIME SET GRACEFUL_SHUTDOWN=0");
            // The handle holds one transaction until closedb. Commit the mark
            // now: a process killed before CloseHandle must leave 0 on disk,
            // or the next IsDbGood would trust a pair that lost every change
            // made since this open. The new transaction is taken the way the
            // handle takes its own, so readers elsewhere are not shut out.
            FilesDb_m->exec_query("END TRANSACTION");
            FilesDb_m->exec_query("BEGIN IMMEDIATE");
            if (OpenForWorkHook hook = g_openForWorkHook.load()) hook(this);
        }
        OpenTime_m = time(nullptr);
        return true;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void DCSqliteDB::SetOpenForWorkHook(OpenForWorkHook hook) { g_openForWorkHook.store(hook); }

void DCSqliteDB::CloseHandle(unsigned long referenceTime, bool checkOnly) {
    static const char* kFn = "DCSqliteDB :: CloseHandle";
    FinalizePreCompiledStatements();
    try {
        // The identifier database is committed first and the files database,
        // with the graceful mark, last: the mark reaches the disk only after
        // every row it vouches for. OpenHandle committed 0, so a kill or a
        // failure anywhere before the last commit leaves the pair untrusted.
        if (FidDb_m) {
            FidDb_m->closedb(false);
            delete FidDb_m;
            FidDb_m = nullptr;
        }
        if (FilesDb_m) {
            if (referenceTime != 0) {
                if (referenceTime > 600) referenceTime -= 600;
                char q[64];
                snprintf(q, sizeof q, "UPDATE TIME SET TIME=%lu", referenceTime);
                FilesDb_m->exec_query(q);
            }
            if (!checkOnly) Run(FilesDb_m, kFn, "UPDATE TIME SET GRACEFUL_SHUTDOWN=1");
            FilesDb_m->closedb(false);
            delete FilesDb_m;
            FilesDb_m = nullptr;
        }
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        // A failed commit may already have been rolled back by SQLite, so a
        // second close could mark a pair complete that lost its rows. Give
        // both handles up: the pair stays untrusted on disk.
        GiveUpHandles();
        throw;
    }
}

bool DCSqliteDB::GetReferenceTime(unsigned long* referenceTime) {
    static const char* kFn = "DCSqliteDB :: GetReferenceTime";
    try {
        if (!FilesDb_m) throw UDCException(kFn, UDCE_LOGIC, "The files database is not open", 0);
        const char* sql = "SELECT TIME,FULL_SCAN,GRACEFUL_SHUTDOWN FROM TIME";
        g_log.DebugLvl(kFn, 3, "Executing : %s ", sql);
        FilesDb_m->exec_query_get_table(sql);
        if (FilesDb_m->rows_m < 1 || FilesDb_m->cols_m < 3) return false;
        char** row = FilesDb_m->result_m + FilesDb_m->cols_m;
        // A NULL cell reads as 0, which never passes the rule.
        DbTimeRow t;
        t.fullScan = row[1] ? static_cast<unsigned int>(atoi(row[1])) : 0;
        t.graceful = row[2] ? static_cast<unsigned int>(atoi(row[2])) : 0;
        if (DbTimeRowComplete(t)) {
            if (referenceTime) *referenceTime = row[0] ? strtoul(row[0], nullptr, 10) : 0;
            return true;
        }
        g_log.Error(kFn, "FULL_SCAN[%u] GRACEFUL_SHUTDOWN[%u]", t.fullScan, t.graceful);
        return false;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

bool DCSqliteDB::DBVersionCheck() {
    static const char* kFn = "DCSqliteDB :: DBVersionCheck";
    try {
        if (!FilesDb_m) throw UDCException(kFn, UDCE_LOGIC, "The files database is not open", 0);
        const char* sql = "SELECT VERSION FROM TIME";
        g_log.DebugLvl(kFn, 3, "Executing : %s ", sql);
        FilesDb_m->exec_query_get_table(sql);
        if (FilesDb_m->rows_m < 1 || FilesDb_m->cols_m < 1) return false;
        const char* v = FilesDb_m->result_m[FilesDb_m->cols_m];
        if (!v) return false;
        DbTimeRow t;
        t.version = v;
        return DbTimeRowVersionOk(t);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        return false;
    }
}

bool DCSqliteDB::IsDbGood(std::string folder, std::string volume, FlrDriver* driver,
                          bool& dbOnVolume, fsf_fid& dbFid, fsf_fid& fidDbFid) {
    return CheckDbHealth(folder, volume, driver, dbOnVolume, dbFid, fidDbFid).state ==
           DbHealthState::kGood;
}

// Stores the current time as it is, without the reduction made by CloseHandle; a later CloseHandle
// with a non-zero time overwrites TIME but not DB_CREATION_TIME. Failures appear in the log under
// "UpdateTimes".
int DCSqliteDB::UpdateTimesForFullScan() {
    try {
        if (!FilesDb_m)
            throw UDCException("DCSqliteDB :: UpdateTimes", UDCE_LOGIC,
                               "The files database is not open", 0);
        unsigned long now = static_cast<unsigned long>(time(nullptr));
        char q[128];
        snprintf(q, sizeof q, "UPDATE TIME SET TIME=%lu,FULL_SCAN=1,DB_CREATION_TIME=%lu", now, now);
        FilesDb_m->exec_query(q);
        return SQLITE_OK;
    } catch (const std::exception& e) {
        g_log.Error("DCSqliteDB :: UpdateTimes", "eRRoR -- %s", e.what());
        throw;
    }
}

void DCSqliteDB::FinalizePreCompiledStatements() {
    sqlite3_stmt** slots[] = {
        &InsertFileStmt_m, &InsertFidStmt_m, &UpdateSeqNumStmt_m, &StubStmt_m, &UnStubStmt_m,
        &DeleteInodeStmt_m, &DeleteFidStmt_m, &UpdateNlinkCtimeTimeStmt_m, &UpdateCtimeTimeStmt_m,
        &RenameStmt_m, &GetFidTupleStmt_m, &UpdateTimeFieldRecursivelyStmt_m, &ClearRescanStmt_m,
        &GetRescanListStmt_m, &GetFidGivenFidsRowIdStmt_m, &GetStatInfoStmt_m,
        &GetRowIdAndFileTypeStmt_m, &MarkForSelectiveRescanStmt_m, &GetFidAndFilesRowIdStmt_m,
        &DeleteFidGivenRowIdStmt_m, &UpdateAtimeStmt_m, &UpdateStmt_m,
        &UpdateFidRowIdInFilesDBStmt_m, &UpdateSizeAndBlocksStmt_m, &Update1Stmt_m,
        &PopulateSubFolderListStmt_m, &CheckDBToSeeIfThisIsAFolderStmt_m,
        &GetNameFileTypePInodeAndFidRowIdStmt_m};
    static_assert(sizeof slots / sizeof slots[0] == 28, "one entry per statement slot");
    for (sqlite3_stmt** slot : slots) {
        if (*slot) {
            // Every operation resets its statement after use, so a non-zero
            // result means a statement was left in a failed step. The slot is
            // released either way.
            int rc = sqlite3_finalize(*slot);
            *slot = nullptr;
            if (rc != SQLITE_OK)
                g_log.Error("DCSqliteDB :: FinalizePreCompiledStatements", "eRRoR -- %s",
                            "sqlite3_finalize failed");
        }
    }
    FinalizeSetAttrStatements();
}

// Only stores the number; the databases are not touched.
void DCSqliteDB::SetDevt(unsigned long long devt) { Devt_m = devt; }
// This switch and the next start as false and are one-way: the class declares no call that turns
// them off again for the object.
void DCSqliteDB::LookForStubsDuringInsert() { LookForStubsDuringInsert_m = true; }
void DCSqliteDB::LookForStubsDuringUpdate() { LookForStubsDuringUpdate_m = true; }
