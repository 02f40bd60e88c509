// Database-versus-disk verification: a breadth-first walk of a volume that
// compares every entry with its FIDS and FILES rows, logs each difference
// (and hands it to an optional VerifySink), then reports the rows no entry
// reached. Its only lasting change is RESCAN: 1 on exactly the FIDS rows
// reached.
//
// How it stays linear and small on large volumes:
// - Folders are read through descriptors and entries examined relative to
//   them (fstatat, name_to_handle_at), so no path is walked per entry and a
//   tree deeper than PATH_MAX is walked like any other. A queued folder is
//   reopened below the root's descriptor, in pieces shorter than PATH_MAX,
//   and checked against the device and inode seen when it was queued.
// - Every per-entry statement is prepared once per pass and bound.
// - Visited marks are bitmaps over the keys: one bit per FILES key and one per
//   FIDS key (about 0.25 bytes per entry for dense keys). RESCAN is not
//   cleared row by row and set again one random-order UPDATE per entry: the
//   pass reads which rows carry a mark at its start, keeps its own marks in
//   the bitmap (answering exactly what the cleared column would), and at its
//   end (or when it fails) writes, in ascending key order, only the rows
//   whose value changes. A second pass over an unchanged tree writes nothing.
// - Apart from the marks, memory follows the queue: one path for each folder
//   reached but not yet read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "dc/db_access.h"
#include "dc/verify_seam.h"
#include "dc/verify_sink.h"
#include "dc/verify_source.h"
#include "platform/EvDebug.h"
#include "platform/FlrDriver.h"
#include "platform/SysUtil.h"
#include "platform/TextUtil.h"
#include "platform/UDCException.h"

static EvDebug g_log;

namespace {

const char* const kVerify = "DCSqliteDB :: Verify";
const char* const kVerifyFolder = "DCSqliteDB :: VerifyFolder";
const char* const kVerifyFile = "DCSqliteDB :: VerifyFile";
const char* const kAtimeSwitch = "/tmp/verifyatime";

dcverify::EntryHook g_entryHook = nullptr;
void* g_entryHookArg = nullptr;

// A failure of the pass itself: logged once as "eRRoR -- %s " and thrown as
// type 5 with the message.
[[noreturn]] void PassFailure(const char* function, const std::string& message) {
    g_log.Error(function, "eRRoR -- %s ", message.c_str());
    throw UDCException(function, UDCE_RETHROWN, message.c_str(), 0);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(&out[0], out.size(), format, ap);
    va_end(ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// The access-time switch is honoured only when root or the user running the
// pass owns it: anyone may create a file in /tmp, and a switch planted by
// another user must not change what this pass compares. lstat, so a planted
// symbolic link counts as its own owner's; a second name of someone else's
// file (a hard link) is refused too.
bool AtimeSwitchOn() {
    struct stat st;
    if (lstat(kAtimeSwitch, &st) != 0) return false;
    if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
    return S_ISDIR(st.st_mode) || st.st_nlink <= 1;
}

// Compact marks over 64-bit keys: a bitmap for keys below 2^28 (32 MiB at
// most), a set for the rare larger ones.
class KeyMarks {
public:
    bool Test(unsigned long long key) const {
        if (key < kDense) {
            size_t w = static_cast<size_t>(key >> 6);
            return w < words_.size() && ((words_[w] >> (key & 63)) & 1u);
        }
        return sparse_.count(key) != 0;
    }
    void Set(unsigned long long key) {
        if (key < kDense) {
            size_t w = static_cast<size_t>(key >> 6);
            if (w >= words_.size()) words_.resize(std::max(w + 1, words_.size() * 2), 0);
            words_[w] |= 1ULL << (key & 63);
        } else {
            sparse_.insert(key);
        }
    }
    // Calls f(key) for every marked key in ascending order.
    template <class F>
    void ForEach(F&& f) const {
        for (size_t w = 0; w < words_.size(); ++w) {
            uint64_t bits = words_[w];
            while (bits) {
                int b = __builtin_ctzll(bits);
                f((static_cast<unsigned long long>(w) << 6) | static_cast<unsigned long long>(b));
                bits &= bits - 1;
            }
        }
        std::vector<unsigned long long> big(sparse_.begin(), sparse_.end());
        std::sort(big.begin(), big.end());
        for (auto k : big) f(k);
    }
    // Calls f(key) for every key marked in exactly one of this and other,
    // dense keys in ascending order.
    template <class F>
    void ForEachDifference(const KeyMarks& other, F&& f) const {
        size_t n = std::max(words_.size(), other.words_.size());
        for (size_t w = 0; w < n; ++w) {
            uint64_t bits = (w < words_.size() ? words_[w] : 0) ^ (w < other.words_.size() ? other.words_[w] : 0);
            while (bits) {
                int b = __builtin_ctzll(bits);
                f((static_cast<unsigned long long>(w) << 6) | static_cast<unsigned long long>(b));
                bits &= bits - 1;
            }
        }
        std::vector<unsigned long long> big;
        for (auto k : sparse_)
            if (!other.sparse_.count(k)) big.push_back(k);
        for (auto k : other.sparse_)
            if (!sparse_.count(k)) big.push_back(k);
        std::sort(big.begin(), big.end());
        for (auto k : big) f(k);
    }
    size_t Bytes() const { return words_.capacity() * sizeof(uint64_t) + sparse_.size() * 32; }

private:
    static constexpr unsigned long long kDense = 1ULL << 28;
    std::vector<uint64_t> words_;
    std::unordered_set<unsigned long long> sparse_;
};

// A statement prepared once and finalised with its holder.
class Stmt {
public:
    Stmt() = default;
    ~Stmt() {
        if (s_) sqlite3_finalize(s_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* Get(UDC_DBMS* db, const char* sql, const char* function) {
        if (s_) return s_;
        if (!db || !db->db_m) throw UDCException(function, UDCE_LOGIC, "The databases are not open", 0);
        int rc = sqlite3_prepare_v2(db->db_m, sql, -1, &s_, nullptr);
        if (rc != SQLITE_OK || !s_) {
            if (s_) sqlite3_finalize(s_);
            s_ = nullptr;
            throw UDCException(function, UDCE_SQLITE, "Could not prepeare the Verify query", rc);
        }
        return s_;
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

// Resets a statement on every way out, so the next entry can bind it again.
struct Resetter {
    sqlite3_stmt* s;
    ~Resetter() { sqlite3_reset(s); }
};

// Work item of the walk: a folder's path, its FILES key, and what it was
// when it was queued.
struct NameRowId_s {
    std::string name;
    unsigned long long rowId;
    dev_t dev;
    ino_t ino;
};

// Opens the folder at rel below dirfd without letting the kernel see a path
// of PATH_MAX bytes or more: longer paths are opened piece by piece. Returns
// the descriptor, or -1 with errno.
int OpenBelow(int dirfd, const std::string& rel) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (rel.size() < PATH_MAX) return openat(dirfd, rel.c_str(), flags);
    int cur = dirfd;
    size_t pos = 0;
    while (pos < rel.size()) {
        size_t end = rel.size();
        if (end - pos >= PATH_MAX) {
            end = rel.rfind('/', pos + PATH_MAX - 1);
            if (end == std::string::npos || end <= pos) {
                if (cur != dirfd) close(cur);
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        std::string piece = rel.substr(pos, end - pos);
        int next = openat(cur, piece.c_str(), flags);
        int err = errno;
        if (cur != dirfd) close(cur);
        if (next < 0) {
            errno = err;
            return -1;
        }
        cur = next;
        pos = end + 1;
    }
    return cur;
}

}  // namespace

namespace dcverify {
void SetEntryHook(EntryHook hook, void* arg) {
    g_entryHook = hook;
    g_entryHookArg = arg;
}
}  // namespace dcverify

// One pass, or one standalone VerifyFolder / VerifyFile call. In a pass
// (deferred) the FIDS marks live in a bitmap until Flush; standalone calls
// read and write the RESCAN column at once, as they always have.
class DCVerifyPass {
public:
    DCVerifyPass(DCSqliteDB& db, VerifySink* sink, bool deferred)
        : db_(db), sink_(sink), deferred_(deferred), windowSize_(deferred ? 16 : 1) {}

    // Verifies one folder; true when it is to be walked, with its FILES key
    // in rowId. name is its name as read (fidName: what to look it up by
    // relative to dirfd). With info (the pass), its link count, size and
    // times are compared too, as a file's are (FolderAttributes).
    bool Folder(int dirfd, const char* fidName, const std::string& path, unsigned long long parent,
                const char* name, unsigned long long& rowId, const struct stat* info);
    // Verifies one entry that is not a folder; true when compared and marked.
    bool File(int dirfd, const char* fidName, const std::string& path, unsigned long long parent,
              const char* name, const struct stat& info);

    // Reads which FIDS rows carry a RESCAN other than 0 before the pass.
    void ReadStartMarks();
    // Leaves RESCAN 1 on exactly the marked FIDS rows and 0 on all others,
    // writing only the rows whose value changes, in key order.
    void Flush();
    void Report(const char* function, VerifyDiffKind kind, VerifyField field, const std::string& path,
                const std::string& line, bool error = false) {
        if (error)
            g_log.Error(function, "%s", line.c_str());
        else
            g_log.Debug(function, "%s", line.c_str());
        ++counts_.differences;
        if (kind == VerifyDiffKind::kVanished) ++counts_.vanished;
        if (kind == VerifyDiffKind::kDuplicateRows) ++counts_.duplicates;
        if (sink_) sink_->Difference(VerifyDifference{kind, field, path, line});
    }
    void Vanished(const std::string& path) {
        Report(kVerify, VerifyDiffKind::kVanished, VerifyField::kNone, path,
               Format("stat failed on [%s]. Is any I/O running?", path.c_str()), true);
    }

    VerifyCounts counts_;
    bool atime_ = false;  // the switch, as last read
    // The entry of a host's listing being verified (its identifier is
    // taken from it); null while the pass reads folders itself.
    const VerifyEntry* given_ = nullptr;
    size_t MarkBytes() const { return fidsMarks_.Bytes(); }

private:
    bool ReadFid(const char* function, int dirfd, const char* fidName, const std::string& path,
                 fsf_fid* fid);
    // FILES keys of the rows named name under parent, ascending.
    std::vector<unsigned long long> RowsByName(unsigned long long parent, const std::string& utf);
    // RESCAN of a FIDS row: 1 set, 0 clear, -1 no such row or NULL.
    int RescanOf(unsigned long long fidsRowId);
    bool FidsMarked(unsigned long long fidsRowId) const { return fidsMarks_.Test(fidsRowId); }
    struct FilesRow;
    // The pass's comparison of a folder's link count, size and times with its
    // row, in the order and with the lines of a file's, under the pass's own
    // name (VerifyFolder itself compares parent, type and name only).
    void FolderAttributes(const std::string& path, const FilesRow& row, const struct stat& info);
    void CompareAttributes(const char* function, const std::string& path, const long long* v,
                           const struct stat& info);
    void Mark(const char* function, unsigned long long fidsRowId, unsigned long long filesRowId);

    // One FILES row as the comparisons read it: PINODE, NLINK, SIZE, ATIME,
    // MTIME, CTIME, FILE_TYPE, then NAME; null[i] for a NULL cell.
    struct FilesRow {
        unsigned long long inode = 0;
        long long v[7] = {0, 0, 0, 0, 0, 0, 0};
        bool null[8] = {false, false, false, false, false, false, false, false};
        std::string name;
    };
    // The FILES row with this key, or null when there is none. Rows are read
    // in key order, a window at a time: the entries of one folder were
    // inserted together, so their keys follow each other and one statement
    // serves many entries. The window shrinks to one row when lookups jump
    // about. FILES does not change during a pass, so a window stays true.
    const FilesRow* FetchFilesRow(unsigned long long key, const char* function);

    DCSqliteDB& db_;
    VerifySink* sink_;
    bool deferred_;
    std::vector<FilesRow> window_;   // rows with keys from windowLo_, ascending
    unsigned long long windowLo_ = 0, windowHi_ = 0;  // keys covered: [lo, hi]
    bool windowValid_ = false;
    size_t windowUsed_ = 0;
    size_t windowSize_ = 1;
    KeyMarks fidsMarks_;
    KeyMarks startOnes_;                        // RESCAN exactly 1 before the pass
    std::vector<unsigned long long> startOdd_;  // RESCAN neither 0 nor 1 (NULL, other values)
    Stmt filesRows_, byName_, rescan_, mark_;
};

bool DCVerifyPass::ReadFid(const char* function, int dirfd, const char* fidName,
                           const std::string& path, fsf_fid* fid) {
    int rc;
    if (given_) {
        // Read by the host's source right after the entry's stat.
        rc = given_->fidErr;
        if (rc == 0) *fid = given_->fid;
    } else {
        rc = FidAt(dirfd, fidName, fid);
    }
    if (rc == 0) return true;
    // Removed between its stat and now: the same as removed before its stat.
    if (deferred_ && rc == ENOENT) {
        Vanished(path);
        return false;
    }
    PassFailure(function, "cannot get the file identifier of " + path + ": " +
                              (rc == EOVERFLOW ? "the file handle does not fit in 24 bytes" : strerror(rc)));
}

std::vector<unsigned long long> DCVerifyPass::RowsByName(unsigned long long parent, const std::string& utf) {
    sqlite3_stmt* s = byName_.Get(db_.FilesDb_m, "SELECT INODE FROM FILES WHERE PINODE=?1 AND NAME=?2",
                                  kVerifyFile);
    Resetter r{s};
    DCSqliteDB::BindInt64(s, 1, static_cast<long long>(parent), kVerifyFile, "PINODE Bind failed");
    int rc = sqlite3_bind_text(s, 2, utf.data(), static_cast<int>(utf.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) throw UDCException(kVerifyFile, UDCE_SQLITE, "NAME Bind failed", rc);
    std::vector<unsigned long long> rows;
    while (DCSqliteDB::StepRow(s, kVerifyFile))
        rows.push_back(static_cast<unsigned long long>(sqlite3_column_int64(s, 0)));
    std::sort(rows.begin(), rows.end());
    return rows;
}

int DCVerifyPass::RescanOf(unsigned long long fidsRowId) {
    sqlite3_stmt* s = rescan_.Get(db_.FidDb_m, "SELECT RESCAN FROM FIDS WHERE FIDS_ROWID=?1", kVerifyFile);
    Resetter r{s};
    DCSqliteDB::BindInt64(s, 1, static_cast<long long>(fidsRowId), kVerifyFile, "FIDS_ROWID Bind failed");
    if (!DCSqliteDB::StepRow(s, kVerifyFile) || sqlite3_column_type(s, 0) == SQLITE_NULL) return -1;
    int v = sqlite3_column_int(s, 0) != 0 ? 1 : 0;
    if (DCSqliteDB::StepRow(s, kVerifyFile)) return -1;  // the key is unique; never twice
    return v;
}

void DCVerifyPass::Mark(const char* function, unsigned long long fidsRowId, unsigned long long filesRowId) {
    if (deferred_) {
        fidsMarks_.Set(fidsRowId);
    } else {
        sqlite3_stmt* s = mark_.Get(db_.FidDb_m, "UPDATE FIDS SET RESCAN=1 WHERE FIDS_ROWID=?1", function);
        Resetter r{s};
        DCSqliteDB::BindInt64(s, 1, static_cast<long long>(fidsRowId), function, "FIDS_ROWID Bind failed");
        while (DCSqliteDB::StepRow(s, function)) {
        }
    }
    db_.MarkVisited(filesRowId);
    ++counts_.compared;
}

const DCVerifyPass::FilesRow* DCVerifyPass::FetchFilesRow(unsigned long long key, const char* function) {
    if (!windowValid_ || key < windowLo_ || key > windowHi_) {
        if (windowValid_) {
            // Grow while the window is used, shrink while lookups jump about.
            if (windowUsed_ * 2 >= window_.size() && windowUsed_ > 0)
                windowSize_ = std::min<size_t>(windowSize_ * 2, 256);
            else
                windowSize_ = std::max<size_t>(windowSize_ / 2, 1);
        }
        sqlite3_stmt* s = filesRows_.Get(db_.FilesDb_m,
                                         "SELECT INODE,PINODE,NLINK,SIZE,ATIME,MTIME,CTIME,FILE_TYPE,NAME FROM FILES "
                                         "WHERE INODE>=?1 ORDER BY INODE LIMIT ?2",
                                         function);
        Resetter r{s};
        DCSqliteDB::BindInt64(s, 1, static_cast<long long>(key), function, "INODE Bind failed");
        DCSqliteDB::BindInt64(s, 2, static_cast<long long>(windowSize_), function, "LIMIT Bind failed");
        size_t n = 0;
        windowValid_ = false;
        while (DCSqliteDB::StepRow(s, function)) {
            if (n == window_.size()) window_.emplace_back();
            FilesRow& row = window_[n++];
            row.inode = static_cast<unsigned long long>(sqlite3_column_int64(s, 0));
            for (int i = 0; i < 8; ++i) row.null[i] = sqlite3_column_type(s, i + 1) == SQLITE_NULL;
            for (int i = 0; i < 7; ++i) row.v[i] = sqlite3_column_int64(s, i + 1);
            const unsigned char* t = sqlite3_column_text(s, 8);
            if (t)
                row.name.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, 8)));
            else
                row.name.clear();
        }
        window_.resize(n);
        windowLo_ = key;
        // A short read reached the end of the table: every larger key is known
        // to have no row.
        windowHi_ = n < windowSize_ ? ~0ULL : window_.back().inode;
        windowValid_ = true;
        windowUsed_ = 0;
    }
    auto it = std::lower_bound(window_.begin(), window_.end(), key,
                               [](const FilesRow& r, unsigned long long k) { return r.inode < k; });
    if (it == window_.end() || it->inode != key) return nullptr;
    ++windowUsed_;
    return &*it;
}

void DCVerifyPass::ReadStartMarks() {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_.FidDb_m->db_m, "SELECT FIDS_ROWID,RESCAN FROM FIDS WHERE RESCAN IS NOT 0", -1,
                                &s, nullptr);
    if (rc != SQLITE_OK || !s) {
        sqlite3_finalize(s);
        throw UDCException(kVerify, UDCE_SQLITE, "Could not prepeare the Verify query", rc);
    }
    try {
        while (DCSqliteDB::StepRow(s, kVerify)) {
            unsigned long long key = static_cast<unsigned long long>(sqlite3_column_int64(s, 0));
            if (sqlite3_column_type(s, 1) == SQLITE_INTEGER && sqlite3_column_int64(s, 1) == 1)
                startOnes_.Set(key);
            else
                startOdd_.push_back(key);
        }
    } catch (...) {
        sqlite3_finalize(s);
        throw;
    }
    sqlite3_finalize(s);
}

void DCVerifyPass::Flush() {
    if (!deferred_) return;
    sqlite3_stmt* s = mark_.Get(db_.FidDb_m, "UPDATE FIDS SET RESCAN=?2 WHERE FIDS_ROWID=?1", kVerify);
    auto write = [&](unsigned long long key) {
        Resetter r{s};
        DCSqliteDB::BindInt64(s, 1, static_cast<long long>(key), kVerify, "FIDS_ROWID Bind failed");
        DCSqliteDB::BindInt(s, 2, fidsMarks_.Test(key) ? 1 : 0, kVerify, "RESCAN Bind failed");
        while (DCSqliteDB::StepRow(s, kVerify)) {
        }
    };
    fidsMarks_.ForEachDifference(startOnes_, write);
    for (auto key : startOdd_) write(key);
    // Written: a second Flush has nothing left to do.
    startOnes_ = fidsMarks_;
    startOdd_.clear();
}

bool DCVerifyPass::Folder(int dirfd, const char* fidName, const std::string& path, unsigned long long parent,
                          const char* name, unsigned long long& rowId, const struct stat* info) {
    const char* p = path.c_str();
    fsf_fid fid;
    if (!ReadFid(kVerifyFolder, dirfd, fidName, path, &fid)) return false;
    std::list<unsigned long long> filesRows, fidsRows;
    unsigned long long fidsRowId = 0;
    bool rescan = true;
    int count = db_.GetFidTuple(&fid, &filesRows, &rowId, nullptr, &rescan, &fidsRowId, &fidsRows);
    if (count != 1) {
        Report(kVerifyFolder, count == 0 ? VerifyDiffKind::kMissingRow : VerifyDiffKind::kDuplicateRows,
               VerifyField::kNone, path,
               Format("[%s] has multiple or no entries [%lu] in the FIDS DB", p, static_cast<unsigned long>(count)));
        if (count == 0) return false;
        // Several rows for one folder (a folder has no second name): go on
        // with the row of this parent and name, else the lowest key, so the
        // subtree is still compared; the other rows stay unmarked and are
        // reported stale.
        std::string utf;
        mbeToUtf(name, &utf);
        std::vector<unsigned long long> named = RowsByName(parent, utf);
        unsigned long long chosen = 0, chosenFids = 0;
        bool found = false;
        auto f = filesRows.begin();
        for (auto d = fidsRows.begin(); f != filesRows.end() && d != fidsRows.end(); ++f, ++d) {
            bool isNamed = std::binary_search(named.begin(), named.end(), *f);
            bool chosenNamed = found && std::binary_search(named.begin(), named.end(), chosen);
            if (!found || (isNamed && !chosenNamed) || (isNamed == chosenNamed && *f < chosen)) {
                chosen = *f;
                chosenFids = *d;
                found = true;
            }
        }
        rowId = chosen;
        fidsRowId = chosenFids;
        if (!deferred_) rescan = RescanOf(fidsRowId) == 1;
    }
    if (deferred_) rescan = FidsMarked(fidsRowId);
    if (rescan) {
        Report(kVerifyFolder, VerifyDiffKind::kRevisited, VerifyField::kNone, path,
               Format("Fid for [%s] has already been visited", p));
        return false;
    }
    // The statement of this step reads PINODE, FILE_TYPE and NAME.
    const FilesRow* row = FetchFilesRow(rowId, kVerifyFolder);
    unsigned int rows = row ? 1 : 0;
    bool null = row && (row->null[0] || row->null[6] || row->null[7]);
    unsigned long long pinode = row ? static_cast<unsigned long long>(row->v[0]) : 0;
    int type = row ? static_cast<int>(row->v[6]) : 0;
    const std::string empty;
    const std::string& stored = row ? row->name : empty;
    if (rows != 1) {
        Report(kVerifyFolder, VerifyDiffKind::kMissingRow, VerifyField::kNone, path,
               Format("[%s] has multiple or no entries [%u] in the FILES DB", p, rows));
        return false;
    }
    if (null) {
        Report(kVerifyFolder, VerifyDiffKind::kMissingRow, VerifyField::kNone, path,
               Format("[%s] Pinode/FileType/Name is NULL", p));
        return false;
    }
    if (pinode != parent)
        Report(kVerifyFolder, VerifyDiffKind::kValueDiffers, VerifyField::kPinode, path,
               Format("[%s] Pinode differs. DB has[%llu]. Current[%llu]", p, pinode, parent));
    if (type != 1)
        Report(kVerifyFolder, VerifyDiffKind::kValueDiffers, VerifyField::kFileType, path,
               Format("[%s] is a Folder, But DB thinks it is not [%u]", p, static_cast<unsigned int>(type)));
    std::string utf;
    mbeToUtf(name, &utf);
    if (utf != stored)
        Report(kVerifyFolder, VerifyDiffKind::kValueDiffers, VerifyField::kName, path,
               Format("[%s] Name in DB[%s] Name on Disk[%s]", p, stored.c_str(), name));
    if (info) FolderAttributes(path, *row, *info);
    Mark(kVerifyFolder, fidsRowId, rowId);
    return true;
}

// NLINK, SIZE, ATIME (only under the switch), MTIME and CTIME of a row
// (v: the cells as FilesRow holds them) against the disk, in this order.
void DCVerifyPass::CompareAttributes(const char* function, const std::string& path, const long long* v,
                                     const struct stat& info) {
    const char* p = path.c_str();
    const auto differs = VerifyDiffKind::kValueDiffers;
    unsigned int nlink = static_cast<unsigned int>(v[1]);
    if (nlink != static_cast<unsigned int>(info.st_nlink))
        Report(function, differs, VerifyField::kNlink, path,
               Format("[%s] Nlink Differs. DB has[%u]. Current[%u]", p, nlink,
                      static_cast<unsigned int>(info.st_nlink)));
    unsigned long long size = static_cast<unsigned long long>(v[2]);
    if (size != static_cast<unsigned long long>(info.st_size))
        Report(function, differs, VerifyField::kSize, path,
               Format("[%s] Size differs.DB has[%llu]. Current[%llu]", p, size,
                      static_cast<unsigned long long>(info.st_size)));
    // A pass reads the switch once per folder; a standalone call reads it now.
    bool atime = deferred_ ? atime_ : AtimeSwitchOn();
    if (atime) {
        counts_.atimeCompared = true;
        unsigned long at = static_cast<unsigned long>(v[3]);
        if (at != static_cast<unsigned long>(info.st_atim.tv_sec))
            Report(function, differs, VerifyField::kAtime, path,
                   Format("[%s] Atime differs.DB has[%lu]. Current[%lu]", p, at,
                          static_cast<unsigned long>(info.st_atim.tv_sec)));
    }
    unsigned long mt = static_cast<unsigned long>(v[4]);
    if (mt != static_cast<unsigned long>(info.st_mtim.tv_sec))
        Report(function, differs, VerifyField::kMtime, path,
               Format("[%s] Mtime differs.DB has[%lu]. Current[%lu]", p, mt,
                      static_cast<unsigned long>(info.st_mtim.tv_sec)));
    unsigned long ct = static_cast<unsigned long>(v[5]);
    if (ct != static_cast<unsigned long>(info.st_ctim.tv_sec))
        Report(function, differs, VerifyField::kCtime, path,
               Format("[%s] Ctime differs.DB has[%lu]. Current[%lu]", p, ct,
                      static_cast<unsigned long>(info.st_ctim.tv_sec)));
}

void DCVerifyPass::FolderAttributes(const std::string& path, const FilesRow& row, const struct stat& info) {
    for (int i = 1; i <= 5; ++i)
        if (row.null[i]) {
            Report(kVerify, VerifyDiffKind::kMissingRow, VerifyField::kNone, path,
                   Format("[%s]  NLINK/SIZE/ATIME/MTIME/CTIME is NULL", path.c_str()));
            return;
        }
    CompareAttributes(kVerify, path, row.v, info);
}

bool DCVerifyPass::File(int dirfd, const char* fidName, const std::string& path, unsigned long long parent,
                        const char* name, const struct stat& info) {
    const char* p = path.c_str();
    fsf_fid fid;
    if (!ReadFid(kVerifyFile, dirfd, fidName, path, &fid)) return false;
    std::list<unsigned long long> filesRows, fidsRows;
    unsigned long long filesRowId = 0, fidsRowId = 0;
    bool rescan = true;
    int count = db_.GetFidTuple(&fid, &filesRows, &filesRowId, nullptr, &rescan, &fidsRowId, &fidsRows);
    if (count == 0) {
        Report(kVerifyFile, VerifyDiffKind::kMissingRow, VerifyField::kNone, path,
               Format("[%s] has no corresponding entry in the FIDS DB", p));
        return false;
    }
    std::string utf;
    mbeToUtf(name, &utf);
    if (count > 1) {
        // Several names: pick the row of this parent and name. The stored
        // name is the UTF-8 form, so that is what is looked for.
        std::vector<unsigned long long> named = RowsByName(parent, utf);
        if (named.size() != 1) {
            // The statement as text, for the log line only; a name too long
            // for the buffers is shown as the bound parameter it was.
            char* q = db_.Query_m;
            if (!AppendSingleQuoteN(db_.NameBuffer_m, DC_NAME_BUFFER_SIZE, utf.c_str()) ||
                snprintf(q, DC_QUERY_BUFFER_SIZE, "SELECT INODE FROM FILES WHERE PINODE=%llu AND NAME='%s'", parent,
                         db_.NameBuffer_m) >= static_cast<int>(DC_QUERY_BUFFER_SIZE))
                snprintf(q, DC_QUERY_BUFFER_SIZE, "SELECT INODE FROM FILES WHERE PINODE=%llu AND NAME=?1", parent);
            VerifyDiffKind kind = named.empty() ? VerifyDiffKind::kMissingRow : VerifyDiffKind::kDuplicateRows;
            Report(kVerifyFile, kind, VerifyField::kNone, path, Format("Query[%s]", q));
            Report(kVerifyFile, kind, VerifyField::kNone, path,
                   Format("[%s] has multiple entries in the FILES DB[%u] ", p,
                          static_cast<unsigned int>(named.size())));
            return false;
        }
        unsigned long long inode = named.front();
        bool matched = false;
        auto f = filesRows.begin();
        for (auto d = fidsRows.begin(); f != filesRows.end() && d != fidsRows.end(); ++f, ++d) {
            if (*f == inode) {
                fidsRowId = *d;
                matched = true;
                break;
            }
        }
        if (!matched) {
            Report(kVerifyFile, VerifyDiffKind::kRowMismatch, VerifyField::kNone, path,
                   Format("[%s] RowId mis match between FIDS[%llu] and FILES[%llu] DB", p, filesRowId, inode));
            return false;
        }
        filesRowId = inode;
        int flag = RescanOf(fidsRowId);
        if (flag < 0) {
            Report(kVerifyFile, VerifyDiffKind::kRowMismatch, VerifyField::kNone, path,
                   Format("[%s] FIDS_ROWID[%llu] lookup failed", p, fidsRowId));
            return false;
        }
        rescan = flag == 1;
    }
    if (deferred_) rescan = FidsMarked(fidsRowId);
    if (rescan) {
        Report(kVerifyFile, VerifyDiffKind::kRevisited, VerifyField::kNone, path,
               Format("[%s] This FID has already been visited", p));
        return false;
    }
    const FilesRow* row = FetchFilesRow(filesRowId, kVerifyFile);
    unsigned int rows = row ? 1 : 0;
    bool null = false;
    if (row)
        for (int i = 0; i < 8; ++i) null = null || row->null[i];
    const long long* v = row ? row->v : nullptr;
    const std::string empty;
    const std::string& stored = row ? row->name : empty;
    if (rows != 1) {
        Report(kVerifyFile, VerifyDiffKind::kMissingRow, VerifyField::kNone, path,
               Format("[%s] has one/more[%u] entries in the FILES DB", p, rows));
        return false;
    }
    if (null) {
        Report(kVerifyFile, VerifyDiffKind::kMissingRow, VerifyField::kNone, path,
               Format("[%s]  PINODE/GID/NLINK/SIZE/ATIME/MTIME/CTIME/FILE_TYPE/NAME is NULL", p));
        return false;
    }
    if (db_.IsVisited(filesRowId)) {
        Report(kVerifyFile, VerifyDiffKind::kRevisited, VerifyField::kNone, path,
               Format("[%s] This INODE has already been visited", p));
        return false;
    }
    const auto differs = VerifyDiffKind::kValueDiffers;
    unsigned long long pinode = static_cast<unsigned long long>(v[0]);
    if (pinode != parent)
        Report(kVerifyFile, differs, VerifyField::kPinode, path,
               Format("[%s] Pinode differs. DB has[%llu]. Current[%llu]", p, pinode, parent));
    CompareAttributes(kVerifyFile, path, v, info);
    if (static_cast<int>(v[6]) == 1)
        Report(kVerifyFile, differs, VerifyField::kFileType, path,
               Format("[%s] FileType differs.DB [ Folder] . Current [ File]", p));
    if (utf != stored)
        Report(kVerifyFile, differs, VerifyField::kName, path,
               Format("[%s] ShortName differs. DB[%s] . Current[%s]", p, stored.c_str(), name));
    Mark(kVerifyFile, fidsRowId, filesRowId);
    return true;
}

// Follows the sqlite3_exec callback contract, in which a non-zero return stops the query.
// Exceptions must not leave it, because they would have to cross SQLite's C frames; the handlers
// turn them into -1 instead.
int StaleFidCallBack(void*, int, char** values, char**) {
    try {
        if (!values || !values[0]) {
            g_log.Error("StaleFidCallBack", "FILES_ROWID cannot be NULL");
            return -1;
        }
        g_log.Debug("StaleFidCallBack", "FILES_ROWID[%s]", values[0]);
        return 0;
    } catch (const std::exception& e) {
        g_log.Error("StaleFidCallBack", "eRRoR -- %s", e.what());
        return -1;
    } catch (...) {
        return -1;
    }
}

int StaleFilesCallBack(void*, int, char** values, char**) {
    try {
        if (!values || !values[0] || !values[1]) {
            g_log.Error("StaleFilesCallBack", "INODE,NAME cannot be NULL");
            return -1;
        }
        g_log.Debug("StaleFilesCallBack", "INODE[%s] ANAME[%s]", values[0], values[1]);
        return 0;
    } catch (const std::exception& e) {
        g_log.Error("StaleFilesCallBack", "eRRoR -- %s", e.what());
        return -1;
    } catch (...) {
        return -1;
    }
}

void DCSqliteDB::Verify(std::string root) { Verify(std::move(root), nullptr); }

namespace {

// State of the stale-row reports: the pass, for its sink and counts.
struct StaleReport {
    DCVerifyPass* pass;
    VerifySink* sink;
    DCSqliteDB* db;
};

}  // namespace

void DCSqliteDB::Verify(std::string root, VerifySink* sink) { Verify(std::move(root), sink, nullptr); }

void DCSqliteDB::Verify(std::string root, VerifySink* sink, VerifyEntrySource* source) {
    bool ownFailure = false;
    auto fail = [&](const std::string& message) {
        ownFailure = true;
        PassFailure(kVerify, message);
    };
    DCVerifyPass pass(*this, sink, true);
    bool flushed = true;
    try {
        if (!FilesDb_m || !FidDb_m)
            throw UDCException(kVerify, UDCE_LOGIC, "The databases are not open", 0);
        // The marks start cleared, as after "UPDATE FIDS SET RESCAN=0"; the
        // column itself is written once, at the end, where it changes.
        pass.ReadStartMarks();
        flushed = false;
        VisitedFiles_m.clear();
        VisitedFilesSparse_m.clear();

        g_log.Debug(kVerify, "\n\n\n\n\n");
        g_log.Debug(kVerify, "###################################  DOING VERIFY ON %s  ################\n",
                    root.c_str());
        struct stat info;
        if (lstat(root.c_str(), &info) != 0) {
            std::string line = Format("stat failed on [%s]. Is the mount point missing?", root.c_str());
            g_log.Error(kVerify, "%s", line.c_str());
            flushed = true;
            pass.Flush();  // every mark cleared
            if (sink) sink->RootMissing(line);
            return;
        }
        ++pass.counts_.entries;
        unsigned long long rowId = 0;
        std::vector<char> rootName(root.begin(), root.end());
        rootName.push_back('\0');
        try {
            // The root is compared as the folder it names (a scan reads it so).
            struct stat rootInfo;
            bool named = !S_ISLNK(info.st_mode) || stat(root.c_str(), &rootInfo) == 0;
            if (!S_ISLNK(info.st_mode)) rootInfo = info;
            pass.atime_ = AtimeSwitchOn();
            pass.Folder(AT_FDCWD, root.c_str(), root, 0, rootName.data(), rowId, named ? &rootInfo : nullptr);
        } catch (const std::exception& e) {
            const UDCException* u = dynamic_cast<const UDCException*>(&e);
            if (!u || u->GetType() != UDCE_RETHROWN) g_log.Error(kVerifyFolder, "eRRoR -- %s", e.what());
            throw;
        }
        std::deque<NameRowId_s> queue;
        queue.push_back({root, rowId, info.st_dev, info.st_ino});

        Fd rootFd;
        std::string path;
        bool first = true;
        // A test's entry hook must see every entry between its stat and its
        // identifier: then the pass reads every folder itself.
        if (g_entryHook) source = nullptr;
        // One entry, read by the pass or by the host's source.
        auto entry = [&](const NameRowId_s& item, int fd, const char* n, const struct stat& st) {
            try {
                if (S_ISDIR(st.st_mode)) {
                    unsigned long long childRow = 0;
                    if (pass.Folder(fd, n, path, item.rowId, n, childRow, &st)) {
                        queue.push_back({path, childRow, st.st_dev, st.st_ino});
                        if (source) source->Queued(path, st.st_dev, st.st_ino, rootFd.fd);
                    }
                } else {
                    pass.File(fd, n, path, item.rowId, n, st);
                }
            } catch (const std::exception& e) {
                const UDCException* u = dynamic_cast<const UDCException*>(&e);
                if (!u || u->GetType() != UDCE_RETHROWN)
                    g_log.Error(S_ISDIR(st.st_mode) ? kVerifyFolder : kVerifyFile, "eRRoR -- %s", e.what());
                throw;
            }
        };
        VerifyFolderListing listing;
        while (!queue.empty()) {
            const NameRowId_s item = queue.front();
            queue.pop_front();
            Fd dirFd;
            listing.result = VerifyListing::kNotRead;
            if (first) {
                // The root as named, symbolic link or not, like any opendir.
                first = false;
                rootFd.fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (rootFd.fd < 0) fail("Failed to open dir " + item.name + ": " + strerror(errno));
                if (source) {
                    source->Queued(root, item.dev, item.ino, rootFd.fd);
                    source->Take(item.name, &listing);
                }
                if (listing.result == VerifyListing::kNotRead) {
                    dirFd.fd = dup(rootFd.fd);
                    if (dirFd.fd < 0) fail("Failed to open dir " + item.name + ": " + strerror(errno));
                }
            } else {
                if (source) source->Take(item.name, &listing);
                if (listing.result == VerifyListing::kNotRead) {
                    dirFd.fd = OpenBelow(rootFd.fd, item.name.substr(root.size() + 1));
                    struct stat st;
                    if (dirFd.fd < 0) {
                        int err = errno;
                        // Removed, or replaced by something that is no folder,
                        // since it was queued.
                        if (err != ENOENT && err != ENOTDIR && err != ELOOP) {
                            listing.result = VerifyListing::kOpenFailed;
                            listing.openErr = err;
                        } else {
                            listing.result = VerifyListing::kVanished;
                        }
                    } else if (fstat(dirFd.fd, &st) != 0 || st.st_dev != item.dev || st.st_ino != item.ino) {
                        // Replaced by another folder: its content is not what
                        // the row describes.
                        listing.result = VerifyListing::kVanished;
                    }
                }
            }
            if (listing.result == VerifyListing::kOpenFailed)
                fail("Failed to open dir " + item.name + ": " + strerror(listing.openErr));
            if (listing.result == VerifyListing::kVanished) {
                pass.Vanished(item.name);
                continue;
            }
            path = item.name;
            path += '/';
            const size_t base = path.size();
            if (listing.result == VerifyListing::kRead) {
                ++pass.counts_.folders;
                pass.atime_ = AtimeSwitchOn();
                for (const VerifyEntry& e : listing.entries) {
                    path.resize(base);
                    path += e.name;
                    ++pass.counts_.entries;
                    if (e.statErr != 0) {
                        if (e.statErr == ENOENT) {
                            pass.Vanished(path);
                            continue;
                        }
                        fail("Failed to stat child " + e.name + ": " + strerror(e.statErr));
                    }
                    pass.given_ = &e;
                    entry(item, -1, e.name.c_str(), e.st);
                    pass.given_ = nullptr;
                }
                if (listing.readErr != 0) fail("Failed to read directory" + item.name + ": " + strerror(listing.readErr));
                continue;
            }
            DirPtr dir(fdopendir(dirFd.fd));
            if (!dir) fail("Failed to open dir " + item.name + ": " + strerror(errno));
            int fd = dirFd.Release();
            ++pass.counts_.folders;
            pass.atime_ = AtimeSwitchOn();
            for (;;) {
                errno = 0;
                struct dirent64* de = readdir64(dir.get());
                if (!de) {
                    if (errno != 0) fail("Failed to read directory" + item.name + ": " + strerror(errno));
                    break;
                }
                const char* n = de->d_name;
                if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
                path.resize(base);
                path += n;
                ++pass.counts_.entries;
                struct stat st;
                if (fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) {
                        pass.Vanished(path);
                        continue;
                    }
                    fail(std::string("Failed to stat child ") + n + ": " + strerror(errno));
                }
                if (g_entryHook) g_entryHook(fd, n, g_entryHookArg);
                entry(item, fd, n, st);
            }
        }
        flushed = true;
        pass.Flush();

        g_log.Debug(kVerify, "\n\n\n\n\n");
        g_log.Debug(kVerify, "###################################  STALE ENTRIES IN FID DB  ################\n");
        StaleReport report{&pass, sink, this};
        auto staleFid = [](void* arg, int columns, char** values, char** names) -> int {
            StaleReport* r = static_cast<StaleReport*>(arg);
            int rc = StaleFidCallBack(nullptr, columns, values, names);
            if (rc == 0) {
                ++r->pass->counts_.staleFids;
                if (r->sink)
                    r->sink->StaleFidsRow(static_cast<unsigned long long>(atoll(values[0])),
                                          std::string("FILES_ROWID[") + values[0] + "]");
            } else if (r->sink && (!values || !values[0])) {
                static const std::string kNone;
                ++r->pass->counts_.differences;
                r->sink->Difference(VerifyDifference{VerifyDiffKind::kBadStaleRow, VerifyField::kNone, kNone,
                                                     std::string("FILES_ROWID cannot be NULL")});
            }
            return rc;
        };
        FidDb_m->exec_query_with_callback("SELECT FILES_ROWID FROM FIDS WHERE RESCAN=0", staleFid, &report);

        g_log.Debug(kVerify, "\n\n\n\n\n");
        g_log.Debug(kVerify, "###################################  STALE ENTRIES IN FILES DB  ################\n");
        // Every FILES row without a visited mark goes to StaleFilesCallBack.
        auto staleFile = [](void* arg, int columns, char** values, char** names) -> int {
            StaleReport* r = static_cast<StaleReport*>(arg);
            if (values && values[0] && r->db->IsVisited(static_cast<unsigned long long>(atoll(values[0]))))
                return 0;
            int rc = StaleFilesCallBack(nullptr, columns, values, names);
            if (rc == 0) {
                ++r->pass->counts_.staleFiles;
                if (r->sink)
                    r->sink->StaleFilesRow(static_cast<unsigned long long>(atoll(values[0])), values[1],
                                           std::string("INODE[") + values[0] + "] ANAME[" + values[1] + "]");
            } else if (r->sink && (!values || !values[0] || !values[1])) {
                static const std::string kNone;
                ++r->pass->counts_.differences;
                r->sink->Difference(VerifyDifference{VerifyDiffKind::kBadStaleRow, VerifyField::kNone, kNone,
                                                     std::string("INODE,NAME cannot be NULL")});
            }
            return rc;
        };
        FilesDb_m->exec_query_with_callback("SELECT INODE,NAME FROM FILES", staleFile, &report);

        g_log.Debug(kVerify,
                    "\n\n\n\n\n###################################  END OF VERIFY ON %s  ################\n",
                    root.c_str());
        // The FILES marks carry no meaning after the pass: give their memory back.
        std::vector<bool>().swap(VisitedFiles_m);
        std::unordered_set<unsigned long long>().swap(VisitedFilesSparse_m);
        if (sink) sink->Done(pass.counts_);
    } catch (const std::exception& e) {
        if (!ownFailure) g_log.Error(kVerify, "eRRoR -- %s", e.what());
        // The rows reached so far keep their marks, as they would had each
        // been written when it was reached.
        if (!flushed) {
            try {
                pass.Flush();
            } catch (const std::exception& f) {
                g_log.Error(kVerify, "eRRoR -- %s", f.what());
            }
        }
        throw;
    }
}

bool DCSqliteDB::VerifyFolder(std::string path, unsigned long long parent, char* name,
                              unsigned long long& rowId, struct stat&) {
    try {
        DCVerifyPass pass(*this, nullptr, false);
        return pass.Folder(AT_FDCWD, path.c_str(), path, parent, name, rowId, nullptr);
    } catch (const std::exception& e) {
        const UDCException* u = dynamic_cast<const UDCException*>(&e);
        // A failure of the identifier was logged where it was met.
        if (!u || u->GetType() != UDCE_RETHROWN) g_log.Error(kVerifyFolder, "eRRoR -- %s", e.what());
        throw;
    }
}

bool DCSqliteDB::VerifyFile(std::string path, unsigned long long parent, char* name,
                            struct stat& info) {
    try {
        DCVerifyPass pass(*this, nullptr, false);
        return pass.File(AT_FDCWD, path.c_str(), path, parent, name, info);
    } catch (const std::exception& e) {
        const UDCException* u = dynamic_cast<const UDCException*>(&e);
        if (!u || u->GetType() != UDCE_RETHROWN) g_log.Error(kVerifyFile, "eRRoR -- %s", e.what());
        throw;
    }
}
