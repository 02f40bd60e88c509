// The folders of a verification pass read on the host's threads
// (tools/core/verify_walk.h).
#include "tools/core/verify_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SysUtil.h"

namespace verifywalk {

ParallelListings::ParallelListings(unsigned threads, size_t ahead, size_t maxEntries)
    : ahead_(ahead < 1 ? 1 : ahead), maxEntries_(maxEntries) {
    if (threads < 1) threads = 1;
    for (unsigned i = 0; i < threads; ++i) readers_.emplace_back([this] { Reader(); });
}

ParallelListings::~ParallelListings() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto& t : readers_) t.join();
}

void ParallelListings::Queued(const std::string& path, dev_t dev, ino_t ino, int rootFd) {
    {
        std::lock_guard<std::mutex> g(mu_);
        bool root = rootFd_ < 0;
        if (root) {
            root_ = path;
            rootFd_ = rootFd;
        }
        std::unique_ptr<Item> item(new Item);
        item->path = path;
        item->dev = dev;
        item->ino = ino;
        item->root = root;
        items_.push_back(std::move(item));
    }
    work_.notify_one();
}

void ParallelListings::Take(const std::string& path, VerifyFolderListing* out) {
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.empty() || items_.front()->path != path) {
        // Not what was queued first: the pass reads it (never expected).
        out->result = VerifyListing::kNotRead;
        return;
    }
    done_.wait(lk, [&] { return items_.front()->state == Item::kDone; });
    buffered_ -= items_.front()->listing.entries.size();
    *out = std::move(items_.front()->listing);
    items_.pop_front();
    lk.unlock();
    // A place ahead is free.
    work_.notify_one();
}

void ParallelListings::Reader() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        Item* next = nullptr;
        work_.wait(lk, [&] {
            if (stop_) return true;
            size_t n = items_.size() < ahead_ ? items_.size() : ahead_;
            for (size_t i = 0; i < n; ++i)
                // Past the budget only the folder the pass waits for is read.
                if (items_[i]->state == Item::kWaiting && (i == 0 || buffered_ < kBufferedEntries)) {
                    next = items_[i].get();
                    return true;
                }
            return false;
        });
        if (stop_) return;
        next->state = Item::kReading;
        lk.unlock();
        // Taken by the pass only once done: the item stays where it is.
        Read(next);
        lk.lock();
        buffered_ += next->listing.entries.size();
        next->state = Item::kDone;
        done_.notify_all();
    }
}

void ParallelListings::Read(Item* item) {
    VerifyFolderListing& l = item->listing;
    l.entries.clear();
    l.openErr = l.readErr = 0;
    Fd dirFd;
    if (item->root) {
        // A description of its own: a dup would share the read offset with
        // the pass's descriptor, which reads the root itself when this
        // listing is given up.
        dirFd.fd = openat(rootFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd.fd < 0) {
            l.result = VerifyListing::kNotRead;
            return;
        }
    } else {
        std::string rel = item->path.substr(root_.size() + 1);
        // The pass opens such paths piece by piece itself.
        if (rel.size() >= PATH_MAX) {
            l.result = VerifyListing::kNotRead;
            return;
        }
        dirFd.fd = openat(rootFd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd.fd < 0) {
            int err = errno;
            // Removed, or replaced by something that is no folder, since it
            // was queued; any other cause ends the pass.
            l.result = err == ENOENT || err == ENOTDIR || err == ELOOP ? VerifyListing::kVanished
                                                                       : VerifyListing::kOpenFailed;
            l.openErr = err;
            return;
        }
        struct stat st;
        if (fstat(dirFd.fd, &st) != 0 || st.st_dev != item->dev || st.st_ino != item->ino) {
            l.result = VerifyListing::kVanished;
            return;
        }
    }
    DIR* dir = fdopendir(dirFd.fd);
    if (!dir) {
        // The pass tries again itself and says why it cannot.
        l.result = VerifyListing::kNotRead;
        return;
    }
    const int fd = dirFd.Release();
    l.result = VerifyListing::kRead;
    for (;;) {
        errno = 0;
        struct dirent64* de = readdir64(dir);
        if (!de) {
            l.readErr = errno;
            break;
        }
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        if (l.entries.size() >= maxEntries_) {
            // Too large to hold: the pass reads it as it goes.
            l.entries.clear();
            l.entries.shrink_to_fit();
            l.result = VerifyListing::kNotRead;
            break;
        }
        l.entries.emplace_back();
        VerifyEntry& e = l.entries.back();
        e.name = n;
        if (fstatat(fd, n, &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
            e.statErr = errno;
            // The pass stops at a failure other than a vanished entry.
            if (e.statErr != ENOENT) break;
            continue;
        }
        e.fidErr = FidAt(fd, n, &e.fid);
    }
    closedir(dir);
}

}  // namespace verifywalk
