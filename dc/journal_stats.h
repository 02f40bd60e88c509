// Per-device counters and timers of journal application: how many records of
// each kind were applied to a volume and how long they took, and how often
// and how long the cumulative journal flushed. The dispatcher and the
// cumulative journal feed them; the host asks for a report, which logs one
// line per device and starts the counts afresh.
//
// The map is not locked: updates and reports must run on the thread that
// applies journals, or be serialised with it by the host.
#pragma once

#include <time.h>

#include <map>

#include "platform/dc_export.h"

// Counters (records or flushes) and timers (total nanoseconds) of one device.
struct DC_EXPORT JournalPerfStats {
    JournalPerfStats();

    unsigned long long SetAttrCounter;
    unsigned long long SetAttrTimer;
    unsigned long long StubCounter;
    unsigned long long StubTimer;
    unsigned long long UnStubCounter;
    unsigned long long UnStubTimer;
    unsigned long long CreateCounter;
    unsigned long long CreateTimer;
    unsigned long long MkDirCounter;
    unsigned long long MkDirTimer;
    unsigned long long RemoveCounter;
    unsigned long long RemoveTimer;
    unsigned long long RemoveDirCounter;
    unsigned long long RemoveDirTimer;
    unsigned long long RenameCounter;
    unsigned long long RenameTimer;
    unsigned long long CreateLinkCounter;
    unsigned long long CreateLinkTimer;
    unsigned long long CreateSymLinkCounter;
    unsigned long long CreateSymLinkTimer;
    unsigned long long FlushJournalCounter;
    unsigned long long FlushJournalTimer;
    unsigned long long SetAdditionalAttrCounter;
    unsigned long long SetAdditionalAttrTimer;
};

// The library-wide statistics, keyed by device number, in ascending order.
// Entries are created on first use and never removed.
DC_EXPORT extern std::map<unsigned long long, JournalPerfStats> JournalPerfStatMap_g;

// Adds the nanoseconds from *start to *end to *total (unsigned, wrapping).
DC_EXPORT void MeasureTime(unsigned long long* total, timespec* start, timespec* end);

// Counts one applied record of kind `command` that took `elapsed` ns on
// device `devt`. devt 0 is ignored; codes without a pair only create the
// device's entry.
DC_EXPORT void UnixDCUpdateTimeStats(unsigned long long devt, int command, unsigned long long elapsed);

// Counts one flush of the cumulative journal of `devt` (0 included).
DC_EXPORT void UnixDCUpdateFlushJournalTimeStats(unsigned long long devt, unsigned long long elapsed);

// Logs one report line per device, in ascending device order, and resets
// every value to 0.
DC_EXPORT void UnixDCLogTimeStats();
