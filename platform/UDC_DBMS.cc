// The database handle: one SQLite connection, one transaction from open to
// close, an advisory lock on "<path>.lock" while open.
#include "platform/UDC_DBMS.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/EvDebug.h"
#include "platform/UDCException.h"

// Keeps one SQLite connection inside a single transaction for as long as it is open, guarded by a
// flock on a separate lock file. opendb takes the lock, opens the connection and begins the
// transaction; statements then run inside it until closedb commits or rollbackdb discards.
// Statement failures pass through NoteFailure, which compares SQLite's autocommit state before and
// after to learn whether the transaction was lost. If so, CheckTransaction blocks further exec
// calls and the commit until rollbackdb resets the handle.
static EvDebug g_log;

UDC_DBMS::UDC_DBMS(const char* path, int mode, int wait, bool)
    : path_(path ? path : ""), mode_(mode), wait_(wait < 0 ? 0 : wait) {}

// The lock is released last, after the connection has been closed. Every step is guarded by its
// own state, so the call also works on a handle that never opened or is already closed.
void UDC_DBMS::rollbackdb() {
    if (db_m) {
        FreeTable();
        // Autocommit is off only while a transaction is open. If SQLite has already ended it,
        // ROLLBACK would itself be an error, so it is skipped.
        if (!sqlite3_get_autocommit(db_m)) {
            char* err = nullptr;
            int rc = sqlite3_exec(db_m, "ROLLBACK", nullptr, nullptr, &err);
            if (rc != SQLITE_OK)
                g_log.Error("UDC_DBMS :: rollbackdb", "rollback failed [%s]: %s", path_.c_str(),
                            err ? err : sqlite3_errstr(rc));
            sqlite3_free(err);
        }
        sqlite3_close_v2(db_m);
        db_m = nullptr;
    }
    // Cleared even when no connection is open, so that the handle can go through opendb again.
    transactionLost_ = false;
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

// Destroying an open handle commits its changes. A caller that wants them dropped must call
// rollbackdb first.
UDC_DBMS::~UDC_DBMS() {
    if (db_m) {
        try {
            closedb(false);
        } catch (const UDCException& e) {
            // The commit failed; nothing more can be saved. Give the
            // connection up so the lock is released.
            g_log.Error("UDC_DBMS :: ~UDC_DBMS", "eRRoR -- %s", e.what());
            sqlite3_close_v2(db_m);
            db_m = nullptr;
        }
    }
    FreeTable();
    // A closedb that succeeded has already set lockFd_ to -1. This covers the failed commit, where
    // closedb throws before it reaches the lock.
    if (lockFd_ >= 0) ::close(lockFd_);
}

// Only remembers the value, which opendb applies, so it must be called before opendb. Zero or less
// leaves SQLite's default in place.
void UDC_DBMS::SetPageSize(int bytes) { pageSize_ = bytes; }

void UDC_DBMS::Fail(const char* function, const char* what, int rc) {
    std::string msg = std::string(what) + " [" + path_ + "]: " +
                      (db_m ? sqlite3_errmsg(db_m) : sqlite3_errstr(rc));
    throw UDCException(function, UDCE_SQLITE, msg.c_str(), rc);
}

bool UDC_DBMS::opendb(bool) {
    static const char* kFn = "UDC_DBMS :: opendb";
    // Opening twice is harmless: the running transaction and the lock stay as they are.
    if (db_m) return true;
    bool readOnly = mode_ == 1;
    std::string lockPath = path_ + ".lock";
    // The lock file keeps a second process from writing the same database;
    // readers share it.
    int fd = ::open(lockPath.c_str(), (readOnly ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC, 0600);
    // A reader needs the lock file to exist before it can share the lock, so a missing one is
    // created here.
    if (fd < 0 && readOnly) fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && !readOnly) {
        g_log.Error(kFn, "cannot open lock file %s: %s", lockPath.c_str(), strerror(errno));
        return false;
    }
    if (fd >= 0) {
        int op = readOnly ? LOCK_SH : LOCK_EX;
        // The lock is tried at least once even with a wait of 0. The clock counts whole seconds,
        // so a wait of 5 ends after somewhere between 4 and 5 seconds, with a try about every 20
        // ms.
        time_t deadline = time(nullptr) + wait_;
        while (flock(fd, op | LOCK_NB) != 0) {
            int err = errno;
            if (err != EWOULDBLOCK && err != EINTR) {
                // Opening without the lock would let a second writer in.
                g_log.Error(kFn, "cannot lock %s: %s", lockPath.c_str(), strerror(err));
                ::close(fd);
                return false;
            }
            if (time(nullptr) >= deadline) {
                g_log.Error(kFn, "database %s is locked by another process", path_.c_str());
                ::close(fd);
                return false;
            }
            usleep(20000);
        }
    }
    lockFd_ = fd;
    int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // Without SQLite's own mutex on the connection, callers must keep the handle to one thread at
    // a time.
    flags |= SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path_.c_str(), &db_m, flags, nullptr);
    if (rc != SQLITE_OK) {
        g_log.Error(kFn, "open db failed for %s: %s", path_.c_str(),
                    db_m ? sqlite3_errmsg(db_m) : sqlite3_errstr(rc));
        // SQLite usually hands back a connection even when the open fails, because it carries the
        // error text. It must still be closed.
        sqlite3_close(db_m);
        db_m = nullptr;
        if (lockFd_ >= 0) ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    // SQLite wants milliseconds: a wait of 5 becomes 5000. The constructor has already raised
    // negative waits to 0.
    sqlite3_busy_timeout(db_m, wait_ * 1000);
    // Failures then carry primary codes, for example SQLITE_IOERR (10) and not SQLITE_IOERR_READ
    // (266), so comparing with a plain code such as SQLITE_ABORT works.
    sqlite3_extended_result_codes(db_m, 0);
    try {
        // The page size takes effect only while the database is still empty, so it is set before
        // the transaction begins and before a caller can create a table.
        if (pageSize_ > 0) {
            std::string q = "PRAGMA page_size=" + std::to_string(pageSize_);
            exec_query(q.c_str());
        }
        if (!readOnly) {
            // Per-process file lock already serialises writers; a larger page
            // cache keeps index pages of big volumes in memory.
            exec_query("PRAGMA cache_size=-65536");
            exec_query("PRAGMA temp_store=MEMORY");
        }
        // IMMEDIATE claims SQLite's write lock now, so a conflict shows up as a failed open and
        // not at the first write. A reader's plain BEGIN takes no lock until its first query.
        exec_query(readOnly ? "BEGIN" : "BEGIN IMMEDIATE");
    } catch (const UDCException& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        sqlite3_close(db_m);
        db_m = nullptr;
        if (lockFd_ >= 0) ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    return true;
}

void UDC_DBMS::CheckTransaction(const char* function) {
    if (!transactionLost_) return;
    std::string msg = "the open transaction was rolled back after an earlier failure [" + path_ + "]";
    throw UDCException(function, UDCE_SQLITE, msg.c_str(), SQLITE_ABORT);
}

// A failed statement does not always end the transaction. A constraint violation normally leaves
// autocommit off and the handle usable, while a full disk can make SQLite roll everything back and
// turn autocommit on. Only that change from off to on sets the flag.
void UDC_DBMS::NoteFailure(bool wasInTransaction) {
    if (wasInTransaction && db_m && sqlite3_get_autocommit(db_m)) {
        transactionLost_ = true;
        g_log.Error("UDC_DBMS :: NoteFailure", "SQLite rolled back the open transaction of %s", path_.c_str());
    }
}

void UDC_DBMS::exec_query(const char* sql) {
    if (!db_m) throw UDCException("UDC_DBMS :: exec_query", UDCE_SQLITE, "database not open", SQLITE_MISUSE);
    CheckTransaction("UDC_DBMS :: exec_query");
    char* err = nullptr;
    bool inTxn = !sqlite3_get_autocommit(db_m);
    int rc = sqlite3_exec(db_m, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        NoteFailure(inTxn);
        std::string msg = std::string(err ? err : sqlite3_errstr(rc)) + " [" + sql + "]";
        sqlite3_free(err);
        throw UDCException("UDC_DBMS :: exec_query", UDCE_SQLITE, msg.c_str(), rc);
    }
}

// A row count of -1 means there is no table, whereas 0 means a query that found no rows.
void UDC_DBMS::FreeTable() {
    if (result_m) sqlite3_free_table(result_m);
    result_m = nullptr;
    rows_m = -1;
    cols_m = 0;
}

// Replaces the previous table, so pointers into the old result_m become invalid. The column names
// come first: 2 rows of 3 columns give 9 strings, with the values starting at index 3.
void UDC_DBMS::exec_query_get_table(const char* sql) {
    if (!db_m) throw UDCException("UDC_DBMS :: exec_query_get_table", UDCE_SQLITE, "database not open", SQLITE_MISUSE);
    FreeTable();
    char* err = nullptr;
    int rows = 0, cols = 0;
    int rc = sqlite3_get_table(db_m, sql, &result_m, &rows, &cols, &err);
    if (rc != SQLITE_OK) {
        std::string msg = std::string(err ? err : sqlite3_errstr(rc)) + " [" + sql + "]";
        sqlite3_free(err);
        FreeTable();
        throw UDCException("UDC_DBMS :: exec_query_get_table", UDCE_SQLITE, msg.c_str(), rc);
    }
    rows_m = rows;
    cols_m = cols;
}

void UDC_DBMS::exec_query_with_callback(const char* sql, int (*cb)(void*, int, char**, char**)) {
    exec_query_with_callback(sql, cb, nullptr);
}

void UDC_DBMS::exec_query_with_callback(const char* sql, int (*cb)(void*, int, char**, char**),
                                        void* arg) {
    if (!db_m) throw UDCException("UDC_DBMS :: exec_query_with_callback", UDCE_SQLITE, "database not open", SQLITE_MISUSE);
    CheckTransaction("UDC_DBMS :: exec_query_with_callback");
    char* err = nullptr;
    bool inTxn = !sqlite3_get_autocommit(db_m);
    int rc = sqlite3_exec(db_m, sql, cb, arg, &err);
    // A query stopped by its callback is not a failure of the handle.
    if (rc != SQLITE_OK && rc != SQLITE_ABORT) {
        NoteFailure(inTxn);
        std::string msg = std::string(err ? err : sqlite3_errstr(rc)) + " [" + sql + "]";
        sqlite3_free(err);
        throw UDCException("UDC_DBMS :: exec_query_with_callback", UDCE_SQLITE, msg.c_str(), rc);
    }
    // A query stopped by its callback arrives here with an error text allocated, so it has to be
    // freed on this path too.
    sqlite3_free(err);
}

// Result rows are stepped over and dropped, so this suits statements run for their effect. The
// reset happens on failure as well, leaving the statement ready to run again; its bindings stay
// until they are bound anew.
int UDC_DBMS::exec_prepared_query(sqlite3_stmt* stmt) {
    if (db_m) CheckTransaction("UDC_DBMS :: exec_prepared_query");
    bool inTxn = db_m && !sqlite3_get_autocommit(db_m);
    int rc;
    do {
        rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
        NoteFailure(inTxn);
        std::string msg = std::string("Could not execute prepeared query: ") +
                          (db_m ? sqlite3_errmsg(db_m) : sqlite3_errstr(rc));
        throw UDCException("UDC_DBMS :: exec_prepared_query", UDCE_SQLITE, msg.c_str(), rc);
    }
    return rc;
}

unsigned long long UDC_DBMS::LastInsertRowId() {
    return db_m ? static_cast<unsigned long long>(sqlite3_last_insert_rowid(db_m)) : 0;
}

bool UDC_DBMS::closedb(bool) {
    if (db_m) {
        FreeTable();
        CheckTransaction("UDC_DBMS :: closedb");
        if (!sqlite3_get_autocommit(db_m)) {
            char* err = nullptr;
            int rc = sqlite3_exec(db_m, "COMMIT", nullptr, nullptr, &err);
            if (rc != SQLITE_OK) {
                // If the commit failed only because the database was busy, the transaction is
                // still open and closedb can be called again. If SQLite rolled it back, the next
                // closedb throws from CheckTransaction, and rollbackdb is the way out.
                NoteFailure(true);
                // Leave the connection open: the caller decides what to do
                // with changes that are not yet durable.
                std::string msg = std::string("commit failed [") + path_ + "]: " +
                                  (err ? err : sqlite3_errstr(rc));
                sqlite3_free(err);
                throw UDCException("UDC_DBMS :: closedb", UDCE_SQLITE, msg.c_str(), rc);
            }
            sqlite3_free(err);
        }
        // Statements must have been finalised by their owners; close_v2 keeps
        // the connection alive until they are, instead of failing.
        sqlite3_close_v2(db_m);
        db_m = nullptr;
    }
    // Reached only after a successful commit or when no connection was open. A commit that throws
    // keeps the lock held.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
    return true;
}
