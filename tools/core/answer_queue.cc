// The answer's queue (answer_queue.h): what the source gave, the rules of a
// sub-folder ROOT and of the letters, and the verdict after the output.
#include "tools/core/answer_queue.h"

#include <algorithm>

#include "tools/core/exit_codes.h"

namespace answer {

std::string_view RelativeTo(std::string_view root, std::string_view path) {
    if (path == root) return ".";
    if (root == "/") return path.size() > 1 && path[0] == '/' ? path.substr(1) : path;
    if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
        return path.substr(root.size() + 1);
    return path;
}

Queue::Queue(Shape shape, std::string tree, std::string subtree, bool relative)
    : shape_(shape), tree_(std::move(tree)), subtree_(std::move(subtree)), relative_(relative) {}

void Queue::SetTop(const std::string& top) {
    if (subtree_.empty() && tree_ != top && changes::AtOrBelow(tree_, top)) subtree_ = tree_;
}

// Without --all a sub-folder keeps the paths at or below it as they are
// read. With --all every row stays until Settle: an entry that left the
// sub-folder is a D line of the path it had in it.
bool Queue::Keeps(std::string_view path) const {
    return subtree_.empty() || WantsStore() || changes::AtOrBelow(path, subtree_);
}

void Queue::AddPath(size_t start) {
    std::string_view p(bytes_.data() + start, bytes_.size() - start);
    if (Keeps(p)) spans_.emplace_back(start, p.size());
    else bytes_.resize(start);
}

bool Queue::AddRow(changes::Row row) {
    if (!Keeps(row.path)) return false;
    if (shape_ == Shape::kPaths) {
        // Read as a whole row (since a cursor the rows come by key).
        const size_t start = bytes_.size();
        bytes_ += row.path;
        AddPath(start);
        return true;
    }
    rows_.push_back(std::move(row));
    return true;
}

void Queue::SetStore(bool attached, changes::View view) {
    storeAttached_ = attached;
    view_ = std::move(view);
}

void Queue::Settle() {
    if (WantsStore() && !subtree_.empty()) {
        // Outside the sub-folder only what moved can have been in it.
        rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                                   [&](const changes::Row& r) {
                                       return !r.moved && !changes::AtOrBelow(r.path, subtree_);
                                   }),
                    rows_.end());
    }
    std::sort(rows_.begin(), rows_.end(),
              [](const changes::Row& a, const changes::Row& b) { return a.path < b.path; });
    const char* b = bytes_.data();
    std::sort(spans_.begin(), spans_.end(), [b](const std::pair<size_t, size_t>& x, const std::pair<size_t, size_t>& y) {
        return std::string_view(b + x.first, x.second) < std::string_view(b + y.first, y.second);
    });
    // The answer for a sub-folder is the tree's answer taken through one
    // step of its own; for the names alone it is still built, as it tells
    // whether the sub-folder held an entry at T.
    if (shape_ == Shape::kChanges || (shape_ == Shape::kNames && !subtree_.empty())) {
        entries_ = changes::Build(rows_, view_, since_);
        if (!subtree_.empty()) entries_ = changes::Restrict(entries_, subtree_, view_, since_, &rootNew_);
    }
    if (shape_ == Shape::kNames) {
        names_ = changes::Names(rows_, view_);
        if (!subtree_.empty()) names_ = changes::RestrictNames(std::move(names_), subtree_);
    }
}

size_t Queue::Size() const {
    switch (shape_) {
        case Shape::kPaths: return spans_.size();
        case Shape::kRows: return rows_.size();
        case Shape::kChanges: return entries_.size();
        case Shape::kNames: return names_.size();
    }
    return 0;
}

// Paths relative to the folder the answer is about.
std::string_view Queue::Shown(std::string_view path) const {
    return relative_ ? RelativeTo(subtree_.empty() ? tree_ : subtree_, path) : path;
}

Item Queue::At(size_t i) const {
    Item it;
    switch (shape_) {
        case Shape::kPaths:
            it.path = Shown(std::string_view(bytes_.data() + spans_[i].first, spans_[i].second));
            break;
        case Shape::kRows:
            it.path = Shown(rows_[i].path);
            it.row = &rows_[i];
            break;
        case Shape::kChanges: {
            const changes::Entry& e = entries_[i];
            it.status = e.status;
            it.path = Shown(e.path);
            if (e.status == 'R') it.from = Shown(e.from);
            it.row = e.row;
            it.event = e.event;
            break;
        }
        case Shape::kNames:
            it.path = Shown(names_[i]);
            break;
    }
    return it;
}

int Queue::Verdict(cmdio::Io& io) const {
    if (orphans_ > 0) {
        io.Error(kCommand,
                 std::to_string(orphans_) + " entries have no parent row; run 'dccatalog verify " + tree_ + "'");
        return kExitDiffer;
    }
    if (rootNew_)
        io.Error(kCommand, subtree_ + ": held no entry at " + std::to_string(since_) +
                               " (created or moved here since): the answer starts at its creation; copy "
                               "everything once");
    if (!WantsStore()) return kExitOk;
    if (view_.lost && !sinceCursor_) {
        // Nothing watched from the last commit until a pass (a stop, a
        // kill, events lost, the volume away), and the pass saw only the
        // disk of its own time. (The plain list stays exact: the pass gives
        // every entry it finds changed a new row time.)
        io.Error(kCommand, tree_ + ": not watched from " + std::to_string(view_.lostFrom) + " until " +
                               std::to_string(view_.lostUntil) + ": what was deleted or moved then is not known, after " +
                               std::to_string(since_) + "; copy everything once");
        return kExitIncomplete;
    }
    if (!view_.present) {
        io.Error(kCommand, tree_ + ": deletions and moves are not known (" +
                               (storeAttached_ ? view_.why : std::string("there is no change store")) +
                               "): copy everything once");
        return kExitIncomplete;
    }
    if (since_ < view_.completeSince) {
        io.Error(kCommand, tree_ + ": deletions and moves are known only since " +
                               std::to_string(view_.completeSince) + ", after " + std::to_string(since_) +
                               ": those before are not listed; copy everything once");
        return kExitIncomplete;
    }
    return rootNew_ ? kExitIncomplete : kExitOk;
}

}  // namespace answer
