// Full paths from the FILES table: a row's path is its parent folder's path
// (found through PINODE) and its NAME; the root row (PINODE 0) holds the
// root path itself. Names come back as their on-disk bytes. Used by
// `changed`; the watch may use it to answer the same question. One thread.
#pragma once

#include <sqlite3.h>

#include <string>
#include <unordered_map>

namespace paths {

// "dir/name", without doubling the slash when dir is "/".
std::string Join(const std::string& dir, const std::string& name);

class PathBuilder {
public:
    // db: an open connection to a files database; borrowed, must outlive
    // this object. Statements are finalised by the destructor.
    explicit PathBuilder(sqlite3* db);
    ~PathBuilder();
    PathBuilder(const PathBuilder&) = delete;
    PathBuilder& operator=(const PathBuilder&) = delete;

    // The path (bytes) of a row with parent pinode and stored NAME name
    // (name and nameLen as SQLite gives the column). False with *error when
    // an ancestor row is missing, the chain loops, or a query fails.
    bool PathOf(unsigned long long pinode, const char* name, size_t nameLen, std::string* out, std::string* error) {
        out->clear();
        return AppendPathOf(pinode, name, nameLen, out, error);
    }
    // The same path appended to *buf (unchanged on failure).
    bool AppendPathOf(unsigned long long pinode, const char* name, size_t nameLen, std::string* buf,
                      std::string* error);
    bool PathOf(unsigned long long pinode, const std::string& storedName, std::string* out, std::string* error) {
        return PathOf(pinode, storedName.data(), storedName.size(), out, error);
    }
    // The path of the folder row inode (cached).
    bool FolderPath(unsigned long long inode, std::string* out, std::string* error);

    // True when inode or one of the folders above it (as far as the rows
    // read so far go: call PathOf or FolderPath first) is in keys.
    template <class Set>
    bool ChainHitsAny(unsigned long long inode, const Set& keys) const {
        for (int depth = 0; inode != 0 && depth < 4097; ++depth) {
            if (keys.count(inode)) return true;
            auto p = folders_.find(inode);
            if (p == folders_.end()) return false;
            inode = p->second.parent;
        }
        return false;
    }

private:
    // A folder's path is paths_[at, at + len): one buffer for all of them.
    struct Folder {
        unsigned long long parent;
        size_t at, len;
    };
    // The cached folder of row inode, read with its ancestors when missing;
    // nullptr with *error when it cannot be built.
    const Folder* Lookup(unsigned long long inode, std::string* error);

    sqlite3* db_;
    sqlite3_stmt* get_ = nullptr;
    std::unordered_map<unsigned long long, Folder> folders_;
    std::string paths_;
};

}  // namespace paths
