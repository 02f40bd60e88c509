// Library exceptions to one-line causes.
#include "tools/core/libcall.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/UDCException.h"

namespace libcall {

// Puts a plain cause in front of a library exception's text, which stays in brackets. For a
// UDCException the type decides whether the code is read as an SQLite result or an errno value;
// other exceptions, and codes without a case, give their text unchanged.
std::string Describe(const std::exception& e) {
    std::string text = e.what();
    const UDCException* u = dynamic_cast<const UDCException*>(&e);
    if (!u) return text;
    int code = u->GetCode();
    if (u->GetType() == UDCE_SQLITE) {
        // The low byte is the primary code, so extended codes share its case:
        // SQLITE_BUSY_SNAPSHOT, 517, gives 5, SQLITE_BUSY.
        switch (code & 0xFF) {
            case SQLITE_FULL: return "the disk is full (" + text + ")";
            case SQLITE_READONLY:
            case SQLITE_PERM:
            case SQLITE_AUTH: return "permission denied (" + text + ")";
            case SQLITE_CANTOPEN: return "cannot open the database file (" + text + ")";
            case SQLITE_BUSY:
            case SQLITE_LOCKED: return "locked by another process (" + text + ")";
            case SQLITE_CORRUPT:
            case SQLITE_NOTADB: return "the database file is damaged (" + text + ")";
            default: break;
        }
    } else if (u->GetType() == UDCE_SYSTEM && code != 0) {
        if (code == ENOSPC) return "the disk is full (" + text + ")";
        if (code == EACCES || code == EPERM) return "permission denied (" + text + ")";
    }
    return text;
}

std::string Describe(const QzException& e) { return e.getMessage(); }

}  // namespace libcall
