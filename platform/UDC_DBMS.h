// The database handle: one SQLite connection to one database file, with one
// transaction held open from opendb to closedb, and an advisory lock on
// "<path>.lock" while open so a second process cannot open the same file.
// Every failure is a UDCException of type UDCE_SQLITE with the SQLite code and
// sqlite3_errmsg. One thread at a time.
#pragma once

#include <sqlite3.h>

#include <string>

#include "platform/dc_export.h"

class DC_EXPORT UDC_DBMS {
public:
    sqlite3* db_m = nullptr;  // first member: callers prepare statements on it

    char** result_m = nullptr;  // last table: column names first, then rows
    int rows_m = -1;            // value rows of the last table query; <0: none
    int cols_m = 0;

    // mode 2: read-write (created when missing); mode 1: read only.
    // wait: seconds to wait for SQLite's and the lock file's locks.
    UDC_DBMS(const char* path, int mode, int wait, bool flag);
    ~UDC_DBMS();
    UDC_DBMS(const UDC_DBMS&) = delete;
    UDC_DBMS& operator=(const UDC_DBMS&) = delete;

    void SetPageSize(int bytes);
    // Opens (creating in mode 2), takes the lock file, begins the transaction.
    // False when the file cannot be opened, the lock is held elsewhere past
    // the wait, or the lock cannot be taken at all; the reason is logged.
    bool opendb(bool flag);
    void exec_query(const char* sql);
    void exec_query_get_table(const char* sql);
    void exec_query_with_callback(const char* sql, int (*cb)(void*, int, char**, char**));
    void exec_query_with_callback(const char* sql, int (*cb)(void*, int, char**, char**), void* arg);
    // Steps a bound statement to completion, resets it; returns the status.
    int exec_prepared_query(sqlite3_stmt* stmt);
    unsigned long long LastInsertRowId();
    // Commits the transaction and closes; true. A failed commit throws
    // UDCException (type UDCE_SQLITE) and leaves the connection open; so does
    // a transaction that SQLite already rolled back after a failed statement.
    bool closedb(bool flag);
    // Gives the open transaction up: rolls it back, closes the connection and
    // releases the lock file, so nothing of it reaches the file. Safe on a
    // closed handle. Never throws; a failed rollback is logged (SQLite then
    // rolls back on close, or the next opener from the hot journal).
    void rollbackdb();

    bool IsOpen() const { return db_m != nullptr; }
    const std::string& Path() const { return path_; }

private:
    void FreeTable();
    [[noreturn]] void Fail(const char* function, const char* what, int rc);
    // Refuses a statement once SQLite has rolled the open transaction back
    // by itself; notes such a rollback after a failed statement.
    void CheckTransaction(const char* function);
    void NoteFailure(bool wasInTransaction);

    std::string path_;
    int mode_;
    int wait_;
    int pageSize_ = 0;
    int lockFd_ = -1;
    // SQLite rolled the transaction back after a failed statement (a full
    // disk, an I/O error): later statements would each commit on their own
    // and closedb would end nothing, so both are refused until the handle
    // is closed or given up.
    bool transactionLost_ = false;
};
