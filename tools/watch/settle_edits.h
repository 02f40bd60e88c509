// The library edits the settle rules decide (watch_settle.h), as data: a
// record for ApplyJournal, or one of the row operations the rules use where a
// record would do more than they mean (a name of a hard-linked file added or
// taken without writing every row, rows below a folder deleted, link counts
// and attributes set from the disk). The rules hand each edit to an
// applier that their owner gives them: the watch's keeper applies it to its
// catalogue (LibraryEdits); a test applies it and records it, so a rule's
// decision can be asserted edit by edit. Database thread only.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "dc/db_access.h"
#include "jrn/flr_jrn.h"

struct SettleEdit {
    enum class Kind {
        kRecord,      // ApplyJournal(record)
        kDeleteName,  // DeleteEntry(row, fidsRow): one name's rows
        kDeleteFolder,  // RemoveFolderGivenInode(row, fidsRow): a folder and all below
        kAddName,     // Insert(name, parent, 7): a name of a file that has rows
        kLinkCount,   // UpdateNlinkCtimeTime(row, ctime, nlink)
        kAttributes,  // Update(row, st, 0): every attribute from the disk
        kAccessTime,  // UpdateAtime({row}, atime): the access time alone (TIME kept)
    };
    Kind kind = Kind::kRecord;
    // Not owned; valid while the applier runs.
    const FlrJrnCommandRaw* record = nullptr;   // kRecord
    StatFidName_s* name = nullptr;              // kAddName
    struct stat* st = nullptr;                  // kAttributes
    unsigned long long row = 0, fidsRow = 0;    // the FILES and FIDS keys acted on
    unsigned long long parent = 0;              // kAddName: the folder's FILES key
    unsigned long ctime = 0, atime = 0;         // kLinkCount, kAccessTime
    int nlink = 0;                              // kLinkCount
};

class SettleEdits {
public:
    virtual ~SettleEdits() = default;
    // Applies e. kRecord: true when ApplyJournal returned 1, false when it
    // failed (it has logged why). The row operations return true, or throw
    // as the library's do.
    virtual bool Apply(const SettleEdit& e) = 0;
};

// Applies the edits to a database object (not owned; SetDb after a rebuild).
class LibraryEdits : public SettleEdits {
public:
    explicit LibraryEdits(CumulativeJournal* db = nullptr) : db_(db) {}
    void SetDb(CumulativeJournal* db) { db_ = db; }
    bool Apply(const SettleEdit& e) override;

private:
    CumulativeJournal* db_;
};
