// The coalescing database object: keeps, per file identifier, one pending
// journal that accumulates the effect of successive CREATE and SETATTR
// records of that file, and writes it to the databases in one step when the
// table of pending journals is full, when another record about the same file
// needs the databases to be current, when a rename arrives, and at
// CloseHandle. A file created and removed while its journal is pending never
// reaches the databases. The setting "SimultaneousFileAcess" bounds the
// number of pending journals (default 10); 0 turns coalescing off.
//
// Like its base, one object is used by one thread at a time.
#pragma once

#include <sys/stat.h>

#include <list>
#include <map>
#include <string>

#include "dc/DCSqliteDB.h"
#include "dc/fid_ops.h"
#include "jrn/flr_jrn.h"
#include "platform/dc_export.h"

// One pending journal: what the records of one file have set so far.
struct DC_EXPORT DCJrn {
    DCJrn();

    std::list<unsigned long long> InodeList;  // FILES keys of the file's rows, filled at flush
    unsigned long long ParentInode;           // parent folder's FILES key (coalesced CREATE)
    int FileType;                             // type request passed to Insert
    std::string Name;                         // the file's name (coalesced CREATE)
    bool Created;                             // a CREATE was coalesced: no rows exist yet
    bool ModeValid;
    bool UidValid;
    bool GidValid;
    bool MtimeValid;
    bool CtimeValid;
    bool SizeValid;
    bool BlocksValid;
    bool AtimeValid;
    struct stat Stat;  // accumulated values; fields never set stay 0
    int Count;         // records coalesced into this journal
};

class DC_EXPORT CumulativeJournal : public DCSqliteDB {
public:
    // Builds the base on `folder`, device number 0, no pending journals, and
    // the limit from "SimultaneousFileAcess" (10 when absent). Opens nothing.
    explicit CumulativeJournal(std::string folder);
    // Pending journals not written by CloseHandle are lost.
    ~CumulativeJournal() override;

    // Writes every pending journal, then closes as the base does. When any
    // journal of this object had to be dropped, the close commits the rest
    // but leaves the pair marked as not closed gracefully. Throws on failure
    // (the handles are then given up, as by the base).
    void CloseHandle(unsigned long referenceTime, bool checkOnly) override;

    // Journal operations. With a limit of 0 each is exactly the base
    // operation. Otherwise SETATTR and CREATE are coalesced; REMOVE drops a
    // pending CREATE together with itself, and writes any other pending
    // journal of the file first when names of it remain; RENAME writes every
    // pending journal first; STUB, UNSTUB and LINK write the file's own
    // pending journal first. All throw UDCException on failure.
    void SetAttr(const FlrJrnSetAttrRaw& rec, int time) override;
    void Create(const FlrJrnCreateRaw& rec) override;
    void Remove(const FlrJrnRemoveRaw& rec, unsigned long time) override;
    void Rename(const FlrJrnRenameRaw& rec, int time) override;
    void Stub(const FlrJrnStubRaw& rec, int time) override;
    void UnStub(const FlrJrnUnStubRaw& rec, int time) override;
    void CreateLink(const FlrJrnLinkRaw& rec, int time) override;
    // The base operation; pending journals are left alone.
    void CreateSymLink(const FlrJrnSymLinkRaw& rec, int time);

    // ---- The table of pending journals ----

    // True when exactly JournalMapLimit_m journals are pending.
    bool IsJournalMapFull();
    // Writes every pending journal when the table is full, then adds an empty
    // journal for fid unless one is pending. The bool is not used.
    void AddFidToJournalMap(const fsf_fid& fid, bool unused);
    // Drops fid's pending journal without writing it; *wasCreated (when not
    // null) tells whether it held a CREATE. Nothing when none is pending or
    // the limit is 0.
    void FindAndRemoveJournal(const fsf_fid& fid, bool* wasCreated);
    // Takes fid's pending journal, if any, out of the table and writes it; a
    // journal that cannot be written is logged and dropped (DroppedJournals).
    void FindAndFlushJournal(const fsf_fid& fid);
    // Writes every pending journal (attribute journals first, then creations)
    // and empties the table; each journal is written once, a failing one is
    // logged and dropped without stopping the others. The flush is counted
    // in the statistics of the device.
    void FlushAllJournals();
    // Journals dropped because they could not be written since the databases
    // were last opened (still readable after CloseHandle, until the next
    // OpenHandle).
    unsigned long long DroppedJournals() const { return DroppedOpen_m == OpenCount_m ? DroppedJournals_m : 0; }
    using DCSqliteDB::Insert;
    // Writes a coalesced CREATE as the file's FILES and FIDS rows.
    void Insert(const fsf_fid& fid, DCJrn& journal);
    // Writes an attribute journal to every row in journal.InodeList.
    void UpdateFileAttribs(DCJrn& journal);

    unsigned long long JournalMapLimit_m;
    std::map<fsf_fid, DCJrn> JournalMap_m;

private:
    // Writes one journal taken out of the table; false (logged, counted) when
    // it failed.
    bool WriteJournal(const fsf_fid& fid, DCJrn& journal, const char* function);

    unsigned long long DroppedJournals_m = 0;
    unsigned long long DroppedOpen_m = 0;  // the OpenCount_m they were counted in
};
