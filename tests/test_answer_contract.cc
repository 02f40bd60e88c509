// The backup agent's answer against its contract, on real loop volumes
// (ext4, xfs, btrfs) in a private mount namespace under a real
// `dccatalog watch`. A copy of the tree is made at T (T taken as an agent
// takes it: the second in which the copy starts); after a seeded random
// workload (live, across an orderly stop with changes meanwhile, or across
// SIGKILL at a random moment with changes while nothing watched) the answer
// of `changed --since T --all -0` is applied to that copy by the documented
// steps, and then
//   - the copy equals the tree: every path, type, content, mode, owner,
//     mtime and symlink target;
//   - every path that held an entry at T and holds none now is on a D line
//     or is an R line's old path;
//   - the letters hold: A only for a path that held no entry at T, M and an
//     R line's old path only for one that held one, D only for a path that
//     holds none now, or beside the path's own line when its entry at T lay
//     in a folder an R line moves and did not go with it (within the second
//     of T the order of changes cannot be told: an entry changed in that
//     second, as the catalogue stamps it, may be named either way).
// Also checkouts across a small git repository's history (live, after
// SIGKILL, after an orderly stop): every path `git diff --name-status
// --no-renames` names is on the right line. And the oracle itself, on plain
// trees: a right answer keeps the contract, one with a line left out does
// not.
//
// Every violation is printed on a line of its own beginning with "oracle:",
// with the file system, the seed and the cycle, so a failure reproduces:
// DCCATALOG_ORACLE_SEED=S (default 1) and DCCATALOG_ORACLE_CYCLES=N
// (default 3) set them; DCCATALOG_ORACLE_KEEP=DIR keeps the answer, the
// violations and the watch's log of every cycle that violates the contract.
// bench/answer_oracle.sh runs many cycles. Needs root, mount namespaces,
// loop devices, the mkfs of each file system and fanotify file-system
// marks; skipped otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/fixtures.h"
#include "support/random_workload.h"
#include "support/watch_process.h"

namespace {

using dctest::ReadFile;
using Result = dctest::ToolResult;

// ---- Trees ------------------------------------------------------------------

using dcwork::Entry;
using dcwork::Join;
using dcwork::Parent;
using dcwork::ReadAll;
using dcwork::ReadTree;
using dcwork::ReadTreeInto;
using dcwork::Tree;
using dcwork::Workload;

size_t Depth(const std::string& rel) { return rel.empty() ? 0 : std::count(rel.begin(), rel.end(), '/') + 1; }


void RemoveAll(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    dctest::RemoveTree(path);
}

void MakeParents(const std::string& root, const std::string& rel) {
    std::string p = Parent(rel);
    if (p.empty()) return;
    struct stat st;
    if (lstat(Join(root, p).c_str(), &st) == 0) return;
    MakeParents(root, p);
    mkdir(Join(root, p).c_str(), 0755);
}

const char* Kind(mode_t m) {
    if (S_ISREG(m)) return "file";
    if (S_ISDIR(m)) return "folder";
    if (S_ISLNK(m)) return "symlink";
    return "other";
}

std::string Printable(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char b[8];
            snprintf(b, sizeof b, "\\%03o", c);
            o += b;
        } else {
            o += static_cast<char>(c);
        }
    }
    return o.empty() ? "." : o;
}

// ---- The answer and its steps ----------------------------------------------

struct Line {
    char status = 0;
    std::string path, from;  // relative; from for R only
};

// The lines of `changed --all -0` below root; false when they cannot be read.
bool ParseAnswer(const std::string& out, const std::string& root, std::vector<Line>* lines, std::string* why) {
    std::vector<std::string> f;
    size_t i = 0;
    while (i < out.size()) {
        size_t z = out.find('\0', i);
        if (z == std::string::npos) {
            *why = "an unterminated field at byte " + std::to_string(i);
            return false;
        }
        f.push_back(out.substr(i, z - i));
        i = z + 1;
    }
    auto rel = [&](const std::string& p, std::string* r) {
        if (p == root) {
            r->clear();
            return true;
        }
        if (p.compare(0, root.size() + 1, root + "/") != 0) return false;
        *r = p.substr(root.size() + 1);
        return true;
    };
    for (size_t k = 0; k < f.size();) {
        Line l;
        if (f[k].size() != 1 || !strchr("AMDR", f[k][0])) {
            *why = "field " + std::to_string(k) + " is not a status letter: " + Printable(f[k]);
            return false;
        }
        l.status = f[k][0];
        size_t need = l.status == 'R' ? 3 : 2;
        if (k + need > f.size()) {
            *why = "a line cut short at its end";
            return false;
        }
        if (l.status == 'R') {
            if (!rel(f[k + 1], &l.from) || !rel(f[k + 2], &l.path)) {
                *why = "an R line outside the tree: " + Printable(f[k + 1]) + " " + Printable(f[k + 2]);
                return false;
            }
        } else if (!rel(f[k + 1], &l.path)) {
            *why = "a line outside the tree: " + Printable(f[k + 1]);
            return false;
        }
        lines->push_back(l);
        k += need;
    }
    return true;
}

// Brings copy from T to now by the documented steps: take the entries of
// every R line from their old paths, remove every D path and every R old
// path, put the R entries at their new paths, then store every A and M path
// (as a copier does: a new file, not a write through the copy's other hard
// links; a folder's attributes after its content). stash: an empty folder
// on the copy's file system.
// Returns the R lines whose old path the copy does not hold (their entries
// are then not put anywhere).
std::vector<const Line*> ApplySteps(const std::vector<Line>& lines, const std::string& tree, const std::string& copy,
                                    const std::string& stash) {
    std::vector<const Line*> untaken;
    std::vector<const Line*> moves, stores, leaving;
    for (const Line& l : lines) {
        if (l.status == 'R') moves.push_back(&l), leaving.push_back(&l);
        if (l.status == 'D') leaving.push_back(&l);
        if (l.status == 'A' || l.status == 'M') stores.push_back(&l);
    }
    // Deepest first, so what a folder held at T is taken or removed at its
    // own path before the folder itself is taken or removed.
    auto from = [](const Line* l) -> const std::string& { return l->status == 'R' ? l->from : l->path; };
    std::stable_sort(leaving.begin(), leaving.end(),
                     [&](const Line* a, const Line* b) { return Depth(from(a)) > Depth(from(b)); });
    std::map<const Line*, std::string> taken;
    std::vector<std::pair<const Line*, struct stat>> movedFolders;  // their times as the copy held them
    int n = 0;
    // The times of the copy's folders before anything is taken out of them.
    std::map<const Line*, struct stat> held;
    for (const Line* m : leaving) {
        struct stat st;
        if (m->status == 'R' && lstat(Join(copy, m->from).c_str(), &st) == 0) held[m] = st;
    }
    for (const Line* m : leaving) {
        if (m->status == 'D') {
            RemoveAll(Join(copy, m->path));
            continue;
        }
        std::string to = stash + "/" + std::to_string(n++);
        auto h = held.find(m);
        if (h != held.end() && rename(Join(copy, m->from).c_str(), to.c_str()) == 0) {
            taken[m] = to;
            if (S_ISDIR(h->second.st_mode)) movedFolders.push_back({m, h->second});
        } else {
            untaken.push_back(m);
        }
    }
    std::stable_sort(moves.begin(), moves.end(),
                     [](const Line* a, const Line* b) { return Depth(a->path) < Depth(b->path); });
    for (const Line* m : moves) {
        auto it = taken.find(m);
        if (it == taken.end()) continue;
        MakeParents(copy, m->path);
        RemoveAll(Join(copy, m->path));
        rename(it->second.c_str(), Join(copy, m->path).c_str());
    }
    // A moved folder is the same entry with the same times: taking its
    // content out and putting it back does not change them.
    std::stable_sort(movedFolders.begin(), movedFolders.end(),
                     [](const auto& a, const auto& b) { return Depth(a.first->path) > Depth(b.first->path); });
    for (const auto& [m, st] : movedFolders) {
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        utimensat(AT_FDCWD, Join(copy, m->path).c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    std::stable_sort(stores.begin(), stores.end(),
                     [](const Line* a, const Line* b) { return Depth(a->path) < Depth(b->path); });
    std::vector<std::pair<std::string, struct stat>> folders;
    for (const Line* s : stores) {
        std::string src = Join(tree, s->path), dst = Join(copy, s->path);
        struct stat st, cst;
        if (lstat(src.c_str(), &st) != 0) continue;
        MakeParents(copy, s->path);
        bool have = lstat(dst.c_str(), &cst) == 0;
        if (S_ISDIR(st.st_mode)) {
            if (have && !S_ISDIR(cst.st_mode)) RemoveAll(dst), have = false;
            if (!have) mkdir(dst.c_str(), 0700);
            folders.push_back({s->path, st});
            continue;
        }
        // A file is replaced by a new one (not written through the copy's
        // other names of it); its folder's times stay as they were, as the
        // tree's do when a file is rewritten in place.
        struct stat pst;
        const std::string parent = Join(copy, Parent(s->path));
        const bool keepParent = lstat(parent.c_str(), &pst) == 0;
        struct ParentTimes {
            const std::string& path;
            const struct stat& st;
            bool keep;
            ~ParentTimes() {
                struct timespec pts[2] = {st.st_atim, st.st_mtim};
                if (keep) utimensat(AT_FDCWD, path.c_str(), pts, AT_SYMLINK_NOFOLLOW);
            }
        } parentTimes{parent, pst, keepParent};
        if (have) RemoveAll(dst);
        if (S_ISREG(st.st_mode)) {
            std::string data;
            ReadAll(src, &data);
            int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            if (write(fd, data.data(), data.size()) != (ssize_t)data.size()) ADD_FAILURE() << "cannot write " << dst;
            close(fd);
        } else if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t k = readlink(src.c_str(), buf, sizeof buf);
            if (k < 0 || symlink(std::string(buf, k).c_str(), dst.c_str()) != 0) continue;
        } else {
            continue;
        }
        if (lchown(dst.c_str(), st.st_uid, st.st_gid) != 0) ADD_FAILURE() << "cannot chown " << dst;
        if (!S_ISLNK(st.st_mode)) chmod(dst.c_str(), st.st_mode & 07777);
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        utimensat(AT_FDCWD, dst.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    std::reverse(folders.begin(), folders.end());
    for (auto& [rel, st] : folders) {
        std::string dst = Join(copy, rel);
        if (lchown(dst.c_str(), st.st_uid, st.st_gid) != 0) ADD_FAILURE() << "cannot chown " << dst;
        chmod(dst.c_str(), st.st_mode & 07777);
    }
    // Times last: the steps above change the folders' own mtimes.
    for (const Line* s : stores) {
        struct stat st;
        if (lstat(Join(tree, s->path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        struct timespec ts[2] = {st.st_atim, st.st_mtim};
        utimensat(AT_FDCWD, Join(copy, s->path).c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    return untaken;
}

// The contract's violations of the answer lines for a copy made at T whose
// state is atT (lstat of the tree when the copy was made), the copy after
// the steps, and the tree now. One "KIND path: detail" string each.
std::vector<std::string> Violations(const std::vector<Line>& lines, const Tree& atT, time_t t, const Tree& copy,
                                    const Tree& now,
                                    const std::function<bool(const std::string&)>& namedInSecondT = {}) {
    auto named = [&](const std::string& p) { return namedInSecondT && namedInSecondT(p); };
    std::vector<std::string> v;
    auto add = [&](const std::string& kind, const std::string& path, const std::string& detail) {
        v.push_back(kind + " " + Printable(path) + (detail.empty() ? "" : ": " + detail));
    };
    // The copy against the tree.
    for (const auto& [p, e] : now) {
        auto c = copy.find(p);
        if (c == copy.end()) {
            add("copy-missing", p, std::string(Kind(e.mode)) + " not in the copy");
            continue;
        }
        const Entry& g = c->second;
        if ((g.mode & S_IFMT) != (e.mode & S_IFMT)) {
            add("copy-type", p, std::string("copy has a ") + Kind(g.mode) + ", tree a " + Kind(e.mode));
            continue;
        }
        if (g.data != e.data)
            add(S_ISLNK(e.mode) ? "copy-target" : "copy-content", p,
                std::to_string(g.data.size()) + " bytes in the copy, " + std::to_string(e.data.size()) + " in the tree");
        if (!S_ISLNK(e.mode) && (g.mode & 07777) != (e.mode & 07777)) {
            char b[64];
            snprintf(b, sizeof b, "copy %04o, tree %04o", g.mode & 07777, e.mode & 07777);
            add("copy-mode", p, b);
        }
        if (g.uid != e.uid || g.gid != e.gid)
            add("copy-owner", p,
                "copy " + std::to_string(g.uid) + ":" + std::to_string(g.gid) + ", tree " + std::to_string(e.uid) + ":" +
                    std::to_string(e.gid));
        if (g.mtime.tv_sec != e.mtime.tv_sec || g.mtime.tv_nsec != e.mtime.tv_nsec)
            add("copy-mtime", p,
                std::string(Kind(e.mode)) + " copy " + std::to_string(g.mtime.tv_sec) + "." +
                    std::to_string(g.mtime.tv_nsec) + ", tree " + std::to_string(e.mtime.tv_sec) + "." +
                    std::to_string(e.mtime.tv_nsec));
    }
    for (const auto& [p, g] : copy)
        if (!now.count(p)) add("copy-extra", p, std::string(Kind(g.mode)) + " in the copy, not in the tree");
    // Gone paths.
    std::set<std::string> goneNamed;
    for (const Line& l : lines) {
        if (l.status == 'D') goneNamed.insert(l.path);
        if (l.status == 'R') goneNamed.insert(l.from);
    }
    for (const auto& [p, e] : atT)
        if (!now.count(p) && !goneNamed.count(p))
            add("gone-unlisted", p, std::string(Kind(e.mode)) + " held at T, gone now, on no D line or R old path");
    // Letters. Within the second of T an entry may have changed before the
    // copy was made and again after; its letter then cannot be told.
    auto changedInSecondT = [&](const std::string& p) {
        auto it = atT.find(p);
        return it != atT.end() && (it->second.ctime >= t || it->second.mtime.tv_sec >= t);
    };
    // A name's folder (or, when that is new too, the nearest folder above
    // it that held an entry at T) changed in the second of T.
    auto folderChangedInSecondT = [&](const std::string& p) {
        std::string f = p;
        do {
            f = Parent(f);
            auto it = atT.find(f);
            if (it != atT.end()) return it->second.mtime.tv_sec >= t || it->second.ctime >= t;
        } while (!f.empty());
        return true;
    };
    // A path whose entry at T lay below a folder an R line takes, and did
    // not go with it, is D before its own line when it holds an entry now.
    std::set<std::string> takenFrom;
    for (const Line& l : lines)
        if (l.status == 'R') takenFrom.insert(l.from);
    auto belowTaken = [&](const std::string& p) {
        for (std::string f = Parent(p); !f.empty(); f = Parent(f))
            if (takenFrom.count(f)) return true;
        return false;
    };
    // One line a path; a moved entry that also changed has its R line and
    // an M line of the new path; a D line beside a path's own line comes
    // first.
    std::map<std::string, std::string> seen;
    for (const Line& l : lines) {
        std::string& had = seen[l.path];
        had += l.status;
        static const std::set<std::string> twice = {"RM", "DA", "DM", "DR", "DRM"};
        if (had.size() >= 2 && !twice.count(had)) add("letter-twice", l.path, "lines " + had + " for the path");
        switch (l.status) {
            case 'A':
                if (atT.count(l.path) && !changedInSecondT(l.path) && !named(l.path))
                    add("letter-A-existed", l.path, "A for a path that held an entry at T");
                if (!now.count(l.path)) add("letter-A-gone", l.path, "A for a path that holds nothing now");
                break;
            case 'M':
                // An M line after an R line is of the R's new path.
                if (!atT.count(l.path) && seen[l.path] != "RM" && !folderChangedInSecondT(l.path) && !named(l.path))
                    add("letter-M-new", l.path, "M for a path that held no entry at T");
                if (!now.count(l.path)) add("letter-M-gone", l.path, "M for a path that holds nothing now");
                break;
            case 'D':
                if (now.count(l.path) && !((atT.count(l.path) || named(l.path)) && belowTaken(l.path)))
                    add("letter-D-exists", l.path, "D for a path that holds an entry now");
                break;
            case 'R':
                if (!atT.count(l.from) && !folderChangedInSecondT(l.from) && !named(l.from))
                    add("letter-R-from-new", l.from, "R from a path that held no entry at T (to " + Printable(l.path) + ")");
                if (!now.count(l.path)) add("letter-R-to-gone", l.path, "R to a path that holds nothing now");
                break;
        }
    }
    return v;
}

// ---- The fixture -----------------------------------------------------------

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* e = getenv(name);
    return e && *e ? strtoull(e, nullptr, 10) : fallback;
}

struct Snapshot {
    int cycle;
    time_t t;
    std::string copy;  // the copy made at t (kept as made)
    Tree atT;          // lstat of the tree when it was made
};

class AnswerContractTest : public dctest::ToolProcessTest, public ::testing::WithParamInterface<const char*> {
protected:
    AnswerContractTest() : ToolProcessTest(dctest::ToolBinary()) {}

    void SetUp() override {
        const std::string fs = GetParam();
        if (geteuid() != 0) GTEST_SKIP() << "the watch needs root (fanotify marks, mounts)";
        if (system(("command -v mkfs." + fs + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "no mkfs." << fs;
        if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        seed_ = EnvNumber("DCCATALOG_ORACLE_SEED", 1);
        cycles_ = static_cast<int>(EnvNumber("DCCATALOG_ORACLE_CYCLES", 3));
        if (const char* k = getenv("DCCATALOG_ORACLE_KEEP")) keep_ = k;
        syncBeforeStop_ = EnvNumber("DCCATALOG_ORACLE_SYNC_BEFORE_STOP", 0) != 0;
        mp_ = tmp_ / "vol";
        db_ = tmp_ / "db";
        // xfs wants 300 MiB at least; the images are sparse.
        const std::string img = tmp_ / "img";
        ASSERT_EQ(Run({"truncate", "-s", fs == "xfs" ? "320M" : "160M", img}).status, 0);
        std::vector<std::string> mkfs = {"mkfs." + fs};
        mkfs.push_back(fs == "ext4" ? "-F" : "-f");
        if (fs == "ext4") mkfs.push_back("-q");
        mkfs.push_back(img);
        Result m = Run(mkfs);
        ASSERT_EQ(m.status, 0) << m.out;
        dctest::MakeDirs(mp_);
        Result r = Run({"mount", "-o", "loop", img, mp_});
        if (r.status != 0) GTEST_SKIP() << "cannot mount a loop " << fs << " volume: " << r.out;
        mounted_ = true;
        const std::string why = dctest::FanotifyMarksMissing(mp_);
        if (!why.empty()) GTEST_SKIP() << why;
    }

    void TearDown() override {
        ToolProcessTest::TearDown();
        if (mounted_) umount2(mp_.c_str(), MNT_DETACH);
    }

    Result Run(const std::vector<std::string>& argv) {
        Result r;
        const std::string out = tmp_ / "cmd.out";
        r.status = dctest::RunProcess(argv, out, out);
        r.out = ReadFile(out);
        return r;
    }

    void Start(bool reconciles) {
        std::vector<std::string> args = {"--stats-interval", "0", "--db", db_};
        // Extra watch options for a run of the benchmark (--commit-seconds 1).
        std::istringstream extra(getenv("DCCATALOG_ORACLE_WATCH_ARGS") ? getenv("DCCATALOG_ORACLE_WATCH_ARGS") : "");
        for (std::string a; extra >> a;) args.push_back(a);
        args.push_back(mp_);
        const time_t started = time(nullptr);
        ASSERT_TRUE(Launch(args)) << Log();
        if (reconciles) {
            // Trusted databases are reconciled; a start that rebuilds them
            // (its store starts anew) is a violation of its own, and an
            // answer since an earlier T must then exit 4.
            const std::string rebuild = "rebuilding the catalogue of ";
            ASSERT_TRUE(WaitFor([&] {
                const std::string log = Log();
                return log.find("reconciled ") != std::string::npos ||
                       (log.find(rebuild) != std::string::npos && log.find(startText_) != std::string::npos);
            })) << Log();
            const std::string log = Log();
            if (log.find("reconciled ") == std::string::npos) {
                rebuiltAt_ = started;
                size_t at = log.find(rebuild), from = log.rfind('\n', at);
                pending_.push_back("rebuilt-at-restart: " +
                                   log.substr(from == std::string::npos ? 0 : from + 1,
                                              log.find('\n', at) - (from == std::string::npos ? 0 : from + 1)));
            }
        }
    }

    // The copy of the tree made now, with T the second it starts in.
    Snapshot Take(int cycle) {
        Snapshot s;
        s.cycle = cycle;
        s.t = time(nullptr);
        s.atT = ReadTree(mp_, false);
        s.copy = tmp_ / ("snap" + std::to_string(cycle));
        Result r = Run({"cp", "-a", mp_, s.copy});
        EXPECT_EQ(r.status, 0) << r.out;
        return s;
    }

    // Checks the answer since s.t; prints and returns the violations.
    size_t Check(const Snapshot& s, const std::string& label) {
        const std::string work = tmp_ / "work", stash = tmp_ / "stash";
        dctest::RemoveTree(work);
        dctest::RemoveTree(stash);
        dctest::MakeDirs(stash);
        Result c = RunTool({"changed", "--db", db_, "--since", std::to_string(s.t), "--all", "-0", mp_});
        std::vector<std::string> v;
        std::vector<Line> lines;
        std::string why;
        v.insert(v.end(), pending_.begin(), pending_.end());
        pending_.clear();
        if (c.status == 4 && s.t <= rebuiltAt_) {
            printf("oracle: fs=%s seed=%llu %s since-cycle=%d T=%lld: exit 4 (rebuilt after T), not checked: %zu "
                   "violations\n",
                   GetParam(), static_cast<unsigned long long>(seed_), label.c_str(), s.cycle, (long long)s.t,
                   v.size());
            for (const std::string& x : v) printf("oracle:   %s\n", x.c_str());
            if (!v.empty()) report_ += label + ":\n  " + v[0] + "\n";
            return v.size();
        }
        // After a kill, what the watch had not committed is lost, and the
        // pass at the restart sees only the disk: for a T after the last
        // commit the answer must say it is incomplete. Such a window starts
        // at or before T, and never before a commit this test saw (the
        // query just before the stop).
        const std::string lostText = ": not watched from ";
        const size_t lostAt = c.status == 4 ? c.err.find(lostText) : std::string::npos;
        if (lostAt != std::string::npos) {
            const long long from = atoll(c.err.c_str() + lostAt + lostText.size());
            const size_t untilAt = c.err.find(" until ", lostAt);
            const long long until = untilAt == std::string::npos ? 0 : atoll(c.err.c_str() + untilAt + 7);
            if (from > s.t || until <= s.t)
                v.push_back("lost-window-not-at-T: the window is " + std::to_string(from) + " to " +
                            std::to_string(until));
            // The last query answered before the kill that lost the window
            // (before its restart, so before its end) committed everything
            // until then.
            long long seen = 0;
            for (time_t q : commitsSeen_)
                if (q < until && q > seen) seen = q;
            if (from < seen)
                v.push_back("lost-window-before-a-commit: the window starts at " + std::to_string(from) +
                            ", before the query at " + std::to_string(seen));
            printf("oracle: fs=%s seed=%llu %s since-cycle=%d T=%lld: exit 4 (after the last commit before the kill, "
                   "from %lld), not checked: %zu violations\n",
                   GetParam(), static_cast<unsigned long long>(seed_), label.c_str(), s.cycle, (long long)s.t, from,
                   v.size());
            for (const std::string& x : v) printf("oracle:   %s\n", x.c_str());
            if (!v.empty()) report_ += label + ":\n  " + v[0] + "\n";
            return v.size();
        }
        if (c.status == 0) ++exactChecks_;
        if (c.status != 0) v.push_back("exit " + std::to_string(c.status) + ": " + c.err);
        if (c.status == 0 && s.t <= rebuiltAt_)
            v.push_back("complete-after-rebuild: the catalogue was rebuilt after T, yet the answer exits 0");
        if (c.status == 3) {
            // What the catalogue holds wrong, as verify tells it.
            Result vr = RunTool({"verify", "--db", db_, mp_}, true);
            std::vector<std::string> vl = dctest::SplitText(vr.out, '\n');
            for (size_t i = 0; i < vl.size() && i < 8; ++i) v.push_back("verify: " + vl[i]);
        }
        if (!ParseAnswer(c.out, mp_, &lines, &why)) v.push_back("answer unreadable: " + why);
        Result cp = Run({"cp", "-a", s.copy, work});
        EXPECT_EQ(cp.status, 0) << cp.out;
        std::vector<const Line*> untaken = ApplySteps(lines, mp_, work, stash);
        std::vector<std::string> found =
            Violations(lines, s.atT, s.t, ReadTree(work, true), ReadTree(mp_, true),
                       [&](const std::string& p) { return workload_ && workload_->NamedInSecond(s.t, p); });
        v.insert(v.end(), found.begin(), found.end());
        // The cause of a missing entry, when it is this: the steps take an
        // R entry from a path the copy made at T does not hold.
        for (const Line* l : untaken) {
            bool stored = false;
            for (const Line& o : lines) stored |= (o.status == 'A' || o.status == 'M') && o.path == l->path;
            if (!stored)
                v.push_back("R-old-not-in-copy " + Printable(l->from) + ": the copy holds nothing there (R to " +
                            Printable(l->path) + ", not stored as A or M)");
        }
        std::ostringstream head;
        head << "fs=" << GetParam() << " seed=" << seed_ << " " << label << " since-cycle=" << s.cycle
             << " T=" << s.t << " lines=" << lines.size() << ": " << v.size() << " violations";
        printf("oracle: %s\n", head.str().c_str());
        for (const std::string& x : v) printf("oracle:   %s\n", x.c_str());
        fflush(stdout);
        if (!v.empty()) {
            report_ += head.str() + "\n";
            for (size_t i = 0; i < v.size() && i < 12; ++i) report_ += "  " + v[i] + "\n";
            if (!keep_.empty()) Keep(label, s, c.out, v);
        }
        return v.size();
    }

    void Keep(const std::string& label, const Snapshot& s, const std::string& answer,
              const std::vector<std::string>& v) {
        std::string dir = keep_ + "/" + GetParam() + "-seed" + std::to_string(seed_) + "-" + label + "-since" +
                          std::to_string(s.cycle);
        std::replace(dir.begin() + keep_.size(), dir.end(), ' ', '_');
        std::replace(dir.begin() + keep_.size(), dir.end(), '=', '_');
        dctest::MakeDirs(dir);
        std::string text;
        for (const std::string& x : v) text += x + "\n";
        dctest::WriteFile(dir + "/violations", text);
        std::string lines = answer;
        std::replace(lines.begin(), lines.end(), '\0', '\t');
        dctest::WriteFile(dir + "/answer", lines);
        std::string logs;
        for (int i = 1; i <= runs_; ++i) logs += "==== watch" + std::to_string(i) + "\n" + ReadFile(tmp_ / ("watch" + std::to_string(i) + ".err"));
        dctest::WriteFile(dir + "/watch.log", logs);
        auto listing = [](const Tree& t) {
            std::string o;
            for (const auto& [p, e] : t) {
                char b[128];
                snprintf(b, sizeof b, "ino=%llu %s %04o %u:%u mtime=%lld.%09ld ctime=%lld ",
                         (unsigned long long)e.ino, Kind(e.mode), e.mode & 07777, e.uid, e.gid,
                         (long long)e.mtime.tv_sec, e.mtime.tv_nsec, (long long)e.ctime);
                o += b + Printable(p) + "\n";
            }
            return o;
        };
        Run({"cp", "-a", db_, dir + "/db"});
        dctest::WriteFile(dir + "/at-T", listing(s.atT));
        dctest::WriteFile(dir + "/now", listing(ReadTree(mp_, false)));
    }

    // Checks against the last few copies, so a T several cycles back is
    // checked too.
    size_t CheckAll(const std::string& label) {
        size_t n = 0;
        for (const Snapshot& s : snaps_) n += Check(s, label);
        return n;
    }

    void Remember(Snapshot s) {
        snaps_.push_back(std::move(s));
        if (snaps_.size() > 3) {
            dctest::RemoveTree(snaps_.front().copy);
            snaps_.pop_front();
        }
    }

    enum class Stopping { kLive, kOrderly, kKill };

    void Cycles(Stopping how) {
        Workload w(mp_, seed_);
        workload_ = &w;
        struct Forget {
            Workload*& w;
            ~Forget() { w = nullptr; }
        } forget{workload_};
        w.Steps(150);
        ASSERT_NO_FATAL_FAILURE(Start(false));
        // The store holds every change from the second after the scan's
        // walk: every T is after it.
        const time_t watching = time(nullptr);
        ASSERT_TRUE(WaitFor([&] { return time(nullptr) > watching; }));
        size_t total = 0;
        for (int c = 0; c < cycles_; ++c) {
            // The seed of cycle c's own draws (the workload runs on as one
            // stream from the test's seed).
            std::mt19937_64& rng = w.rng();
            w.Steps(static_cast<int>(rng() % 40));  // just before T
            if (how == Stopping::kKill && c % 2 == 1) {
                // T of this cycle after the window the last kill lost,
                // which ends in the second after its restart's pass.
                const time_t now = time(nullptr);
                ASSERT_TRUE(WaitFor([&] { return time(nullptr) > now; }));
            }
            Remember(Take(c));
            {
                // Times are whole seconds: a change in the second of T may
                // or may not be in a copy made in it, and the answer takes
                // such an entry as there at T (M, not A). The workload after
                // the copy starts in a later second, so every letter is exact.
                const time_t t = snaps_.back().t;
                ASSERT_TRUE(WaitFor([&] { return time(nullptr) > t; }));
            }
            const int before = static_cast<int>(rng() % 200), down = static_cast<int>(rng() % 40),
                      after = static_cast<int>(rng() % 40);
            const int delayMs = static_cast<int>(rng() % 300);
            std::string label = "cycle=" + std::to_string(c);
            if (how == Stopping::kLive) {
                std::atomic<bool> done{false};
                std::thread timer([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                    done.store(true);
                });
                w.StepsUntil(done, before);
                timer.join();
                w.Steps(down);
                label += " live";
            } else {
                std::atomic<bool> done{false};
                int status = -1;
                const int sig = how == Stopping::kKill ? SIGKILL : SIGTERM;
                // Every second kill comes after a query in a later second
                // than T: that T is then before what the kill loses, and its
                // answer is checked in full.
                const bool pastT = how == Stopping::kKill && c % 2 == 1;
                const time_t t = snaps_.back().t;
                std::thread stopper([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                    while (pastT && time(nullptr) <= t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    // A query commits what the watch applied so far: with
                    // it, what a kill loses is only the last moments.
                    if (syncBeforeStop_ || pastT) {
                        const time_t asked = time(nullptr);
                        if (RunTool({"changed", "--db", db_, "--since", "0", mp_}).status == 0)
                            commitsSeen_.push_back(asked);
                    }
                    status = Stop(sig);
                    done.store(true);
                });
                w.StepsUntil(done, before);
                stopper.join();
                ASSERT_EQ(status, how == Stopping::kKill ? 128 + SIGKILL : 0) << Log();
                w.Steps(down);  // while nothing watches
                ASSERT_NO_FATAL_FAILURE(Start(true));
                label += how == Stopping::kKill ? " kill" : " orderly-stop";
            }
            w.Steps(after);
            total += CheckAll(label);
        }
        // The answers exact across a kill were checked too, not only the
        // ones that say the kill lost them: a T of an earlier cycle lies
        // before the commit of that cycle's own check.
        if (how == Stopping::kKill && cycles_ > 1) {
            EXPECT_GT(exactChecks_, 0u) << "no answer since a T before the last commit was checked";
        }
        EXPECT_EQ(total, 0u) << "the answer broke its contract (seed " << seed_ << ", DCCATALOG_ORACLE_SEED="
                             << seed_ << " reproduces the workload):\n"
                             << report_;
    }

    uint64_t seed_ = 1;
    Workload* workload_ = nullptr;  // while Cycles runs
    int cycles_ = 3;
    std::string mp_, db_, keep_, report_;
    bool mounted_ = false, syncBeforeStop_ = false;
    time_t rebuiltAt_ = 0;
    std::vector<time_t> commitsSeen_;  // queries the watch answered just before it was stopped
    size_t exactChecks_ = 0;     // answers that exited 0 and were checked
    std::vector<std::string> pending_;  // violations of a restart, reported with the next check
    std::deque<Snapshot> snaps_;
};

// Under a live watch.
TEST_P(AnswerContractTest, Live) { Cycles(Stopping::kLive); }

// Across an orderly stop, with changes while nothing watches.
TEST_P(AnswerContractTest, OrderlyStop) { Cycles(Stopping::kOrderly); }

// Across SIGKILL at a random moment of the workload, with changes while
// nothing watches.
TEST_P(AnswerContractTest, KilledAtRandomMoments) { Cycles(Stopping::kKill); }

// Checkouts across the history of a small repository built here, in the
// watched tree: every path `git diff --name-status --no-renames` names
// between the two checkouts is on the right line of the answer, and the
// whole answer keeps the contract.
class GitCheckoutTest : public AnswerContractTest {};

TEST_P(GitCheckoutTest, EveryPathGitNamesIsOnItsLine) {
    if (system("command -v git >/dev/null 2>&1") != 0) GTEST_SKIP() << "no git";
    const std::string repo = mp_ + "/repo";
    dctest::MakeDirs(repo);
    auto git = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", "-c",
                                         "commit.gpgsign=false"};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = Run(argv);
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    };
    git({"init", "-q"});
    std::mt19937_64 rng(seed_);
    std::vector<std::string> commits;
    std::vector<std::string> files;
    auto rfile = [&] { return files[rng() % files.size()]; };
    auto write = [&](const std::string& rel) {
        MakeParents(repo, rel);
        dctest::WriteFile(repo + "/" + rel, "v" + std::to_string(rng()) + "\n");
    };
    for (int i = 0; i < 30; ++i) {
        const unsigned op = files.size() < 6 ? 0 : rng() % 5;
        if (op == 0) {
            std::string rel = "src/m" + std::to_string(rng() % 4) + "/f" + std::to_string(rng() % 30) + ".c";
            if (std::find(files.begin(), files.end(), rel) == files.end()) files.push_back(rel);
            write(rel);
        } else if (op == 1) {
            write(rfile());
            write(rfile());
        } else if (op == 2) {
            std::string rel = rfile();
            git({"rm", "-q", rel});
            files.erase(std::find(files.begin(), files.end(), rel));
        } else if (op == 3) {
            std::string rel = rfile(), to = Parent(rel) + "/r" + std::to_string(rng() % 100) + ".c";
            if (std::find(files.begin(), files.end(), to) != files.end()) continue;
            git({"mv", rel, to});
            std::replace(files.begin(), files.end(), rel, to);
        } else {
            // A folder moved a level down or to another name.
            std::string dir = Parent(rfile());
            std::string to = rng() % 2 ? "lib/" + dir.substr(dir.rfind('/') + 1) + std::to_string(i) : dir + "x";
            struct stat st;
            if (lstat((repo + "/" + to).c_str(), &st) == 0) continue;
            MakeParents(repo, to);
            git({"mv", dir, to});
            for (std::string& f : files)
                if (f.compare(0, dir.size() + 1, dir + "/") == 0) f = to + f.substr(dir.size());
        }
        git({"add", "-A"});
        git({"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});
        commits.push_back(git({"rev-parse", "HEAD"}).substr(0, 40));
    }
    ASSERT_NO_FATAL_FAILURE(Start(false));
    std::string at = commits.back();
    size_t total = 0;
    for (int k = 0; k < 12; ++k) {
        std::string to = commits[rng() % commits.size()];
        // In a second of its own: the letters then tell what held an entry
        // at T exactly.
        const time_t next = time(nullptr) + 1;
        ASSERT_TRUE(WaitFor([&] { return time(nullptr) >= next; }));
        Snapshot s = Take(k);
        // Every fourth checkout while the watch is killed, every fourth
        // after an orderly stop; the others live.
        const int way = k % 4;
        if (way == 1) {
            // A query in a later second than T commits everything so far:
            // what the kill loses comes after T, and the answer since T is
            // exact across it.
            ASSERT_TRUE(WaitFor([&] { return time(nullptr) > s.t; }));
            RunTool({"changed", "--db", db_, "--since", "0", mp_});
            ASSERT_EQ(Stop(SIGKILL), 128 + SIGKILL);
        } else if (way == 3) {
            ASSERT_EQ(Stop(SIGTERM), 0) << Log();
        }
        git({"checkout", "-q", "--detach", to});
        if (way == 1 || way == 3) {
            ASSERT_NO_FATAL_FAILURE(Start(true));
        }
        Result c = RunTool({"changed", "--db", db_, "--since", std::to_string(s.t), "--all", "-0", mp_});
        std::vector<Line> lines;
        std::string why;
        EXPECT_TRUE(ParseAnswer(c.out, mp_, &lines, &why)) << why;
        std::map<std::string, std::set<char>> letter;
        for (const Line& l : lines) {
            letter[l.path].insert(l.status);
            if (l.status == 'R') letter[l.from].insert('r');
        }
        std::vector<std::string> v;
        for (const std::string& d : dctest::SplitText(git({"diff", "--name-status", "--no-renames", at, to}), '\n')) {
            if (d.size() < 3) continue;
            const char g = d[0];
            const std::string rel = "repo/" + d.substr(d.find('\t') + 1);
            const std::set<char>& got = letter[rel];
            bool ok = g == 'A' ? got.count('A') : g == 'M' ? got.count('M') : got.count('D') || got.count('r');
            if (!ok) {
                std::string have;
                for (char x : got) have += x;
                v.push_back(std::string("git-") + g + " " + rel + ": answer has '" + have + "'");
            }
        }
        static const char* const ways[] = {"live", "kill", "live", "orderly-stop"};
        printf("oracle: fs=%s seed=%llu checkout=%d %s git-diff: %zu violations\n", GetParam(),
               static_cast<unsigned long long>(seed_), k, ways[way], v.size());
        for (const std::string& x : v) printf("oracle:   %s\n", x.c_str());
        if (!v.empty()) {
            report_ += "checkout " + std::to_string(k) + " " + ways[way] + " " + at.substr(0, 8) + ".." + to.substr(0, 8) + "\n";
            for (const std::string& x : v) report_ += "  " + x + "\n";
        }
        total += v.size();
        Remember(std::move(s));
        total += Check(snaps_.back(), "checkout=" + std::to_string(k) + " " + ways[way]);
        at = to;
    }
    EXPECT_EQ(total, 0u) << "seed " << seed_ << ":\n" << report_;
}

// ---- A crash in the middle of a transaction --------------------------------

class HotJournalTest : public dctest::ToolProcessTest {
protected:
    HotJournalTest() : ToolProcessTest(dctest::ToolBinary()) {}
};

// A process killed while its transaction had written pages into the files
// database leaves a hot rollback journal (the watch keeps one transaction
// open between its commits, and a large one spills). The next start must
// roll it back and reconcile, keeping the change store, not take the
// databases for untrusted and rebuild them: a rebuild starts the store
// anew, so every earlier T loses its deletions and moves.
TEST_F(HotJournalTest, KillWithAHotJournalIsReconciledNotRebuilt) {
    const std::string why = WatchUnsupported();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string root = tmp_ / "tree", db = tmp_ / "db";
    dctest::MakeDirs(root);
    for (int i = 0; i < 3000; ++i) dctest::WriteFile(root + "/f" + std::to_string(i), "x");
    ASSERT_TRUE(Launch({"--stats-interval", "0", "--db", db, root})) << Log();
    ASSERT_EQ(Stop(SIGTERM), 0) << Log();
    // A child spills an update of every row into the file and dies without
    // committing, as a watch killed mid-transaction does.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* h = nullptr;
        if (sqlite3_open((db + "/.db.qz").c_str(), &h) != SQLITE_OK) _exit(2);
        sqlite3_exec(h, "PRAGMA cache_size=2; BEGIN; UPDATE FILES SET TIME=TIME+1;", nullptr, nullptr, nullptr);
        _exit(access((db + "/.db.qz-journal").c_str(), F_OK) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(dctest::ExitStatus(status), 0) << "no hot journal was left";
    ASSERT_TRUE(Launch({"--stats-interval", "0", "--db", db, root})) << Log();
    ASSERT_TRUE(WaitFor([&] {
        return Log().find("reconciled ") != std::string::npos || Log().find("rebuilding") != std::string::npos;
    })) << Log();
    EXPECT_EQ(Log().find("rebuilding"), std::string::npos) << Log();
    EXPECT_NE(Log().find("reconciled "), std::string::npos) << Log();
}

// ---- Entries born after T ---------------------------------------------------

// What an agent's copy, made a moment after T, may hold: entries created
// after T. Their D lines and letters under a live watch, each case on a
// fresh tree: the lines the answer must hold for these paths (and nothing
// else for them).
struct BornAfterT {
    const char* name;
    // Runs after T; sync asks the watch (every record so far applied).
    std::function<void(const std::string& root, const std::function<void()>& sync)> change;
    std::map<std::string, std::string> lines;  // path -> its letters, in answer order
};

void PrintTo(const BornAfterT& c, std::ostream* os) { *os << c.name; }

class BornAfterTTest : public dctest::ToolProcessTest, public ::testing::WithParamInterface<BornAfterT> {
protected:
    BornAfterTTest() : ToolProcessTest(dctest::ToolBinary()) {}
};

TEST_P(BornAfterTTest, LinesOfEntriesBornAfterT) {
    const std::string why = WatchUnsupported();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string root = tmp_ / "tree", db = tmp_ / "db";
    dctest::MakeDirs(root + "/keep");
    ASSERT_TRUE(Launch({"--stats-interval", "0", "--db", db, root})) << Log();
    // T after the watch's horizon (the second after its scan), and the
    // changes in a later second than T: an entry born in T's own second
    // counts as there at T.
    const time_t t = time(nullptr) + 1;
    ASSERT_TRUE(WaitFor([&] { return time(nullptr) > t; }));
    auto sync = [&] { RunTool({"changed", "--db", db, "--since", "0", root}); };
    GetParam().change(root, sync);
    Result c = RunTool({"changed", "--db", db, "--since", std::to_string(t), "--all", "-0", root});
    ASSERT_EQ(c.status, 0) << c.err;
    std::vector<Line> lines;
    std::string parseError;
    ASSERT_TRUE(ParseAnswer(c.out, root, &lines, &parseError)) << parseError;
    std::map<std::string, std::string> got;
    for (const Line& l : lines)
        if (GetParam().lines.count(l.path)) got[l.path] += l.status;
    EXPECT_EQ(got, GetParam().lines) << Log();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BornAfterTTest,
    ::testing::Values(
        // Created and removed before the watch applied either record.
        BornAfterT{"CreatedAndRemovedAtOnce",
                   [](const std::string& r, const std::function<void()>&) {
                       dctest::WriteFile(r + "/quick", "x");
                       unlink((r + "/quick").c_str());
                       dctest::MakeDirs(r + "/dq/sub");
                       dctest::WriteFile(r + "/dq/sub/f", "x");
                       dctest::RemoveTree(r + "/dq");
                   },
                   {{"quick", "D"}, {"dq", "D"}, {"dq/sub", "D"}, {"dq/sub/f", "D"}}},
        // Created (and applied), removed, created again: the name held no
        // entry at T, so it is new.
        BornAfterT{"CreatedRemovedAndCreatedAgain",
                   [](const std::string& r, const std::function<void()>& sync) {
                       dctest::WriteFile(r + "/x", "a");
                       dctest::MakeDirs(r + "/y");
                       sync();
                       unlink((r + "/x").c_str());
                       rmdir((r + "/y").c_str());
                       sync();
                       dctest::WriteFile(r + "/x", "b");
                       dctest::MakeDirs(r + "/y");
                   },
                   {{"x", "A"}, {"y", "A"}}},
        // Created, applied, then moved: new at its new path, and the path it
        // passed through is gone.
        BornAfterT{"CreatedThenMoved",
                   [](const std::string& r, const std::function<void()>& sync) {
                       dctest::WriteFile(r + "/z", "c");
                       sync();
                       rename((r + "/z").c_str(), (r + "/keep/z2").c_str());
                   },
                   {{"z", "D"}, {"keep/z2", "A"}}}),
    [](const ::testing::TestParamInfo<BornAfterT>& info) { return std::string(info.param.name); });

// ---- Names exchanged ----------------------------------------------------------

// renameat2 RENAME_EXCHANGE of two names (files, folders, a file and a
// folder, at one level or two), under a live watch and while nothing
// watched (the pass of the restart finds it): the answer applied to a copy
// made at T brings it to now, with an R line from each name's path at T,
// also for everything below an exchanged folder (the two halves of an
// exchange recorded one after the other are undone as one step).
struct Exchanged {
    const char* name;
    const char* x;
    const char* y;
    std::map<std::string, std::string> lines;  // path -> its letters, in answer order
};

void PrintTo(const Exchanged& c, std::ostream* os) { *os << c.name; }

class ExchangeTest : public dctest::ToolProcessTest,
                     public ::testing::WithParamInterface<std::tuple<Exchanged, bool>> {
protected:
    ExchangeTest() : ToolProcessTest(dctest::ToolBinary()) {}
};

TEST_P(ExchangeTest, AnswerBringsACopyMadeAtTToNow) {
    const std::string why = WatchUnsupported();
    if (!why.empty()) GTEST_SKIP() << why;
    const Exchanged& c = std::get<0>(GetParam());
    const bool live = std::get<1>(GetParam());
    const std::string root = tmp_ / "tree", db = tmp_ / "db", snap = tmp_ / "snap";
    for (const char* d : {"a", "a/sub", "b", "b/deep"}) dctest::MakeDirs(Join(root, d));
    for (const char* f : {"a/f1", "a/sub/g", "b/h", "b/deep/k", "x", "y"}) dctest::WriteFile(Join(root, f), f);
    const std::vector<std::string> args = {"--stats-interval", "0", "--db", db, root};
    ASSERT_TRUE(Launch(args)) << Log();
    // T after the watch's horizon, and the exchange in a later second.
    const time_t t = time(nullptr) + 1;
    ASSERT_TRUE(WaitFor([&] { return time(nullptr) > t; }));
    const Tree atT = ReadTree(root, false);
    ASSERT_EQ(dctest::RunProcess({"cp", "-a", root, snap}, "", ""), 0);
    ASSERT_TRUE(WaitFor([&] { return time(nullptr) > t + 1; }));
    if (!live) {
        ASSERT_EQ(Stop(SIGTERM), 0) << Log();
    }
    ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, Join(root, c.x).c_str(), AT_FDCWD, Join(root, c.y).c_str(),
                      2 /* RENAME_EXCHANGE */),
              0)
        << strerror(errno);
    if (!live) {
        ASSERT_TRUE(Launch(args)) << Log();
        ASSERT_TRUE(WaitForLog("reconciled ")) << Log();
    }
    Result r = RunTool({"changed", "--db", db, "--since", std::to_string(t), "--all", "-0", root});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Line> lines;
    std::string parseError;
    ASSERT_TRUE(ParseAnswer(r.out, root, &lines, &parseError)) << parseError;
    std::string answer;
    std::map<std::string, std::string> got;
    for (const Line& l : lines) {
        answer += std::string(1, l.status) + " " + (l.status == 'R' ? l.from + " " : "") + l.path + "\n";
        // An M line after the R line may follow: the exchange moved each
        // entry's change time, which the pass takes for a change.
        if (!c.lines.count(l.path) || (l.status == 'M' && got[l.path].compare(0, 2, "R ") == 0)) continue;
        got[l.path] += l.status == 'R' ? "R " + l.from : std::string(1, l.status);
    }
    EXPECT_EQ(got, c.lines) << answer;
    const std::string copy = tmp_ / "copy", stash = tmp_ / "stash";
    ASSERT_EQ(dctest::RunProcess({"cp", "-a", snap, copy}, "", ""), 0);
    dctest::MakeDirs(stash);
    ApplySteps(lines, root, copy, stash);
    std::vector<std::string> v = Violations(lines, atT, t, ReadTree(copy, true), ReadTree(root, true));
    EXPECT_TRUE(v.empty()) << ::testing::PrintToString(v) << "\n" << answer;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeTest,
    ::testing::Combine(
        ::testing::Values(
            Exchanged{"TwoFiles", "x", "y", {{"x", "R y"}, {"y", "R x"}}},
            Exchanged{"TwoFolders",
                      "a",
                      "b",
                      {{"a", "R b"},
                       {"a/h", "R b/h"},
                       {"a/deep", "R b/deep"},
                       {"a/deep/k", "R b/deep/k"},
                       {"b", "R a"},
                       {"b/f1", "R a/f1"},
                       {"b/sub", "R a/sub"},
                       {"b/sub/g", "R a/sub/g"}}},
            Exchanged{"FileAndFolder",
                      "x",
                      "a",
                      {{"x", "R a"}, {"x/f1", "R a/f1"}, {"x/sub", "R a/sub"}, {"x/sub/g", "R a/sub/g"},
                       {"a", "R x"}}},
            Exchanged{"FoldersAtTwoLevels",
                      "a/sub",
                      "b",
                      {{"a/sub", "R b"},
                       {"a/sub/h", "R b/h"},
                       {"a/sub/deep", "R b/deep"},
                       {"a/sub/deep/k", "R b/deep/k"},
                       {"b", "R a/sub"},
                       {"b/g", "R a/sub/g"}}}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Exchanged, bool>>& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Live" : "WhileStopped");
    });

// ---- The oracle itself ----------------------------------------------------

// The oracle on plain trees, without a watch: a right answer for each change
// keeps the contract, and every answer with one of its lines left out (or an
// A written as M) breaks it.
struct OracleCase {
    const char* name;
    std::function<void(const std::string& root)> change;
    std::vector<Line> lines;  // the namespace lines; M lines of changed paths are added
};

void PrintTo(const OracleCase& c, std::ostream* os) { *os << c.name; }

class OracleSelfCheck : public ::testing::TestWithParam<OracleCase> {};

TEST_P(OracleSelfCheck, RightAnswerKeepsTheContractAndEveryLineMatters) {
    dctest::TempDir tmp;
    const std::string root = tmp / "tree", snap = tmp / "snap";
    for (const char* d : {"", "a", "a/sub", "b"}) mkdir(Join(root, d).c_str(), 0755);
    for (const char* f : {"a/f1", "a/f2", "a/sub/g", "b/h", "l1"}) dctest::WriteFile(Join(root, f), f);
    ASSERT_EQ(link(Join(root, "l1").c_str(), Join(root, "l2").c_str()), 0);
    ASSERT_EQ(symlink("a/f1", Join(root, "s").c_str()), 0);
    // T in a second of its own, after the tree was made.
    const time_t t = time(nullptr) + 1;
    while (time(nullptr) < t) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Tree atT = ReadTree(root, false), before = ReadTree(root, true);
    ASSERT_EQ(dctest::RunProcess({"cp", "-a", root, snap}, "", ""), 0);
    GetParam().change(root);
    const Tree now = ReadTree(root, true);
    std::vector<Line> right = GetParam().lines;
    std::set<std::string> named;
    for (const Line& l : right) named.insert(l.path);
    for (const auto& [p, e] : now) {
        auto b = before.find(p);
        if (b == before.end() || named.count(p)) continue;
        if (b->second.mode != e.mode || b->second.data != e.data || b->second.mtime.tv_sec != e.mtime.tv_sec ||
            b->second.mtime.tv_nsec != e.mtime.tv_nsec || b->second.uid != e.uid)
            right.push_back({'M', p, ""});
    }
    auto violations = [&](const std::vector<Line>& lines, int n) {
        const std::string copy = tmp / ("copy" + std::to_string(n)), stash = tmp / ("stash" + std::to_string(n));
        EXPECT_EQ(dctest::RunProcess({"cp", "-a", snap, copy}, "", ""), 0);
        dctest::MakeDirs(stash);
        ApplySteps(lines, root, copy, stash);
        return Violations(lines, atT, t, ReadTree(copy, true), now);
    };
    std::vector<std::string> v = violations(right, 0);
    EXPECT_TRUE(v.empty()) << ::testing::PrintToString(v);
    for (size_t i = 0; i < right.size(); ++i) {
        std::vector<Line> less = right;
        less.erase(less.begin() + i);
        EXPECT_FALSE(violations(less, static_cast<int>(i) + 1).empty())
            << "without " << right[i].status << " " << right[i].path << " the oracle sees nothing";
        if (right[i].status == 'A') {
            less = right;
            less[i].status = 'M';
            EXPECT_FALSE(violations(less, 1000 + static_cast<int>(i)).empty()) << "M for new " << right[i].path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OracleSelfCheck,
    ::testing::Values(
        OracleCase{"FolderMovedWithContent",
                   [](const std::string& r) { rename(Join(r, "a").c_str(), Join(r, "b/a2").c_str()); },
                   {{'R', "b/a2", "a"}, {'R', "b/a2/f1", "a/f1"}, {'R', "b/a2/f2", "a/f2"},
                    {'R', "b/a2/sub", "a/sub"}, {'R', "b/a2/sub/g", "a/sub/g"}}},
        OracleCase{"FolderRemovedWithContent", [](const std::string& r) { dctest::RemoveTree(Join(r, "a")); },
                   {{'D', "a", ""}, {'D', "a/f1", ""}, {'D', "a/f2", ""}, {'D', "a/sub", ""}, {'D', "a/sub/g", ""}}},
        OracleCase{"RenamedOverAName",
                   [](const std::string& r) { rename(Join(r, "b/h").c_str(), Join(r, "a/f1").c_str()); },
                   {{'R', "a/f1", "b/h"}}},
        OracleCase{"HardLinkWritten", [](const std::string& r) { dctest::WriteFile(Join(r, "l1"), "new content"); },
                   {}},
        OracleCase{"CreatedInANewFolder",
                   [](const std::string& r) {
                       mkdir(Join(r, "c").c_str(), 0700);
                       dctest::WriteFile(Join(r, "c/n"), "n");
                   },
                   {{'A', "c", ""}, {'A', "c/n", ""}}},
        OracleCase{"MovedIntoANewFolderThenChanged",
                   [](const std::string& r) {
                       mkdir(Join(r, "c").c_str(), 0755);
                       rename(Join(r, "a/f2").c_str(), Join(r, "c/f2").c_str());
                       chmod(Join(r, "c/f2").c_str(), 0600);
                   },
                   {{'A', "c", ""}, {'R', "c/f2", "a/f2"}, {'M', "c/f2", ""}}},
        OracleCase{"SymlinkRetargeted",
                   [](const std::string& r) {
                       unlink(Join(r, "s").c_str());
                       if (symlink("a/f2", Join(r, "s").c_str()) != 0) ADD_FAILURE() << "symlink";
                   },
                   {{'M', "s", ""}}},
        OracleCase{"ChmodAndChown",
                   [](const std::string& r) {
                       chmod(Join(r, "a/f2").c_str(), 0600);
                       if (lchown(Join(r, "b/h").c_str(), 1234, 1234) != 0) ADD_FAILURE() << "lchown";
                   },
                   {}}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(FileSystems, AnswerContractTest, ::testing::Values("ext4", "xfs", "btrfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(FileSystems, GitCheckoutTest, ::testing::Values("ext4"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
