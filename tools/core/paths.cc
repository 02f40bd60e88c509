// Path building from PINODE and NAME.
#include "tools/core/paths.h"

#include <vector>

#include "platform/TextUtil.h"
#include "tools/core/output.h"

namespace paths {

std::string Join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

PathBuilder::PathBuilder(sqlite3* db) : db_(db) {}

PathBuilder::~PathBuilder() {
    if (get_) sqlite3_finalize(get_);
}

bool PathBuilder::FolderPath(unsigned long long inode, std::string* out, std::string* error) {
    auto hit = cache_.find(inode);
    if (hit != cache_.end()) {
        *out = hit->second;
        return true;
    }
    if (!get_ && sqlite3_prepare_v2(db_, "SELECT PINODE,NAME FROM FILES WHERE INODE=?1", -1, &get_, nullptr) != SQLITE_OK) {
        *error = std::string("cannot read FILES: ") + sqlite3_errmsg(db_);
        return false;
    }
    // Walk up to a cached folder or the root, then fill the cache downwards.
    std::vector<std::pair<unsigned long long, std::string>> chain;  // inode, name
    unsigned long long cur = inode;
    std::string base;
    for (;;) {
        auto c = cache_.find(cur);
        if (c != cache_.end()) {
            base = c->second;
            break;
        }
        if (chain.size() > 4096) {
            *error = "the parent chain of row " + std::to_string(inode) + " loops";
            return false;
        }
        sqlite3_bind_int64(get_, 1, (sqlite3_int64)cur);
        int rc = sqlite3_step(get_);
        if (rc != SQLITE_ROW) {
            sqlite3_reset(get_);
            if (rc == SQLITE_DONE)
                *error = "row " + std::to_string(cur) + " (a parent folder) is missing";
            else
                *error = std::string("cannot read FILES: ") + sqlite3_errmsg(db_);
            return false;
        }
        unsigned long long parent = (unsigned long long)sqlite3_column_int64(get_, 0);
        const unsigned char* t = sqlite3_column_text(get_, 1);
        std::string name = t ? std::string((const char*)t, (size_t)sqlite3_column_bytes(get_, 1)) : "";
        sqlite3_reset(get_);
        parent_[cur] = parent;
        if (parent == 0) {
            base = utfToMbe(name);
            cache_[cur] = base;
            break;
        }
        chain.push_back({cur, utfToMbe(name)});
        cur = parent;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        base = Join(base, it->second);
        cache_[it->first] = base;
    }
    *out = base;
    return true;
}

bool PathBuilder::PathOf(unsigned long long pinode, const std::string& storedName, std::string* out,
                         std::string* error) {
    if (pinode == 0) {
        *out = utfToMbe(storedName);
        return true;
    }
    std::string dir;
    if (!FolderPath(pinode, &dir, error)) return false;
    *out = Join(dir, utfToMbe(storedName));
    return true;
}

}  // namespace paths
