// The change set (change_set.h): paths at T from the move events, statuses.
#include "tools/core/change_set.h"

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <unordered_map>

namespace changes {
namespace {

// The moves, in the order they happened.
std::vector<const Event*> Moves(const View& view) {
    std::vector<const Event*> m;
    for (const Event& e : view.events)
        if (e.kind == 'R' && e.pathKnown) m.push_back(&e);
    return m;
}

// A deleted entry inserted in a later second than T was not there at T. The
// same second counts as there, since T was taken within it. Since a cursor
// BORN is a position after it (or there is none): exact, with no second.
bool ThereAtT(const Event& e, long long since) { return !e.hasBorn || e.born <= since; }

// A change in T's own second may or may not be in a copy made in it; none
// after a cursor is in the copy made at it.
bool InTsSecond(const View& v, const Event& e, long long since) { return !v.byPosition && e.time <= since; }

// A path an entry had, with the move that took the entry away from it.
using Step = std::pair<std::string, const Event*>;

// Whether move e, undone, takes what has path p: e moved p itself, or a
// folder above it. *undone: p before e.
bool UndoOne(const Event& e, const std::string& p, std::string* undone) {
    const std::string& n = e.newPath;
    if (p == n) {
        *undone = e.path;
    } else if (p.size() > n.size() && p.compare(0, n.size(), n) == 0 && (p[n.size()] == '/' || n.back() == '/')) {
        *undone = e.path + p.substr(n.size());
    } else {
        return false;
    }
    return true;
}

// The two halves of a RENAME_EXCHANGE, as the watch records one: the entry
// at one name moved to the other while that still held its entry, which
// the next record moves to the first. Between them two rows share a path,
// so undone one by one the second would take back the first's entry too.
// (Adjacent among the moves: the record numbers of a store that gives every
// row change a position are not adjacent, as the rows' changes between the
// halves take positions too.)
bool Exchanged(const Event& first, const Event& second) {
    return first.seq < second.seq && first.inode != second.inode && first.path == second.newPath &&
           first.newPath == second.path;
}

// The path at T of what has path p just before event `before` (LLONG_MAX:
// now): every earlier move is undone, latest first. A move of the entry
// itself replaces the whole path, a move of a folder above it its prefix;
// the two halves of an exchange are undone as one step (the kernel
// refuses to exchange a folder with one inside it, so at most one of them
// takes p). trail (when given) receives every path the entry had on the
// way back, each with the move that left it.
std::string Undo(const std::vector<const Event*>& moves, std::string p, long long before, std::vector<Step>* trail) {
    std::string undone;
    for (size_t i = moves.size(); i-- > 0;) {
        const Event* e = moves[i];
        if (e->seq >= before) continue;
        const bool pair = i > 0 && Exchanged(*moves[i - 1], *e);
        if (!UndoOne(*e, p, &undone)) {
            if (!pair) continue;
            e = moves[--i];
            if (!UndoOne(*e, p, &undone)) continue;
        } else if (pair) {
            --i;
        }
        p = undone;
        if (trail) trail->emplace_back(p, e);
    }
    return p;
}

// The paths a deleted entry there at T may have held in a copy made at T:
// its path at T and, as a move in T's own second may or may not be in such
// a copy, each path a move of that second took it to.
void HeldAtT(const View& v, const Event& e, const std::string& atT, const std::vector<Step>& trail, long long since,
             std::set<std::string>* held) {
    held->insert(atT);
    std::string after = e.path;
    for (const Step& p : trail) {
        if (InTsSecond(v, *p.second, since)) held->insert(after);
        after = p.first;
    }
}

// True when a folder above p (not p itself) is one of folders.
bool BelowOneOf(const std::string& p, const std::set<std::string>& folders) {
    for (size_t k = p.rfind('/'); k != std::string::npos && k > 0; k = p.rfind('/', k - 1))
        if (folders.count(p.substr(0, k))) return true;
    return false;
}

// By path; within a path a D line beside the path's own line first, then a
// move before a change.
bool PathOrder(const Entry& a, const Entry& b) {
    if (a.path != b.path) return a.path < b.path;
    auto rank = [](const Entry& e) { return e.beside ? 0 : e.status == 'R' ? 1 : e.status == 'D' ? 2 : 3; };
    return rank(a) < rank(b);
}

}  // namespace

std::unordered_set<unsigned long long> MovedKeys(const View& view) {
    std::unordered_set<unsigned long long> keys;
    for (const Event& e : view.events)
        if (e.kind == 'R') keys.insert(e.inode);
    return keys;
}

std::vector<Entry> Build(const std::vector<Row>& rows, const View& view, long long since) {
    const std::vector<const Event*> moves = Moves(view);
    // The first move since T of each row: its values then are its values at T
    // unless it had changed before.
    std::unordered_map<unsigned long long, const Event*> firstMove;
    for (const Event* e : moves) firstMove.emplace(e->inode, e);

    // maybeAtT: goneAtT, and the paths a copy made at T may hold an entry
    // at though the store cannot tell: those of entries removed before they
    // had a row, and of rows inserted in the second after T (a watch that
    // lags reads an entry's creation after T, though a copy made at T held
    // it).
    std::set<std::string> nowPaths, fromPaths, goneAtT, maybeAtT;
    for (const Row& r : rows) nowPaths.insert(r.path);
    // Paths that held an entry at some moment since T and hold none now,
    // with what held it last. A caller whose copy dates from any moment of
    // the window (its previous answer came a little after T) finds each of
    // its stale paths among them.
    // One per path: the change that left it last (a name deleted twice
    // went at its second deletion).
    // Paths that hold an entry now are kept apart (taken): one of them may
    // still need a D line, when a folder's move carries off what it held.
    std::vector<Entry> gone, taken;
    std::unordered_map<std::string, size_t> goneIndex, takenIndex;
    auto goneAt = [&](const std::string& p, const Row* row, const Event* ev) {
        const bool now = nowPaths.count(p) != 0;
        std::vector<Entry>& list = now ? taken : gone;
        auto at = (now ? takenIndex : goneIndex).emplace(p, list.size());
        if (at.second) {
            list.push_back({'D', p, "", row, ev});
            return;
        }
        Entry& g = list[at.first->second];
        if (ev && (!g.event || g.event->seq < ev->seq)) {
            g.row = row;
            g.event = ev;
        }
    };

    std::vector<Entry> out;
    std::vector<size_t> added;  // indexes of A entries, settled below
    std::unordered_map<std::string, const Row*> stayed;  // rows at their path at T
    std::vector<Step> trail;
    for (const Row& r : rows) {
        bool existed = view.byPosition ? !view.insertedKeys.count(r.inode) : r.inode < view.firstNewInode;
        trail.clear();
        std::string atT = r.moved ? Undo(moves, r.path, LLONG_MAX, &trail) : r.path;
        for (const Step& p : trail)
            if (!(existed && p.first == atT)) goneAt(p.first, &r, p.second);
        // Inserted in the second after T, and on disk at T perhaps: a copy
        // made at T may hold it where it was then.
        if (!existed && r.inode < view.laterInode)
            for (const Step& p : trail) maybeAtT.insert(p.first);
        if (!existed) {
            added.push_back(out.size());
            out.push_back({'A', r.path, "", &r, nullptr});
            continue;
        }
        if (atT == r.path) {
            stayed.emplace(r.path, &r);
            out.push_back({'M', r.path, "", &r, nullptr});
            continue;
        }
        goneAtT.insert(atT);
        fromPaths.insert(atT);
        out.push_back({'R', r.path, atT, &r, nullptr});
        bool changed;
        auto fm = firstMove.find(r.inode);
        if (fm != firstMove.end()) {
            const Event& e = *fm->second;
            changed = (view.byPosition ? e.oldTime > since : e.oldTime >= since) || e.oldMode != r.mode ||
                      e.oldUid != r.uid || e.oldGid != r.gid || e.oldSize != r.size || e.oldMtime != r.mtime;
        } else {
            // Moved with a folder only: the kernel's change time moves with
            // every change of the entry itself, not with its folder's move.
            // Since a cursor its own changes have positions; the change time
            // still counts for one that left every column as it was.
            changed = view.byPosition ? view.changedKeys.count(r.inode) > 0 || r.ctime >= view.cursorWall
                                      : r.ctime >= since;
        }
        // A move in T's own second may already be in a copy made in it,
        // which then holds the entry elsewhere than at the R line's old
        // path: the entry is stored at its path as well.
        for (const Step& p : trail) changed = changed || InTsSecond(view, *p.second, since);
        if (changed) out.push_back({'M', r.path, "", &r, nullptr});
    }
    for (const Event& e : view.events) {
        if (e.kind != 'D' || !e.pathKnown) continue;
        trail.clear();
        std::string atT = Undo(moves, e.path, e.seq, &trail);
        goneAt(e.path, nullptr, &e);
        for (const Step& p : trail) goneAt(p.first, nullptr, p.second);
        if (ThereAtT(e, since)) HeldAtT(view, e, atT, trail, since, &goneAtT);
        else if (e.inode == 0) HeldAtT(view, e, atT, trail, since, &maybeAtT);
    }
    maybeAtT.insert(goneAtT.begin(), goneAtT.end());
    for (size_t i : added)
        if (goneAtT.count(out[i].path)) out[i].status = 'M';
    for (Entry& g : gone)
        if (!fromPaths.count(g.path)) out.push_back(std::move(g));
    // A copy takes a moved folder with all it held at T; what is below it
    // and has a line of its own was taken or removed first (deeper paths
    // go first). A path below it that held an entry at T and holds one now
    // without being an R line's old path has only the line of what it holds
    // now, which stores that entry at the path: the entry the copy holds
    // there would go with the folder to its new path, where nothing is now.
    // Such a path gets a D line as well, so the copy removes its entry
    // before the take; its own line then stores what it holds now.
    if (!fromPaths.empty()) {
        std::map<std::string, const Row*> extra;
        for (const Row& r : rows)
            if (!fromPaths.count(r.path) && (maybeAtT.count(r.path) || stayed.count(r.path)) &&
                BelowOneOf(r.path, fromPaths))
                extra.emplace(r.path, &r);
        for (const auto& [p, row] : extra) {
            // What left the path last, or (the entry came back to it) the
            // entry itself.
            auto t = takenIndex.find(p);
            out.push_back(t != takenIndex.end() ? std::move(taken[t->second]) : Entry{'D', p, "", row, nullptr});
            out.back().beside = true;
        }
    }
    std::stable_sort(out.begin(), out.end(), PathOrder);
    return out;
}

std::vector<std::string> Names(const std::vector<Row>& rows, const View& view) {
    const std::vector<const Event*> moves = Moves(view);
    std::set<std::string> names;
    std::vector<Step> trail;
    for (const Row& r : rows) {
        names.insert(r.path);
        if (!r.moved) continue;
        trail.clear();
        Undo(moves, r.path, LLONG_MAX, &trail);
        for (const Step& p : trail) names.insert(p.first);
    }
    for (const Event& e : view.events) {
        if (!e.pathKnown) continue;
        names.insert(e.path);
        if (e.kind == 'R') names.insert(e.newPath);
        trail.clear();
        Undo(moves, e.path, e.seq, &trail);
        for (const Step& p : trail) names.insert(p.first);
    }
    return std::vector<std::string>(names.begin(), names.end());
}

// ---- a sub-folder asked for ------------------------------------------------

bool AtOrBelow(std::string_view path, std::string_view root) {
    if (root == "/") return !path.empty() && path[0] == '/';
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

std::vector<Entry> Restrict(const std::vector<Entry>& entries, const std::string& root, const View& view,
                            long long since, bool* rootNew) {
    // The paths that held an entry at T: where every moved entry was, and
    // where every deleted one was (the same second as T counts as there).
    std::set<std::string> heldAtT;
    for (const Entry& e : entries)
        if (e.status == 'R') heldAtT.insert(e.from);
    const std::vector<const Event*> moves = Moves(view);
    std::vector<Step> trail;
    for (const Event& e : view.events) {
        if (e.kind != 'D' || !e.pathKnown || !ThereAtT(e, since)) continue;
        trail.clear();
        HeldAtT(view, e, Undo(moves, e.path, e.seq, &trail), trail, since, &heldAtT);
    }

    // Root itself moved into place was somewhere else at T, and so was all
    // it holds: for the copy of root, that came in from outside.
    auto fromIn = [&](const Entry& e) { return AtOrBelow(e.from, root) && e.from != root && e.path != root; };
    std::set<std::string> crossedIn, nowPaths;
    for (const Entry& e : entries)
        if (e.status == 'R' && AtOrBelow(e.path, root) && !fromIn(e)) crossedIn.insert(e.path);
    std::vector<Entry> kept;
    for (const Entry& e : entries) {
        if (!AtOrBelow(e.path, root) && !(e.status == 'R' && fromIn(e))) continue;
        if (e.status != 'R') {
            // The M that follows a move in: the move's own line says it.
            if (e.status == 'M' && crossedIn.count(e.path)) continue;
            kept.push_back(e);
        } else if (!AtOrBelow(e.path, root)) {
            kept.push_back({'D', e.from, "", e.row, nullptr});
        } else if (!fromIn(e)) {
            kept.push_back({heldAtT.count(e.path) ? 'M' : 'A', e.path, "", e.row, nullptr});
        } else {
            kept.push_back(e);
        }
    }
    // A path left by an entry that moved out may hold another entry now: it
    // is then on that entry's line alone.
    // A D line beside a path's own line stays while a kept R line still
    // takes a folder above it (within root).
    std::set<std::string> takenFrom;
    for (const Entry& e : kept) {
        if (e.status != 'D') nowPaths.insert(e.path);
        if (e.status == 'R') takenFrom.insert(e.from);
    }
    std::set<std::string> gone;
    size_t n = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        const Entry& e = kept[i];
        if (e.status == 'D' && ((nowPaths.count(e.path) && !(e.beside && BelowOneOf(e.path, takenFrom))) ||
                                !gone.insert(e.path).second))
            continue;
        if (n != i) kept[n] = std::move(kept[i]);
        ++n;
    }
    kept.resize(n);
    std::stable_sort(kept.begin(), kept.end(), PathOrder);
    if (rootNew) {
        *rootNew = false;
        for (const Entry& e : kept)
            if (e.path == root && e.status == 'A') *rootNew = true;
    }
    return kept;
}

std::vector<std::string> RestrictNames(std::vector<std::string> names, const std::string& root) {
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& n) { return !AtOrBelow(n, root); }),
                names.end());
    return names;
}

}  // namespace changes
