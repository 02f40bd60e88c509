// Journal application entry point: the host's database thread hands each
// decoded change record with the volume's database object (a DCSqliteDB or a
// CumulativeJournal) to ApplyJournal. Hosts reach it through dc/db_access.h.
#pragma once

#include "jrn/flr_jrn.h"
#include "platform/dc_export.h"

class DCSqliteDB;

// Applies one decoded record to db (opened with OpenHandle): logs the record,
// calls the database operation of its command and adds the record's duration
// to the statistics of its device. Returns 1 when the record was applied or
// its command is one the catalogue ignores, 0 after logging a failure (the
// failed record is not counted). Never throws. rawCommand is not changed.
// Calls on one database object must come from one thread at a time.
DC_EXPORT int ApplyJournal(DCSqliteDB* db, FlrJrnCommandRaw& rawCommand);
