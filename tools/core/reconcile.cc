// The reconcile pass (tools/core/reconcile.h). Four steps:
//  1. walk the tree into a compact array of entries;
//  2. merge the entries, sorted by identifier, with the FIDS rows read in
//     identifier order (the IN_FID index): an identifier that one entry and
//     one row carry pairs them; anything else waits for step 4;
//  3. merge the paired entries, sorted by FILES key, with the FILES rows read
//     in key order: compare every column; a row no entry claims is kept
//     aside, keyed by parent and name;
//  4. in walk order (each folder before its content, so a parent's key is
//     known): pair what is left by parent and name, insert what is new,
//     re-parent and rewrite what changed; then delete what nobody claimed
//     and re-stamp the rows below each moved folder.
// All writes go through the library's row operations in the handles' one
// transaction, committed at the end.
#include "tools/core/reconcile.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "dc/db_access.h"
#include "dc/fid_ops.h"
#include "platform/TextUtil.h"
#include "platform/UDCException.h"
#include "platform/UDC_DBMS.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/core/exit_codes.h"
#include "tools/core/libcall.h"

namespace reconcile {

namespace {

const char* const kFn = "Reconcile";

// The database object of the pass: the stamp of the subtree walk (the TIME
// the rename rule gives to the rows below a moved folder) is the pass's time.
class ReconcileDb : public DCSqliteDB {
public:
    explicit ReconcileDb(const std::string& folder) : DCSqliteDB(folder) {}
    void SetStamp(time_t t) { StampTime_m = t; }
};

enum : uint8_t {
    kPaired = 1,      // FIDS row found by identifier (filesRow/fidsRow set)
    kNameDiff = 2,    // the paired row's NAME differs
    kAttrDiff = 4,    // a column other than ATIME, NAME, PINODE differs
    kAtimeDiff = 8,   // ATIME differs
    kFidRowDiff = 16, // the row's FID_ROWID is not its FIDS row's key
    kDropped = 32,    // a second sighting of an entry the walk met twice
};

// FID1..FID4 (48 bits each) packed into three words, most significant
// first: the words compare as the four integers do.
void Pack(const unsigned long long* ints, uint64_t* key) {
    key[0] = (uint64_t)ints[0] << 16 | (uint64_t)ints[1] >> 32;
    key[1] = ((uint64_t)ints[1] & 0xffffffffULL) << 32 | (uint64_t)ints[2] >> 16;
    key[2] = ((uint64_t)ints[2] & 0xffffULL) << 48 | (uint64_t)ints[3];
}
void Unpack(const uint64_t* key, unsigned long long* ints) {
    const uint64_t m48 = (1ULL << 48) - 1;
    ints[0] = key[0] >> 16;
    ints[1] = ((key[0] & 0xffffULL) << 32 | key[1] >> 32) & m48;
    ints[2] = ((key[1] & 0xffffffffULL) << 16 | key[2] >> 48) & m48;
    ints[3] = key[2] & m48;
}

// One entry of the walk, as the catalogue stores it (120 bytes).
struct Entry {
    uint64_t key[3];  // FID1..FID4, packed
    int64_t size, blocks, atime, mtime, ctime;
    uint64_t filesRow = 0, fidsRow = 0, rowPinode = 0;
    uint32_t mode, nlink, uid, gid;
    uint32_t parent;  // folder number of the containing folder
    int32_t folder;   // own folder number, -1 when not a folder
    uint32_t nameOff;
    uint16_t nameLen;  // a name is at most NAME_MAX, the root's at most PATH_MAX
    uint8_t flags = 0;
};

// A FILES row no entry claimed by identifier.
struct LooseRow {
    uint64_t inode, fidRowId;
    int64_t size, blocks, atime, mtime, ctime;
    uint32_t mode, nlink, uid, gid;
    int type;
    bool used = false;
};

// A FIDS row no entry claimed (yet).
struct LooseFid {
    uint64_t key[3];
    uint64_t filesRow;
};

struct PairHash {
    size_t operator()(const std::pair<uint64_t, std::string>& p) const {
        return std::hash<std::string>()(p.second) * 31 + std::hash<uint64_t>()(p.first);
    }
};

static_assert(sizeof(Entry) == 120, "the documented size of an entry");

int KeyCmp(const uint64_t* a, const uint64_t* b) {
    for (int i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// The type code a row of this entry carries (stubs are regular files here).
int TypeOf(uint32_t mode) { return GetFileType(mode); }
int RowType(int t) { return t == 8 ? 0 : t; }

// Columns compared as the scan stores them (32-bit MODE/NLINK/UID/GID).
template <class R>
bool AttrsEqual(const Entry& e, const R& r) {
    return (int64_t)(int32_t)e.mode == (int64_t)(int32_t)r.mode &&
           (int64_t)(int32_t)e.nlink == (int64_t)(int32_t)r.nlink &&
           (int64_t)(int32_t)e.uid == (int64_t)(int32_t)r.uid &&
           (int64_t)(int32_t)e.gid == (int64_t)(int32_t)r.gid && e.size == r.size && e.blocks == r.blocks &&
           e.mtime == r.mtime && e.ctime == r.ctime;
}

struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() {
        if (s) sqlite3_finalize(s);
    }
};

void Prepare(sqlite3* db, const char* sql, Stmt* st) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &st->s, nullptr);
    if (rc != SQLITE_OK || !st->s)
        throw UDCException(kFn, UDCE_SQLITE, (std::string("cannot read the rows: ") + sqlite3_errmsg(db)).c_str(), rc);
}

bool Step(sqlite3* db, Stmt* st) {
    int rc = sqlite3_step(st->s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw UDCException(kFn, UDCE_SQLITE, (std::string("reading the rows failed: ") + sqlite3_errmsg(db)).c_str(), rc);
}

class Pass {
public:
    Pass(const Options& opt, Result* r, ReconcileDb* db) : opt_(opt), r_(r), db_(db) {}

    bool Walk(std::string* error) {
        // Room for as many entries as the catalogue has rows, and a little:
        // growing a vector of this size by doubling would hold both copies
        // at once, half again the memory of the pass.
        sqlite3* db = db_->FilesHandle()->db_m;
        Stmt st;
        Prepare(db, "SELECT max(INODE) FROM FILES", &st);
        if (Step(db, &st)) {
            uint64_t rows = (uint64_t)sqlite3_column_int64(st.s, 0);
            ents_.reserve(rows + rows / 64 + 1024);
        }
        scan::WalkOptions wo;
        wo.root = opt_.root;
        wo.skipFolders = opt_.skipFolders;
        wo.stop = opt_.stop;
        wo.onProgress = opt_.onProgress;
        unsigned long long* ints = nullptr;
        unsigned long long buf[4];
        ints = buf;
        return scan::WalkTree(
            wo,
            [&](scan::WalkItem&& it) {
                Entry e;
                GetIntForBlob(&it.fid, &ints);
                Pack(buf, e.key);
                e.size = it.st.st_size;
                e.blocks = it.st.st_blocks;
                e.atime = it.st.st_atim.tv_sec;
                e.mtime = it.st.st_mtim.tv_sec;
                e.ctime = it.st.st_ctim.tv_sec;
                e.mode = it.st.st_mode;
                e.nlink = (uint32_t)it.st.st_nlink;
                e.uid = it.st.st_uid;
                e.gid = it.st.st_gid;
                e.parent = it.parent;
                e.folder = (int32_t)it.folder;
                e.nameOff = (uint32_t)names_.size();
                if (it.name.size() > 65535) return false;  // no path is that long
                e.nameLen = (uint16_t)it.name.size();
                names_.append(it.name);
                if (it.folder >= 0) ++folders_;
                ents_.push_back(e);
                return true;
            },
            &r_->walk, error);
    }

    void Run() {
        alias_.resize(folders_);
        for (uint32_t i = 0; i < folders_; ++i) alias_[i] = i;
        keys_.assign(folders_, 0);
        MergeFids();
        MergeFiles();
        Apply();
    }

private:
    std::string Name(const Entry& e) const { return names_.substr(e.nameOff, e.nameLen); }
    std::string Utf(const Entry& e) const {
        std::string u;
        mbeToUtf(Name(e).c_str(), &u);
        return u;
    }
    uint32_t Alias(uint32_t f) const {
        while (alias_[f] != f) f = alias_[f];
        return f;
    }

    // An identifier met more than once is one entry unless it is a file
    // with several names: a folder keeps its first sighting (it precedes
    // the content of both), a file keeps distinct names up to its link count.
    void Dedupe(std::vector<uint32_t>& idx) {
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = 0; i < idx.size();) {
                size_t j = i + 1;
                while (j < idx.size() && KeyCmp(ents_[idx[i]].key, ents_[idx[j]].key) == 0) ++j;
                bool folder = S_ISDIR(ents_[idx[i]].mode);
                if (j - i > 1 && folder == (pass == 0)) {
                    if (folder) {
                        for (size_t k = i + 1; k < j; ++k) {
                            Entry& d = ents_[idx[k]];
                            d.flags |= kDropped;
                            alias_[d.folder] = (uint32_t)ents_[idx[i]].folder;
                            ++r_->duplicates;
                        }
                    } else {
                        // A file with one name at every sighting moved
                        // during the walk: its latest sighting stands. One
                        // with several names keeps each name once (their
                        // count may change during the walk).
                        uint32_t most = 0;
                        for (size_t k = i; k < j; ++k) most = std::max(most, ents_[idx[k]].nlink);
                        std::vector<uint32_t> kept;
                        for (size_t k = j; k-- > i;) {  // latest sighting first
                            Entry& e = ents_[idx[k]];
                            bool dup = false;
                            for (uint32_t o : kept)
                                if (Alias(ents_[o].parent) == Alias(e.parent) && Name(ents_[o]) == Name(e)) dup = true;
                            if (dup || (most <= 1 && !kept.empty())) {
                                e.flags |= kDropped;
                                ++r_->duplicates;
                            } else {
                                kept.push_back(idx[k]);
                            }
                        }
                    }
                }
                i = j;
            }
        }
    }

    void MergeFids() {
        std::vector<uint32_t> idx(ents_.size());
        for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
            int c = KeyCmp(ents_[a].key, ents_[b].key);
            return c != 0 ? c < 0 : a < b;
        });
        Dedupe(idx);
        idx.erase(std::remove_if(idx.begin(), idx.end(), [&](uint32_t i) { return ents_[i].flags & kDropped; }),
                  idx.end());

        sqlite3* db = db_->FidHandle()->db_m;
        Stmt st;
        Prepare(db,
                "SELECT FID1,FID2,FID3,FID4,FIDS_ROWID,FILES_ROWID FROM FIDS ORDER BY FID1,FID2,FID3,FID4,FIDS_ROWID",
                &st);
        struct Row {
            uint64_t key[3];
            uint64_t fidsRow, filesRow;
        };
        std::vector<Row> group;
        Row next;
        bool have = Step(db, &st);
        auto read = [&](Row* r) {
            unsigned long long ints[4];
            for (int i = 0; i < 4; ++i) ints[i] = (unsigned long long)sqlite3_column_int64(st.s, i);
            Pack(ints, r->key);
            r->fidsRow = (uint64_t)sqlite3_column_int64(st.s, 4);
            r->filesRow = (uint64_t)sqlite3_column_int64(st.s, 5);
        };
        if (have) read(&next);
        size_t i = 0;
        while (have || i < idx.size()) {
            group.clear();
            if (have) {
                group.push_back(next);
                while ((have = Step(db, &st))) {
                    read(&next);
                    if (KeyCmp(next.key, group[0].key) != 0) break;
                    group.push_back(next);
                }
            }
            // Entries with smaller identifiers have no row.
            while (i < idx.size() && (group.empty() || KeyCmp(ents_[idx[i]].key, group[0].key) < 0)) ++i;
            size_t j = i;
            while (j < idx.size() && !group.empty() && KeyCmp(ents_[idx[j]].key, group[0].key) == 0) ++j;
            if (j - i == 1 && group.size() == 1) {
                Entry& e = ents_[idx[i]];
                e.flags |= kPaired;
                e.fidsRow = group[0].fidsRow;
                e.filesRow = group[0].filesRow;
                if (e.folder >= 0) keys_[e.folder] = e.filesRow;
            } else {
                // Several names, or no entry: decided by parent and name.
                for (const Row& r : group) {
                    LooseFid lf;
                    std::memcpy(lf.key, r.key, sizeof lf.key);
                    lf.filesRow = r.filesRow;
                    looseFids_[r.fidsRow] = lf;
                }
            }
            i = j;
            if (!have && group.empty()) break;
        }
    }

    void Unpair(Entry& e) {
        LooseFid lf;
        std::memcpy(lf.key, e.key, sizeof lf.key);
        lf.filesRow = e.filesRow;
        looseFids_[e.fidsRow] = lf;
        if (e.folder >= 0) keys_[e.folder] = 0;
        e.flags &= (uint8_t)~kPaired;
        e.filesRow = e.fidsRow = 0;
    }

    void MergeFiles() {
        // Entries by FILES key (4 bytes each; the key is in the entry).
        std::vector<uint32_t> paired;
        for (uint32_t i = 0; i < ents_.size(); ++i)
            if (ents_[i].flags & kPaired) paired.push_back(i);
        std::sort(paired.begin(), paired.end(), [&](uint32_t a, uint32_t b) {
            return ents_[a].filesRow != ents_[b].filesRow ? ents_[a].filesRow < ents_[b].filesRow : a < b;
        });
        auto rowOf = [&](size_t k) { return ents_[paired[k]].filesRow; };
        sqlite3* db = db_->FilesHandle()->db_m;
        Stmt st;
        Prepare(db,
                "SELECT INODE,FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,FILE_TYPE,NAME "
                "FROM FILES ORDER BY INODE",
                &st);
        size_t p = 0;
        while (Step(db, &st)) {
            uint64_t inode = (uint64_t)sqlite3_column_int64(st.s, 0);
            LooseRow row;
            row.inode = inode;
            row.fidRowId = (uint64_t)sqlite3_column_int64(st.s, 1);
            uint64_t pinode = (uint64_t)sqlite3_column_int64(st.s, 2);
            row.mode = (uint32_t)sqlite3_column_int64(st.s, 3);
            row.nlink = (uint32_t)sqlite3_column_int64(st.s, 4);
            row.uid = (uint32_t)sqlite3_column_int64(st.s, 5);
            row.gid = (uint32_t)sqlite3_column_int64(st.s, 6);
            row.size = sqlite3_column_int64(st.s, 7);
            row.blocks = sqlite3_column_int64(st.s, 8);
            row.atime = sqlite3_column_int64(st.s, 9);
            row.mtime = sqlite3_column_int64(st.s, 10);
            row.ctime = sqlite3_column_int64(st.s, 11);
            row.type = RowType(sqlite3_column_int(st.s, 12));
            const unsigned char* t = sqlite3_column_text(st.s, 13);
            std::string name = t ? reinterpret_cast<const char*>(t) : "";
            // Entries whose row is missing (the FIDS row outlived it).
            // Unpair zeroes filesRow: read the key before it.
            while (p < paired.size() && rowOf(p) < inode) Unpair(ents_[paired[p++]]);
            bool claimed = false;
            while (p < paired.size() && rowOf(p) == inode) {
                Entry& e = ents_[paired[p++]];
                if (claimed || RowType(TypeOf(e.mode)) != row.type) {
                    Unpair(e);
                    continue;
                }
                claimed = true;
                e.rowPinode = pinode;
                if (Utf(e) != name) e.flags |= kNameDiff;
                if (!AttrsEqual(e, row)) e.flags |= kAttrDiff;
                if (e.atime != row.atime) e.flags |= kAtimeDiff;
                if (row.fidRowId != e.fidsRow) e.flags |= kFidRowDiff;
            }
            if (!claimed) loose_.emplace(std::make_pair(pinode, std::move(name)), row);
        }
        while (p < paired.size()) Unpair(ents_[paired[p++]]);
    }

    struct stat StatOf(const Entry& e) const {
        struct stat s;
        std::memset(&s, 0, sizeof s);
        s.st_mode = e.mode;
        s.st_nlink = e.nlink;
        s.st_uid = e.uid;
        s.st_gid = e.gid;
        s.st_size = e.size;
        s.st_blocks = e.blocks;
        s.st_atim.tv_sec = e.atime;
        s.st_mtim.tv_sec = e.mtime;
        s.st_ctim.tv_sec = e.ctime;
        return s;
    }

    void Move(uint64_t inode, uint64_t pinode, const std::string& utf, int64_t ctime) {
        if (!move_.s) {
            // The rename's own statement; the pass moves rows directly since
            // a rename record would first remove a destination row that the
            // pass has yet to move away (two names swapped).
            Prepare(db_->FilesHandle()->db_m, "UPDATE FILES SET PINODE=?1,CTIME=?2,TIME=?3,NAME=?4 WHERE INODE=?5",
                    &move_);
        }
        sqlite3_bind_int64(move_.s, 1, (sqlite3_int64)pinode);
        sqlite3_bind_int64(move_.s, 2, ctime);
        sqlite3_bind_int64(move_.s, 3, (sqlite3_int64)r_->stamp);
        sqlite3_bind_text(move_.s, 4, utf.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(move_.s, 5, (sqlite3_int64)inode);
        db_->FilesHandle()->exec_prepared_query(move_.s);
    }

    void Apply() {
        std::vector<uint64_t> movedFolders;
        unsigned long long buf[4];
        for (Entry& e : ents_) {
            if (e.flags & kDropped) continue;
            if (opt_.stop && opt_.stop->load()) throw UDCException(kFn, UDCE_LOGIC, "the pass was stopped", 0);
            bool root = e.folder == 0;
            uint64_t pkey = root ? 0 : keys_[Alias(e.parent)];
            if (!root && pkey == 0) continue;  // its folder could not be placed
            struct stat st = StatOf(e);
            uint64_t inode = 0;
            if (e.flags & kPaired) {
                inode = e.filesRow;
                bool moved = e.rowPinode != pkey || (e.flags & kNameDiff);
                if (moved) {
                    Move(inode, pkey, Utf(e), e.ctime);
                    ++r_->moved;
                    if (e.folder >= 0) movedFolders.push_back(inode);
                }
                if (e.flags & kAttrDiff) {
                    db_->Update(inode, &st, r_->stamp);
                    ++r_->changed;
                } else if (e.flags & kAtimeDiff) {
                    std::list<unsigned long long> one{inode};
                    db_->UpdateAtime(one, (unsigned long)e.atime);
                    ++r_->atimeOnly;
                }
                if (!moved && !(e.flags & kAttrDiff)) ++r_->unchanged;
                if (e.flags & kFidRowDiff) {
                    db_->UpdateFidRowIdInFilesDB(inode, e.fidsRow);
                    ++r_->repaired;
                }
            } else {
                std::string utf = Utf(e);
                LooseRow* hit = nullptr;
                auto range = loose_.equal_range(std::make_pair(pkey, utf));
                for (auto it = range.first; it != range.second; ++it)
                    if (!it->second.used && it->second.type == RowType(TypeOf(e.mode))) {
                        hit = &it->second;
                        break;
                    }
                Unpack(e.key, buf);
                fsf_fid fid;
                GetBlobForInt(buf, &fid);
                if (hit) {
                    // The same name of the same kind: keep the row, give it
                    // this entry's identifier row.
                    hit->used = true;
                    inode = hit->inode;
                    bool sameFid = false, hadFid = false;
                    auto lf = looseFids_.find(hit->fidRowId);
                    if (lf != looseFids_.end() && lf->second.filesRow == inode) {
                        hadFid = true;
                        sameFid = KeyCmp(lf->second.key, e.key) == 0;
                        if (sameFid) looseFids_.erase(lf);
                    }
                    if (!sameFid) {
                        db_->InsertFid(&fid, inode, TypeOf(e.mode));
                        db_->UpdateFidRowIdInFilesDB(inode, db_->FidHandle()->LastInsertRowId());
                        ++r_->repaired;
                    }
                    // A new identifier under an old name is a new file; a
                    // row that only lost its identifier row keeps its TIME
                    // when nothing else changed.
                    if (hadFid && !sameFid) {
                        db_->Update(inode, &st, r_->stamp);
                        ++r_->changed;
                    } else if (!AttrsEqual(e, *hit)) {
                        db_->Update(inode, &st, r_->stamp);
                        ++r_->changed;
                    } else {
                        if (e.atime != hit->atime) {
                            std::list<unsigned long long> one{inode};
                            db_->UpdateAtime(one, (unsigned long)e.atime);
                            ++r_->atimeOnly;
                        }
                        ++r_->unchanged;
                    }
                } else {
                    StatFidName_s rec;
                    rec.stat = st;
                    rec.fid = fid;
                    rec.name = Name(e);
                    bool folder = e.folder >= 0;
                    unsigned long long fidsKey = db_->Insert(&rec, pkey, folder ? 1 : 7);
                    ++r_->added;
                    if (folder) {
                        unsigned long long filesKey = 0;
                        fsf_fid f;
                        if (!db_->GetFidAndFilesRowId(fidsKey, &f, &filesKey))
                            throw UDCException(kFn, UDCE_LOGIC, "the new folder row has no identifier row", 0);
                        inode = filesKey;
                    }
                }
            }
            if (e.folder >= 0) keys_[e.folder] = inode;
        }
        // What nobody claimed is gone from the disk. Every row still below a
        // vanished folder is itself unclaimed, so row by row is complete.
        std::unordered_set<uint64_t> gone;
        for (auto& kv : loose_) {
            if (kv.second.used) continue;
            db_->DeleteInode(kv.second.inode);
            gone.insert(kv.second.inode);
            ++r_->removed;
        }
        for (auto& kv : looseFids_) {
            db_->DeleteFidGivenRowId(kv.first);
            // The identifier row of a removed entry goes with it; any other
            // had lost its FILES row or its place.
            if (!gone.count(kv.second.filesRow)) ++r_->repaired;
        }
        // The rename rule: every row below a moved folder gets the stamp.
        db_->SetStamp((time_t)r_->stamp);
        for (uint64_t f : movedFolders) db_->UpdateTimeFieldRecursively(f);
    }

    const Options& opt_;
    Result* r_;
    ReconcileDb* db_;
    std::vector<Entry> ents_;
    std::string names_;
    uint32_t folders_ = 0;
    std::vector<uint32_t> alias_;
    std::vector<uint64_t> keys_;  // folder number -> FILES key
    std::unordered_multimap<std::pair<uint64_t, std::string>, LooseRow, PairHash> loose_;
    std::unordered_map<uint64_t, LooseFid> looseFids_;
    Stmt move_;
};

std::string Query1(sqlite3* db, const char* sql, int* rc) {
    sqlite3_stmt* s = nullptr;
    *rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    std::string out;
    if (*rc == SQLITE_OK) {
        int step = sqlite3_step(s);
        if (step == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s, 0);
            out = t ? reinterpret_cast<const char*>(t) : "";
        } else if (step != SQLITE_DONE) {
            *rc = step;
        }
    }
    if (*rc != SQLITE_OK) out = sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return out;
}

}  // namespace

namespace {

// One file of the pair: opens, passes the integrity check and, for the files
// database, carries version 10.1 and a completed full scan. False with *why.
bool TrustedFile(const std::string& path, bool filesDb, std::string* why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *why = path + ": " + cli::ErrnoText(errno);
        return false;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
        *why = path + ": cannot be opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 5000);
    std::string ok = Query1(db, "PRAGMA integrity_check", &rc);
    bool good = rc == SQLITE_OK && ok == "ok";
    if (!good) *why = path + ": the integrity check failed: " + ok;
    if (good && filesDb) {
        std::string v = Query1(db, "SELECT VERSION FROM TIME", &rc);
        if (rc != SQLITE_OK || v != "10.1") {
            good = false;
            *why = path + ": the schema version is " + (rc == SQLITE_OK ? "'" + v + "'" : "unreadable (" + v + ")") +
                   ", not 10.1";
        } else {
            std::string f = Query1(db, "SELECT FULL_SCAN FROM TIME", &rc);
            if (rc != SQLITE_OK || f != "1") {
                good = false;
                *why = path + ": no full scan was completed";
            }
        }
    }
    if (good) {
        std::string n = Query1(db, filesDb ? "SELECT 1 FROM FILES LIMIT 1" : "SELECT 1 FROM FIDS LIMIT 1", &rc);
        if (rc != SQLITE_OK) {
            good = false;
            *why = path + ": " + n;
        }
    }
    sqlite3_close(db);
    return good;
}

}  // namespace

bool Trusted(const std::string& dbFolder, std::string* why) {
    // The two checks read different files: side by side they take the time
    // of the larger one.
    std::string fidWhy;
    bool fidGood = false;
    std::thread fid([&] { fidGood = TrustedFile(dbFolder + "/.fid.qz", false, &fidWhy); });
    bool filesGood = TrustedFile(dbFolder + "/.db.qz", true, why);
    fid.join();
    if (!filesGood) return false;
    if (!fidGood) *why = fidWhy;
    return fidGood;
}

int Reconcile(const Options& opt, Result* result) {
    auto t0 = std::chrono::steady_clock::now();
    result->stamp = opt.stamp ? opt.stamp : (unsigned long)time(nullptr);
    std::unique_ptr<ReconcileDb> db(new ReconcileDb(opt.dbFolder));
    bool opened = false;
    try {
        opened = db->OpenHandle(false, false);
    } catch (const std::exception& e) {
        result->error = opt.dbFolder + ": cannot open the databases: " + libcall::Describe(e);
        return kExitError;
    }
    if (!opened) {
        result->error = opt.dbFolder + ": cannot open the databases" +
                        (dbloc::DatabasesLockedElsewhere(opt.dbFolder) ? ": locked by another process" : "");
        return kExitError;
    }
    if (opt.cacheKiB > 0) {
        std::string pragma = "PRAGMA cache_size=-" + std::to_string(opt.cacheKiB);
        sqlite3_exec(db->FilesHandle()->db_m, pragma.c_str(), nullptr, nullptr, nullptr);
        sqlite3_exec(db->FidHandle()->db_m, pragma.c_str(), nullptr, nullptr, nullptr);
    }
    std::string error;
    try {
        Pass pass(opt, result, db.get());
        if (!pass.Walk(&error)) {
            if (error.empty()) error = "the walk did not complete";
        } else {
            pass.Run();
        }
    } catch (const std::exception& e) {
        error = opt.dbFolder + ": reconciling failed: " + libcall::Describe(e);
    } catch (const QzException& e) {
        error = opt.dbFolder + ": reconciling failed: " + libcall::Describe(e);
    }
    if (error.empty()) {
        try {
            db->CloseHandle(opt.closeClean ? (unsigned long)time(nullptr) : 0, !opt.closeClean);
        } catch (const std::exception& e) {
            error = opt.dbFolder + ": writing the reconciled rows failed: " + libcall::Describe(e);
        }
    }
    if (!error.empty()) {
        // Nothing of a failed pass is kept: the catalogue stays as the last
        // commit left it, and the next pass starts from there.
        db->GiveUpHandles();
        result->error = error;
        result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return kExitError;
    }
    db.reset();
    result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return kExitOk;
}

}  // namespace reconcile
