// Settling event records against the catalogue before they are applied.
// The source reads every entry's state after the fact, and records captured
// during a scan are replayed after it, so each rule below accepts a record
// whose effect is already present (or whose entry has already gone) and
// turns it into nothing, or into the smallest change that makes the rows
// agree with the event.
#include "tools/watch/watch_settle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>

#include <sqlite3.h>

#include "platform/FlrDriver.h"

namespace {

std::string FidKey(const fsf_fid& f) {
    return std::string(reinterpret_cast<const char*>(f.bytes), sizeof f.bytes);
}

bool SameFid(const fsf_fid& a, const fsf_fid& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

FlrJrnCommandRaw Like(const FlrJrnCommandRaw& like, uint32_t cmd) {
    FlrJrnCommandRaw r;
    std::memset(&r, 0, sizeof r);
    r.cmd = cmd;
    r.timestamp = like.timestamp;
    r.seq_num = like.seq_num;
    r.devt = like.devt;
    return r;
}

}  // namespace

WatchSettler::WatchSettler(CumulativeJournal* db, const EntryProbe& probe, SettleEdits& edits, uint64_t devt,
                           std::vector<std::pair<fsf_fid, std::string>> skip)
    : db_(db), probe_(&probe), edits_(&edits), devt_(devt) {
    for (auto& s : skip) skip_.emplace(FidKey(s.first), s.second);
}

bool WatchSettler::Run(FlrJrnCommandRaw& rec) {
    ++counters_.applied;
    ++changes_;
    if (rec.cmd == FLR_JRN_SETATTR || rec.cmd == FLR_JRN_SETXATTR) ++attrChanges_;
    SettleEdit e;
    e.record = &rec;
    if (edits_->Apply(e)) return true;
    ++counters_.failed;
    return false;
}

void WatchSettler::Delete(SettleEdit::Kind kind, unsigned long long row, unsigned long long fidsRow) {
    SettleEdit e;
    e.kind = kind;
    e.row = row;
    e.fidsRow = fidsRow;
    edits_->Apply(e);
}

void WatchSettler::SetLinkCount(unsigned long long row, unsigned long ctime, int nlink) {
    SettleEdit e;
    e.kind = SettleEdit::Kind::kLinkCount;
    e.row = row;
    e.ctime = ctime;
    e.nlink = nlink;
    edits_->Apply(e);
}

unsigned long long WatchSettler::ParentRow(const fsf_fid& fid) {
    unsigned long long row = 0;
    if (db_->GetFidTuple(&fid, nullptr, &row) == 0) return 0;
    return row;
}

bool WatchSettler::NameRow(unsigned long long parent, const char* name, unsigned long long* inode,
                           unsigned long long* fidsRow, bool* folder, fsf_fid* fid) {
    bool notFolder = true;
    if (!db_->GetRowIdAndFileType(parent, name, inode, &notFolder, fidsRow)) return false;
    *folder = !notFolder;
    if (!db_->GetFidGivenFidsRowId(*fidsRow, fid)) std::memset(fid->bytes, 0, sizeof fid->bytes);
    return true;
}

int WatchSettler::Rows(const fsf_fid& fid) { return db_->GetFidTuple(&fid); }

void WatchSettler::SyncNlink(const fsf_fid& fid) {
    struct stat st;
    if (probe_->Stat(fid, &st) != 0 || st.st_nlink == 0) return;
    db_->FindAndFlushJournal(fid);
    std::list<unsigned long long> rows;
    db_->GetFidTuple(&fid, &rows);
    for (unsigned long long row : rows) {
        struct stat stored;
        std::memset(&stored, 0, sizeof stored);
        if (!db_->GetStatInfo(row, &stored) ||
            (stored.st_nlink == st.st_nlink &&
             static_cast<uint32_t>(stored.st_ctim.tv_sec) == static_cast<uint32_t>(st.st_ctim.tv_sec)))
            continue;
        // The change time of a link-count change is the file's own.
        ++changes_;
        ++attrChanges_;
        SetLinkCount(row, static_cast<unsigned long>(st.st_ctim.tv_sec), static_cast<int>(st.st_nlink));
        ++counters_.nlinkFixed;
    }
}

void WatchSettler::SyncNlinkIfCountDiffers(const fsf_fid& fid) {
    struct stat disk, stored;
    std::memset(&stored, 0, sizeof stored);
    unsigned long long row = 0;
    db_->FindAndFlushJournal(fid);
    if (probe_->Stat(fid, &disk) == 0 && disk.st_nlink > 0 && db_->GetFidTuple(&fid, nullptr, &row) > 0 &&
        db_->GetStatInfo(row, &stored) && stored.st_nlink != disk.st_nlink)
        SyncNlink(fid);
}

void WatchSettler::LinksDue(const fsf_fid& fid, uint32_t nlink, long long seconds, bool written) {
    LinkDue& d = linksDue_[FidKey(fid)];
    d.fid = fid;
    d.nlink = nlink;
    d.seconds = seconds;
    d.written = d.written || written;
}

int WatchSettler::FileRows(const fsf_fid& fid, unsigned long long* last) {
    auto it = linksDue_.find(FidKey(fid));
    if (it != linksDue_.end() && it->second.rows >= 0 && it->second.last != 0 &&
        it->second.stamp == RowSetStamp()) {
        *last = it->second.last;
        return it->second.rows;
    }
    *last = 0;
    return db_->GetFidTuple(&fid, nullptr, last);
}

void WatchSettler::NoteRows(const fsf_fid& fid, int rows, unsigned long long last) {
    LinkDue& d = linksDue_[FidKey(fid)];
    d.fid = fid;
    d.rows = rows;
    d.last = last;
    d.stamp = RowSetStamp();
}

bool WatchSettler::SettleLinks() {
    if (linksDue_.empty() && foldersDue_.empty()) return true;
    std::map<std::string, LinkDue> due;
    due.swap(linksDue_);
    std::map<std::string, FolderDue> folders;
    folders.swap(foldersDue_);
    try {
        for (auto& e : due) {
            const LinkDue& d = e.second;
            db_->FindAndFlushJournal(d.fid);
            std::list<unsigned long long> rows;
            db_->GetFidTuple(&d.fid, &rows);
            if (rows.empty()) continue;
            struct stat st;
            unsigned long ctime;
            int nlink;
            if (!d.written) {
                // Nothing of the file changed here: the rows the disk
                // disagrees with, no more.
                SyncNlink(d.fid);
                continue;
            }
            if (probe_->Stat(d.fid, &st) == 0 && st.st_nlink > 0) {
                // What SyncNlink would set: the file's count (names outside
                // the tree count too) and the change time of that change.
                ctime = static_cast<unsigned long>(st.st_ctim.tv_sec);
                nlink = static_cast<int>(st.st_nlink);
            } else {
                // Gone since: what the library's records would have left.
                ctime = static_cast<unsigned long>(d.seconds);
                nlink = d.nlink != 0 ? static_cast<int>(d.nlink) : static_cast<int>(rows.size());
            }
            // Every row, as each LINK or REMOVE of the library writes them
            // all: a row whose values came back to the same moved too.
            for (unsigned long long row : rows) {
                ++changes_;
                ++attrChanges_;
                SetLinkCount(row, ctime, nlink);
                ++counters_.nlinkFixed;
            }
        }
        for (auto& e : due) {
            if (!e.second.hasAttr) continue;
            if (!SetAttr(e.second.attr)) throw std::runtime_error("an attribute record failed");
        }
        for (auto& e : folders) SyncFolderNow(e.second.like, e.second.dir, e.second.links);
    } catch (const std::exception& e) {
        ++counters_.failed;
        if (lost_.empty()) lost_ = std::string("writing the link counts of files with several names failed: ") + e.what();
        return false;
    }
    return true;
}

void WatchSettler::AddLinkRow(const FlrJrnCommandRaw& rec, unsigned long long parent, const fsf_fid& fid,
                              const char* name, int rows, unsigned long long last) {
    StatFidName_s record;
    std::memset(&record.stat, 0, sizeof record.stat);
    record.name = name;
    record.fid = fid;
    if (!db_->GetStatInfo(last, &record.stat)) throw std::runtime_error("a row of a linked file cannot be read");
    const long long seconds = static_cast<long long>(static_cast<uint32_t>(rec.timestamp));
    record.stat.st_nlink = static_cast<nlink_t>(rows + 1);
    record.stat.st_ctim.tv_sec = static_cast<time_t>(seconds);
    record.stat.st_ctim.tv_nsec = 0;
    ++changes_;
    ++fastChanges_;
    SettleEdit add;
    add.kind = SettleEdit::Kind::kAddName;
    add.name = &record;
    add.parent = parent;
    edits_->Apply(add);
    LinksDue(fid, 0, seconds, true);
    // The new row serves as the next one's model.
    unsigned long long inode = 0, fidsRow = 0;
    bool folder = false;
    fsf_fid held;
    NoteRows(fid, rows + 1, NameRow(parent, name, &inode, &fidsRow, &folder, &held) ? inode : 0);
}

void WatchSettler::SyncFolder(const FlrJrnCommandRaw& like, const fsf_fid& dir, bool links) {
    FolderDue& d = foldersDue_[FidKey(dir)];
    d.dir = dir;
    d.like = Like(like, FLR_JRN_SETATTR);
    d.links = d.links || links;
}

void WatchSettler::SyncFolderNow(const FlrJrnCommandRaw& like, const fsf_fid& dir, bool links) {
    if (db_->JournalMap_m.count(dir) == 0 && Rows(dir) == 0) return;
    struct stat st;
    if (probe_->Stat(dir, &st) != 0 || st.st_nlink == 0 || !S_ISDIR(st.st_mode)) return;
    // A SETATTR carries no link count: a folder that came or went below
    // changes it, and its change time with it.
    if (links) SyncNlink(dir);
    FlrJrnCommandRaw attr = Like(like, FLR_JRN_SETATTR);
    FanFillSetAttr(&attr, dir, st);
    attr.mask = kFanMaskFollowUp;
    if (!Run(attr)) throw std::runtime_error("folder SETATTR failed");
    ++counters_.foldersSynced;
}

void WatchSettler::Displaced(const fsf_fid& fid) {
    // Most replaced entries are gone: nothing to check.
    struct stat st;
    if (probe_->Stat(fid, &st) != 0 || st.st_nlink == 0) return;
    if (displaced_.size() >= kDisplacedMax) CheckDisplaced();
    displaced_.push_back(fid);
}

void WatchSettler::CheckDisplaced() {
    // Still on disk and without rows: the record that would have put them
    // back came first (the kernel merged it into an earlier identical
    // event), or never comes.
    for (const fsf_fid& fid : displaced_) {
        if (!lost_.empty()) break;
        db_->FindAndFlushJournal(fid);
        struct stat st;
        if (Rows(fid) == 0 && probe_->Stat(fid, &st) == 0 && st.st_nlink > 0 && st.st_dev == devt_)
            lost_ = "an entry whose rows a rename or a new name took is still on disk without any";
    }
    displaced_.clear();
}

bool WatchSettler::LostEvents(std::string* why) {
    SettleLinks();
    CheckDisplaced();
    if (why) *why = lost_;
    return !lost_.empty();
}

bool WatchSettler::Skipped(const fsf_fid& parent, const char* name) const {
    return !skip_.empty() && skip_.count({FidKey(parent), name}) != 0;
}

bool WatchSettler::Apply(const FlrJrnCommandRaw& in) {
    ++counters_.records;
    const uint64_t changesBefore = changes_;
    bool pairSettled = false;
    const bool ok = Settle(in, &pairSettled);
    // A namespace record that changes rows may change those of a settled
    // pair's names; one dropped as outside the tree (most of a busy volume's
    // events) changes nothing, and the pair's own exchange keeps what it
    // settled.
    if (in.cmd != FLR_JRN_SETATTR && in.cmd != FLR_JRN_TXTMSG && !pairSettled && changes_ != changesBefore)
        settled_.clear();
    return ok;
}

bool WatchSettler::SettleBatchFirst(const FlrJrnCommandRaw& in, bool* held) {
    // The rules that may read the rows of a file whose link count is due
    // read them as final: an attribute record or a rename of that file, and
    // any record but a new name or a removal. The records of other entries
    // on a busy volume leave the batch alone.
    *held = false;
    if (linksDue_.empty() && foldersDue_.empty()) return true;
    bool due = true;
    switch (in.cmd) {
        case FLR_JRN_LINK:
        case FLR_JRN_REMOVE:
        case FLR_JRN_CREATE:
        case FLR_JRN_MKDIR:
        case FLR_JRN_SYMLINK:
        case FLR_JRN_RMDIR:
            due = false;
            break;
        case FLR_JRN_RENAME:
            // A name it replaces goes through the rename rules, which
            // read the rows afresh; renames elsewhere on the volume
            // (most are outside the tree) leave the batch alone.
            due = linksDue_.count(FidKey(in.u.rename.src_fid)) != 0 ||
                  foldersDue_.count(FidKey(in.u.rename.src_fid)) != 0;
            break;
        case FLR_JRN_SETATTR: {
            // Held back with the link count: it would write every row
            // of the file once per batch. Only the newest is kept (each
            // carries every attribute as read after the fact); a
            // record of an event, not a follow-up, stays one.
            auto it = linksDue_.find(FidKey(in.u.setattr.fid));
            // A folder's own attribute record reads its row.
            due = foldersDue_.count(FidKey(in.u.setattr.fid)) != 0;
            if (it != linksDue_.end()) {
                LinkDue& d = it->second;
                uint32_t mask = in.mask;
                if (d.hasAttr) {
                    mask |= d.attr.mask;
                    if (!(d.attr.mask & in.mask & kFanMaskFollowUp)) mask &= ~static_cast<uint32_t>(kFanMaskFollowUp);
                }
                d.attr = in;
                d.attr.mask = mask;
                d.hasAttr = true;
                *held = true;
            }
            break;
        }
        default:
            break;
    }
    if (linksDue_.size() + foldersDue_.size() > kLinksDueMax) due = true;
    return !due || SettleLinks();
}

bool WatchSettler::Settle(const FlrJrnCommandRaw& in, bool* pairSettled) {
    bool held = false;
    if (!SettleBatchFirst(in, &held)) return false;
    if (held) return true;  // applied by SettleLinks, or kept for it
    try {
        switch (in.cmd) {
            case FLR_JRN_CREATE:
            case FLR_JRN_MKDIR:
            case FLR_JRN_LINK:
            case FLR_JRN_SYMLINK: {
                Outcome o = NewName(in);  // throws when a record failed
                // A single new name of a single-link file needs no check; a
                // LINK's rows get the file's count with the batch.
                if (in.cmd == FLR_JRN_LINK) {
                    if (o != Outcome::kDropped)
                        LinksDue(in.u.link.src_fid, 0, static_cast<uint32_t>(in.timestamp), false);
                } else if (in.cmd != FLR_JRN_MKDIR && o == Outcome::kSkipped) {
                    SyncNlink(in.cmd == FLR_JRN_CREATE ? in.u.create.fid : in.u.symlink.dst_fid);
                }
                SyncFolder(in,
                           in.cmd == FLR_JRN_CREATE  ? in.u.create.par_fid
                           : in.cmd == FLR_JRN_MKDIR ? in.u.mkdir.par_fid
                           : in.cmd == FLR_JRN_LINK  ? in.u.link.dst_par_fid
                                                     : in.u.symlink.dst_par_fid,
                           in.cmd == FLR_JRN_MKDIR);
                return true;
            }
            // The folders whose content changed get their new times and link
            // counts, as a scan would read them.
            case FLR_JRN_REMOVE:
                if (!Remove(in)) return false;
                SyncFolder(in, in.u.remove.par_fid, false);
                return true;
            case FLR_JRN_RMDIR:
                if (!RmDir(in)) return false;
                SyncFolder(in, in.u.rmdir.par_fid, true);
                return true;
            case FLR_JRN_RENAME: {
                if (Folded(in)) {
                    // The folders are up to date as well.
                    ++counters_.already;
                    return true;
                }
                bool settled = false;
                if ((in.mask & kFanMaskPairFirst) && !SettlePair(in, &settled)) return false;
                if (!settled && !Rename(in)) return false;
                *pairSettled = settled;
                SyncFolder(in, in.u.rename.src_par_fid, true);
                if (!SameFid(in.u.rename.src_par_fid, in.u.rename.dst_par_fid))
                    SyncFolder(in, in.u.rename.dst_par_fid, true);
                return true;
            }
            case FLR_JRN_SETATTR:
                return SetAttr(in);
            default: {
                FlrJrnCommandRaw rec = in;
                return Run(rec);
            }
        }
    } catch (const std::exception&) {
        // The library has logged the failure; the caller rebuilds.
        ++counters_.failed;
        return false;
    } catch (...) {
        ++counters_.failed;
        return false;
    }
}

WatchSettler::Outcome WatchSettler::NewName(const FlrJrnCommandRaw& in) {
    FlrJrnCommandRaw rec = in;
    fsf_fid parentFid, fid;
    const char* name;
    switch (rec.cmd) {
        case FLR_JRN_CREATE:
            parentFid = rec.u.create.par_fid, fid = rec.u.create.fid, name = rec.u.create.short_name;
            break;
        case FLR_JRN_MKDIR:
            parentFid = rec.u.mkdir.par_fid, fid = rec.u.mkdir.fid, name = rec.u.mkdir.short_name;
            break;
        case FLR_JRN_LINK:
            parentFid = rec.u.link.dst_par_fid, fid = rec.u.link.src_fid,
            name = rec.u.link.dst_short_name;
            break;
        default:
            parentFid = rec.u.symlink.dst_par_fid, fid = rec.u.symlink.dst_fid,
            name = rec.u.symlink.dst_short_name;
            break;
    }
    // A coalesced create is not in the rows yet; the lookups below need it.
    db_->FindAndFlushJournal(fid);
    unsigned long long parent = ParentRow(parentFid);
    if (parent == 0 || Skipped(parentFid, name)) {
        ++counters_.outside;
        return Outcome::kDropped;
    }
    if (!NameFree(rec, parentFid, fid, name, parent)) {
        ++counters_.already;
        return Outcome::kSkipped;
    }
    return AddName(rec, parentFid, fid, name, parent);
}

bool WatchSettler::NameFree(const FlrJrnCommandRaw& rec, const fsf_fid& parentFid, const fsf_fid& fid,
                            const char* name, unsigned long long parent) {
    unsigned long long inode = 0, fidsRow = 0;
    bool folder = false;
    fsf_fid held;
    if (!NameRow(parent, name, &inode, &fidsRow, &folder, &held)) return true;
    if (SameFid(held, fid)) return false;
    fsf_fid now;
    // The disk still holds that entry at the name: it came back since (a
    // return merged into an earlier identical rename). The new entry has
    // moved on or gone; the records that follow say which.
    if (At(parentFid, name, &now) && SameFid(now, held)) return false;
    // The name holds an entry the catalogue should no longer have (a scan
    // saw a later state, or a change was never reported): the newest event
    // wins, and a record for the old entry that follows finds nothing left
    // to undo.
    if (!RemoveName(rec, parentFid, name, inode, fidsRow, folder, held))
        throw std::runtime_error("removing a stale name failed");
    Displaced(held);
    return true;
}

WatchSettler::Outcome WatchSettler::AddName(const FlrJrnCommandRaw& in, const fsf_fid& parentFid, const fsf_fid& fid,
                                            const char* name, unsigned long long parent) {
    FlrJrnCommandRaw rec = in;
    unsigned long long last = 0;
    int rows = FileRows(fid, &last);
    if (rec.cmd == FLR_JRN_MKDIR) {
        if (rows > 0) {
            // A folder has one name; its row elsewhere is moved by a later
            // rename record.
            ++counters_.already;
            return Outcome::kSkipped;
        }
    } else if (rows > 0 && rec.cmd != FLR_JRN_LINK) {
        FlrJrnCommandRaw link = Like(rec, FLR_JRN_LINK);
        link.u.link.src_fid = fid;
        link.u.link.dst_par_fid = parentFid;
        link.u.link.dst_short_name = name;
        ++counters_.converted;
        if (!Run(link))
            throw std::runtime_error("LINK failed");
        // The LINK counts rows; the file's count is the disk's (names
        // outside the tree, names whose records are still to come).
        SyncNlinkIfCountDiffers(fid);
        return Outcome::kApplied;
    } else if (rows == 0 && rec.cmd == FLR_JRN_LINK) {
        // A second name of a file the catalogue has never seen (its first
        // name is outside the tree, or was already removed): a create.
        struct stat st;
        if (probe_->Stat(fid, &st) != 0 || st.st_nlink == 0) {
            ++counters_.already;
            return Outcome::kSkipped;
        }
        FlrJrnCommandRaw create = Like(rec, FLR_JRN_CREATE);
        FanFillCreate(&create, parentFid, fid, name, st);
        ++counters_.converted;
        if (!Run(create))
            throw std::runtime_error("CREATE failed");
        return Outcome::kApplied;
    }
    if (rec.cmd == FLR_JRN_LINK && rows > 0) {
        ++counters_.applied;
        AddLinkRow(rec, parent, fid, name, rows, last);
        return Outcome::kApplied;
    }
    if (!Run(rec)) throw std::runtime_error("record failed");
    return Outcome::kApplied;
}

bool WatchSettler::RemoveName(const FlrJrnCommandRaw& like, const fsf_fid& parentFid,
                              const char* name, unsigned long long inode,
                              unsigned long long fidsRow, bool folder, const fsf_fid& fid) {
    if (folder) {
        // Creates still coalesced below it go with it. Its content may be
        // on disk elsewhere (a folder moved out of the tree): the records
        // that moved the folder or replaced it tell, not the rows.
        ClearFolder(inode, false);
        ++changes_;
        Delete(SettleEdit::Kind::kDeleteFolder, inode, fidsRow);
        return true;
    }
    db_->FindAndFlushJournal(fid);
    int rows = Rows(fid);
    FlrJrnCommandRaw rm = Like(like, FLR_JRN_REMOVE);
    rm.u.remove.par_fid = parentFid;
    rm.u.remove.short_name = name;
    rm.u.remove.file_fid = fid;
    rm.u.remove.nlink = 0;
    if (rows > 1) {
        // Names remain: they get the file's link count, which counts names
        // outside the tree too; when the file is gone, the rows left.
        struct stat st;
        rm.u.remove.nlink = probe_->Stat(fid, &st) == 0 && st.st_nlink > 0
                                ? static_cast<uint32_t>(st.st_nlink)
                                : static_cast<uint32_t>(rows - 1);
    }
    if (!Run(rm)) return false;
    if (rows > 1) SyncNlink(fid);
    return true;
}

bool WatchSettler::Remove(const FlrJrnCommandRaw& rec) {
    const FlrJrnRemoveRaw& r = rec.u.remove;
    db_->FindAndFlushJournal(r.file_fid);
    unsigned long long parent = ParentRow(r.par_fid);
    if (parent == 0) {
        ++counters_.outside;
        return true;
    }
    unsigned long long inode = 0, fidsRow = 0;
    bool folder = false;
    fsf_fid held;
    if (!NameRow(parent, r.short_name, &inode, &fidsRow, &folder, &held) ||
        !SameFid(held, r.file_fid)) {
        ++counters_.already;
        LinksDue(r.file_fid, r.nlink, static_cast<uint32_t>(rec.timestamp), false);
        return true;
    }
    unsigned long long last = 0;
    int rows = FileRows(r.file_fid, &last);
    FlrJrnCommandRaw rm = rec;
    if (rows <= 1) {
        rm.u.remove.nlink = 0;
        return Run(rm);
    }
    // The name's own row, found by parent and name above, goes as the
    // library's REMOVE takes it (its pending journal was written first);
    // the names that remain get the link count with the batch.
    ++counters_.applied;
    ++changes_;
    ++fastChanges_;
    Delete(SettleEdit::Kind::kDeleteName, inode, fidsRow);
    NoteRows(r.file_fid, rows - 1, last == inode ? 0 : last);
    LinksDue(r.file_fid, r.nlink != 0 ? r.nlink : static_cast<uint32_t>(rows - 1),
             static_cast<uint32_t>(rec.timestamp), true);
    return true;
}

bool WatchSettler::RmDir(const FlrJrnCommandRaw& rec) {
    const FlrJrnRmDirRaw& r = rec.u.rmdir;
    if (ParentRow(r.par_fid) == 0) {
        ++counters_.outside;
        return true;
    }
    unsigned long long row = 0;
    if (db_->GetFidTuple(&r.dir_fid, nullptr, &row) == 0) {
        ++counters_.already;
        return true;
    }
    // The kernel removes only an empty folder, yet rows may still lie below
    // it: a folder made and removed between two reads has its removal
    // merged into its creation still queued, and the merged event keeps the
    // creation's place, ahead of the events of everything made, moved in,
    // removed or moved out inside it (whose rows a walk of a folder moved in
    // may have added meanwhile). Those records come later and find no
    // parent row; left alone, the rows below would stay without one.
    ClearFolder(row, true);
    FlrJrnCommandRaw rm = rec;
    return Run(rm);
}

namespace {
const char* const kChildRowsSql = "SELECT INODE,FID_ROWID,FILE_TYPE FROM FILES WHERE PINODE=?1";
}  // namespace

void WatchSettler::ChildRows(unsigned long long folder, std::vector<ChildRow>* out) {
    out->clear();
    sqlite3_stmt* s = db_->HostStatement(false, kChildRowsSql);
    if (!s) throw std::runtime_error("the rows below a folder cannot be read");
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(folder));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        out->push_back({static_cast<unsigned long long>(sqlite3_column_int64(s, 0)),
                        static_cast<unsigned long long>(sqlite3_column_int64(s, 1)),
                        sqlite3_column_int(s, 2) == 1});
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) throw std::runtime_error("the rows below a folder cannot be read");
}

void WatchSettler::ClearFolder(unsigned long long row, bool noteDisplaced) {
    // A coalesced create names its folder by row key: written after that
    // row went, it would hang below no row (or below a new row given the
    // same key).
    bool pending = false;
    for (const auto& j : db_->JournalMap_m) pending = pending || (j.second.Created && j.second.ParentInode == row);
    std::vector<ChildRow> children;
    ChildRows(row, &children);
    if (children.empty() && !pending) return;
    // Creates pending below a sub-folder are written too: they go (and are
    // recorded as gone) with the other rows.
    db_->FlushAllJournals();
    ChildRows(row, &children);
    // Every entry below, to check on disk once its rows are gone: what left
    // the folder before it went is elsewhere, and the record of that move
    // (which follows) gives its rows back, or a pass does.
    std::vector<fsf_fid> below;
    std::vector<ChildRow> level, todo;
    if (noteDisplaced) todo = children;
    std::set<unsigned long long> seen{row};
    while (!todo.empty()) {
        ChildRow c = todo.back();
        todo.pop_back();
        if (!seen.insert(c.inode).second) continue;
        fsf_fid fid;
        if (db_->GetFidGivenFidsRowId(c.fidsRow, &fid)) below.push_back(fid);
        if (!c.folder) continue;
        ChildRows(c.inode, &level);
        todo.insert(todo.end(), level.begin(), level.end());
    }
    for (const ChildRow& c : children) {
        ++changes_;
        if (c.folder)
            Delete(SettleEdit::Kind::kDeleteFolder, c.inode, c.fidsRow);
        else
            Delete(SettleEdit::Kind::kDeleteName, c.inode, c.fidsRow);
    }
    for (const fsf_fid& fid : below) {
        Displaced(fid);
        // A file with names elsewhere keeps those rows, with its count.
        if (Rows(fid) > 0) SyncNlink(fid);
    }
}

// The rename rules, in order; each says whether it decides the record. The
// facts they share are read once (RenameFacts).
struct WatchSettler::RenameFacts {
    const FlrJrnCommandRaw& rec;
    const FlrJrnRenameRaw& r;
    unsigned long long srcParent = 0, dstParent = 0;
    unsigned long long srcInode = 0, srcFids = 0, dstInode = 0, dstFids = 0;
    bool srcFolder = false, dstFolder = false;
    fsf_fid dstHeld{};
    // The source name's row holds the renamed entry; the destination name
    // has a row (of dstHeld).
    bool hasSrc = false, hasDst = false;
    // Where the disk has the entry: at the destination (atDst), or the
    // lookup failed (dstErr, an errno value; 0 when it did not).
    bool atDst = false;
    int dstErr = 0;
};

bool WatchSettler::Rename(const FlrJrnCommandRaw& rec) {
    // The lookups must see every coalesced change; the rename itself would
    // write them first anyway.
    db_->FlushAllJournals();
    RenameFacts f{rec, rec.u.rename};
    const FlrJrnRenameRaw& r = f.r;
    f.srcParent = ParentRow(r.src_par_fid);
    f.dstParent = Skipped(r.dst_par_fid, r.dst_short_name) ? 0 : ParentRow(r.dst_par_fid);
    if (f.srcParent == 0 && f.dstParent == 0) {
        ++counters_.outside;
        return true;
    }
    fsf_fid srcHeld;
    f.hasSrc = f.srcParent != 0 &&
               NameRow(f.srcParent, r.src_short_name, &f.srcInode, &f.srcFids, &f.srcFolder, &srcHeld) &&
               SameFid(srcHeld, r.src_fid);
    f.hasDst = f.dstParent != 0 && NameRow(f.dstParent, r.dst_short_name, &f.dstInode, &f.dstFids, &f.dstFolder, &f.dstHeld);
    bool ok = true;
    if (RenameAlreadyInPlace(f) || RenameOutOfTree(f, &ok) || RenameExchangeHalf(f, &ok)) return ok;
    // The kernel merges an event into an identical one still queued: a
    // name moved away and back twice (A->B, B->A, A->B, B->A) can arrive as
    // A->B, B->A, A->B, the last move lost and the order broken. So a
    // rename is applied as recorded only when the disk does not contradict
    // it: the destination holds the entry now, or the entry is at neither
    // name any more (gone, or moved on: the records that follow move it).
    // The record of the last move of an entry is always read after that
    // move, so it finds the entry at its destination and puts the rows
    // there; a stale record read after it finds the entry elsewhere and
    // leaves the rows alone.
    fsf_fid nowAt;
    f.dstErr = probe_->Lookup(r.dst_par_fid, r.dst_short_name, &nowAt);
    f.atDst = f.dstErr == 0 && SameFid(nowAt, r.src_fid);
    if (!f.atDst && f.dstErr != 0 && f.dstErr != ENOENT && f.dstErr != ESTALE && f.dstErr != ENOTDIR) {
        // The disk cannot say where the entry is: one pass decides.
        if (lost_.empty())
            lost_ = std::string("the destination of a rename cannot be examined: ") + std::strerror(f.dstErr);
        return true;
    }
    if (RenameStale(f, &ok) || RenameRowsElsewhere(f, &ok) || RenameDestinationKept(f, &ok)) return ok;
    return RenameAsRecorded(f);
}

bool WatchSettler::RenameAlreadyInPlace(const RenameFacts& f) {
    if (!f.hasDst || !SameFid(f.dstHeld, f.r.src_fid)) return false;
    // Already in place (a scan or a walk saw the result). A source row
    // still there is a stale duplicate: the kernel reports a rename only
    // when it moved something.
    ++counters_.already;
    if (f.hasSrc) {
        ++changes_;
        Delete(SettleEdit::Kind::kDeleteName, f.srcInode, f.srcFids);
    }
    SyncNlink(f.r.src_fid);
    return true;
}

bool WatchSettler::RenameOutOfTree(const RenameFacts& f, bool* ok) {
    if (f.dstParent != 0) return false;
    // Moved out of the tree: the entry leaves the catalogue.
    if (!f.hasSrc) {
        ++counters_.already;
        return true;
    }
    ++counters_.converted;
    *ok = RemoveName(f.rec, f.r.src_par_fid, f.r.src_short_name, f.srcInode, f.srcFids, f.srcFolder, f.r.src_fid);
    return true;
}

bool WatchSettler::RenameExchangeHalf(const RenameFacts& f, bool* ok) {
    // RENAME_EXCHANGE: the entry the destination held was not replaced but
    // sent to the source name. The kernel reports the two halves as two
    // renames; the first puts both rows where the two entries are now, the
    // second finds its effect present. The two names may have been
    // exchanged again since: the rows then follow the disk as it is, and
    // the records of the later exchanges do the same, so a burst ends as
    // the disk does.
    const FlrJrnRenameRaw& r = f.r;
    fsf_fid nowSrc, nowDst;
    bool pairNow = false;
    // The two names are read one after the other: an exchange in between
    // shows one entry at both; read again.
    for (int tries = 0; tries < 4 && !pairNow && f.hasDst && f.hasSrc && !SameFid(f.dstHeld, r.src_fid); ++tries) {
        if (!At(r.src_par_fid, r.src_short_name, &nowSrc) || !At(r.dst_par_fid, r.dst_short_name, &nowDst)) break;
        pairNow = (SameFid(nowSrc, f.dstHeld) && SameFid(nowDst, r.src_fid)) ||
                  (SameFid(nowSrc, r.src_fid) && SameFid(nowDst, f.dstHeld));
        if (!SameFid(nowSrc, nowDst)) break;
    }
    if (!pairNow) return false;
    if (SameFid(nowSrc, r.src_fid)) {
        ++counters_.already;  // exchanged back since: the rows are right
        return true;
    }
    *ok = Exchange(f.rec, r.src_fid, f.srcFolder, r.src_par_fid, r.src_short_name, f.dstHeld, f.dstFolder,
                   r.dst_par_fid, r.dst_short_name);
    return true;
}

bool WatchSettler::DropReplaced(const RenameFacts& f) {
    // A destination row of another entry whose name no longer holds it:
    // the rename replaced it.
    fsf_fid nowAt;
    if (!f.hasDst || (At(f.r.dst_par_fid, f.r.dst_short_name, &nowAt) && SameFid(nowAt, f.dstHeld))) return true;
    Displaced(f.dstHeld);
    return RemoveName(f.rec, f.r.dst_par_fid, f.r.dst_short_name, f.dstInode, f.dstFids, f.dstFolder, f.dstHeld);
}

bool WatchSettler::RenameStale(const RenameFacts& f, bool* ok) {
    if (f.atDst) return false;
    fsf_fid nowAt;
    if (f.hasSrc && f.srcParent != 0 && At(f.r.src_par_fid, f.r.src_short_name, &nowAt) &&
        SameFid(nowAt, f.r.src_fid)) {
        // Moved back since (or a stale record): the source row is right.
        ++counters_.already;
        *ok = DropReplaced(f);
        return true;
    }
    if (!f.hasSrc) {
        // Not where the record puts it, and its rows (if any) are not at the
        // source: the record of the move to where it is now places them (it
        // follows, or it came first and placed them already).
        ++counters_.already;
        *ok = DropReplaced(f);
        return true;
    }
    return false;
}

bool WatchSettler::RenameRowsElsewhere(const RenameFacts& f, bool* ok) {
    const FlrJrnRenameRaw& r = f.r;
    if (f.hasSrc || f.srcParent == 0 || Rows(r.src_fid) == 0) return false;
    // At the destination now, with rows elsewhere: a rename that put
    // them there was merged away, or the records are behind the disk.
    // A row whose name no longer holds the entry is the one that moved;
    // when every row's name still does, the destination is a new name.
    std::list<unsigned long long> rows;
    db_->GetFidTuple(&r.src_fid, &rows);
    fsf_fid staleParent;
    std::string staleName;
    bool stale = false;
    for (unsigned long long row : rows) {
        fsf_fid parentFid;
        std::string name;
        int v = RowOnDisk(r.src_fid, row, &parentFid, &name);
        if (v < 0) {
            if (lost_.empty()) lost_ = "the rows of a renamed entry do not match the disk";
            return true;
        }
        if (v == 1 && !stale) stale = true, staleParent = parentFid, staleName = name;
    }
    if (!DropReplaced(f)) {
        *ok = false;
        return true;
    }
    ++counters_.converted;
    if (!stale) {
        *ok = AddSubtree(f.rec, r.dst_par_fid, r.dst_short_name, r.src_fid);
        return true;
    }
    FlrJrnCommandRaw mv = f.rec;
    mv.u.rename.src_par_fid = staleParent;
    mv.u.rename.src_short_name = staleName.c_str();
    mv.u.rename.dst_fid_valid = 0;
    if (!Run(mv)) {
        *ok = false;
        return true;
    }
    // The name the row had holds something else now or nothing: a name
    // removed or replaced by records still to come, or never reported,
    // so the file's count may have changed with it.
    if (Rows(r.src_fid) > 1)
        SyncNlink(r.src_fid);
    else
        SyncNlinkIfCountDiffers(r.src_fid);
    return true;
}

bool WatchSettler::RenameDestinationKept(const RenameFacts& f, bool* ok) {
    fsf_fid nowAt;
    if (f.atDst || !f.hasDst || !At(f.r.dst_par_fid, f.r.dst_short_name, &nowAt) || !SameFid(nowAt, f.dstHeld))
        return false;
    // Gone or moved on, and the destination still holds the entry of its
    // row: the rename did not replace it, or it has been put back since
    // (an exchange undone by another whose records were merged into
    // earlier ones). Its rows stay. The renamed entry's source row is
    // stale and goes: the record of its removal names another place, or
    // the record of its move on finds it without rows and adds it.
    ++counters_.already;
    Displaced(f.r.src_fid);
    *ok = RemoveName(f.rec, f.r.src_par_fid, f.r.src_short_name, f.srcInode, f.srcFids, f.srcFolder, f.r.src_fid);
    return true;
}

bool WatchSettler::RenameAsRecorded(const RenameFacts& f) {
    const FlrJrnRenameRaw& r = f.r;
    // A replaced file with a single name goes with the rename itself
    // (dst_fid_valid); a replaced folder (with whatever rows are still
    // under it) or one name of several is removed first.
    bool replaceInRename = f.hasDst && f.hasSrc && !f.dstFolder && Rows(f.dstHeld) == 1;
    if (f.hasDst) Displaced(f.dstHeld);
    if (f.hasDst && !replaceInRename &&
        !RemoveName(f.rec, r.dst_par_fid, r.dst_short_name, f.dstInode, f.dstFids, f.dstFolder, f.dstHeld))
        return false;
    if (!f.hasSrc) {
        // Moved in from outside the tree (or from a place the catalogue does
        // not know): add it with everything below it. A folder that already
        // has a row is somewhere else in the catalogue and a later rename
        // record moves it.
        ++counters_.converted;
        return AddSubtree(f.rec, r.dst_par_fid, r.dst_short_name, r.src_fid);
    }
    FlrJrnCommandRaw mv = f.rec;
    mv.u.rename.dst_fid_valid = replaceInRename ? 1 : 0;
    if (replaceInRename) mv.u.rename.dst_fid = f.dstHeld;
    if (!Run(mv)) return false;
    if (!f.srcFolder && Rows(r.src_fid) > 1) SyncNlink(r.src_fid);
    return true;
}

bool WatchSettler::Exchange(const FlrJrnCommandRaw& like, const fsf_fid& x, bool xFolder,
                            const fsf_fid& xParent, const char* xName, const fsf_fid& y, bool yFolder,
                            const fsf_fid& yParent, const char* yName) {
    FlrJrnCommandRaw back = like;
    back.cmd = FLR_JRN_RENAME;
    FlrJrnRenameRaw& b = back.u.rename;
    std::memset(&b, 0, sizeof b);
    b.src_fid = y;
    b.src_par_fid = yParent;
    b.src_short_name = yName;
    b.dst_par_fid = xParent;
    b.dst_short_name = xName;
    FlrJrnCommandRaw mv = back;
    FlrJrnRenameRaw& m = mv.u.rename;
    m.src_fid = x;
    m.src_par_fid = xParent;
    m.src_short_name = xName;
    m.dst_par_fid = yParent;
    m.dst_short_name = yName;
    ++counters_.converted;
    if (!Run(back) || !Run(mv)) return false;
    if (!yFolder && Rows(y) > 1) SyncNlink(y);
    if (!xFolder && Rows(x) > 1) SyncNlink(x);
    return true;
}

WatchSettler::SettledPair WatchSettler::PairOf(const FlrJrnCommandRaw& rec) {
    const FlrJrnRenameRaw& r = rec.u.rename;
    std::string a = FidKey(r.src_par_fid) + r.src_short_name, b = FidKey(r.dst_par_fid) + r.dst_short_name;
    if (b < a) std::swap(a, b);
    return SettledPair{a, b, rec.timestamp, rec.seq_num};
}

namespace {
// The system clock's offset from the monotonic one: it moves only when the
// clock is set.
int64_t ClockOffsetNs() {
    struct timespec real, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (static_cast<int64_t>(real.tv_sec) - mono.tv_sec) * 1000000000LL + (real.tv_nsec - mono.tv_nsec);
}
}  // namespace

bool WatchSettler::Folded(const FlrJrnCommandRaw& rec) const {
    if (settled_.empty()) return false;
    SettledPair p = PairOf(rec);
    for (const SettledPair& s : settled_) {
        if (s.a != p.a || s.b != p.b) continue;
        // A later rename of the batch: the disk was read after every event
        // of the batch.
        if ((rec.mask & kFanMaskPairRepeat) && s.seq != 0 && s.timestamp == rec.timestamp && s.seq < rec.seq_num)
            return true;
        // A batch stamped in an earlier second than the look at the disk
        // was read before it (the stamp is taken after the read), unless the
        // clock was set in between; a database thread behind the reader
        // skips such renames of a pair still being exchanged in one go.
        int64_t drift = ClockOffsetNs() - s.clockOffsetNs;
        if (static_cast<int64_t>(static_cast<uint32_t>(rec.timestamp)) < s.lookSec && drift < 500000000LL &&
            drift > -500000000LL)
            return true;
    }
    return false;
}

bool WatchSettler::SettlePair(const FlrJrnCommandRaw& rec, bool* settled) {
    const FlrJrnRenameRaw& r = rec.u.rename;
    *settled = false;
    // The first rename of a pair begins a batch of its own: the look of an
    // earlier batch of the same second covers none of its later renames.
    // Unless this one settles the pair again, they take the rename rules.
    SettledPair p = PairOf(rec);
    // A pair sharing a name with this one may hold other rows now.
    settled_.erase(std::remove_if(settled_.begin(), settled_.end(),
                                  [&](const SettledPair& s) {
                                      return s.a == p.a || s.a == p.b || s.b == p.a || s.b == p.b;
                                  }),
                   settled_.end());
    db_->FlushAllJournals();
    if (Skipped(r.src_par_fid, r.src_short_name) || Skipped(r.dst_par_fid, r.dst_short_name)) return true;
    unsigned long long aParent = ParentRow(r.src_par_fid), bParent = ParentRow(r.dst_par_fid);
    if (aParent == 0 || bParent == 0) return true;
    unsigned long long aInode = 0, aFids = 0, bInode = 0, bFids = 0;
    bool aFolder = false, bFolder = false;
    fsf_fid aRow, bRow;
    if (!NameRow(aParent, r.src_short_name, &aInode, &aFids, &aFolder, &aRow) ||
        !NameRow(bParent, r.dst_short_name, &bInode, &bFids, &bFolder, &bRow) || SameFid(aRow, bRow))
        return true;
    // Taken before the disk is read: every batch stamped earlier was read
    // from the kernel before this look.
    const int64_t lookSec = static_cast<int64_t>(time(nullptr));
    const int64_t clockOffset = ClockOffsetNs();
    // The two names are read one after the other: an exchange in between
    // shows one entry at both; read again.
    fsf_fid aDisk, bDisk;
    bool read = false;
    for (int tries = 0; tries < 4 && !read; ++tries) {
        if (!At(r.src_par_fid, r.src_short_name, &aDisk) || !At(r.dst_par_fid, r.dst_short_name, &bDisk))
            return true;
        read = !SameFid(aDisk, bDisk);
    }
    if (!read) return true;
    if (SameFid(aRow, aDisk) && SameFid(bRow, bDisk)) {
        ++counters_.already;  // exchanged an even number of times
    } else if (SameFid(aRow, bDisk) && SameFid(bRow, aDisk)) {
        if (!Exchange(rec, aRow, aFolder, r.src_par_fid, r.src_short_name, bRow, bFolder, r.dst_par_fid,
                      r.dst_short_name))
            return false;
    } else {
        return true;
    }
    p.lookSec = lookSec;
    p.clockOffsetNs = clockOffset;
    settled_.push_back(p);
    *settled = true;
    return true;
}

namespace {
// Whether two rows (or a row and the disk) hold the same attributes; the
// access time is left out when atime is false.
bool SameAttrs(const struct stat& x, const struct stat& y, bool atime) {
    return x.st_mode == y.st_mode && x.st_nlink == y.st_nlink && x.st_uid == y.st_uid && x.st_gid == y.st_gid &&
           x.st_size == y.st_size && x.st_blocks == y.st_blocks && x.st_mtim.tv_sec == y.st_mtim.tv_sec &&
           x.st_ctim.tv_sec == y.st_ctim.tv_sec && (!atime || x.st_atim.tv_sec == y.st_atim.tv_sec);
}
}  // namespace

void WatchSettler::AlignRows(const fsf_fid& fid, const std::list<unsigned long long>& rows) {
    std::vector<struct stat> stored(rows.size());
    bool apart = false;
    size_t i = 0;
    for (unsigned long long row : rows) {
        std::memset(&stored[i], 0, sizeof stored[i]);
        if (!db_->GetStatInfo(row, &stored[i])) return;
        if (i > 0 && !SameAttrs(stored[i], stored[0], true)) apart = true;
        ++i;
    }
    if (!apart) return;
    struct stat disk;
    if (probe_->Stat(fid, &disk) != 0 || disk.st_nlink == 0) return;
    i = 0;
    for (unsigned long long row : rows) {
        const struct stat& st = stored[i++];
        if (!SameAttrs(st, disk, false)) {
            // A change after the walk read this name: the row moves with it.
            ++changes_;
            ++attrChanges_;
            SettleEdit set;
            set.kind = SettleEdit::Kind::kAttributes;
            set.row = row;
            set.st = &disk;
            edits_->Apply(set);
            ++counters_.rowsAligned;
        } else if (st.st_atim.tv_sec != disk.st_atim.tv_sec) {
            SettleEdit set;
            set.kind = SettleEdit::Kind::kAccessTime;
            set.row = row;
            set.atime = static_cast<unsigned long>(disk.st_atim.tv_sec);
            edits_->Apply(set);
        }
    }
}

bool WatchSettler::SetAttr(const FlrJrnCommandRaw& rec) {
    FlrJrnCommandRaw attr = rec;
    const FlrJrnSetAttrRaw& a = rec.u.setattr;
    // Most attribute events of a busy file system are about files outside
    // the tree: one lookup drops them before they take a pending journal.
    std::list<unsigned long long> rows;
    db_->GetFidTuple(&a.fid, &rows);
    if (rows.empty() && db_->JournalMap_m.count(a.fid) == 0) {
        ++counters_.outside;
        return true;
    }
    if (rec.mask & (kFanMaskAttribOnly | kFanMaskAttribAndData)) {
        db_->FindAndFlushJournal(a.fid);
        rows.clear();
        if (db_->GetFidTuple(&a.fid, &rows) == 0) {
            ++counters_.outside;
            return true;
        }
        struct stat stored, disk;
        std::memset(&stored, 0, sizeof stored);
        // A link-count change (a name removed or replaced by a rename the
        // catalogue did not see as such, a name outside the tree among
        // them) is reported as an attribute change, in a batch that may
        // also hold a data write of the file.
        if (db_->GetStatInfo(rows.back(), &stored) && probe_->Stat(a.fid, &disk) == 0 &&
            disk.st_nlink != stored.st_nlink)
            SyncNlink(a.fid);
    }
    // The names of one file share its attributes, and the library compares
    // a record with the first row only, applying what it finds to all: rows
    // a walk read apart (a change between its reads of two names) would stay
    // apart, or take the first row's link count.
    if (rows.size() > 1) AlignRows(a.fid, rows);
    // A record of an event (not the follow-up of a namespace record) whose
    // values differ from the row in the change time alone, whatever the
    // access time did (a read moves it without an event): the library would
    // take it for times set and keep TIME. An attribute event so is an
    // extended-attribute or access-list change, or a chmod or chown to the
    // same values; a data write so had its modification time put back (in
    // the same batch, or before the entry was read). Either is a change:
    // record it as one, so TIME moves. The record carries every attribute,
    // so it is what a pending journal of the entry ends as: the row decides.
    if (!(rec.mask & kFanMaskFollowUp) && !rows.empty()) {
        struct stat stored;
        std::memset(&stored, 0, sizeof stored);
        if (db_->GetStatInfo(rows.front(), &stored) && stored.st_mode == static_cast<mode_t>(a.mode) &&
            stored.st_uid == static_cast<uid_t>(a.uid) && stored.st_gid == static_cast<gid_t>(a.gid) &&
            stored.st_size == static_cast<off_t>(a.size) && stored.st_blocks == static_cast<blkcnt_t>(a.blocks) &&
            stored.st_mtim.tv_sec == static_cast<time_t>(a.mtime.tv_sec) &&
            stored.st_ctim.tv_sec != static_cast<time_t>(a.ctime.tv_sec)) {
            FlrJrnCommandRaw x = Like(rec, FLR_JRN_SETXATTR);
            x.u.setxattr.fid = a.fid;
            x.u.setxattr.attr_name = "";
            if (!Run(x)) return false;
        }
    }
    return Run(attr);
}

WatchSettler::Outcome WatchSettler::AddEntry(const FlrJrnCommandRaw& like,
                                             const fsf_fid& parentFid, const char* name,
                                             const fsf_fid& fid, const struct stat& st,
                                             const char* linkTarget) {
    FlrJrnCommandRaw rec = Like(like, FLR_JRN_CREATE);
    if (S_ISDIR(st.st_mode))
        FanFillMkDir(&rec, parentFid, fid, name, st);
    else if (S_ISLNK(st.st_mode))
        FanFillSymLink(&rec, parentFid, fid, name, linkTarget ? linkTarget : "", st);
    else
        FanFillCreate(&rec, parentFid, fid, name, st);
    rec.timestamp = like.timestamp;
    Outcome o = NewName(rec);
    if (o != Outcome::kApplied) return o;
    // New to the catalogue now, whatever its own times say: its row change
    // time is the time it was added (an extended-attribute record sets it,
    // and the attributes that follow put the real change time back).
    db_->FindAndFlushJournal(fid);
    FlrJrnCommandRaw x = Like(like, FLR_JRN_SETXATTR);
    x.u.setxattr.fid = fid;
    x.u.setxattr.attr_name = "";
    FlrJrnCommandRaw attr = Like(like, FLR_JRN_SETATTR);
    FanFillSetAttr(&attr, fid, st);
    if (!Run(x) || !Run(attr)) throw std::runtime_error("attribute record failed");
    // A folder's count is its subfolders' (a MKDIR leaves 2), a file's its
    // names (a CREATE leaves 1).
    if (S_ISDIR(st.st_mode) || st.st_nlink > 1) SyncNlink(fid);
    ++counters_.walkedIn;
    return o;
}

int WatchSettler::RowOnDisk(const fsf_fid& fid, unsigned long long row, fsf_fid* parentFid,
                            std::string* name) {
    try {
        int type = 0;
        unsigned long long pinode = 0, fidsRow = 0, parentFids = 0;
        db_->GetNameFileTypePInodeAndFidRowId(row, name, &type, &pinode, &fidsRow);
        if (pinode == 0) return -1;
        db_->GetNameFileTypePInodeAndFidRowId(pinode, nullptr, nullptr, nullptr, &parentFids);
        if (!db_->GetFidGivenFidsRowId(parentFids, parentFid)) return -1;
    } catch (const std::exception&) {
        return -1;
    }
    fsf_fid now;
    int err = probe_->Lookup(*parentFid, name->c_str(), &now);
    if (err == 0) return SameFid(now, fid) ? 0 : 1;
    if (err != ENOENT && err != ESTALE && err != ENOTDIR) return -1;
    // A stored name is text: a name that is not plain ASCII may have other
    // bytes on disk, so its absence proves nothing.
    for (unsigned char c : *name)
        if (c >= 0x80) return -1;
    return 1;
}

bool WatchSettler::At(const fsf_fid& parentFid, const char* name, fsf_fid* fid) const {
    return probe_->Lookup(parentFid, name, fid) == 0;
}

bool WatchSettler::AddSubtree(const FlrJrnCommandRaw& like, const fsf_fid& parentFid,
                              const char* name, const fsf_fid& fid) {
    // A pass is due already: it adds this entry too, at the cost of one walk
    // however many moves a burst makes.
    if (!lost_.empty()) return true;
    struct stat st;
    if (probe_->Stat(fid, &st) != 0) return true;  // gone again: its removal follows
    std::string target;
    bool ok = st.st_nlink > 0;
    if (ok && S_ISLNK(st.st_mode) && probe_->ReadLink(fid, &target) != 0) target.clear();
    if (!ok || st.st_dev != devt_) return true;
    ++walked_;
    if (AddEntry(like, parentFid, name, fid, st, target.c_str()) != Outcome::kApplied ||
        !S_ISDIR(st.st_mode))
        return true;

    // The folder's contents, as they are now; changes made inside it since
    // the move follow as records and find their effect already present.
    // What cannot be read here is left to a reconcile pass, and so is the
    // rest once the walk budget is spent.
    std::vector<fsf_fid> pending{fid};
    auto spent = [&] {
        if (walked_ < walkBudget_) return false;
        lost_ = "folders moved into the tree hold more than " + std::to_string(walkBudget_) +
                " entries to add one by one";
        return true;
    };
    while (!pending.empty()) {
        fsf_fid dirFid = pending.back();
        pending.pop_back();
        bool stopped = false;
        int err = probe_->ReadFolder(dirFid, [&](const EntryProbe::Child& c) {
            if (spent()) {
                stopped = true;
                return false;
            }
            if (c.statErr != 0) {
                if (c.statErr != ENOENT)
                    lost_ = std::string("an entry moved into the tree cannot be examined: ") +
                            std::strerror(c.statErr);
                return true;
            }
            if (c.st.st_dev != devt_ || Skipped(dirFid, c.name.c_str())) return true;
            if (c.fidErr != 0) {
                // An entry without an identifier gets no record: as for the
                // event source, that is a lost change.
                if (c.fidErr != ENOENT)
                    lost_ = std::string("an entry moved into the tree has no identifier: ") +
                            std::strerror(c.fidErr);
                return true;
            }
            ++walked_;
            if (AddEntry(like, dirFid, c.name.c_str(), c.fid, c.st, c.target.c_str()) ==
                    Outcome::kApplied &&
                S_ISDIR(c.st.st_mode))
                pending.push_back(c.fid);
            return true;
        });
        if (stopped) return true;
        if (err != 0 && err != ENOENT && err != ESTALE && err != ENOTDIR)
            lost_ = std::string("a folder moved into the tree cannot be read: ") + std::strerror(err);
    }
    return true;
}
