// Small helpers shared by the journal operations: turning a record's 32-bit
// time into the seconds stored in the databases, and a statement guard that
// leaves a query statement reset when an operation leaves it early.
#pragma once

#include <sqlite3.h>
#include <stdint.h>

namespace jrnutil {

// The record's timestamp travels as unsigned 32-bit seconds and is decoded
// into a signed int, so times after January 2038 arrive negative. Undo that so
// the stored value is the real time, never a wrapped one.
inline long long RecordSeconds(int time) { return (long long)(uint32_t)time; }

// The same for the widened form (the signed value sign-extended to 64 bits).
// A genuine 64-bit value is kept as it is.
inline long long RecordSeconds(unsigned long time) {
    long s = (long)time;
    if (s < 0 && s >= INT32_MIN) return (long long)(uint32_t)time;
    return (long long)time;
}

// Resets a query statement when the scope is left, unless Done() was called
// after the operation reset it itself (which checks the result).
class StmtGuard {
public:
    explicit StmtGuard(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~StmtGuard() {
        if (stmt_) sqlite3_reset(stmt_);
    }
    void Done() { stmt_ = nullptr; }
    StmtGuard(const StmtGuard&) = delete;
    StmtGuard& operator=(const StmtGuard&) = delete;

private:
    sqlite3_stmt* stmt_;
};

}  // namespace jrnutil
