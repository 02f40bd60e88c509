// The change set of `changed --all`: the rows changed since T together with
// what the change store holds since T (change_store.h), turned into one
// status per path as `git diff --name-status` gives them (A new, M changed,
// D deleted, R old new moved), and the list of every path a copier must
// look at. Plain functions on plain data; no database access.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tools/core/change_store.h"

namespace changes {

// A FILES row that is part of the answer, with its path now.
struct Row {
    unsigned long long inode = 0, pinode = 0;
    std::string path;
    int type = 0;
    long long size = 0, mtime = 0, ctime = 0, time = 0;
    long long mode = 0, uid = 0, gid = 0;
    // The row or a folder above it was moved since T (a move event names it).
    bool moved = false;
};

struct Entry {
    char status = 0;            // 'A', 'M', 'D', 'R'
    std::string path;           // now (A, M, R), or a path that holds nothing now (D)
    std::string from;           // R: the path at T
    const Row* row = nullptr;   // A, M, R; D of a path an entry that still exists left
    // D: what left the path last, the entry's deletion or its move away.
    const Event* event = nullptr;
    // D of a path that holds an entry now, beside that entry's own line: the
    // entry it held at T lay below a folder an R line moves, and is not
    // where that move would take it (see Build).
    bool beside = false;
};

// The FILES keys that move events since T name; a row whose key or whose
// folders' keys are among them has Row::moved set by the caller.
std::unordered_set<unsigned long long> MovedKeys(const View& view);

// One entry per path, sorted by path (a move before a change of the same
// path). A path that held an entry at T and holds one now is never A or D:
// it is M (a name deleted and created again is reported once, as it is now),
// with one exception: when a folder above it moved (an R line takes the
// folder with everything it held at T) and the path's entry at T did not go
// with it, the path is D as well, before its own line.
// A moved row is R old new, and also M when its content or attributes
// changed. Every other path that held an entry at some moment since T and
// holds none now is D, once, with the change that left it last: a caller's
// copy may date from any moment of that window (its last answer was given a
// little after the T it asks from).
std::vector<Entry> Build(const std::vector<Row>& rows, const View& view, long long since);

// Every path a copier must look at, each once, sorted: every path now of
// the rows, and every path a deleted or moved entry had since T (not only
// at T: a copy made in the middle of the window may hold any of them).
std::vector<std::string> Names(const std::vector<Row>& rows, const View& view);

// ---- a sub-folder asked for ------------------------------------------------

// True when path is root or lies below it ("/" holds every path).
bool AtOrBelow(std::string_view path, std::string_view root);

// The answer of Build for the sub-folder root of the tree it was built
// from: the entries at or below root, as if root were the whole tree. A
// move within root stays R; one in from outside (or of root itself into
// place) is A, or M when its path held an entry at T; one out of root is D
// of its old path, unless that path holds an entry now. Every entry below a
// moved folder has its own line already, so its content crosses the edge
// with it. *rootNew (when given) is set when root itself held no entry at
// T: nothing in the answer tells what root held before its creation.
std::vector<Entry> Restrict(const std::vector<Entry>& entries, const std::string& root, const View& view,
                            long long since, bool* rootNew);

// The names of Names at or below root.
std::vector<std::string> RestrictNames(std::vector<std::string> names, const std::string& root);

}  // namespace changes
