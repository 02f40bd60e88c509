// The folders of a verification pass read on the host's threads
// (dc/verify_source.h): while DCSqliteDB::Verify looks rows up and compares
// on its one thread, a few threads of ours open the folders it has queued,
// read and lstat their entries and read their identifiers, a bounded number
// of folders ahead of it. The pass's lines, report and marks are those of a
// pass that reads every folder itself.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dc/verify_source.h"

namespace verifywalk {

class ParallelListings : public VerifyEntrySource {
public:
    // threads readers (at least 1), each folder read only when it is among
    // the first `ahead` folders queued and not yet taken. A folder of more
    // than maxEntries entries is left to the pass (kNotRead). Listings read
    // and not yet taken hold at most about kBufferedEntries entries (beyond
    // them only the folder the pass waits for is read), some 15 MB.
    explicit ParallelListings(unsigned threads, size_t ahead = 64, size_t maxEntries = 20000);
    // Stops and joins the readers.
    ~ParallelListings() override;
    ParallelListings(const ParallelListings&) = delete;
    ParallelListings& operator=(const ParallelListings&) = delete;

    void Queued(const std::string& path, dev_t dev, ino_t ino, int rootFd) override;
    void Take(const std::string& path, VerifyFolderListing* out) override;

private:
    struct Item {
        std::string path;
        dev_t dev;
        ino_t ino;
        bool root;
        enum { kWaiting, kReading, kDone } state = kWaiting;
        VerifyFolderListing listing;
    };
    void Reader();
    void Read(Item* item);

    static constexpr size_t kBufferedEntries = 65536;
    const size_t ahead_, maxEntries_;
    size_t buffered_ = 0;  // entries of the listings done and not taken
    std::mutex mu_;
    std::condition_variable work_, done_;
    std::deque<std::unique_ptr<Item>> items_;  // queued, not taken, in the pass's order
    std::string root_;
    int rootFd_ = -1;
    bool stop_ = false;
    std::vector<std::thread> readers_;
};

}  // namespace verifywalk
