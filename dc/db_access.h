// The chief header of the per-volume databases, the one a host includes: the
// database object DCSqliteDB, its coalescing specialisation CumulativeJournal,
// journal application (ApplyJournal) and its statistics. Each lives in its
// own header; none of them includes this one.
#pragma once

#include "dc/CumulativeJournal.h"
#include "dc/DCSqliteDB.h"
#include "dc/journal_apply.h"
#include "dc/journal_stats.h"
