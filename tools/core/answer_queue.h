// The answer of `changed` as one queue of lines, before any format. A
// source (answer_source.h) fills it with the rows changed since T and what
// the change store holds; Settle() then applies the answer's rules in one
// place: which paths a sub-folder ROOT keeps, the letters (change_set.h),
// the copier's name list, paths relative to ROOT. Every format
// (answer_format.h) only reads the settled items, and Verdict() says after
// the output whether the answer is complete (the store's horizon, a window
// a kill lost, a ROOT made since T, rows without a parent).
//
// One queue per answer, used by one thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/core/answer_request.h"
#include "tools/core/change_set.h"
#include "tools/core/cmdio.h"

namespace answer {

// One line of the answer as a format writes it. Paths are as shown (relative
// to ROOT when asked); views into the queue, valid while it lives.
struct Item {
    char status = 0;        // 0: a path alone; 'A', 'M', 'D', 'R'
    std::string_view path;  // now; D: the path that holds nothing now
    std::string_view from;  // R: the path at T
    const changes::Row* row = nullptr;      // its values: rows, and A, M, R; D of an entry that left
    const changes::Event* event = nullptr;  // D: what left the path last, when the store says
};

class Queue {
public:
    // tree: the catalogued tree's root; subtree: the folder inside it that
    // the answer is about ("" for the tree itself); relative: paths shown
    // relative to the answer's folder.
    Queue(Shape shape, std::string tree, std::string subtree, bool relative);
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    Shape shape() const { return shape_; }
    // True when the answer needs the change store (--all).
    bool WantsStore() const { return shape_ == Shape::kChanges || shape_ == Shape::kNames; }

    // ---- filled by a source, in this order ----

    // Databases named by --db: the path of their tree's top row. A ROOT
    // inside that tree is then answered as a sub-folder of it.
    void SetTop(const std::string& top);
    void SetSince(long long since) { since_ = since; }
    long long since() const { return since_; }
    // kPaths: a path's bytes are appended to *PathBytes(), then AddPath(start)
    // with the offset they start at keeps them, or takes them back when the
    // answer leaves the path out.
    std::string* PathBytes() { return &bytes_; }
    void AddPath(size_t start);
    // The other shapes: a row with its path; false when it is left out.
    bool AddRow(changes::Row row);
    // The rows added so far (a source sets Row::moved once it knows the moves).
    std::vector<changes::Row>& Rows() { return rows_; }
    // What the change store holds since T; attached false when there is no
    // store to read (view is then not present).
    void SetStore(bool attached, changes::View view);
    const changes::View& View() const { return view_; }
    // A row that could not be placed (no parent row): left out and counted.
    void NoteOrphan() { ++orphans_; }
    unsigned long long Orphans() const { return orphans_; }
    bool StoreAttached() const { return storeAttached_; }
    // Since a cursor: the store's window a kill lost is judged by the
    // cursor's own verdict, not by time.
    void SetSinceCursor() { sinceCursor_ = true; }
    // --cursor: the cursor the answer reaches (generation 0 when there is
    // none), or why there is none.
    void SetCursor(changes::Cursor next, std::string why) {
        next_ = next;
        cursorWhy_ = std::move(why);
    }
    const changes::Cursor& NextCursor() const { return next_; }
    const std::string& CursorWhy() const { return cursorWhy_; }

    // ---- the rules: once, after the source ----
    void Settle();

    // ---- read by the formats ----
    size_t Size() const;
    Item At(size_t i) const;

    // ---- after the output ----
    // Writes to io what the answer lacks and returns the exit status: 3 for
    // rows left out, 4 when deletions and moves since T are not all listed
    // (T before the store's horizon, in a window a kill lost, no store, or a
    // sub-folder that held no entry at T), else 0.
    int Verdict(cmdio::Io& io) const;

private:
    bool Keeps(std::string_view path) const;
    std::string_view Shown(std::string_view path) const;

    const Shape shape_;
    const std::string tree_;
    std::string subtree_;
    const bool relative_;
    long long since_ = 0;
    // kPaths: every path in one buffer (one allocation for all of them, not
    // one per path), each as its offset and length.
    std::string bytes_;
    std::vector<std::pair<size_t, size_t>> spans_;
    std::vector<changes::Row> rows_;
    bool storeAttached_ = false;
    changes::View view_;
    unsigned long long orphans_ = 0;
    bool sinceCursor_ = false;
    changes::Cursor next_;
    std::string cursorWhy_ = "there is no change store";
    // Settled: kChanges lines, kNames paths; rootNew_ when a sub-folder
    // ROOT held no entry at T.
    std::vector<changes::Entry> entries_;
    std::vector<std::string> names_;
    bool rootNew_ = false;
};

// A path relative to root ("." for root itself); a path outside it as it is.
std::string_view RelativeTo(std::string_view root, std::string_view path);

}  // namespace answer
