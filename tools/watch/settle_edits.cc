// Applying the settle rules' edits to the catalogue (settle_edits.h).
#include "tools/watch/settle_edits.h"

#include <list>

// Each edit goes straight to db_, which is dereferenced without a null check, so the constructor
// or SetDb must have supplied a database first.
bool LibraryEdits::Apply(const SettleEdit& e) {
    switch (e.kind) {
        case SettleEdit::Kind::kRecord: {
            // The edit holds its record as const; with this copy, changes to rec's own fields
            // never reach the caller's record.
            FlrJrnCommandRaw rec = *e.record;
            return ApplyJournal(db_, rec) == 1;
        }
        case SettleEdit::Kind::kDeleteName:
            db_->DeleteEntry(e.row, e.fidsRow);
            return true;
        case SettleEdit::Kind::kDeleteFolder:
            db_->RemoveFolderGivenInode(e.row, e.fidsRow);
            return true;
        case SettleEdit::Kind::kAddName:
            db_->Insert(e.name, e.parent, 7);
            return true;
        case SettleEdit::Kind::kLinkCount:
            db_->UpdateNlinkCtimeTime(e.row, e.ctime, e.nlink);
            return true;
        case SettleEdit::Kind::kAttributes:
            db_->Update(e.row, e.st, 0);
            return true;
        case SettleEdit::Kind::kAccessTime: {
            std::list<unsigned long long> one{e.row};
            db_->UpdateAtime(one, e.atime);
            return true;
        }
    }
    // Reached only when kind matches no enumerator, since every case returns; nothing was applied
    // then.
    return false;
}
