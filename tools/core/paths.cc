// Path building from PINODE and NAME.
#include "tools/core/paths.h"

#include <vector>

#include "platform/TextUtil.h"
#include "tools/core/output.h"

namespace paths {

namespace {

// Appends the on-disk bytes of a stored name: names of ASCII bytes only,
// nearly all of them, are stored as they are.
void AppendName(std::string* out, const char* name, size_t len) {
    // The first byte outside ASCII sends the whole name through utfToMbe, not just the rest.
    // Nothing has been appended by then, so no prefix is doubled.
    for (size_t i = 0; i < len; ++i) {
        if (static_cast<unsigned char>(name[i]) >= 0x80) {
            *out += utfToMbe(std::string(name, len));
            return;
        }
    }
    out->append(name, len);
}

}  // namespace

std::string Join(const std::string& dir, const std::string& name) {
    // "/" and "a" give "/a"; "/a" and "b" give "/a/b". An empty dir also gets the slash.
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

PathBuilder::PathBuilder(sqlite3* db) : db_(db) {}

PathBuilder::~PathBuilder() {
    if (get_) sqlite3_finalize(get_);
}

const PathBuilder::Folder* PathBuilder::Lookup(unsigned long long inode, std::string* error) {
    auto hit = folders_.find(inode);
    // The pointer stays good while the cache grows, since unordered_map does not move its elements
    // and Folder holds offsets, not pointers, into paths_. Cached folders are not read again, so a
    // later rename in FILES does not show here.
    if (hit != folders_.end()) return &hit->second;
    if (!get_ && sqlite3_prepare_v2(db_, "SELECT PINODE,NAME FROM FILES WHERE INODE=?1", -1, &get_, nullptr) != SQLITE_OK) {
        *error = std::string("cannot read FILES: ") + sqlite3_errmsg(db_);
        return nullptr;
    }
    // Walk up to a cached folder or the root, then fill the cache downwards.
    struct Link {
        unsigned long long inode, parent;
        std::string name;
    };
    // Holds the uncached folders, deepest first. For row 9 in folder 5 under root 1 it becomes 9,
    // 5; the fill below then runs backwards, so 5 has its path before 9 needs it.
    std::vector<Link> chain;
    unsigned long long cur = inode;
    const Folder* base = nullptr;
    for (;;) {
        auto c = folders_.find(cur);
        if (c != folders_.end()) {
            base = &c->second;
            break;
        }
        // A loop in PINODE would never reach a root, so the depth is capped. Folders enter the
        // cache only after the walk has found a base, so a failed lookup adds none.
        if (chain.size() > 4096) {
            *error = "the parent chain of row " + std::to_string(inode) + " loops";
            return nullptr;
        }
        sqlite3_bind_int64(get_, 1, (sqlite3_int64)cur);
        int rc = sqlite3_step(get_);
        if (rc != SQLITE_ROW) {
            sqlite3_reset(get_);
            if (rc == SQLITE_DONE)
                *error = "row " + std::to_string(cur) + " (a parent folder) is missing";
            else
                *error = std::string("cannot read FILES: ") + sqlite3_errmsg(db_);
            return nullptr;
        }
        unsigned long long parent = (unsigned long long)sqlite3_column_int64(get_, 0);
        const char* t = (const char*)sqlite3_column_text(get_, 1);
        Link link{cur, parent, std::string()};
        // The name is copied before the reset, which ends the life of the column's text. A NULL
        // name becomes an empty one.
        AppendName(&link.name, t ? t : "", t ? (size_t)sqlite3_column_bytes(get_, 1) : 0);
        sqlite3_reset(get_);
        if (parent == 0) {
            // The root row holds the root path itself.
            Folder f{0, paths_.size(), link.name.size()};
            paths_ += link.name;
            base = &folders_.emplace(cur, f).first->second;
            break;
        }
        chain.push_back(std::move(link));
        cur = parent;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // Reserved first: the parent's path is copied from the same buffer.
        paths_.reserve(paths_.size() + base->len + 1 + it->name.size());
        Folder f{it->parent, paths_.size(), 0};
        paths_.append(paths_.data() + base->at, base->len);
        // The length is tested first: with an empty parent path, back() would be the last byte of
        // some other folder's path, or paths_ itself could be empty.
        if (base->len == 0 || paths_.back() != '/') paths_.push_back('/');
        paths_ += it->name;
        f.len = paths_.size() - f.at;
        base = &folders_.emplace(it->inode, f).first->second;
    }
    return base;
}

bool PathBuilder::FolderPath(unsigned long long inode, std::string* out, std::string* error) {
    const Folder* f = Lookup(inode, error);
    if (!f) return false;
    out->assign(paths_, f->at, f->len);
    return true;
}

bool PathBuilder::AppendPathOf(unsigned long long pinode, const char* name, size_t nameLen, std::string* buf,
                               std::string* error) {
    // PINODE 0 marks the root row, whose NAME is already the full path, so no folder is looked up
    // and no slash added.
    if (pinode == 0) {
        AppendName(buf, name, nameLen);
        return true;
    }
    // Looked up before buf is touched, which is what leaves buf unchanged on failure.
    const Folder* f = Lookup(pinode, error);
    if (!f) return false;
    buf->append(paths_, f->at, f->len);
    // Same slash rule as in Lookup: a root of "/" and the name "etc" give "/etc", not "//etc".
    if (f->len == 0 || paths_[f->at + f->len - 1] != '/') buf->push_back('/');
    AppendName(buf, name, nameLen);
    return true;
}

}  // namespace paths
