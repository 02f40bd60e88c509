// Whether a volume's database pair can be used, as a structured answer: the
// state and a cause a host can show. DCSqliteDB::IsDbGood is this check with
// a yes/no answer; hosts that must tell "no databases yet" from "not closed
// cleanly" or "another schema version" ask here instead of reading log text.
// The TIME-row rule (a completed full scan, a graceful close, VERSION "10.1")
// is defined here once, for the library and for read-only readers.
#pragma once

#include <sqlite3.h>

#include <string>

#include "jrn/fsf_fid.h"
#include "platform/dc_export.h"

class FlrDriver;

enum class DbHealthState {
    kGood,              // usable
    kMissing,           // one of the four files does not exist
    kCannotOpen,        // the pair does not open (locked, damaged, no access)
    kNoTimeRow,         // the TIME row cannot be read
    kNoFullScan,        // FULL_SCAN is not 1
    kNotClosedCleanly,  // GRACEFUL_SHUTDOWN is not 1
    kWrongVersion,      // VERSION is not "10.1"
    kFailed,            // an unexpected failure (the cause says which)
};

// The single row of the TIME table.
struct DbTimeRow {
    unsigned long time = 0;  // reference time
    unsigned int fullScan = 0;
    unsigned int graceful = 0;
    std::string version;
};

struct DbHealth {
    DbHealthState state = DbHealthState::kFailed;
    std::string cause;  // one line, empty when good
    DbTimeRow row;      // as read, when it was
};

// The TIME-row rule. Complete: a full scan finished and the last close was
// graceful (what GetReferenceTime requires).
DC_EXPORT bool DbTimeRowComplete(const DbTimeRow& row);
// VERSION is "10.1" (what DBVersionCheck requires).
DC_EXPORT bool DbTimeRowVersionOk(const DbTimeRow& row);
// kGood, kNoFullScan, kNotClosedCleanly or kWrongVersion, in that order of
// precedence.
DC_EXPORT DbHealthState JudgeDbTimeRow(const DbTimeRow& row);

// Reads the TIME row through an open connection to a files database (in the
// caller's transaction, if any; read-only connections are fine). Returns
// false with *error set when the query fails or there is no row. NULL cells
// read as 0 and "".
DC_EXPORT bool ReadDbTimeRow(sqlite3* files, DbTimeRow* row, std::string* error);

// The check of IsDbGood, with its log lines: all four files exist, the pair
// opens for a check (OpenHandle(true, false)), the TIME row passes the rule.
// dbOnVolume, dbFid and fidDbFid as for IsDbGood. Leaves the TIME row
// untouched and nothing open. Never throws.
DC_EXPORT DbHealth CheckDbHealth(const std::string& folder, const std::string& volume,
                                 FlrDriver* driver, bool& dbOnVolume, fsf_fid& dbFid,
                                 fsf_fid& fidDbFid);
