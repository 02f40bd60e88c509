// Statement handling shared by every row operation of DCSqliteDB: prepare once
// per object into a slot, bind with the column's failure text, step, reset.
// Also the mode-to-FILE_TYPE mapping.
#include <sqlite3.h>

#include "dc/db_access.h"
#include "platform/UDCException.h"

// The top four bits of a Unix mode hold the file kind, so permission bits don't affect the result:
// 0x41ED, a directory with 0755, masks to 0x4000 and gives 1. The verification pass relies on 1
// meaning a folder. A kind not listed gives 7.
int GetFileType(unsigned int mode) {
    switch (mode & 0xF000) {
        case 0x8000: return 0;
        case 0x4000: return 1;
        case 0xA000: return 2;
        case 0x2000: return 3;
        case 0x6000: return 4;
        case 0x1000: return 5;
        case 0xC000: return 6;
        default: return 7;
    }
}

// A filled slot is returned as it is and sql is then ignored, so a slot must stay tied to one
// statement text. Failure leaves the slot null, so the next call prepares again.
sqlite3_stmt* DCSqliteDB::PrepareStmt(sqlite3_stmt** slot, UDC_DBMS* db, const char* sql,
                                      const char* function, const char* errText) {
    if (*slot) return *slot;
    if (!db || !db->db_m)
        throw UDCException(function, UDCE_SQLITE, errText, SQLITE_MISUSE);
    int n = snprintf(Query_m, DC_QUERY_BUFFER_SIZE, "%s", sql);
    // snprintf returns the length the full text needs without its terminator, so a result equal to
    // the buffer size already means truncation.
    if (n < 0 || static_cast<size_t>(n) >= DC_QUERY_BUFFER_SIZE)
        throw UDCException(function, UDCE_LOGIC, "Statement text does not fit the query buffer", 0);
    int rc = sqlite3_prepare_v2(db->db_m, Query_m, -1, slot, nullptr);
    // Text that holds no statement, such as blanks, prepares with SQLITE_OK and a null handle,
    // hence the second test.
    if (rc != SQLITE_OK || !*slot) {
        if (*slot) sqlite3_finalize(*slot);
        *slot = nullptr;
        throw UDCException(function, UDCE_SQLITE, errText, rc);
    }
    return *slot;
}

void DCSqliteDB::BindInt(sqlite3_stmt* stmt, int index, int value, const char* function,
                         const char* errText) {
    int rc = sqlite3_bind_int(stmt, index, value);
    if (rc != SQLITE_OK) throw UDCException(function, UDCE_SQLITE, errText, rc);
}

void DCSqliteDB::BindInt64(sqlite3_stmt* stmt, int index, long long value, const char* function,
                           const char* errText) {
    int rc = sqlite3_bind_int64(stmt, index, value);
    if (rc != SQLITE_OK) throw UDCException(function, UDCE_SQLITE, errText, rc);
}

void DCSqliteDB::BindText(sqlite3_stmt* stmt, int index, const char* text, const char* function,
                          const char* errText) {
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying, so text must stay alive and
    // unchanged while the statement can still be stepped with it.
    int rc = sqlite3_bind_text(stmt, index, text, -1, SQLITE_STATIC);
    if (rc != SQLITE_OK) throw UDCException(function, UDCE_SQLITE, errText, rc);
}

void DCSqliteDB::BindTime(sqlite3_stmt* stmt, int index, long long seconds,
                          const char* function, const char* errText) {
    // 64-bit on purpose: a 32-bit bind would wrap times after January 2038.
    BindInt64(stmt, index, seconds, function, errText);
}

bool DCSqliteDB::StepRow(sqlite3_stmt* stmt, const char* function) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Leave the statement reusable for the next call.
    sqlite3_reset(stmt);
    throw UDCException(function, UDCE_SQLITE, rc, "Could not execute prepeared query");
}

void DCSqliteDB::ResetStmt(sqlite3_stmt* stmt, const char* function) {
    // sqlite3_reset repeats the error of a failed step. StepRow has already reset after such a
    // failure, so that error does not surface here again.
    int rc = sqlite3_reset(stmt);
    if (rc != SQLITE_OK) throw UDCException(function, UDCE_SQLITE, rc, "sqlite3_reset failed");
}

// Keys below this limit (32 MiB of bits) go to the bit vector.
static const unsigned long long kDenseVisitedLimit = 1ULL << 28;

bool DCSqliteDB::IsVisited(unsigned long long inode) const {
    if (inode < kDenseVisitedLimit) return inode < VisitedFiles_m.size() && VisitedFiles_m[inode];
    return VisitedFilesSparse_m.count(inode) != 0;
}

void DCSqliteDB::MarkVisited(unsigned long long inode) {
    if (inode < kDenseVisitedLimit) {
        // New positions start as false: marking key 1000 in an empty vector makes 1001 entries, of
        // which only the last becomes true.
        if (inode >= VisitedFiles_m.size()) VisitedFiles_m.resize(inode + 1, false);
        VisitedFiles_m[inode] = true;
    } else {
        VisitedFilesSparse_m.insert(inode);
    }
}
