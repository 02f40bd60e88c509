// The reconcile pass (tools/core/reconcile.h). Four steps, each reading
// the entries in one order and handing them on in the next, so no step holds
// the tree:
//  1. walk the tree; the entries go to a sorter by identifier;
//  2. merge them in identifier order with the FIDS rows read in identifier
//     order (the IN_FID index): an identifier that one entry and one row
//     carry pairs them, and the pair goes to a sorter by FILES key; anything
//     else goes to a sorter by walk position and waits for step 4;
//  3. merge the paired entries in FILES key order with the FILES rows read
//     in key order (on a thread of their own, handed over in batches):
//     compare every column; a row no entry claims is kept
//     aside, keyed by parent and name; the entries go on by walk position;
//  4. in walk order (each folder before its content, so a parent's key is
//     known): pair what is left by parent and name, then by identifier with
//     a row kept aside (a file at the end of the walk, once every name had
//     its chance), insert what is new, rewrite what changed, and note the
//     moves;
//  5. delete what nobody claimed and make the moves, in an order the disk
//     could have taken (Schedule), so the change store's records compose;
//     then re-stamp the rows below each moved folder.
// A sorter keeps a chunk of bounded size in memory and writes each full
// chunk, sorted, as a run to an unnamed temporary file in the database
// folder; the runs are merged as they are read.
// All writes go through the library's row operations in the handles' one
// transaction, committed at the end.
#include "tools/core/reconcile.h"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <type_traits>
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
#include "tools/core/handles.h"
#include "tools/core/libcall.h"

namespace reconcile {

namespace {

const char* const kFn = "Reconcile";

bool TrustedFile(const std::string& path, bool filesDb, bool integrity, std::string* why,
                 const std::atomic<bool>* abandon, const std::atomic<bool>* stop);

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
    kRacy = 32,       // every column equal, but the row's TIME is before the entry's change (see Racy)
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

// One entry of the walk as the pass carries it through its sorted runs
// (128 bytes, followed by its name): the columns FILES stores, its place in
// the walk, and what the merges found.
struct Entry {
    uint64_t key[3];  // FID1..FID4, packed
    int64_t size, blocks, atime, mtime, ctime;
    uint64_t filesRow, fidsRow, rowPinode;
    uint64_t seq;     // position in the walk
    uint32_t mode, nlink, uid, gid;
    uint32_t parent;  // folder number of the containing folder
    int32_t folder;   // own folder number, -1 when not a folder
    uint16_t nameLen;  // a name is at most NAME_MAX, the root's at most PATH_MAX
    uint8_t flags;
    uint32_t index;   // place among the entries of its folder (scan::WalkItem::index)
};

// A FILES row no entry claimed by identifier.
struct LooseRow {
    uint64_t inode, fidRowId;
    int64_t size, blocks, atime, mtime, ctime, time;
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

static_assert(sizeof(Entry) == 128, "the documented size of an entry");
static_assert(std::is_trivially_copyable<Entry>::value, "entries are written as bytes");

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

// The orders the pass sorts its entries in. Every sort key ends with the
// walk position, so no two entries compare equal.
enum class Order { kByIdentifier, kByFilesRow, kByWalk };

using SortKey = std::array<uint64_t, 4>;

SortKey KeyOf(const Entry& e, Order o) {
    switch (o) {
        case Order::kByIdentifier: return {e.key[0], e.key[1], e.key[2], e.seq};
        case Order::kByFilesRow: return {e.filesRow, e.seq, 0, 0};
        case Order::kByWalk: break;
    }
    return {e.seq, 0, 0, 0};
}

[[noreturn]] void SpillFailed(const std::string& what, int err) {
    throw UDCException(kFn, UDCE_LOGIC, ("the pass's temporary file: " + what + ": " + cli::ErrnoText(err)).c_str(),
                       err);
}

// An unnamed temporary file in the database folder (it goes when closed,
// whatever ends the process).
int TempFile(const std::string& folder) {
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) SpillFailed(folder, errno);
    std::string path = folder + "/.reconcile.XXXXXX";
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) SpillFailed(folder, errno);
    unlink(buf.data());
    return fd;
}

void WriteAt(int fd, const char* p, size_t n, uint64_t at) {
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, (off_t)at);
        if (w < 0) {
            if (errno == EINTR) continue;
            SpillFailed("writing", errno);
        }
        if (w == 0) SpillFailed("writing", ENOSPC);
        p += w;
        n -= (size_t)w;
        at += (uint64_t)w;
    }
}

// One run of a temporary file read back record by record (an entry, then
// its name), through a buffer of its own.
class RunReader {
public:
    RunReader(int fd, uint64_t begin, uint64_t end) : fd_(fd), pos_(begin), end_(end), buf_(kBuffer) {}

    // False at the end of the run.
    bool Next(Entry* e, std::string* name) {
        if (!Want(sizeof(Entry))) return false;
        std::memcpy(e, buf_.data() + at_, sizeof(Entry));
        if (!Want(sizeof(Entry) + e->nameLen)) SpillFailed("a record is cut short", EIO);
        name->assign(buf_.data() + at_ + sizeof(Entry), e->nameLen);
        at_ += sizeof(Entry) + e->nameLen;
        return true;
    }

private:
    static const size_t kBuffer = 64 * 1024;

    // True when n bytes from at_ are in the buffer.
    bool Want(size_t n) {
        if (len_ - at_ >= n) return true;
        std::memmove(buf_.data(), buf_.data() + at_, len_ - at_);
        len_ -= at_;
        at_ = 0;
        if (buf_.size() < n) buf_.resize(n);
        while (len_ < n && pos_ < end_) {
            size_t want = (size_t)std::min<uint64_t>(buf_.size() - len_, end_ - pos_);
            ssize_t r = pread(fd_, buf_.data() + len_, want, (off_t)pos_);
            if (r < 0) {
                if (errno == EINTR) continue;
                SpillFailed("reading", errno);
            }
            if (r == 0) SpillFailed("reading", EIO);
            len_ += (size_t)r;
            pos_ += (uint64_t)r;
        }
        if (len_ == 0) return false;
        return len_ >= n || (SpillFailed("a record is cut short", EIO), false);
    }

    int fd_;
    uint64_t pos_, end_;
    std::vector<char> buf_;
    size_t at_ = 0, len_ = 0;
};

// Entries sorted in bounded memory: they are collected in a chunk of at
// most `budget` bytes; a full chunk is sorted and written as one run to an
// unnamed temporary file; Finish merges the runs (at most kFanIn at a time,
// in rounds when there are more) and Next hands the entries out in order. A
// sorter that never filled its chunk stays in memory.
class Sorter {
public:
    Sorter(const std::string& folder, Order order, size_t budget) : folder_(folder), order_(order) {
        slotCap_ = std::max<size_t>(budget / (sizeof(Entry) + 16 + sizeof(Slot)), 4);
        chunkCap_ = slotCap_ * (sizeof(Entry) + 16);
    }
    ~Sorter() {
        if (fd_ >= 0) close(fd_);
    }
    Sorter(const Sorter&) = delete;
    Sorter& operator=(const Sorter&) = delete;

    void Add(const Entry& e, const std::string& name) {
        size_t need = sizeof(Entry) + name.size();
        if (!slots_.empty() && (chunk_.size() + need > chunkCap_ || slots_.size() >= slotCap_)) Flush();
        if (chunk_.capacity() == 0) {
            chunk_.reserve(chunkCap_);
            slots_.reserve(slotCap_);
        }
        Slot s;
        s.key = KeyOf(e, order_);
        s.off = chunk_.size();
        slots_.push_back(s);
        const char* p = reinterpret_cast<const char*>(&e);
        chunk_.insert(chunk_.end(), p, p + sizeof(Entry));
        chunk_.insert(chunk_.end(), name.begin(), name.end());
        ++count_;
    }

    // Ends the adding; Next then returns the entries in order.
    void Finish() {
        if (runs_.empty()) {
            std::sort(slots_.begin(), slots_.end());
            memory_ = true;
            return;
        }
        if (!slots_.empty()) Flush();
        std::vector<char>().swap(chunk_);
        std::vector<Slot>().swap(slots_);
        while (runs_.size() > kFanIn) {
            int out = TempFile(folder_);
            tool::Fd owner(out);
            std::vector<std::pair<uint64_t, uint64_t>> merged;
            uint64_t end = 0;
            std::string buf;
            for (size_t i = 0; i < runs_.size(); i += kFanIn) {
                Open(i, std::min(runs_.size(), i + kFanIn));
                uint64_t begin = end;
                Entry e;
                std::string name;
                while (Merged(&e, &name)) {
                    Put(e, name, &buf);
                    if (buf.size() >= kWriteBuffer) {
                        WriteAt(out, buf.data(), buf.size(), end);
                        end += buf.size();
                        buf.clear();
                    }
                }
                WriteAt(out, buf.data(), buf.size(), end);
                end += buf.size();
                buf.clear();
                merged.emplace_back(begin, end);
            }
            close(fd_);
            fd_ = owner.fd;
            owner.fd = -1;
            runs_.swap(merged);
        }
        Open(0, runs_.size());
    }

    // The next entry in order; false after the last.
    bool Next(Entry* e, std::string* name) {
        if (!memory_) {
            if (Merged(e, name)) return true;
            // Read to its end: the file and the buffers go now, not with the pass.
            readers_.clear();
            heads_.clear();
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return false;
        }
        if (memAt_ >= slots_.size()) {
            std::vector<char>().swap(chunk_);
            std::vector<Slot>().swap(slots_);
            memAt_ = 0;
            return false;
        }
        const char* p = chunk_.data() + slots_[memAt_++].off;
        std::memcpy(e, p, sizeof(Entry));
        name->assign(p + sizeof(Entry), e->nameLen);
        return true;
    }

    uint64_t Count() const { return count_; }

private:
    static const size_t kFanIn = 128;
    static const size_t kWriteBuffer = 1 << 20;

    struct Slot {
        SortKey key;
        size_t off;
        bool operator<(const Slot& o) const { return key < o.key; }
    };

    static void Put(const Entry& e, const std::string& name, std::string* buf) {
        buf->append(reinterpret_cast<const char*>(&e), sizeof(Entry));
        buf->append(name);
    }

    void Flush() {
        std::sort(slots_.begin(), slots_.end());
        if (fd_ < 0) fd_ = TempFile(folder_);
        uint64_t begin = end_;
        std::string buf;
        buf.reserve(kWriteBuffer + sizeof(Entry) + 65536);
        for (const Slot& s : slots_) {
            Entry e;
            std::memcpy(&e, chunk_.data() + s.off, sizeof(Entry));
            buf.append(chunk_.data() + s.off, sizeof(Entry) + e.nameLen);
            if (buf.size() >= kWriteBuffer) {
                WriteAt(fd_, buf.data(), buf.size(), end_);
                end_ += buf.size();
                buf.clear();
            }
        }
        WriteAt(fd_, buf.data(), buf.size(), end_);
        end_ += buf.size();
        runs_.emplace_back(begin, end_);
        chunk_.clear();
        slots_.clear();
    }

    // Readers on runs [from, to), each with its first entry in the heap.
    void Open(size_t from, size_t to) {
        readers_.clear();
        heads_.clear();
        heap_ = decltype(heap_)();
        for (size_t i = from; i < to; ++i) {
            readers_.emplace_back(new RunReader(fd_, runs_[i].first, runs_[i].second));
            heads_.emplace_back();
            Entry& e = heads_.back().first;
            if (readers_.back()->Next(&e, &heads_.back().second)) heap_.push({KeyOf(e, order_), readers_.size() - 1});
        }
    }

    bool Merged(Entry* e, std::string* name) {
        if (heap_.empty()) return false;
        size_t i = heap_.top().second;
        heap_.pop();
        *e = heads_[i].first;
        name->swap(heads_[i].second);
        if (readers_[i]->Next(&heads_[i].first, &heads_[i].second))
            heap_.push({KeyOf(heads_[i].first, order_), i});
        return true;
    }

    std::string folder_;
    Order order_;
    size_t slotCap_, chunkCap_;
    std::vector<char> chunk_;
    std::vector<Slot> slots_;
    uint64_t count_ = 0;
    bool memory_ = false;
    size_t memAt_ = 0;
    int fd_ = -1;
    uint64_t end_ = 0;
    std::vector<std::pair<uint64_t, uint64_t>> runs_;  // [begin, end) in the file
    std::vector<std::unique_ptr<RunReader>> readers_;
    std::vector<std::pair<Entry, std::string>> heads_;
    std::priority_queue<std::pair<SortKey, size_t>, std::vector<std::pair<SortKey, size_t>>,
                        std::greater<std::pair<SortKey, size_t>>>
        heap_;
};

class Pass {
public:
    Pass(const Options& opt, Result* r, ReconcileDb* db, size_t budget)
        : opt_(opt),
          r_(r),
          db_(db),
          byId_(opt.dbFolder, Order::kByIdentifier, budget),
          byRow_(opt.dbFolder, Order::kByFilesRow, budget),
          byWalk_(opt.dbFolder, Order::kByWalk, budget),
          fids_(opt.dbFolder, Order::kByIdentifier, budget) {}

    bool Walk(std::string* error) {
        scan::WalkOptions wo;
        wo.root = opt_.root;
        wo.skipFolders = opt_.skipFolders;
        wo.stop = opt_.stop;
        wo.onProgress = opt_.onProgress;
        wo.threads = std::max(1u, opt_.walkThreads);
        threads_ = wo.threads;
        unsigned long long buf[4];
        unsigned long long* ints = buf;
        // The integrity checks read every page of the two files on
        // connections of their own, beside the walk (the pass writes nothing
        // before they end). A failed one ends the walk: nothing of the pass
        // is kept, and the reason is the check's.
        std::atomic<bool> abandon{false}, checkFailed{false};
        struct Check {
            std::thread t;
            bool failed = false;
            std::string why;
        } checks[2];
        struct CheckJoiner {
            Check* c;
            std::atomic<bool>& abandon;
            ~CheckJoiner() {
                // Leaving by an exception: the verdict no longer matters.
                if (std::uncaught_exceptions() > 0) abandon = true;
                for (int i = 0; i < 2; ++i)
                    if (c[i].t.joinable()) c[i].t.join();
            }
        } checkJoiner{checks, abandon};
        if (opt_.checkIntegrity) {
            for (int i = 0; i < 2; ++i) {
                checks[i].t = std::thread([this, i, &checks, &abandon, &checkFailed] {
                    Check& c = checks[i];
                    bool good = TrustedFile(opt_.dbFolder + (i == 0 ? "/.db.qz" : "/.fid.qz"), i == 0, true, &c.why,
                                            &abandon, opt_.stop);
                    // An abandoned or stopped check says nothing of the files.
                    if (!good && !abandon.load() && !(opt_.stop && opt_.stop->load())) {
                        c.failed = true;
                        checkFailed = true;
                    }
                });
            }
        }
        // The FIDS rows are read in table order (page after page; through
        // IN_FID every row would be one more lookup in the table) and sorted
        // by identifier beside the walk, on a thread of their own: the walk
        // does not use the identifier connection.
        std::exception_ptr failed;
        std::thread fids([&] {
            try {
                ReadFids();
            } catch (...) {
                failed = std::current_exception();
            }
        });
        struct Joiner {
            std::thread& t;
            ~Joiner() {
                if (t.joinable()) t.join();
            }
        } joiner{fids};
        // The sink runs on the walking threads, one call at a time. Each
        // entry's place in the walk is known only once the walk has ended
        // (PlaceEntries): meanwhile seq is the order of arrival, and the
        // folder tree is noted.
        std::exception_ptr sinkFailed;
        auto one = [&](scan::WalkItem& it) {
            Entry e;
            std::memset(&e, 0, sizeof e);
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
            e.index = it.index;
            e.seq = seq_++;
            if (it.name.size() > 65535) return false;  // no path is that long
            e.nameLen = (uint16_t)it.name.size();
            if (it.folder > 0) {
                size_t f = (size_t)it.folder;
                if (f >= tree_.size()) tree_.resize(f + 1);
                tree_[f] = {it.parent, it.index};
            }
            if (it.folder != 0) {
                if (it.parent >= content_.size()) content_.resize((size_t)it.parent + 1, 0);
                ++content_[it.parent];
            }
            if (it.folder >= 0) folders_ = std::max<uint32_t>(folders_, (uint32_t)it.folder + 1);
            byId_.Add(e, it.name);
            return true;
        };
        bool ok = scan::WalkTreeBatches(
            wo,
            [&](std::vector<scan::WalkItem>&& batch) {
                if (checkFailed.load() || sinkFailed) return false;
                // What the sorter throws (a full disk) is the pass's
                // failure, whichever thread met it.
                try {
                    for (scan::WalkItem& it : batch)
                        if (!one(it)) return false;
                } catch (...) {
                    sinkFailed = std::current_exception();
                    return false;
                }
                return true;
            },
            &r_->walk, error);
        fids.join();
        if (sinkFailed) {
            abandon = true;
            std::rethrow_exception(sinkFailed);
        }
        if (!ok && !checkFailed.load()) abandon = true;  // the walk's reason stands
        for (Check& c : checks)
            if (c.t.joinable()) c.t.join();
        for (const Check& c : checks)
            if (c.failed) {
                r_->untrusted = true;
                *error = c.why;
                return false;
            }
        if (failed) std::rethrow_exception(failed);
        // The walk's own sets are gone: give their pages back before the
        // merges fill their chunks.
        malloc_trim(0);
        if (ok) PlaceEntries();
        return ok;
    }

    void Run() {
        alias_.resize(folders_);
        for (uint32_t i = 0; i < folders_; ++i) alias_[i] = i;
        keys_.assign(folders_, 0);
        byId_.Finish();
        MergeFids();
        byRow_.Finish();
        MergeFiles();
        byWalk_.Finish();
        Apply();
    }

private:
    using Named = std::pair<Entry, std::string>;

    // Every folder's first content position in the order a walk on one
    // thread delivers: the root, then each folder's entries in listing
    // order followed by its sub-folders' content, depth first, in listing
    // order. Every later step sorts by that position, so the pass does the
    // same work in the same order (the same keys for new rows, the same
    // records) however many threads walked. A folder's number is larger
    // than its parent's (it is numbered when its parent is read).
    void PlaceEntries() {
        size_t n = std::max<size_t>({tree_.size(), content_.size(), (size_t)folders_, 1});
        tree_.resize(n);
        content_.resize(n, 0);
        std::vector<uint64_t> below(n, 0);  // entries inside each folder, at any depth
        for (size_t f = n; f-- > 0;) {
            below[f] += content_[f];
            if (f > 0) below[tree_[f].parent] += below[f];
        }
        std::vector<uint32_t> kids;
        kids.reserve(n - 1);
        for (uint32_t f = 1; f < n; ++f) kids.push_back(f);
        std::sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) {
            return tree_[a].parent != tree_[b].parent ? tree_[a].parent < tree_[b].parent
                                                      : tree_[a].index < tree_[b].index;
        });
        base_.assign(n, 0);
        base_[0] = 1;
        uint64_t next = 0;
        uint32_t at = UINT32_MAX;
        for (uint32_t c : kids) {
            uint32_t p = tree_[c].parent;
            if (p != at) {
                at = p;
                next = base_[p] + content_[p];
            }
            base_[c] = next;
            next += below[c];
        }
        std::vector<Place>().swap(tree_);
        std::vector<uint32_t>().swap(content_);
    }

    // An entry's position in the one-thread order (PlaceEntries). On one
    // thread that is the order of arrival, and is held to it.
    void Position(Entry& e) const {
        uint64_t pos = e.folder == 0 ? 0 : base_[e.parent] + e.index;
        if (threads_ == 1 && pos != e.seq)
            throw UDCException(kFn, UDCE_LOGIC, "the walk's order could not be rebuilt", 0);
        e.seq = pos;
    }

    static std::string Utf(const std::string& name) {
        std::string u;
        mbeToUtf(name.c_str(), &u);
        return u;
    }
    uint32_t Alias(uint32_t f) const {
        while (alias_[f] != f) f = alias_[f];
        return f;
    }

    // An identifier met more than once is one entry unless it is a file
    // with several names: a folder keeps its first sighting (it precedes
    // the content of both), a file keeps distinct names up to its link count.
    // The group is in walk order; the dropped sightings leave it.
    void Dedupe(std::vector<Named>& group) {
        if (group.size() < 2) return;
        if (S_ISDIR(group[0].first.mode)) {
            for (size_t k = 1; k < group.size(); ++k) {
                if (group[k].first.folder >= 0) alias_[group[k].first.folder] = (uint32_t)group[0].first.folder;
                ++r_->duplicates;
            }
            group.resize(1);
            return;
        }
        // A file with one name at every sighting moved during the walk: its
        // latest sighting stands. One with several names keeps each name
        // once (their count may change during the walk).
        uint32_t most = 0;
        for (const Named& n : group) most = std::max(most, n.first.nlink);
        std::vector<size_t> kept;
        for (size_t k = group.size(); k-- > 0;) {  // latest sighting first
            const Named& n = group[k];
            bool dup = false;
            for (size_t o : kept)
                if (Alias(group[o].first.parent) == Alias(n.first.parent) && group[o].second == n.second) dup = true;
            if (dup || (most <= 1 && !kept.empty())) {
                ++r_->duplicates;
            } else {
                kept.push_back(k);
            }
        }
        std::vector<Named> out;
        for (size_t k = kept.size(); k-- > 0;) out.push_back(std::move(group[kept[k]]));
        group.swap(out);
    }

    // The entries by identifier against the FIDS rows in identifier order.
    // Paired entries go on by FILES key, the others straight to walk order.
    void MergeFids() {
        struct Row {
            uint64_t key[3];
            uint64_t fidsRow, filesRow;
        };
        Entry f;
        std::string none;
        auto step = [&](Row* r) {
            if (!fids_.Next(&f, &none)) return false;
            std::memcpy(r->key, f.key, sizeof r->key);
            r->fidsRow = f.fidsRow;
            r->filesRow = f.filesRow;
            return true;
        };
        auto loose = [&](const Row& r) {
            LooseFid lf;
            std::memcpy(lf.key, r.key, sizeof lf.key);
            lf.filesRow = r.filesRow;
            looseFids_[r.fidsRow] = lf;
        };
        // The FIDS rows, one identifier at a time.
        std::vector<Row> rows;
        Row next;
        bool have = step(&next);
        auto nextRows = [&] {
            rows.clear();
            if (!have) return;
            rows.push_back(next);
            while ((have = step(&next))) {
                if (KeyCmp(next.key, rows[0].key) != 0) break;
                rows.push_back(next);
            }
        };
        nextRows();
        // The entries, one identifier at a time.
        std::vector<Named> group;
        Named ahead;
        bool more = byId_.Next(&ahead.first, &ahead.second);
        while (more) {
            group.clear();
            group.push_back(std::move(ahead));
            while ((more = byId_.Next(&ahead.first, &ahead.second)) && KeyCmp(ahead.first.key, group[0].first.key) == 0)
                group.push_back(std::move(ahead));
            Dedupe(group);
            for (Named& n : group) Position(n.first);
            // Identifiers with rows and no entry: decided by parent and name.
            while (!rows.empty() && KeyCmp(rows[0].key, group[0].first.key) < 0) {
                for (const Row& r : rows) loose(r);
                nextRows();
            }
            bool match = !rows.empty() && KeyCmp(rows[0].key, group[0].first.key) == 0;
            if (match && group.size() == 1 && rows.size() == 1) {
                Entry& e = group[0].first;
                e.flags |= kPaired;
                e.fidsRow = rows[0].fidsRow;
                e.filesRow = rows[0].filesRow;
                if (e.folder >= 0) keys_[e.folder] = e.filesRow;
                byRow_.Add(e, group[0].second);
            } else {
                // Several names, or no row: decided by parent and name.
                for (Named& n : group) byWalk_.Add(n.first, n.second);
            }
            if (match) {
                if (!(group.size() == 1 && rows.size() == 1))
                    for (const Row& r : rows) loose(r);
                nextRows();
            }
        }
        while (!rows.empty()) {
            for (const Row& r : rows) loose(r);
            nextRows();
        }
    }

    // The FIDS rows into fids_, in the order "ORDER BY FID1,FID2,FID3,FID4,
    // FIDS_ROWID" gives them (the walk position field carries FIDS_ROWID).
    void ReadFids() {
        sqlite3* db = db_->FidHandle()->db_m;
        Stmt st;
        Prepare(db, "SELECT FID1,FID2,FID3,FID4,FIDS_ROWID,FILES_ROWID FROM FIDS", &st);
        Entry f;
        std::memset(&f, 0, sizeof f);
        const std::string none;
        while (Step(db, &st)) {
            unsigned long long ints[4];
            for (int i = 0; i < 4; ++i) ints[i] = (unsigned long long)sqlite3_column_int64(st.s, i);
            Pack(ints, f.key);
            f.fidsRow = (uint64_t)sqlite3_column_int64(st.s, 4);
            f.filesRow = (uint64_t)sqlite3_column_int64(st.s, 5);
            f.seq = f.fidsRow;
            fids_.Add(f, none);
        }
        fids_.Finish();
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

    // The paired entries by FILES key against the FILES rows in key order:
    // every column compared; a row no entry claims is kept aside.
    // FILES rows as MergeFiles reads them: a batch of rows and their names.
    struct FileRows {
        struct Row {
            LooseRow row;
            uint64_t pinode;
            size_t nameAt, nameLen;
        };
        std::vector<Row> rows;
        std::string names;
    };

    // The FILES rows in key order, read on a thread of their own (stepping
    // the statement and copying the columns is about half of the merge) and
    // handed over in batches, at most kQueued waiting (bounded memory).
    class FilesReader {
    public:
        explicit FilesReader(sqlite3* db) : db_(db) {
            Prepare(db_,
                    "SELECT INODE,FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,FILE_TYPE,"
                    "NAME,TIME FROM FILES ORDER BY INODE",
                    &st_);
            thread_ = std::thread([this] { Run(); });
        }
        ~FilesReader() {
            {
                std::lock_guard<std::mutex> g(mu_);
                abandoned_ = true;
            }
            cv_.notify_all();
            thread_.join();
        }
        // The next batch; false after the last. Throws what the reading threw.
        bool Next(FileRows* out) {
            std::unique_lock<std::mutex> g(mu_);
            cv_.wait(g, [&] { return !q_.empty() || done_; });
            if (q_.empty()) {
                if (failed_) std::rethrow_exception(failed_);
                return false;
            }
            *out = std::move(q_.front());
            q_.pop_front();
            cv_.notify_all();
            return true;
        }

    private:
        static const size_t kBatch = 4096, kQueued = 4;

        void Run() {
            std::exception_ptr failed;
            try {
                FileRows b;
                while (Step(db_, &st_)) {
                    FileRows::Row r;
                    LooseRow& row = r.row;
                    row.inode = (uint64_t)sqlite3_column_int64(st_.s, 0);
                    row.fidRowId = (uint64_t)sqlite3_column_int64(st_.s, 1);
                    r.pinode = (uint64_t)sqlite3_column_int64(st_.s, 2);
                    row.mode = (uint32_t)sqlite3_column_int64(st_.s, 3);
                    row.nlink = (uint32_t)sqlite3_column_int64(st_.s, 4);
                    row.uid = (uint32_t)sqlite3_column_int64(st_.s, 5);
                    row.gid = (uint32_t)sqlite3_column_int64(st_.s, 6);
                    row.size = sqlite3_column_int64(st_.s, 7);
                    row.blocks = sqlite3_column_int64(st_.s, 8);
                    row.atime = sqlite3_column_int64(st_.s, 9);
                    row.mtime = sqlite3_column_int64(st_.s, 10);
                    row.ctime = sqlite3_column_int64(st_.s, 11);
                    row.type = RowType(sqlite3_column_int(st_.s, 12));
                    const unsigned char* t = sqlite3_column_text(st_.s, 13);
                    row.time = sqlite3_column_int64(st_.s, 14);
                    const char* name = t ? reinterpret_cast<const char*>(t) : "";
                    r.nameAt = b.names.size();
                    r.nameLen = std::strlen(name);
                    b.names.append(name, r.nameLen);
                    b.rows.push_back(r);
                    if (b.rows.size() >= kBatch && !Hand(std::move(b))) return;
                }
                if (!b.rows.empty() && !Hand(std::move(b))) return;
            } catch (...) {
                failed = std::current_exception();
            }
            std::lock_guard<std::mutex> g(mu_);
            failed_ = failed;
            done_ = true;
            cv_.notify_all();
        }

        // False when the merge gave up.
        bool Hand(FileRows&& b) {
            std::unique_lock<std::mutex> g(mu_);
            cv_.wait(g, [&] { return q_.size() < kQueued || abandoned_; });
            if (abandoned_) return false;
            q_.push_back(std::move(b));
            b = FileRows();
            cv_.notify_all();
            return true;
        }

        sqlite3* db_;
        Stmt st_;
        std::thread thread_;
        std::mutex mu_;
        std::condition_variable cv_;
        std::deque<FileRows> q_;
        bool done_ = false, abandoned_ = false;
        std::exception_ptr failed_;
    };

    // The paired entries by FILES key against the FILES rows in key order:
    // every column compared; a row no entry claims is kept aside.
    void MergeFiles() {
        FilesReader reader(db_->FilesHandle()->db_m);
        Named cur;
        bool have = byRow_.Next(&cur.first, &cur.second);
        auto unpairCur = [&] {
            Unpair(cur.first);
            byWalk_.Add(cur.first, cur.second);
            have = byRow_.Next(&cur.first, &cur.second);
        };
        FileRows batch;
        std::string utf;
        while (reader.Next(&batch)) {
            for (const FileRows::Row& r : batch.rows) {
                const LooseRow& row = r.row;
                const uint64_t inode = row.inode;
                const char* name = batch.names.data() + r.nameAt;
                // Entries whose row is missing (the FIDS row outlived it).
                while (have && cur.first.filesRow < inode) unpairCur();
                bool claimed = false;
                while (have && cur.first.filesRow == inode) {
                    Entry& e = cur.first;
                    if (claimed || RowType(TypeOf(e.mode)) != row.type) {
                        unpairCur();
                        continue;
                    }
                    claimed = true;
                    e.rowPinode = r.pinode;
                    utf.clear();
                    mbeToUtf(cur.second.c_str(), &utf);
                    if (utf.size() != r.nameLen || std::memcmp(utf.data(), name, r.nameLen) != 0)
                        e.flags |= kNameDiff;
                    if (!AttrsEqual(e, row)) e.flags |= kAttrDiff;
                    else if (Racy(row)) e.flags |= kRacy;
                    if (e.atime != row.atime) e.flags |= kAtimeDiff;
                    if (row.fidRowId != e.fidsRow) e.flags |= kFidRowDiff;
                    byWalk_.Add(e, cur.second);
                    have = byRow_.Next(&cur.first, &cur.second);
                }
                if (!claimed) loose_.emplace(std::make_pair(r.pinode, std::string(name, r.nameLen)), row);
            }
        }
        while (have) unpairCur();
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

    // The racy rule (git's racy index). Times are whole seconds, so an
    // entry changed again in the second in which the catalogue read it can
    // keep every column. The catalogue's last look at an entry is its row's
    // TIME, and a row's TIME is never earlier than the second its values
    // were read in: the watch writes a row when it takes the event, a scan
    // when it has read the entry, and this pass gives a row it writes the
    // later of its start and the entry's change time (Written). Such a row is
    // listed for every T up to that second, and a change later in the second
    // precedes any later T: nothing hides. A row whose change time, or whose
    // modification time up to now, is after its TIME may hide one (its
    // values were read in a later second than TIME says, as by a pass before
    // this rule): it is treated as changed and its TIME moves to that second
    // (RacySecond), so the answer since any T up to then lists it, and none
    // since a later T (a copy made then already holds what changed).
    int64_t Modified(int64_t ctime, int64_t mtime) const {
        int64_t now = (int64_t)time(nullptr);
        return std::max(ctime, mtime <= now ? mtime : ctime);
    }
    bool Racy(const LooseRow& row) const { return Modified(row.ctime, row.mtime) > row.time; }
    unsigned long RacySecond(const Entry& e) const { return (unsigned long)Modified(e.ctime, e.mtime); }
    unsigned long Written(const Entry& e) const {
        return std::max<unsigned long>(r_->stamp, (unsigned long)std::min<int64_t>(e.ctime, (int64_t)time(nullptr)));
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
        // As Written: never before the second the entry was read in.
        sqlite3_bind_int64(move_.s, 3,
                           (sqlite3_int64)std::max<int64_t>((int64_t)r_->stamp,
                                                            std::min<int64_t>(ctime, (int64_t)time(nullptr))));
        sqlite3_bind_text(move_.s, 4, utf.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(move_.s, 5, (sqlite3_int64)inode);
        db_->FilesHandle()->exec_prepared_query(move_.s);
    }

    // PINODE (parent) and NAME of a row as it is now; false when it has none.
    bool RowPlace(uint64_t inode, uint64_t* parent, std::string* name) {
        if (!place_.s) Prepare(db_->FilesHandle()->db_m, "SELECT PINODE,NAME FROM FILES WHERE INODE=?1", &place_);
        sqlite3_bind_int64(place_.s, 1, (sqlite3_int64)inode);
        bool found = Step(db_->FilesHandle()->db_m, &place_);
        if (found) {
            *parent = (uint64_t)sqlite3_column_int64(place_.s, 0);
            const unsigned char* t = sqlite3_column_text(place_.s, 1);
            if (name) *name = t ? reinterpret_cast<const char*>(t) : "";
        }
        sqlite3_reset(place_.s);
        return found;
    }

    // A move the pass makes once every row is in place (see Schedule).
    struct PendingMove {
        uint64_t inode, fromParent, toParent;
        std::string fromName, toName;  // UTF-8, as NAME holds them
        int64_t ctime;
        int depth = 0;  // of the row before the pass
        bool done = false;
    };

    void AddMove(uint64_t inode, uint64_t fromParent, const std::string& fromName, uint64_t toParent,
                 const std::string& toName, int64_t ctime) {
        PendingMove m;
        m.inode = inode;
        m.fromParent = fromParent;
        m.fromName = fromName;
        m.toParent = toParent;
        m.toName = toName;
        m.ctime = ctime;
        moves_.push_back(std::move(m));
    }

    // A row kept aside of this kind whose identifier row carries `key`, not
    // claimed yet: the entry moved (or got another name) while nothing
    // watched. *fidsRow: that identifier row.
    // Of several (names of a hard-linked file), the one with the entry's
    // name, else one in its folder, else the first.
    std::unordered_multimap<std::pair<uint64_t, std::string>, LooseRow, PairHash>::iterator FindByFid(
        const uint64_t* key, int type, uint64_t pkey, const std::string& utf, uint64_t* fidsRow) {
        auto best = loose_.end();
        int bestScore = -1;
        auto range = byKey_.equal_range(KeyText(key));
        for (auto it = range.first; it != range.second; ++it) {
            auto lf = looseFids_.find(it->second);
            if (lf == looseFids_.end() || KeyCmp(lf->second.key, key) != 0) continue;
            auto row = byInode_.find(lf->second.filesRow);
            if (row == byInode_.end() || row->second->second.used || row->second->second.type != type) continue;
            int score = (row->second->first.second == utf ? 2 : 0) + (row->second->first.first == pkey ? 1 : 0);
            if (score > bestScore) {
                bestScore = score;
                best = row->second;
                *fidsRow = it->second;
            }
        }
        return best;
    }

    static std::string KeyText(const uint64_t* key) { return std::string(reinterpret_cast<const char*>(key), 24); }

    // The entry takes the row of its identifier that was kept aside: the row
    // keeps its FILES key and moves (a rename, recorded as one), rather than
    // going while a new one comes.
    uint64_t ClaimByFid(const Entry& e, const std::string& name, uint64_t pkey,
                        std::unordered_multimap<std::pair<uint64_t, std::string>, LooseRow, PairHash>::iterator it,
                        uint64_t fidsRow) {
        LooseRow& row = it->second;
        row.used = true;
        looseFids_.erase(fidsRow);
        uint64_t inode = row.inode;
        if (row.fidRowId != fidsRow) {
            db_->UpdateFidRowIdInFilesDB(inode, fidsRow);
            ++r_->repaired;
        }
        std::string utf = Utf(name);
        bool moved = it->first.first != pkey || it->first.second != utf;
        if (moved) {
            AddMove(inode, it->first.first, it->first.second, pkey, utf, e.ctime);
            ++r_->moved;
            if (e.folder >= 0) movedFolders_.push_back(inode);
        }
        struct stat st = StatOf(e);
        if (!AttrsEqual(e, row) || Racy(row)) {
            db_->Update(inode, &st, AttrsEqual(e, row) ? RacySecond(e) : Written(e));
            ++r_->changed;
        } else {
            if (e.atime != row.atime) {
                std::list<unsigned long long> one{inode};
                db_->UpdateAtime(one, (unsigned long)e.atime);
                ++r_->atimeOnly;
            }
            if (!moved) ++r_->unchanged;
        }
        return inode;
    }

    uint64_t InsertNew(const Entry& e, const std::string& name, uint64_t pkey) {
        unsigned long long buf[4];
        Unpack(e.key, buf);
        StatFidName_s rec;
        rec.stat = StatOf(e);
        GetBlobForInt(buf, &rec.fid);
        rec.name = name;
        bool folder = e.folder >= 0;
        unsigned long long fidsKey = db_->Insert(&rec, pkey, folder ? 1 : 7);
        ++r_->added;
        if (!folder) return 0;
        unsigned long long filesKey = 0;
        fsf_fid f;
        if (!db_->GetFidAndFilesRowId(fidsKey, &f, &filesKey))
            throw UDCException(kFn, UDCE_LOGIC, "the new folder row has no identifier row", 0);
        return filesKey;
    }

    void Apply() {
        unsigned long long buf[4];
        for (auto it = loose_.begin(); it != loose_.end(); ++it) byInode_[it->second.inode] = it;
        for (const auto& kv : looseFids_) byKey_.emplace(KeyText(kv.second.key), kv.first);
        // Files without a row of their own name whose identifier has a row
        // elsewhere wait for the end of the walk: a later entry may claim
        // that row by its name (another name of a hard-linked file).
        std::vector<std::pair<Named, uint64_t>> deferred;
        Entry e;
        std::string name;
        while (byWalk_.Next(&e, &name)) {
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
                    uint64_t parent = 0;
                    std::string was;
                    if (!RowPlace(inode, &parent, &was))
                        throw UDCException(kFn, UDCE_LOGIC, "a paired row is missing", 0);
                    AddMove(inode, parent, was, pkey, Utf(name), e.ctime);
                    ++r_->moved;
                    if (e.folder >= 0) movedFolders_.push_back(inode);
                }
                if (e.flags & kAttrDiff) {
                    db_->Update(inode, &st, Written(e));
                    ++r_->changed;
                } else if (e.flags & kRacy) {
                    db_->Update(inode, &st, RacySecond(e));
                    ++r_->changed;
                } else if (e.flags & kAtimeDiff) {
                    std::list<unsigned long long> one{inode};
                    db_->UpdateAtime(one, (unsigned long)e.atime);
                    ++r_->atimeOnly;
                }
                if (!moved && !(e.flags & (kAttrDiff | kRacy))) ++r_->unchanged;
                if (e.flags & kFidRowDiff) {
                    db_->UpdateFidRowIdInFilesDB(inode, e.fidsRow);
                    ++r_->repaired;
                }
            } else {
                std::string utf = Utf(name);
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
                uint64_t fidsRow = 0;
                auto byFid = hit ? loose_.end() : FindByFid(e.key, RowType(TypeOf(e.mode)), pkey, utf, &fidsRow);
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
                        db_->Update(inode, &st, Written(e));
                        ++r_->changed;
                    } else if (!AttrsEqual(e, *hit)) {
                        db_->Update(inode, &st, Written(e));
                        ++r_->changed;
                    } else if (Racy(*hit)) {
                        db_->Update(inode, &st, RacySecond(e));
                        ++r_->changed;
                    } else {
                        if (e.atime != hit->atime) {
                            std::list<unsigned long long> one{inode};
                            db_->UpdateAtime(one, (unsigned long)e.atime);
                            ++r_->atimeOnly;
                        }
                        ++r_->unchanged;
                    }
                } else if (byFid != loose_.end() && e.folder < 0) {
                    deferred.push_back({Named(e, name), pkey});
                    continue;
                } else if (byFid != loose_.end()) {
                    inode = ClaimByFid(e, name, pkey, byFid, fidsRow);
                } else {
                    inode = InsertNew(e, name, pkey);
                }
            }
            if (e.folder >= 0) keys_[e.folder] = inode;
        }
        for (auto& d : deferred) {
            const Entry& de = d.first.first;
            uint64_t fidsRow = 0;
            auto byFid = FindByFid(de.key, RowType(TypeOf(de.mode)), d.second, Utf(d.first.second), &fidsRow);
            if (byFid != loose_.end())
                ClaimByFid(de, d.first.second, d.second, byFid, fidsRow);
            else
                InsertNew(de, d.first.second, d.second);
        }
        std::unordered_set<uint64_t> gone;
        Schedule(&gone);
        for (auto& kv : looseFids_) {
            db_->DeleteFidGivenRowId(kv.first);
            // The identifier row of a removed entry goes with it; any other
            // had lost its FILES row or its place.
            if (!gone.count(kv.second.filesRow)) ++r_->repaired;
        }
        // The rename rule: every row below a moved folder gets the stamp.
        db_->SetStamp((time_t)r_->stamp);
        for (uint64_t f : movedFolders_) db_->UpdateTimeFieldRecursively(f);
    }

    // Where `parent` lies now, seen from row `self`: whether self is
    // `parent` or above it (a move there would make a loop), and whether a
    // row on the way up still waits for its move.
    void Above(uint64_t parent, uint64_t self, bool* loop, bool* waiting) {
        *loop = *waiting = false;
        for (int depth = 0; parent != 0 && depth < 4096; ++depth) {
            if (parent == self) {
                *loop = true;
                return;
            }
            auto m = movingAt_.find(parent);
            if (m != movingAt_.end() && !moves_[m->second].done) *waiting = true;
            uint64_t up = 0;
            if (!RowPlace(parent, &up, nullptr)) return;
            parent = up;
        }
    }

    int Depth(uint64_t parent) {
        int d = 0;
        for (uint64_t up = 0; parent != 0 && d < 4096; ++d, parent = up)
            if (!RowPlace(parent, &up, nullptr)) break;
        return d;
    }

    // The moves and the deletions, in an order the disk could have taken:
    // the change store records each with the paths its rows give at that
    // moment (docs/change-store.md), and `changed --all` undoes the moves
    // one by one, latest first, to find paths at T. So at every step no two
    // rows share a place, no row is moved below itself, and a row goes only
    // after everything below it (its path is built from its folders' rows).
    // Deletions go first (their paths are those of the last commit), each
    // folder after its content; a move waits until its new place is free;
    // a folder whose old content moves out waits for it; a move into a
    // folder that still moves waits for that folder where it can (so no
    // path appears that the disk never had). Names swapped while nothing
    // watched leave no order: one of them is parked under a name of its own
    // at the top of the tree, and moved on from there.
    void Schedule(std::unordered_set<uint64_t>* goneSet) {
        using Slot = std::pair<uint64_t, std::string>;
        std::unordered_map<Slot, int, PairHash> held;  // rows still at each place that others move to
        struct Gone {
            uint64_t inode;
            const Slot* slot;
        };
        std::vector<Gone> gone;
        std::unordered_map<uint64_t, size_t> goneAt;
        std::unordered_map<uint64_t, int> below;  // rows still below a row that goes
        for (auto& kv : loose_) {
            if (kv.second.used) continue;
            goneAt[kv.second.inode] = gone.size();
            gone.push_back({kv.second.inode, &kv.first});
        }
        for (size_t i = 0; i < moves_.size(); ++i) {
            movingAt_[moves_[i].inode] = i;
            moves_[i].depth = Depth(moves_[i].fromParent);
        }
        for (const PendingMove& m : moves_) held[Slot(m.toParent, m.toName)];
        auto hold = [&](const Slot& s, int n) {
            auto it = held.find(s);
            if (it != held.end()) it->second += n;
        };
        for (const Gone& g : gone) {
            hold(*g.slot, 1);
            if (goneAt.count(g.slot->first)) ++below[g.slot->first];
        }
        for (const PendingMove& m : moves_) {
            hold(Slot(m.fromParent, m.fromName), 1);
            if (goneAt.count(m.fromParent)) ++below[m.fromParent];
        }
        std::vector<uint64_t> ready;
        for (const Gone& g : gone)
            if (below[g.inode] == 0) ready.push_back(g.inode);
        auto leave = [&](const Slot& s) {
            hold(s, -1);
            auto it = below.find(s.first);
            if (it != below.end() && --it->second == 0) ready.push_back(s.first);
        };
        auto drain = [&] {
            while (!ready.empty()) {
                uint64_t j = ready.back();
                ready.pop_back();
                db_->DeleteInode(j);
                goneSet->insert(j);
                ++r_->removed;
                leave(*gone[goneAt[j]].slot);
            }
        };
        drain();
        std::vector<size_t> order(moves_.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Deeper rows first: what leaves a moving folder goes before it.
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return moves_[a].depth > moves_[b].depth; });
        size_t left = moves_.size(), parked = 0;
        bool relaxed = false;
        const uint64_t top = keys_.empty() ? 0 : keys_[0];
        auto moveTo = [&](PendingMove& m, uint64_t parent, const std::string& to) {
            Move(m.inode, parent, to, m.ctime);
            Slot was(m.fromParent, m.fromName);
            m.fromParent = parent;
            m.fromName = to;
            leave(was);
            drain();
        };
        // The moves waiting for each place: when a move frees its old
        // place, the one waiting for it goes next (a chain of names shifted
        // by one is done in one round).
        std::unordered_multimap<Slot, size_t, PairHash> waiting;
        for (size_t i = 0; i < moves_.size(); ++i) waiting.emplace(Slot(moves_[i].toParent, moves_[i].toName), i);
        std::vector<size_t> next;
        auto tryMove = [&](size_t k, bool force, bool relaxedNow) {
            PendingMove& m = moves_[k];
            if (m.done) return false;
            if (!force) {
                if (held[Slot(m.toParent, m.toName)] > 0) return false;
                bool loop, waits;
                Above(m.toParent, m.inode, &loop, &waits);
                if (loop || (waits && !relaxedNow)) return false;
            }
            m.done = true;
            --left;
            Slot was(m.fromParent, m.fromName);
            moveTo(m, m.toParent, m.toName);
            auto range = waiting.equal_range(was);
            for (auto it = range.first; it != range.second; ++it) next.push_back(it->second);
            return true;
        };
        while (left > 0) {
            if (opt_.stop && opt_.stop->load()) throw UDCException(kFn, UDCE_LOGIC, "the pass was stopped", 0);
            bool progress = false;
            bool force = parked > 2 * moves_.size() + 2;  // cannot happen; ends the pass in any case
            for (size_t k : order) {
                if (!tryMove(k, force, relaxed)) continue;
                progress = true;
                while (!next.empty()) {
                    size_t n = next.back();
                    next.pop_back();
                    tryMove(n, force, relaxed);
                }
            }
            if (progress) {
                relaxed = false;
                continue;
            }
            if (!relaxed) {
                relaxed = true;
                continue;
            }
            // Every move waits for another: park one that is in the way.
            PendingMove* in = nullptr;
            for (size_t k : order) {
                PendingMove& m = moves_[k];
                if (m.done) continue;
                auto h = held.find(Slot(m.fromParent, m.fromName));
                if ((h != held.end() && h->second > 0) || goneAt.count(m.fromParent)) {
                    in = &m;
                    break;
                }
                if (!in) in = &m;
            }
            std::string to;
            for (unsigned n = 0;; ++n) {
                to = ".dccatalog-moving-" + std::to_string(in->inode) + (n ? "-" + std::to_string(n) : "");
                if (held.count(Slot(top, to))) continue;
                if (!NameTaken(top, to)) break;
            }
            moveTo(*in, top, to);
            ++parked;
            relaxed = false;
        }
        // Anything left (a row whose content could not be placed) goes too.
        for (const Gone& g : gone)
            if (!goneSet->count(g.inode)) {
                db_->DeleteInode(g.inode);
                goneSet->insert(g.inode);
                ++r_->removed;
            }
    }

    bool NameTaken(uint64_t parent, const std::string& utf) {
        if (!taken_.s) Prepare(db_->FilesHandle()->db_m, "SELECT 1 FROM FILES WHERE PINODE=?1 AND NAME=?2", &taken_);
        sqlite3_bind_int64(taken_.s, 1, (sqlite3_int64)parent);
        sqlite3_bind_text(taken_.s, 2, utf.c_str(), -1, SQLITE_TRANSIENT);
        bool found = Step(db_->FilesHandle()->db_m, &taken_);
        sqlite3_reset(taken_.s);
        return found;
    }

    const Options& opt_;
    Result* r_;
    ReconcileDb* db_;
    Sorter byId_, byRow_, byWalk_;
    Sorter fids_;  // the FIDS rows by identifier
    uint64_t seq_ = 0;
    uint32_t folders_ = 0;
    unsigned threads_ = 1;
    // The folder tree as the walk found it (folder number -> its parent and
    // place there; its own entries), then each folder's first position.
    struct Place {
        uint32_t parent = 0, index = 0;
    };
    std::vector<Place> tree_;
    std::vector<uint32_t> content_;
    std::vector<uint64_t> base_;
    std::vector<uint32_t> alias_;
    std::vector<uint64_t> keys_;  // folder number -> FILES key
    std::unordered_multimap<std::pair<uint64_t, std::string>, LooseRow, PairHash> loose_;
    std::unordered_map<uint64_t, LooseFid> looseFids_;
    // Apply's lookups into loose_ and looseFids_, and its moves.
    std::unordered_map<uint64_t, std::unordered_multimap<std::pair<uint64_t, std::string>, LooseRow, PairHash>::iterator>
        byInode_;
    std::unordered_multimap<std::string, uint64_t> byKey_;  // identifier -> FIDS key
    std::vector<PendingMove> moves_;
    std::unordered_map<uint64_t, size_t> movingAt_;
    std::vector<uint64_t> movedFolders_;
    Stmt move_, place_, taken_;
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
// With integrity false, all but PRAGMA integrity_check. The check gives up
// (the result is then false, and means nothing) once *abandon or *stop is
// set.
bool TrustedFile(const std::string& path, bool filesDb, bool integrity, std::string* why,
                 const std::atomic<bool>* abandon, const std::atomic<bool>* stop) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *why = path + ": " + cli::ErrnoText(errno);
        return false;
    }
    sqlite3* db = nullptr;
    // Read-write (never creating it): a process killed in the middle of a
    // transaction leaves a hot rollback journal, which only a connection
    // that may write rolls back; a read-only one fails every read of such
    // a file ("attempt to write a readonly database") and the databases
    // would be taken for damaged and rebuilt. The checks below only read.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        *why = path + ": cannot be opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 5000);
    bool good = true;
    if (integrity) {
        struct Flags {
            const std::atomic<bool>* a;
            const std::atomic<bool>* b;
        } flags{abandon, stop};
        sqlite3_progress_handler(
            db, 10000,
            [](void* p) -> int {
                const Flags* f = static_cast<const Flags*>(p);
                return (f->a && f->a->load()) || (f->b && f->b->load()) ? 1 : 0;
            },
            &flags);
        std::string ok = Query1(db, "PRAGMA integrity_check", &rc);
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        good = rc == SQLITE_OK && ok == "ok";
        if (!good) *why = path + ": the integrity check failed: " + ok;
    }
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

bool Trusted(const std::string& dbFolder, std::string* why, bool integrity) {
    // The two checks read different files: side by side they take the time
    // of the larger one.
    std::string fidWhy;
    bool fidGood = false;
    std::thread fid(
        [&] { fidGood = TrustedFile(dbFolder + "/.fid.qz", false, integrity, &fidWhy, nullptr, nullptr); });
    bool filesGood = TrustedFile(dbFolder + "/.db.qz", true, integrity, why, nullptr, nullptr);
    fid.join();
    if (!filesGood) return false;
    if (!fidGood) *why = fidWhy;
    return fidGood;
}

int Reconcile(const Options& opt, Result* result) {
    auto t0 = std::chrono::steady_clock::now();
    result->stamp = opt.stamp ? opt.stamp : (unsigned long)time(nullptr);
    std::unique_ptr<ReconcileDb> db(new ReconcileDb(opt.dbFolder));
    if (!dbloc::OpenForWork(db.get(), opt.dbFolder, &result->error)) return kExitError;
    if (opt.cacheKiB > 0) {
        std::string pragma = "PRAGMA cache_size=-" + std::to_string(opt.cacheKiB);
        sqlite3_exec(db->FilesHandle()->db_m, pragma.c_str(), nullptr, nullptr, nullptr);
        sqlite3_exec(db->FidHandle()->db_m, pragma.c_str(), nullptr, nullptr, nullptr);
    }
    std::string error;
    try {
        size_t budget = opt.sortBytes;
        // Tests make the chunks small to drive the runs and their merges.
        if (const char* env = std::getenv("DCCATALOG_RECONCILE_SORT_BYTES")) budget = std::strtoull(env, nullptr, 10);
        Pass pass(opt, result, db.get(), std::max<size_t>(budget, 1));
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
