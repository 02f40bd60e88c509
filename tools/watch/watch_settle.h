// What the watch must settle before an event record reaches ApplyJournal,
// because only the catalogue knows it: whether the entry lies inside the
// watched tree, whether a new name belongs to a file that already has one,
// what a rename replaced, and whether a record's effect is already in the
// catalogue (records captured while a full scan ran are replayed after it).
// Every record is made idempotent against the catalogue's current rows, so
// replaying a change that the scan already saw changes nothing.
// docs/watch.md lists the rules. Database thread only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dc/db_access.h"
#include "jrn/flr_jrn.h"
#include "tools/watch/entry_probe.h"
#include "tools/watch/fan_source.h"
#include "tools/watch/settle_edits.h"

class WatchSettler {
public:
    struct Counters {
        uint64_t records = 0;    // records handed to Apply
        uint64_t applied = 0;    // records passed to ApplyJournal (own ones included)
        uint64_t outside = 0;    // dropped: outside the watched tree
        uint64_t already = 0;    // skipped: already in the catalogue, or nothing to undo
        uint64_t converted = 0;  // LINK<->CREATE, rename in/out of the tree
        uint64_t walkedIn = 0;   // entries added by walking a folder moved in
        uint64_t nlinkFixed = 0; // rows whose link count was set from the disk
        uint64_t failed = 0;     // ApplyJournal returned 0 or a lookup failed
        uint64_t foldersSynced = 0;  // folder rows brought up to date after a namespace record
        uint64_t rowsAligned = 0;    // rows of a file with several names set from the disk
    };

    // db is the open journal database of the watched tree, which the rules
    // read (not owned); probe answers what the entries of its file system
    // are now (not owned, outlives the settler); edits applies what the
    // rules decide, in order, to the same catalogue (not owned, outlives
    // the settler: its owner points it at a new database object with
    // SetDb); skip lists (parent folder identifier, name) pairs that are
    // never entered (database and state folders inside the tree).
    WatchSettler(CumulativeJournal* db, const EntryProbe& probe, SettleEdits& edits, uint64_t devt,
                 std::vector<std::pair<fsf_fid, std::string>> skip);

    // A new database object after a rebuild (its edits' applier gets it
    // too). Not owned.
    void SetDb(CumulativeJournal* db) {
        db_ = db;
        ForgetRows();
    }

    // Settles and applies one record from the event source. Returns false when
    // applying failed: the catalogue may now be stale and must be rebuilt.
    // Never throws.
    bool Apply(const FlrJrnCommandRaw& rec);

    const Counters& Stats() const { return counters_; }

    // Entries that folders moved in from an unknown place may add one by one
    // between two reconcile passes (default 10000). Past it, and when such a
    // folder cannot be read completely, the rest is left to one pass.
    void SetWalkBudget(uint64_t entries) { walkBudget_ = entries; }
    // True when changes were left unapplied since the last ClearLostEvents:
    // the catalogue needs a reconcile pass; *why (when not null) says why.
    // Called where the records so far must be exact (requests, commits): an
    // entry whose rows a record took since the last call and that is still
    // on disk without any is such a change.
    // Link counts still due are written first (SettleLinks).
    bool LostEvents(std::string* why);
    // After the pass: nothing is lost any more and the budget starts again.
    void ClearLostEvents() {
        lost_.clear();
        ForgetRows();
        walked_ = 0;
    }
    // Writes the link count and change time still due on the rows of files
    // whose names LINK and REMOVE records added or took (see linksDue_),
    // then brings the folders whose content changed up to date.
    // Called before anything reads or keeps the rows as final: every record
    // other than those two, LostEvents, and a close of the databases.
    // Returns false when writing failed (the reason is then a lost change
    // that LostEvents reports); never throws.
    bool SettleLinks();

private:
    enum class Outcome { kApplied, kSkipped, kDropped };

    // Forgets what the rules keep about rows between records (settled
    // pairs, displaced entries, link counts and folders due): a pass or a
    // rebuild wrote rows of its own.
    void ForgetRows() {
        settled_.clear();
        displaced_.clear();
        linksDue_.clear();
        foldersDue_.clear();
    }

    // Apply's rules; *pairSettled: rec is the rename that settled a pair
    // (SettlePair), whose exchange keeps what it settled.
    bool Settle(const FlrJrnCommandRaw& rec, bool* pairSettled);
    // Writes what the batch holds back (SettleLinks) when rec reads rows it
    // concerns; *held: rec is an attribute record kept for SettleLinks
    // instead. False when writing failed.
    bool SettleBatchFirst(const FlrJrnCommandRaw& rec, bool* held);
    bool Run(FlrJrnCommandRaw& rec);  // the record as an edit; false when it failed
    // The row operations as edits (they throw as the library's do).
    void Delete(SettleEdit::Kind kind, unsigned long long row, unsigned long long fidsRow);
    void SetLinkCount(unsigned long long row, unsigned long ctime, int nlink);
    unsigned long long ParentRow(const fsf_fid& fid);
    bool NameRow(unsigned long long parent, const char* name, unsigned long long* inode,
                 unsigned long long* fidsRow, bool* folder, fsf_fid* fid);
    int Rows(const fsf_fid& fid);
    bool Skipped(const fsf_fid& parent, const char* name) const;
    // Sets the link count and change time of every row of a live file (or
    // folder) that disagrees with the disk. All names of a file share them, but a rename
    // moves the change time of the renamed row only, and a scan that ran
    // while links changed may have read different counts for different
    // names (names outside the tree count too).
    void SyncNlink(const fsf_fid& fid);
    // Rows of one file with several names (rows: its FILES rows) that
    // disagree with one another: each one that differs from the disk gets
    // the disk's attributes (an access time alone: only that, TIME kept).
    void AlignRows(const fsf_fid& fid, const std::list<unsigned long long>& rows);
    // SyncNlink when the first row's link count is not the file's.
    void SyncNlinkIfCountDiffers(const fsf_fid& fid);
    // A name of a file that has rows already, added as the library's LINK
    // adds it (a row copying a row of the file, the link count its rows
    // and this one, the change time the record's), with the other rows'
    // link count left to SettleLinks. parent: the row of parentFid. Throws
    // when a row operation failed.
    void AddLinkRow(const FlrJrnCommandRaw& rec, unsigned long long parent, const fsf_fid& fid,
                    const char* name, int rows, unsigned long long last);
    // Notes that fid's rows wait for their link count; nlink: the count a
    // REMOVE record read (0: the rows' number), seconds: its time; written:
    // a row of fid was added or deleted (every row is then written, as the
    // library's record would; otherwise only those that differ from the
    // disk, as SyncNlink does).
    void LinksDue(const fsf_fid& fid, uint32_t nlink, long long seconds, bool written);
    // Brings the row of the folder dir up to date from the disk, as a
    // SETATTR of it would: a namespace change below it moved its
    // modification and change times, and its link count when a folder came
    // or went (links: the record may have moved a folder, so the count is
    // compared too). Nothing when the folder has no row or is gone. Throws
    // when applying failed.
    void SyncFolderNow(const FlrJrnCommandRaw& like, const fsf_fid& dir, bool links);
    // Notes dir for SyncFolderNow with the batch (SettleLinks): a burst of
    // names in one folder would read the disk and write its row once per
    // record, when only the last reading counts.
    void SyncFolder(const FlrJrnCommandRaw& like, const fsf_fid& dir, bool links);
    struct FolderDue {
        fsf_fid dir;
        FlrJrnCommandRaw like;  // time, number and device of the last record (no names)
        bool links = false;
    };
    std::map<std::string, FolderDue> foldersDue_;

    Outcome NewName(const FlrJrnCommandRaw& rec);
    // Whether the name (parentFid, name; parent: the folder's row) is free
    // for fid: it has no row, or one of an entry the disk no longer holds
    // there, which is removed. False when it holds fid already, or the
    // entry of its row is back on disk. Throws when removing failed.
    bool NameFree(const FlrJrnCommandRaw& rec, const fsf_fid& parentFid, const fsf_fid& fid, const char* name,
                  unsigned long long parent);
    // The new name's rows: the record as it is, or a LINK of a file that has
    // rows, or a CREATE of a second name of a file that has none.
    Outcome AddName(const FlrJrnCommandRaw& rec, const fsf_fid& parentFid, const fsf_fid& fid, const char* name,
                    unsigned long long parent);
    bool Remove(const FlrJrnCommandRaw& rec);
    bool RmDir(const FlrJrnCommandRaw& rec);
    // One row below a folder: its FILES and FIDS keys, and whether it is a
    // folder.
    struct ChildRow {
        unsigned long long inode, fidsRow;
        bool folder;
    };
    // The rows whose parent is the FILES row `folder`. Throws when the
    // query fails.
    void ChildRows(unsigned long long folder, std::vector<ChildRow>* out);
    // Deletes every row below the folder row `row` (the folder's own row
    // stays), creates still coalesced below it included; with
    // noteDisplaced the entries still on disk are noted as displaced.
    // Nothing to do for a folder with no rows or pending creates below it,
    // the usual case. Throws when a query fails.
    void ClearFolder(unsigned long long row, bool noteDisplaced);
    // A rename record goes through named rules in order: the first that
    // decides it applies it. Each returns true when it decided the record
    // (*ok then false when applying failed), false to leave it to the next.
    bool Rename(const FlrJrnCommandRaw& rec);
    struct RenameFacts;
    // The destination row already holds the entry: a stale source row goes.
    bool RenameAlreadyInPlace(const RenameFacts& f);
    // The destination lies outside the tree: the entry leaves the catalogue.
    bool RenameOutOfTree(const RenameFacts& f, bool* ok);
    // The disk holds the two entries of the two names swapped (or back):
    // half of a RENAME_EXCHANGE, both rows put where the disk has them.
    bool RenameExchangeHalf(const RenameFacts& f, bool* ok);
    // The entry is not at the destination: back at the source since, or
    // its rows are not at the source. The rows stay; a destination row
    // whose name no longer holds its entry goes.
    bool RenameStale(const RenameFacts& f, bool* ok);
    // At the destination, with rows elsewhere: the row whose name no longer
    // holds the entry moves, or the destination is a new name.
    bool RenameRowsElsewhere(const RenameFacts& f, bool* ok);
    // Moved on or gone, and the destination still holds its own entry: the
    // source row is stale and goes.
    bool RenameDestinationKept(const RenameFacts& f, bool* ok);
    // The record as it says, replacing the destination (or moved in from
    // outside: added with all below).
    bool RenameAsRecorded(const RenameFacts& f);
    // Removes the destination row when its name no longer holds its entry.
    bool DropReplaced(const RenameFacts& f);
    // The first of several renames of a batch between the same two names
    // (kFanMaskPairFirst): when both names have rows and the disk holds
    // the same two entries there, in either order, the rows are put where
    // the disk has them and *settled is set (the later renames of the pair
    // in the batch then say nothing new). Otherwise *settled stays false,
    // no row is changed and an earlier batch's settle of names of the pair
    // is forgotten: the record and the later ones of its batch go through
    // the rename rules. False when applying failed.
    bool SettlePair(const FlrJrnCommandRaw& rec, bool* settled);
    // Moves the rows of two entries that swapped names: x from (xParent,
    // xName) to (yParent, yName) and y the other way, as the two halves of
    // a RENAME_EXCHANGE. False when applying failed.
    bool Exchange(const FlrJrnCommandRaw& like, const fsf_fid& x, bool xFolder, const fsf_fid& xParent,
                  const char* xName, const fsf_fid& y, bool yFolder, const fsf_fid& yParent,
                  const char* yName);
    bool SetAttr(const FlrJrnCommandRaw& rec);

    // Removes the name (parent, name) holding fid, as a REMOVE record (a
    // file) or by deleting the folder's rows and everything below.
    bool RemoveName(const FlrJrnCommandRaw& like, const fsf_fid& parentFid, const char* name,
                    unsigned long long inode, unsigned long long fidsRow, bool folder,
                    const fsf_fid& fid);
    // Adds the entry fid under (parentFid, name) and, for a folder, all below.
    bool AddSubtree(const FlrJrnCommandRaw& like, const fsf_fid& parentFid, const char* name,
                    const fsf_fid& fid);
    // Builds and settles the record of one entry found on disk.
    Outcome AddEntry(const FlrJrnCommandRaw& like, const fsf_fid& parentFid, const char* name,
                     const fsf_fid& fid, const struct stat& st, const char* linkTarget);

    CumulativeJournal* db_;
    const EntryProbe* probe_;
    SettleEdits* edits_;
    uint64_t devt_;
    std::set<std::pair<std::string, std::string>> skip_;  // (fid bytes, name)
    Counters counters_;
    uint64_t walkBudget_ = 10000, walked_ = 0;
    std::string lost_;  // why a reconcile pass is needed; empty: none
    // Entries still on disk whose rows a record deleted (a destination
    // taken for replaced, a stale name) since the last LostEvents; checked
    // there, or when kDisplacedMax are noted. Renames the kernel merged can
    // leave one of them with no record to put its rows back.
    void Displaced(const fsf_fid& fid);  // notes fid when it is still on disk
    void CheckDisplaced();  // sets lost_ for one still on disk without rows; forgets them
    static constexpr size_t kDisplacedMax = 4096;
    std::vector<fsf_fid> displaced_;
    // Pairs of names whose rows were put where the disk had the entries by
    // the first rename of a batch (kFanMaskPairFirst): the two ends as
    // (folder identifier bytes, name), the batch's time and the first
    // record's number, and the second in which the disk was read, with the
    // offset of the system clock from the monotonic one then. A namespace
    // record that changes rows forgets them all; the first rename of a
    // later batch of a pair forgets the ones that share a name with it.
    struct SettledPair {
        std::string a, b;
        int32_t timestamp = 0;
        uint64_t seq = 0;
        int64_t lookSec = 0, clockOffsetNs = 0;
    };
    std::vector<SettledPair> settled_;
    static SettledPair PairOf(const FlrJrnCommandRaw& rec);
    // True when the rename rec, between the two names of a settled pair,
    // says nothing the rows do not show: it is a later rename of the batch
    // that settled them, or its batch was read before the disk was.
    bool Folded(const FlrJrnCommandRaw& rec) const;
    // Files whose names LINK and REMOVE records changed since the last
    // SettleLinks, by identifier bytes. The library's LINK and REMOVE write
    // the link count on every row of the file, so a file given N names
    // one by one costs N * N row writes; its rows are written once per
    // batch instead, when a record other than a LINK or REMOVE comes (the
    // attribute record the source emits at the end of each batch for such
    // a file among them) or the rows must be final.
    struct LinkDue {
        fsf_fid fid;
        uint32_t nlink = 0;
        long long seconds = 0;
        bool written = false;
        // The file's row count and the key of one of its rows (0: not
        // known) as the fast paths left them, current while no other rule
        // changed rows since (stamp: RowSetStamp() then).
        int rows = -1;
        unsigned long long last = 0;
        uint64_t stamp = 0;
        // The file's latest attribute record since (the source emits one
        // for every batch the link changes fall in): applied by
        // SettleLinks after the link count, through the SETATTR rules.
        bool hasAttr = false;
        FlrJrnCommandRaw attr;
    };
    // Past this many files waiting, the next record settles them.
    static constexpr size_t kLinksDueMax = 4096;
    // The rows of fid and the key of one of them (its last row), from the
    // batch's count when that is current; else read.
    int FileRows(const fsf_fid& fid, unsigned long long* last);
    // Records what a fast path left: rows rows, `last` one of them (0: not
    // known).
    void NoteRows(const fsf_fid& fid, int rows, unsigned long long last);
    // Of changes_: those made by the LINK and REMOVE fast paths, and those
    // that set attributes only (no row comes or goes).
    uint64_t fastChanges_ = 0, attrChanges_ = 0;
    uint64_t RowSetStamp() const { return changes_ - fastChanges_ - attrChanges_; }
    std::map<std::string, LinkDue> linksDue_;
    // Changes made to rows (records applied, rows deleted or set directly);
    // a namespace record that moves it may have changed a settled pair.
    uint64_t changes_ = 0;
    // The identifier of what sits at (parentFid, name) on disk now; false
    // when nothing does (or the folder is gone).
    bool At(const fsf_fid& parentFid, const char* name, fsf_fid* fid) const;
    // Whether the catalogue row `row` of fid names it where the disk has it
    // now: 0 when its name holds fid, 1 when it does not (the row is
    // stale), -1 when that cannot be told (the row's parent is unknown, the
    // name cannot be looked up, or the stored name may not be the bytes on
    // disk). *parentFid and *name: the row's parent identifier and name.
    int RowOnDisk(const fsf_fid& fid, unsigned long long row, fsf_fid* parentFid, std::string* name);
};
