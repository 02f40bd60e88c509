// Integrity check of database files: VerifyDBIntegrity checks a file by path
// and repairs it by VACUUM when the check fails; CheckDBIntegrity only checks
// through a handle the caller holds open. Both rest on
// "PRAGMA integrity_check", which answers the single row "ok" for a sound
// database.
#pragma once

#include "platform/dc_export.h"

class UDC_DBMS;

// Opens dbFile (mode 2, wait 120), runs the check and, when it fails, ends the
// handle's transaction, runs VACUUM and checks again. True when the file is
// sound at once or after the vacuum; false when it does not exist (nothing is
// created then, not even the lock file), cannot be opened, the check
// returns nothing, it stays unsound, or the handle raises UDCException (all
// logged under "VerifyDBIntegrity"). Other exceptions pass to the caller.
// Must not be called on a file the process holds open through another
// handle. Any thread.
DC_EXPORT bool VerifyDBIntegrity(const char* dbFile);

// True when "pragma integrity_check" through db returns "ok" as its first
// row; false otherwise and on any exception (nothing is logged). Does not
// open, close or repair; db's stored result table is replaced by the check's
// rows. The thread that owns db.
DC_EXPORT bool CheckDBIntegrity(UDC_DBMS* db);
