// Tree walk and full scan. The walk keeps one directory descriptor per level
// of the folder being read and opens children with openat, so a long path
// never goes through the kernel's path walk and a folder renamed during the
// scan cannot lead the walk somewhere else unnoticed.
#include "tools/core/scan.h"

#include <dirent.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "dc/DCSqliteDBSortedInsert.h"
#include "dc/db_access.h"
#include "platform/FlrDriver.h"
#include "platform/UDCException.h"
#include "tools/core/change_store.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/core/exit_codes.h"
#include "tools/core/handles.h"
#include "tools/core/libcall.h"

namespace scan {

const char* const kTimeIndexSql = "CREATE INDEX IF NOT EXISTS IN_TIME ON FILES(TIME,PINODE,NAME)";

// The two indexes of the fixed schema, dropped while a scan loads the tables
// and built again from the same texts once every row is in, so that the
// finished databases carry exactly the schema CreateDb writes. Sorting all
// keys once costs a fraction of keeping the indexes through a million
// scattered inserts.
const char* const kPinodeIndexDrop = "DROP INDEX IF EXISTS IN_PINODE";
const char* const kPinodeIndexSql = "CREATE INDEX IF NOT EXISTS IN_PINODE ON FILES(PINODE)";
const char* const kFidIndexDrop = "DROP INDEX IF EXISTS IN_FID";
const char* const kFidIndexSql = "CREATE INDEX IN_FID ON FIDS (FID1,FID2,FID3,FID4)";

namespace {

using tool::DirCloser;
using tool::Fd;

// Entries handed over at a time.
constexpr size_t kWalkBatch = 1024;

struct ChildFolder {
    std::string name;
    uint32_t number;
    dev_t dev;
    ino_t ino;
    fsf_fid fid;
};

std::string Join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The walk. Every folder is read through a descriptor opened relative to
// its parent's (kept open, shared, until the last sub-folder listed in it is
// opened) or, when it moved meanwhile, through its file handle; its entries
// are examined relative to its own descriptor. With one thread the folders
// are read depth first, each one's sub-folders in listing order, and the
// entries are handed over in that order. With more, idle threads take the
// folder found last (so the walk stays close to depth first and its list of
// folders still to read stays small); the batch holding a folder's own entry
// is handed over before the folder can be taken, so a folder always comes
// before its content.
class Walker {
public:
    Walker(const WalkOptions& opt, const BatchSink& sink, WalkStats* stats, std::string* error)
        : opt_(opt), sink_(sink), stats_(stats), error_(error), threads_(opt.threads < 1 ? 1 : opt.threads) {}

    bool Run() {
        for (const auto& f : opt_.skipFolders) {
            struct stat st;
            if (!f.empty() && stat(f.c_str(), &st) == 0) skip_.insert({st.st_dev, st.st_ino});
        }
        auto root = std::make_shared<Fd>(open(opt_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root->fd < 0) return Fail(opt_.root + ": " + cli::ErrnoText(errno));
        std::vector<WalkItem> first(1);
        WalkItem& item = first[0];
        if (fstat(root->fd, &item.st) != 0) return Fail(opt_.root + ": " + cli::ErrnoText(errno));
        rootDev_ = item.st.st_dev;
        int rc = FidAt(root->fd, "", &item.fid);
        if (rc != 0) return Fail(opt_.root + ": cannot get the file identifier: " + FidError(rc));
        item.name = opt_.root;
        item.parent = 0;
        item.folder = 0;
        nextFolder_ = 1;
        folders_.insert(item.fid);
        Count(item.st, stats_);
        entries_ = 1;
        if (!sink_(std::move(first))) return Stopped();

        rootFd_ = root->fd;  // open until the walk ends
        todo_.push_back({root, nullptr, opt_.root, {std::string(), 0, 0, 0, fsf_fid()}});
        std::vector<Worker> workers(threads_);
        std::vector<std::thread> helpers;
        for (unsigned i = 1; i < threads_; ++i)
            helpers.emplace_back([this, &workers, i] {
                // What the sink throws on another thread ends the walk.
                try {
                    Work(&workers[i]);
                } catch (const std::exception& e) {
                    Fail(std::string("a walking thread failed: ") + e.what());
                } catch (...) {
                    Fail("a walking thread failed");
                }
            });
        // On this thread it is passed on, once the others have ended.
        std::exception_ptr thrown;
        try {
            Work(&workers[0]);
        } catch (...) {
            thrown = std::current_exception();
            Fail("the walk was stopped");
        }
        for (auto& t : helpers) t.join();
        if (thrown) std::rethrow_exception(thrown);
        for (const Worker& w : workers) {
            const WalkStats& s = w.stats;
            stats_->entries += s.entries;
            stats_->folders += s.folders;
            stats_->files += s.files;
            stats_->symlinks += s.symlinks;
            stats_->others += s.others;
            stats_->skippedDbFolders += s.skippedDbFolders;
            stats_->otherFileSystems += s.otherFileSystems;
            stats_->vanished += s.vanished;
            stats_->movedDuringWalk += s.movedDuringWalk;
            stats_->seenTwice += s.seenTwice;
            stats_->warnings.insert(stats_->warnings.end(), s.warnings.begin(), s.warnings.end());
        }
        return !failed_;
    }

private:
    // A folder to read: open already (the root), or to open relative to its
    // parent's descriptor.
    struct Folder {
        std::shared_ptr<Fd> self;
        std::shared_ptr<Fd> parent;
        std::string path;
        ChildFolder child;
    };
    // What one thread keeps for itself.
    struct Worker {
        WalkStats stats;
        std::vector<WalkItem> batch;
        std::vector<Folder> found;  // sub-folders listed, not yet handed to the others
    };

    static std::string FidError(int rc) {
        return rc == EOVERFLOW ? "the file handle does not fit in 24 bytes" : cli::ErrnoText(rc);
    }

    void Work(Worker* w) {
        NewBatch(w);
        for (;;) {
            Folder f;
            {
                std::unique_lock<std::mutex> g(mu_);
                cv_.wait(g, [&] { return failed_ || !todo_.empty() || busy_ == 0; });
                if (failed_ || todo_.empty()) break;
                f = std::move(todo_.back());
                todo_.pop_back();
                ++busy_;
            }
            bool ok = Read(w, &f);
            // One thread hands its sub-folders on once the folder is read
            // (none are taken meanwhile); with more they go after the
            // batch that holds their entries.
            if (ok) ok = threads_ == 1 || w->found.empty() ? (Publish(w), true) : Deliver(w);
            std::lock_guard<std::mutex> g(mu_);
            --busy_;
            if (!ok) failed_ = true;
            if (!ok || busy_ == 0) cv_.notify_all();
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            if (failed_) {
                cv_.notify_all();
                return;
            }
        }
        if (!w->batch.empty() && !Deliver(w)) {
            std::lock_guard<std::mutex> g(mu_);
            failed_ = true;
            cv_.notify_all();
        }
    }

    // Hands the thread's batch over, then its sub-folders to every thread.
    bool Deliver(Worker* w) {
        if (!w->batch.empty()) {
            bool ok;
            {
                std::lock_guard<std::mutex> g(deliverMu_);
                ok = sink_(std::move(w->batch));
            }
            NewBatch(w);
            if (!ok) return Stopped();
        }
        Publish(w);
        return true;
    }

    // Most batches are handed over full: each starts at its full size.
    static void NewBatch(Worker* w) {
        w->batch = std::vector<WalkItem>();
        w->batch.reserve(kWalkBatch);
    }

    // The sub-folders, last listed on top: taken in listing order.
    void Publish(Worker* w) {
        if (w->found.empty()) return;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (auto it = w->found.rbegin(); it != w->found.rend(); ++it) todo_.push_back(std::move(*it));
        }
        if (w->found.size() > 1) cv_.notify_all();
        else cv_.notify_one();
        w->found.clear();
    }

    bool Read(Worker* w, Folder* f) {
        std::shared_ptr<Fd> fd = std::move(f->self);
        if (!fd) {
            const ChildFolder& child = f->child;
            int d = openat(f->parent->fd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (d < 0) {
                int err = errno;
                if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
                    d = OpenMoved(child, &w->stats);
                    if (d < 0) {
                        ++w->stats.vanished;
                        return true;
                    }
                } else {
                    if (err == EMFILE || err == ENFILE) return Fail(f->path + ": " + cli::ErrnoText(err));
                    w->stats.warnings.push_back(f->path + ": cannot read the folder: " + cli::ErrnoText(err));
                    return true;
                }
            }
            fd = std::make_shared<Fd>(d);
            struct stat st;
            if (fstat(d, &st) != 0 || st.st_dev != child.dev || st.st_ino != child.ino) {
                // Replaced between listing and opening: what is there now
                // the catalogue has not seen; the folder listed went away.
                fd = std::make_shared<Fd>(OpenMoved(child, &w->stats));
                if (fd->fd < 0) {
                    ++w->stats.vanished;
                    return true;
                }
            }
        }
        f->parent.reset();
        return ReadFolder(w, fd, f->path, f->child.number);
    }

    // A folder listed but gone from its name by the time the walk enters
    // it: when it still exists elsewhere on the file system, its handle
    // opens it there, so its content is walked under the row it got (a
    // rename moves that row with the content). -1 when it is gone, or when
    // this process may not open by handle (not root).
    int OpenMoved(const ChildFolder& child, WalkStats* stats) {
        union {
            struct file_handle fh;
            unsigned char raw[sizeof(struct file_handle) + 24];
        } buf;
        if (rootFd_ < 0 || !UnpackFileHandle(child.fid, &buf, sizeof buf)) return -1;
        int fd = open_by_handle_at(rootFd_, &buf.fh, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_dev != child.dev || st.st_ino != child.ino) {
            close(fd);
            return -1;
        }
        ++stats->movedDuringWalk;
        return fd;
    }

    // The first failure ends the walk; its text is the one reported.
    bool Fail(const std::string& text) {
        std::lock_guard<std::mutex> g(mu_);
        if (!failed_ && error_->empty()) *error_ = text;
        failed_ = true;
        cv_.notify_all();
        return false;
    }
    bool Stopped() {
        std::lock_guard<std::mutex> g(mu_);
        if (error_->empty()) *error_ = "the walk was stopped";
        failed_ = true;
        cv_.notify_all();
        return false;
    }

    static void Count(const struct stat& st, WalkStats* stats) {
        ++stats->entries;
        if (S_ISDIR(st.st_mode)) ++stats->folders;
        else if (S_ISREG(st.st_mode)) ++stats->files;
        else if (S_ISLNK(st.st_mode)) ++stats->symlinks;
        else ++stats->others;
    }

    // The tool's own, the catalogue's and the state folder (skip_), and
    // folders holding a real database of a catalogue: anybody can create a
    // file named ".db.qz", and such a file must not hide a folder.
    bool IsDatabaseFolder(int dirfd, const std::string& name, const struct stat& st) {
        if (skip_.count({st.st_dev, st.st_ino})) return true;
        return dbloc::HoldsCatalogue(dirfd, name);
    }

    // About every 200 ms, from whichever thread comes by first.
    void Progress(const std::string& folder) {
        if (!opt_.onProgress) return;
        std::unique_lock<std::mutex> g(progressMu_, std::try_to_lock);
        if (!g.owns_lock()) return;
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        opt_.onProgress(entries_.load(), folder);
    }

    bool ReadFolder(Worker* w, const std::shared_ptr<Fd>& self, const std::string& path, uint32_t number) {
        Progress(path);
        int dfd = dup(self->fd);
        if (dfd < 0) return Fail(path + ": " + cli::ErrnoText(errno));
        std::unique_ptr<DIR, DirCloser> dir(fdopendir(dfd));
        if (!dir) {
            int err = errno;
            close(dfd);
            return Fail(path + ": " + cli::ErrnoText(err));
        }
        int fd = self->fd;
        bool statWarned = false;
        uint32_t delivered = 0;
        for (;;) {
            errno = 0;
            struct dirent* de = readdir(dir.get());
            if (!de) {
                if (errno != 0)
                    w->stats.warnings.push_back(path + ": cannot read the folder: " + cli::ErrnoText(errno));
                break;
            }
            const char* n = de->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
            if ((opt_.stop && opt_.stop->load()) || failed_.load()) return Stopped();
            WalkItem item;
            if (fstatat(fd, n, &item.st, AT_SYMLINK_NOFOLLOW) != 0) {
                int err = errno;
                if (err == ENOENT) {
                    ++w->stats.vanished;
                    continue;
                }
                if (!statWarned) w->stats.warnings.push_back(Join(path, n) + ": " + cli::ErrnoText(err));
                statWarned = true;
                continue;
            }
            if (item.st.st_dev != rootDev_) {
                ++w->stats.otherFileSystems;
                continue;
            }
            bool isDir = S_ISDIR(item.st.st_mode);
            item.name = n;
            if (isDir && IsDatabaseFolder(fd, item.name, item.st)) {
                ++w->stats.skippedDbFolders;
                continue;
            }
            int rc = FidAt(fd, n, &item.fid);
            if (rc != 0) {
                if (rc == ENOENT) {
                    ++w->stats.vanished;
                    continue;
                }
                return Fail(Join(path, n) + ": cannot get the file identifier: " + FidError(rc));
            }
            item.parent = number;
            if (isDir) {
                std::lock_guard<std::mutex> g(mu_);
                if (!folders_.insert(item.fid).second) {
                    // Moved during the walk from a part already read (or
                    // entered by handle): one entry, delivered once.
                    ++w->stats.seenTwice;
                    continue;
                }
                item.folder = nextFolder_++;
            }
            if (isDir)
                w->found.push_back({nullptr, self, Join(path, item.name),
                                    {item.name, (uint32_t)item.folder, item.st.st_dev, item.st.st_ino, item.fid}});
            Count(item.st, &w->stats);
            item.index = delivered++;
            w->batch.push_back(std::move(item));
            if (w->batch.size() >= kWalkBatch) {
                // With one thread the sub-folders wait for the end of the
                // folder, so that they are read in listing order.
                bool ok = true;
                if (threads_ == 1) {
                    std::lock_guard<std::mutex> g(deliverMu_);
                    ok = sink_(std::move(w->batch));
                    NewBatch(w);
                } else {
                    ok = Deliver(w);
                }
                if (!ok) return Stopped();
            }
            if ((++entries_ & 1023) == 0) Progress(path);
        }
        return true;
    }

    const WalkOptions& opt_;
    const BatchSink& sink_;
    WalkStats* stats_;
    std::string* error_;
    const unsigned threads_;
    std::set<std::pair<dev_t, ino_t>> skip_;  // read only once the walk runs
    int rootFd_ = -1;
    dev_t rootDev_ = 0;

    std::mutex mu_;  // guards what follows, up to deliverMu_
    std::condition_variable cv_;
    std::vector<Folder> todo_;   // folders to read, the next one last
    unsigned busy_ = 0;          // threads reading a folder
    std::atomic<bool> failed_{false};
    std::set<fsf_fid> folders_;  // every folder delivered so far
    uint32_t nextFolder_ = 0;

    std::mutex deliverMu_;  // one sink call at a time
    std::mutex progressMu_;
    std::chrono::steady_clock::time_point last_;  // epoch: the first folder shows at once
    std::atomic<uint64_t> entries_{0};
};

// Batches of walk items from the walking threads to the inserting thread;
// bounded (by entries: batches may be small) so a slow database never lets
// the walk fill memory.
class ItemQueue {
public:
    static constexpr size_t kMaxItems = 16 * kWalkBatch;

    bool Push(std::vector<WalkItem>&& batch) {
        std::unique_lock<std::mutex> g(mu_);
        notFull_.wait(g, [&] { return items_ < kMaxItems || abandoned_; });
        if (abandoned_) return false;
        items_ += batch.size();
        q_.push_back(std::move(batch));
        notEmpty_.notify_one();
        return true;
    }
    // False at the end of the stream.
    bool Pop(std::vector<WalkItem>* batch) {
        std::unique_lock<std::mutex> g(mu_);
        notEmpty_.wait(g, [&] { return !q_.empty() || finished_; });
        if (q_.empty()) return false;
        *batch = std::move(q_.front());
        q_.pop_front();
        items_ -= batch->size();
        notFull_.notify_all();
        return true;
    }
    void Finish() {
        std::lock_guard<std::mutex> g(mu_);
        finished_ = true;
        notEmpty_.notify_all();
    }
    // The consumer gives up: the producers' next Push fails.
    void Abandon() {
        std::lock_guard<std::mutex> g(mu_);
        abandoned_ = true;
        q_.clear();
        items_ = 0;
        notFull_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<std::vector<WalkItem>> q_;
    size_t items_ = 0;
    bool finished_ = false;
    bool abandoned_ = false;
};

// Inserts walk items in order, turning folder numbers into FILES keys.
class Inserter {
public:
    Inserter(DCSqliteDBSortedInsert* db, uint64_t batch) : db_(db), batch_(batch) {}

    void Insert(WalkItem& item) {
        StatFidName_s rec;
        rec.stat = item.st;
        rec.fid = item.fid;
        rec.name = std::move(item.name);
        unsigned long long pinode = item.folder == 0 ? 0 : keys_.at(item.parent);
        if (item.folder >= 0) {
            unsigned long long fidsKey = db_->Insert(&rec, pinode, 1);
            fsf_fid fid;
            unsigned long long filesKey = 0;
            if (!db_->GetFidAndFilesRowId(fidsKey, &fid, &filesKey))
                throw UDCException("ScanTree", UDCE_LOGIC, "the new folder row has no identifier row", 0);
            if ((size_t)item.folder >= keys_.size()) keys_.resize((size_t)item.folder + 1, 0);
            keys_[(size_t)item.folder] = filesKey;
        } else {
            db_->Insert(&rec, pinode, 7);
            // Smaller batches than the library's default keep the batch and
            // the flush's own map within the processor caches.
            if (batch_ > 0 && ++pending_ >= batch_) {
                db_->FlushAllFids();
                pending_ = 0;
            }
        }
    }

private:
    DCSqliteDBSortedInsert* db_;
    uint64_t batch_;
    uint64_t pending_ = 0;
    std::vector<unsigned long long> keys_;  // folder number -> FILES key
};

std::string IncompleteNote(const std::string& dbFolder) {
    return "; the databases in " + dbFolder + " are incomplete and will be rebuilt by the next scan";
}

}  // namespace

bool WalkTreeBatches(const WalkOptions& opt, const BatchSink& sink, WalkStats* stats, std::string* error) {
    Walker w(opt, sink, stats, error);
    return w.Run();
}

bool WalkTree(const WalkOptions& opt, const std::function<bool(WalkItem&&)>& sink, WalkStats* stats,
              std::string* error) {
    BatchSink each = [&sink](std::vector<WalkItem>&& batch) {
        for (WalkItem& item : batch)
            if (!sink(std::move(item))) return false;
        return true;
    };
    return WalkTreeBatches(opt, each, stats, error);
}

// The TIME the files database of dbFolder holds; given when it cannot be
// read.
static unsigned long StoredReferenceTime(const std::string& dbFolder, unsigned long given) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    unsigned long v = given;
    if (sqlite3_open_v2((dbFolder + "/.db.qz").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT TIME FROM TIME", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = (unsigned long)sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

int ScanTree(const ScanOptions& opt, ScanResult* result) {
    auto t0 = std::chrono::steady_clock::now();
    // Held from before the check to the end: a second scan of the same
    // folder refuses rather than removing the databases under the first.
    dbloc::ScanLock scanLock;
    std::string lockWarning;
    if (!scanLock.Take(opt.dbFolder, &result->error, &lockWarning)) return kExitError;
    if (!lockWarning.empty()) result->walk.warnings.push_back(lockWarning);
    {
        FlrDriver driver;
        bool onVolume = false;
        fsf_fid f1, f2;
        result->wasGood = DCSqliteDB::IsDbGood(opt.dbFolder, opt.root, &driver, onVolume, f1, f2);
    }
    if (result->wasGood && !opt.force) return kExitOk;
    if (!dbloc::WaitUntilUnlocked(opt.dbFolder)) {
        result->error = opt.dbFolder + ": the databases are locked by another process (a running watch?)";
        return kExitError;
    }
    size_t slash = opt.dbFolder.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        int rc = dbloc::MakeDirs(opt.dbFolder.substr(0, slash));
        if (rc != 0) {
            result->error = opt.dbFolder.substr(0, slash) + ": cannot create the folder: " + cli::ErrnoText(rc);
            return kExitError;
        }
    }

    std::unique_ptr<DCSqliteDBSortedInsert> db;
    try {
        db.reset(new DCSqliteDBSortedInsert(opt.dbFolder));
        // The new rows get new keys: what the change store holds refers to
        // the old ones. It also keeps CreateDb from finding the folder
        // still in use after the two databases are gone.
        changes::RemoveStore(opt.dbFolder);
        db->CreateDb();
    } catch (const std::exception& e) {
        result->error = opt.dbFolder + ": cannot create the databases: " + libcall::Describe(e);
        return kExitError;
    }
    if (!dbloc::OpenForWork(db.get(), opt.dbFolder, &result->error)) return kExitError;
    db->SetDevt(0);
    if (opt.cacheKiB > 0) {
        std::string pragma = "PRAGMA cache_size=-" + std::to_string(opt.cacheKiB);
        try {
            db->FilesHandle()->exec_query(pragma.c_str());
            db->FidHandle()->exec_query(pragma.c_str());
        } catch (const std::exception& e) {
            result->walk.warnings.push_back(opt.dbFolder + ": cannot set the page cache: " + libcall::Describe(e));
        }
    }

    if (opt.lateIndexes) {
        try {
            db->FilesHandle()->exec_query(kPinodeIndexDrop);
            db->FidHandle()->exec_query(kFidIndexDrop);
        } catch (const std::exception& e) {
            result->error = opt.dbFolder + ": cannot prepare the databases for the scan: " + libcall::Describe(e) +
                            IncompleteNote(opt.dbFolder);
            // Nothing of this run is kept: the pair stays marked as not
            // closed in order.
            db->GiveUpHandles();
            return kExitError;
        }
    }

    WalkOptions wo;
    wo.root = opt.root;
    wo.skipFolders = opt.skipFolders;
    wo.stop = opt.stop;
    wo.onProgress = opt.onProgress;
    std::string walkError, dbError;
    bool walked = false;
    long long walkEnded = 0;  // the second in which the walk read its last entry
    Inserter inserter(db.get(), opt.batch);

    if (opt.twoThreads) {
        ItemQueue queue;
        wo.threads = opt.walkThreads;
        std::thread walker([&] {
            walked = WalkTreeBatches(
                wo, [&](std::vector<WalkItem>&& batch) { return queue.Push(std::move(batch)); }, &result->walk,
                &walkError);
            walkEnded = (long long)time(nullptr);
            queue.Finish();
        });
        std::vector<WalkItem> batch;
        try {
            while (queue.Pop(&batch)) {
                for (auto& item : batch) inserter.Insert(item);
            }
        } catch (const std::exception& e) {
            dbError = libcall::Describe(e);
        } catch (const QzException& e) {
            dbError = libcall::Describe(e);
        }
        if (!dbError.empty()) queue.Abandon();
        walker.join();
    } else {
        try {
            walked = WalkTree(
                wo,
                [&](WalkItem&& item) {
                    inserter.Insert(item);
                    return true;
                },
                &result->walk, &walkError);
            walkEnded = (long long)time(nullptr);
        } catch (const std::exception& e) {
            dbError = libcall::Describe(e);
        } catch (const QzException& e) {
            dbError = libcall::Describe(e);
        }
    }

    if (dbError.empty() && walked) {
        // What the walking threads' allocator arenas still hold of the
        // batches goes back before the index builds take their share.
        malloc_trim(0);
        try {
            db->FlushAllFids();
            // Sorting for the indexes spills to files beside the other
            // temporary files, not to memory, so the scan's peak memory does
            // not follow the size of the tree.
            db->FilesHandle()->exec_query("PRAGMA temp_store=FILE");
            db->FidHandle()->exec_query("PRAGMA temp_store=FILE");
            // The identifier index is built on its own connection beside the
            // two indexes of the files database; the object is back to one
            // thread before anything else touches it.
            std::string fidIndexError;
            std::thread fidIndex;
            if (opt.lateIndexes) {
                UDC_DBMS* fidDb = db->FidHandle();
                fidIndex = std::thread([fidDb, &fidIndexError] {
                    try {
                        fidDb->exec_query(kFidIndexSql);
                    } catch (const std::exception& e) {
                        fidIndexError = libcall::Describe(e);
                    }
                });
            }
            try {
                if (opt.lateIndexes) db->FilesHandle()->exec_query(kPinodeIndexSql);
                db->UpdateTimesForFullScan();
                if (opt.timeIndex) db->FilesHandle()->exec_query(kTimeIndexSql);
                for (const std::string& sql : opt.extraIndexes) db->FilesHandle()->exec_query(sql.c_str());
            } catch (...) {
                if (fidIndex.joinable()) fidIndex.join();
                throw;
            }
            if (fidIndex.joinable()) fidIndex.join();
            if (!fidIndexError.empty()) throw UDCException("ScanTree", UDCE_SQLITE, fidIndexError.c_str(), 0);
            unsigned long now = (unsigned long)time(nullptr);
            db->CloseHandle(now, false);
            result->scanned = true;
            // The library stores an earlier time than it is given (a margin
            // for clocks); report the value a later `changed` starts from.
            result->referenceTime = StoredReferenceTime(opt.dbFolder, now);
        } catch (const std::exception& e) {
            dbError = libcall::Describe(e);
        }
    }
    if (!result->scanned) {
        // Nothing of a scan that did not complete is kept: a failed close has
        // already given the handles up, and any other failure rolls back here.
        // GRACEFUL_SHUTDOWN stays 0 on disk, so IsDbGood refuses the pair.
        db->GiveUpHandles();
        db.reset();
        if (!dbError.empty())
            result->error = opt.dbFolder + ": writing the databases failed: " + dbError + IncompleteNote(opt.dbFolder);
        else
            result->error = walkError + IncompleteNote(opt.dbFolder);
        result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return kExitError;
    }
    db.reset();
    {
        // Complete from the second after the walk's end, not from the stored
        // reference time (which the library sets minutes early): an entry
        // deleted before the walk reached it has no row, so nothing records
        // its deletion, and even an entry deleted after the walk is only
        // recorded when someone applies its event. Nothing earlier is known.
        std::string storeError;
        result->horizon = walkEnded + 1;
        if (!changes::CreateFresh(opt.dbFolder, result->horizon, &storeError))
            result->walk.warnings.push_back(opt.dbFolder + ": cannot start the change store: " + storeError);
    }

    result->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return kExitOk;
}

}  // namespace scan
