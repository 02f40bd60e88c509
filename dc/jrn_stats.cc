// Per-device journal timing statistics: the counters and timers that journal
// application adds to, and the report that logs and resets them.
#include "dc/journal_stats.h"

#include "jrn/flr_jrn.h"
#include "platform/EvDebug.h"

// Collects, per device, how many journal records of each kind were applied and how long they took.
// Callers measure a span with MeasureTime and pass it to one of the update functions, which add it
// to the device's entry in a shared map. The report logs the entries and zeroes them, so each
// report covers the time since the one before. No lock is taken here, so updates and the report
// must not overlap.
static EvDebug g_log;

// Keyed by device number. Entries appear on first use and stay after a report, so a device seen
// once is logged again later, with zeros if it was idle.
std::map<unsigned long long, JournalPerfStats> JournalPerfStatMap_g;

// Starting from zero matters twice: the map builds new entries with this constructor, and the
// report resets an entry by assigning a fresh object.
JournalPerfStats::JournalPerfStats()
    : SetAttrCounter(0),
      SetAttrTimer(0),
      StubCounter(0),
      StubTimer(0),
      UnStubCounter(0),
      UnStubTimer(0),
      CreateCounter(0),
      CreateTimer(0),
      MkDirCounter(0),
      MkDirTimer(0),
      RemoveCounter(0),
      RemoveTimer(0),
      RemoveDirCounter(0),
      RemoveDirTimer(0),
      RenameCounter(0),
      RenameTimer(0),
      CreateLinkCounter(0),
      CreateLinkTimer(0),
      CreateSymLinkCounter(0),
      CreateSymLinkTimer(0),
      FlushJournalCounter(0),
      FlushJournalTimer(0),
      SetAdditionalAttrCounter(0),
      SetAdditionalAttrTimer(0) {}

// Adds to the total and does not replace it, so one variable can gather several spans. The end
// must not lie before the start, because the subtraction is unsigned.
void MeasureTime(unsigned long long* total, timespec* start, timespec* end) {
    // Both times become nanoseconds first, which avoids a borrow between the fields: from 1 s
    // 900000000 ns to 2 s 100000000 ns is 2100000000 - 1900000000 = 200000000.
    unsigned long long s = (unsigned long long)start->tv_sec * 1000000000ULL + (unsigned long long)start->tv_nsec;
    unsigned long long e = (unsigned long long)end->tv_sec * 1000000000ULL + (unsigned long long)end->tv_nsec;
    *total += e - s;
}

void UnixDCUpdateTimeStats(unsigned long long devt, int command, unsigned long long elapsed) {
    // Checked before the map is touched, so device 0 gets no entry from here.
    if (devt == 0) return;
    JournalPerfStats& st = JournalPerfStatMap_g[devt];
    unsigned long long* counter = nullptr;
    unsigned long long* timer = nullptr;
    switch (command) {
        case FLR_JRN_SETATTR: counter = &st.SetAttrCounter; timer = &st.SetAttrTimer; break;
        case FLR_JRN_CREATE: counter = &st.CreateCounter; timer = &st.CreateTimer; break;
        case FLR_JRN_MKDIR: counter = &st.MkDirCounter; timer = &st.MkDirTimer; break;
        case FLR_JRN_REMOVE: counter = &st.RemoveCounter; timer = &st.RemoveTimer; break;
        case FLR_JRN_RMDIR: counter = &st.RemoveDirCounter; timer = &st.RemoveDirTimer; break;
        case FLR_JRN_LINK: counter = &st.CreateLinkCounter; timer = &st.CreateLinkTimer; break;
        case FLR_JRN_SYMLINK: counter = &st.CreateSymLinkCounter; timer = &st.CreateSymLinkTimer; break;
        case FLR_JRN_RENAME: counter = &st.RenameCounter; timer = &st.RenameTimer; break;
        // The ACL and extended attribute commands share one counter, so the report can't tell them
        // apart.
        case FLR_JRN_SET_ACL:
        case FLR_JRN_SETXATTR:
        case FLR_JRN_RMXATTR:
        case FLR_JRN_SETXATTR_AIX:
        case FLR_JRN_RMXATTR_AIX:
            counter = &st.SetAdditionalAttrCounter;
            timer = &st.SetAdditionalAttrTimer;
            break;
        case FLR_JRN_STUB: counter = &st.StubCounter; timer = &st.StubTimer; break;
        case FLR_JRN_UNSTUB: counter = &st.UnStubCounter; timer = &st.UnStubTimer; break;
        // Commands without a counter, such as writes, are not counted. Returning here also keeps
        // the null pointers from being used below.
        default: return;
    }
    *counter += 1;
    *timer += elapsed;
}

// Flushes are counted apart from the records because they have no command code to select a counter
// by.
void UnixDCUpdateFlushJournalTimeStats(unsigned long long devt, unsigned long long elapsed) {
    JournalPerfStats& st = JournalPerfStatMap_g[devt];
    st.FlushJournalCounter += 1;
    st.FlushJournalTimer += elapsed;
}

void UnixDCLogTimeStats() {
    for (auto& entry : JournalPerfStatMap_g) {
        JournalPerfStats& s = entry.second;
        // The arguments must follow the order of the format string, counter then timer for each
        // kind; a new pair has to be added in both places.
        g_log.Debug("UnixDCLogTimeStats",
                    "Devt[%llu] SetAttrCounter[%llu] SetAttrTimer[%llu] StubCounter[%llu] StubTimer[%llu] "
                    "UnStubCounter[%llu] UnStubTimer[%llu] CreateCounter[%llu] CreateTimer[%llu] "
                    "MkDirCounter[%llu] MkDirTimer[%llu] RemoveCounter[%llu] RemoveTimer[%llu] "
                    "RemoveDirCounter[%llu] RemoveDirTimer [%llu] RenameCounter[%llu] RenameTimer[%llu] "
                    "CreateLinkCounter[%llu] CreateLinkTimer[%llu] CreateSymLinkCounter[%llu] "
                    "CreateSymLinkTimer[%llu] FlushJournalCounter[%llu] FlushJournalTimer[%llu] "
                    "SetAdditionalAttrCounter[%llu] SetAdditionalAttrTimer[%llu]",
                    entry.first, s.SetAttrCounter, s.SetAttrTimer, s.StubCounter, s.StubTimer,
                    s.UnStubCounter, s.UnStubTimer, s.CreateCounter, s.CreateTimer, s.MkDirCounter,
                    s.MkDirTimer, s.RemoveCounter, s.RemoveTimer, s.RemoveDirCounter, s.RemoveDirTimer,
                    s.RenameCounter, s.RenameTimer, s.CreateLinkCounter, s.CreateLinkTimer,
                    s.CreateSymLinkCounter, s.CreateSymLinkTimer, s.FlushJournalCounter,
                    s.FlushJournalTimer, s.SetAdditionalAttrCounter, s.SetAdditionalAttrTimer);
        // The reference points into the map, so this zeroes the stored entry while its key
        // remains.
        s = JournalPerfStats();
    }
}
