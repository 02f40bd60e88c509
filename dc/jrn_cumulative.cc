// The coalescing database object: pending per-file journals that merge
// CREATE and SETATTR records, and the flushes that write them.
#include "dc/CumulativeJournal.h"

#include <string.h>
#include <time.h>

#include <exception>

#include "dc/journal_stats.h"
#include "platform/EvDebug.h"
#include "platform/QZPlatformInfo.h"
#include "platform/UDCException.h"

// Keeps one pending journal per file identifier in memory, so that a run of create and attribute
// records for one file ends in one write. Create and SetAttr fill the table. It is written out
// when a new entry finds it full, before a rename and on close, while a stub, unstub or link first
// writes just the journal of its own file, so the base class then works on rows holding the
// earlier changes. A journal leaves the table before its write, and a failed one is counted, not
// retried; CloseHandle uses that count. A limit of 0 turns the table off and hands records
// straight to the base.
static EvDebug g_log;

DCJrn::DCJrn()
    : ParentInode(0),
      FileType(0),
      Created(false),
      ModeValid(false),
      UidValid(false),
      GidValid(false),
      MtimeValid(false),
      CtimeValid(false),
      SizeValid(false),
      BlocksValid(false),
      AtimeValid(false),
      Count(0) {
    // Insert stores the whole of Stat for a created file, so a field no record has set must be 0,
    // not garbage. For attribute journals the Valid flags tell a real 0 from a field that was
    // never sent: a truncation arrives as st_size 0 with SizeValid true.
    memset(&Stat, 0, sizeof Stat);
}

// The handler covers the base's construction too, so a failure there is
// reported under this constructor's name as well; it is thrown on.
CumulativeJournal::CumulativeJournal(std::string folder) try : DCSqliteDB(folder), JournalMapLimit_m(10) {
    Devt_m = 0;
    // The limit stays 10 unless getNumber returns true. A configured 0 is a working value: Create
    // and SetAttr then write directly and the find and flush methods return at once.
    unsigned long limit = 10;
    if (QZPlatformInfo().getNumber("DataClassification", "SimultaneousFileAcess", &limit))
        JournalMapLimit_m = limit;
} catch (const std::exception& e) {
    g_log.Error("CumulativeJournal :: CumulativeJournal", "eRRoR -- %s", e.what());
    throw;
}

// Destruction writes nothing from the table, so pending journals reach the databases only if
// CloseHandle, or another flush, ran before.
CumulativeJournal::~CumulativeJournal() = default;

// The flush has to come before the base close, because writing the journals needs the open
// databases. If the flush throws, the base close is not reached: the table is emptied,
// GiveUpHandles is called and the exception goes on to the caller.
void CumulativeJournal::CloseHandle(unsigned long referenceTime, bool checkOnly) {
    static const char* kFn = "CumulativeJournal :: CloseHandle";
    try {
        try {
            FlushAllJournals();
        } catch (const std::exception&) {
            JournalMap_m.clear();
            GiveUpHandles();
            throw;
        }
        // A dropped journal is a change the databases do not hold: everything
        // else is committed, but the pair must not be trusted afterwards.
        const unsigned long long dropped = DroppedJournals();
        if (dropped != 0 && !checkOnly)
            g_log.Error(kFn, "%llu journals could not be written; the databases are closed without the "
                             "graceful mark", dropped);
        // With 2 dropped journals a normal close passes true for checkOnly; with none dropped the
        // caller's own value goes through unchanged.
        DCSqliteDB::CloseHandle(referenceTime, checkOnly || dropped != 0);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Equality is enough because AddFidToJournalMap adds one entry at a time and flushes at the limit,
// so the size cannot step past it.
bool CumulativeJournal::IsJournalMapFull() { return JournalMap_m.size() == JournalMapLimit_m; }

// Makes sure a journal for fid exists. With a limit of 10, adding an eleventh file first writes
// the ten pending ones and leaves the table with one entry. The flush empties the table, so
// iterators and references into it must not be kept across this call.
void CumulativeJournal::AddFidToJournalMap(const fsf_fid& fid, bool /*unused*/) {
    static const char* kFn = "CumulativeJournal :: AddFidToJournalMap";
    try {
        if (IsJournalMapFull()) FlushAllJournals();
        // emplace leaves an existing entry as it is, so a create record for a file with pending
        // attributes goes on filling the same journal.
        JournalMap_m.emplace(fid, DCJrn());
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Merges the valid fields into the file's pending journal; a later record overwrites an earlier
// one field by field. Two records, one with mode 0600 and one with size 10, end as one journal
// with both flags set. If the file's creation is still pending, the values go into the row to be
// inserted and no update is needed. Times are kept in whole seconds.
void CumulativeJournal::SetAttr(const FlrJrnSetAttrRaw& rec, int time) {
    static const char* kFn = "CumulativeJournal :: SetAttr";
    try {
        if (JournalMapLimit_m == 0) {
            DCSqliteDB::SetAttr(rec, time);
            return;
        }
        auto it = JournalMap_m.find(rec.fid);
        if (it == JournalMap_m.end()) {
            AddFidToJournalMap(rec.fid, false);
            // Looked up again because the old iterator is the end position, and adding may have
            // flushed the whole table.
            it = JournalMap_m.find(rec.fid);
        }
        DCJrn& j = it->second;
        if (rec.atime_valid) {
            j.Stat.st_atim.tv_sec = (time_t)rec.atime.tv_sec;
            j.AtimeValid = true;
        }
        if (rec.mtime_valid) {
            j.Stat.st_mtim.tv_sec = (time_t)rec.mtime.tv_sec;
            j.MtimeValid = true;
        }
        if (rec.ctime_valid) {
            j.Stat.st_ctim.tv_sec = (time_t)rec.ctime.tv_sec;
            j.CtimeValid = true;
        }
        if (rec.mode_valid) {
            j.Stat.st_mode = (mode_t)rec.mode;
            j.ModeValid = true;
        }
        if (rec.uid_valid) {
            j.Stat.st_uid = (uid_t)rec.uid;
            j.UidValid = true;
        }
        if (rec.gid_valid) {
            j.Stat.st_gid = (gid_t)rec.gid;
            j.GidValid = true;
        }
        if (rec.size_valid) {
            j.Stat.st_size = (off_t)rec.size;
            j.SizeValid = true;
        }
        if (rec.blocks_valid) {
            j.Stat.st_blocks = (blkcnt_t)rec.blocks;
            j.BlocksValid = true;
        }
        // Counts the records merged into the journal; the writers only print it in their debug
        // lines.
        j.Count++;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Holds the new row back until a flush, so attribute records that follow can still be folded into
// it. Marking the journal as Created makes WriteJournal insert a row instead of looking for
// existing ones.
void CumulativeJournal::Create(const FlrJrnCreateRaw& rec) {
    static const char* kFn = "CumulativeJournal :: Create";
    try {
        if (JournalMapLimit_m == 0) {
            DCSqliteDB::Create(rec);
            return;
        }
        AddFidToJournalMap(rec.fid, false);
        DCJrn& j = JournalMap_m.find(rec.fid)->second;
        j.Created = true;
        j.Name = rec.short_name;
        // The direct create derives the type from the mode; a device, FIFO
        // or socket must not turn into a regular file by being coalesced.
        j.FileType = GetFileType(rec.mode);
        j.Stat.st_mode = (mode_t)rec.mode;
        j.Stat.st_uid = (uid_t)rec.uid;
        j.Stat.st_gid = (gid_t)rec.gid;
        j.Stat.st_atim.tv_sec = (time_t)rec.atime.tv_sec;
        j.Stat.st_mtim.tv_sec = (time_t)rec.mtime.tv_sec;
        // The change time starts as the record's modification time, just as the direct create sets
        // it; a later SetAttr can replace it.
        j.Stat.st_ctim.tv_sec = (time_t)rec.mtime.tv_sec;
        j.Stat.st_nlink = 1;
        unsigned long long parent = 0;
        // The parent is resolved now, not at the flush, so its row must already be in the
        // databases. Directories meet this because the dispatcher writes mkdir records without
        // going through the table.
        GetFidTuple(&rec.par_fid, nullptr, &parent);
        j.ParentInode = parent;
        j.Count++;
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void CumulativeJournal::Remove(const FlrJrnRemoveRaw& rec, unsigned long time) {
    static const char* kFn = "CumulativeJournal :: Remove";
    try {
        bool wasCreated = false;
        auto it = JournalMap_m.find(rec.file_fid);
        // Only an attribute journal of a file that keeps other names is written. With nlink 0 the
        // file's row is about to be deleted, so its pending attributes are simply discarded.
        if (JournalMapLimit_m != 0 && it != JournalMap_m.end() && !it->second.Created && rec.nlink != 0) {
            // Other names of the file remain and keep its attributes: they
            // must not be left with the values from before the pending
            // journal.
            FindAndFlushJournal(rec.file_fid);
        } else {
            FindAndRemoveJournal(rec.file_fid, &wasCreated);
        }
        // The creation was never written, so there is no row to delete: a file created and removed
        // between two flushes causes no delete or insert at all.
        if (wasCreated) return;
        DCSqliteDB::Remove(rec, time);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void CumulativeJournal::Rename(const FlrJrnRenameRaw& rec, int time) {
    static const char* kFn = "CumulativeJournal :: Rename";
    try {
        // A rename involves two parents and possibly a replaced file, so the whole table is
        // written first and not just the journal of one identifier.
        FlushAllJournals();
        DCSqliteDB::Rename(rec, time);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void CumulativeJournal::Stub(const FlrJrnStubRaw& rec, int time) {
    static const char* kFn = "CumulativeJournal :: Stub";
    try {
        // A pending creation has to become a row before the stub change is applied to this file;
        // journals of other files can go on waiting.
        FindAndFlushJournal(rec.fid);
        DCSqliteDB::Stub(rec, time);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void CumulativeJournal::UnStub(const FlrJrnUnStubRaw& rec, int time) {
    static const char* kFn = "CumulativeJournal :: UnStub";
    try {
        FindAndFlushJournal(rec.fid);
        DCSqliteDB::UnStub(rec, time);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void CumulativeJournal::CreateLink(const FlrJrnLinkRaw& rec, int time) {
    static const char* kFn = "CumulativeJournal :: CreateLink";
    try {
        // The base link copies the attributes of an existing row and counts the file's rows to set
        // the link count. Left pending, a created source would have no row to copy and changed
        // attributes would be missing from the new name.
        FindAndFlushJournal(rec.src_fid);
        DCSqliteDB::CreateLink(rec, time);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Nothing is flushed, because the new row takes its attributes from the record and depends on no
// pending journal.
void CumulativeJournal::CreateSymLink(const FlrJrnSymLinkRaw& rec, int time) {
    static const char* kFn = "CumulativeJournal :: CreateSymLink";
    try {
        DCSqliteDB::CreateSymLink(rec, time);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Discards the journal without writing it. wasCreated is set only when a journal is found, so the
// caller must initialise it to false.
void CumulativeJournal::FindAndRemoveJournal(const fsf_fid& fid, bool* wasCreated) {
    if (JournalMapLimit_m == 0) return;
    auto it = JournalMap_m.find(fid);
    if (it == JournalMap_m.end()) return;
    if (wasCreated) *wasCreated = it->second.Created;
    JournalMap_m.erase(it);
}

// Returns false instead of throwing on a standard exception, so a flush can go on with the next
// journal and the operation that triggered it still runs.
bool CumulativeJournal::WriteJournal(const fsf_fid& fid, DCJrn& j, const char* function) {
    try {
        if (j.Created) {
            Insert(fid, j);
        } else {
            // The rows are looked up at the time of writing, since the journal may have waited for
            // a while; the list covers the names the file has now.
            j.InodeList.clear();
            GetFidTuple(&fid, &j.InodeList);
            UpdateFileAttribs(j);
        }
        return true;
    } catch (const std::exception& e) {
        // Written at most once: a retry would insert the rows a failed
        // creation already wrote a second time.
        // A count of an earlier open says nothing about this one.
        if (DroppedOpen_m != OpenCount_m) {
            DroppedOpen_m = OpenCount_m;
            DroppedJournals_m = 0;
        }
        ++DroppedJournals_m;
        g_log.Error(function, "Journal of fid[%s] dropped: %s", fid2str(fid).c_str(), e.what());
        return false;
    }
}

void CumulativeJournal::FindAndFlushJournal(const fsf_fid& fid) {
    static const char* kFn = "CumulativeJournal :: FindAndFlushJournal";
    if (JournalMapLimit_m == 0) return;
    auto it = JournalMap_m.find(fid);
    if (it == JournalMap_m.end()) return;
    // The journal is moved out before the erase, which destroys the entry, and erased before the
    // write, so that no later flush can meet it again.
    DCJrn j = std::move(it->second);
    JournalMap_m.erase(it);
    WriteJournal(fid, j, kFn);
}

void CumulativeJournal::FlushAllJournals() {
    static const char* kFn = "CumulativeJournal :: FlushAllJournals";
    try {
        if (JournalMapLimit_m == 0) return;
        timespec start, end;
        unsigned long long elapsed = 0;
        clock_gettime(CLOCK_REALTIME, &start);
        // Attribute journals first, then creations. Each journal leaves the
        // table as it is written; one that fails is reported and dropped, and
        // the others are still written.
        for (bool created : {false, true}) {
            for (auto it = JournalMap_m.begin(); it != JournalMap_m.end();) {
                if (it->second.Created != created) {
                    ++it;
                    continue;
                }
                // The key is copied because erase destroys the entry it lives in, and WriteJournal
                // still needs it afterwards.
                fsf_fid fid = it->first;
                DCJrn j = std::move(it->second);
                it = JournalMap_m.erase(it);
                WriteJournal(fid, j, kFn);
            }
        }
        clock_gettime(CLOCK_REALTIME, &end);
        MeasureTime(&elapsed, &start, &end);
        UnixDCUpdateFlushJournalTimeStats(Devt_m, elapsed);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// The Valid flags are not consulted here: the complete Stat goes into the new row, with the create
// record's values and whatever attribute records changed since.
void CumulativeJournal::Insert(const fsf_fid& fid, DCJrn& journal) {
    static const char* kFn = "CumulativeJournal :: Insert";
    try {
        g_log.DebugLvl(kFn, 4, "Count=%d", journal.Count);
        StatFidName_s record;
        record.stat = journal.Stat;
        record.fid = fid;
        record.name = journal.Name;
        DCSqliteDB::Insert(&record, journal.ParentInode, journal.FileType);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Compares the journal with the stored attributes of the file's first row, then writes the merged
// result to all its rows. The comparison also picks the row time: kept for a change of ctime
// alone, otherwise taken from the record or from the clock. Pure access time changes go through
// UpdateAtime and leave this path early.
void CumulativeJournal::UpdateFileAttribs(DCJrn& j) {
    static const char* kFn = "CumulativeJournal :: UpdateFileAttribs";
    try {
        g_log.DebugLvl(kFn, 4, "Count=%d", j.Count);
        const bool anyButAtime =
            j.ModeValid || j.UidValid || j.GidValid || j.MtimeValid || j.CtimeValid || j.SizeValid || j.BlocksValid;
        if (!anyButAtime) {
            g_log.DebugLvl(kFn, 6, "OnlyAtimeValid");
            // A journal that never carried an atime has none to write; its 0
            // would wipe the stored access time.
            if (j.AtimeValid) UpdateAtime(j.InodeList, (unsigned long)j.Stat.st_atim.tv_sec);
            return;
        }
        // No name of the file is in the databases, so there is nothing to update, and front() on
        // an empty list would be undefined.
        if (j.InodeList.empty()) return;

        const unsigned long long first = j.InodeList.front();
        struct stat stored;
        memset(&stored, 0, sizeof stored);
        unsigned long storedTime = 0;
        if (!GetStatInfo(first, &stored, &storedTime)) {
            // Comparing against a row that is not there would write made-up
            // values to the other names; leave the file alone.
            g_log.Error(kFn, "Could not find an entry with Inode:%llu. Journal skipped", first);
            return;
        }

        // Starting from the stored values keeps every field the journal does not carry, including
        // the link count, which no attribute record changes.
        struct stat merged = stored;
        if (j.ModeValid) merged.st_mode = j.Stat.st_mode;
        if (j.UidValid) merged.st_uid = j.Stat.st_uid;
        if (j.GidValid) merged.st_gid = j.Stat.st_gid;
        if (j.AtimeValid) merged.st_atim.tv_sec = j.Stat.st_atim.tv_sec;
        if (j.MtimeValid) merged.st_mtim.tv_sec = j.Stat.st_mtim.tv_sec;
        if (j.CtimeValid) merged.st_ctim.tv_sec = j.Stat.st_ctim.tv_sec;
        if (j.SizeValid) merged.st_size = j.Stat.st_size;
        if (j.BlocksValid) merged.st_blocks = j.Stat.st_blocks;
        merged.st_nlink = stored.st_nlink;

        const bool mtimeChanged = j.MtimeValid && j.Stat.st_mtim.tv_sec != stored.st_mtim.tv_sec;
        if (mtimeChanged) g_log.DebugLvl(kFn, 6, "DB Inode[%llu] Mtime Changed", first);
        const bool ctimeChanged = j.CtimeValid && j.Stat.st_ctim.tv_sec != stored.st_ctim.tv_sec;
        const bool otherChanged = (j.ModeValid && j.Stat.st_mode != stored.st_mode) ||
                                  (j.UidValid && j.Stat.st_uid != stored.st_uid) ||
                                  (j.GidValid && j.Stat.st_gid != stored.st_gid) ||
                                  (j.SizeValid && j.Stat.st_size != stored.st_size) ||
                                  (j.BlocksValid && j.Stat.st_blocks != stored.st_blocks);

        unsigned long rowTime;
        // Values sent again without a difference count as no change: mtime 500 against a stored
        // 500 leaves at most the access time to write.
        if (!mtimeChanged && !ctimeChanged && !otherChanged) {
            g_log.DebugLvl(kFn, 6, "DB Inode[%llu] AtimeJournal", first);
            if (j.AtimeValid) UpdateAtime(j.InodeList, (unsigned long)j.Stat.st_atim.tv_sec);
            return;
        } else if (ctimeChanged && !mtimeChanged && !otherChanged) {
            g_log.DebugLvl(kFn, 6, "DB Inode[%llu] UtimeJournal", first);
            rowTime = storedTime;
        } else if ((unsigned long)j.Stat.st_ctim.tv_sec < (unsigned long)OpenTime_m &&
                   (unsigned long)j.Stat.st_mtim.tv_sec < (unsigned long)OpenTime_m) {
            g_log.DebugLvl(kFn, 6, "DB Inode[%llu] Journal created before DB was opened", first);
            rowTime = (unsigned long)::time(nullptr);
        } else {
            g_log.DebugLvl(kFn, 6, "DB Inode[%llu] Regular Journal", first);
            long newest = (long)j.Stat.st_mtim.tv_sec > (long)j.Stat.st_ctim.tv_sec ? (long)j.Stat.st_mtim.tv_sec
                                                                                    : (long)j.Stat.st_ctim.tv_sec;
            rowTime = (unsigned long)newest;
            // The row time must not move backwards. With mtime 1000 and ctime 1010 the newest is
            // 1010; against a stored time of 1005 it is used, against 1020 the clock is taken
            // instead.
            if (rowTime < storedTime) rowTime = (unsigned long)::time(nullptr);
        }
        // Hard links have one row per name, so the same attributes and time are written to each of
        // them.
        for (unsigned long long row : j.InodeList) Update(row, &merged, rowTime);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}
