// `changed --all` and the change store, run as processes on real trees: a
// table of change sequences against the expected status lines, once through
// `apply` of the records a driver would write and once under a live watch;
// the store's retention; a model test (an agent's view rebuilt from each
// answer equals a fresh scan); and a real copier, rsync, kept identical to
// the tree by each round's path list alone. The watch and rsync parts need
// root, fanotify and rsync, and are skipped without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/FlrDriver.h"
#include "tools/core/change_store.h"
#include "tests/support/fixtures.h"
#include "tests/support/record_builder.h"
#include "tests/support/tool_runner.h"
#include "tests/support/watch_process.h"

namespace {

using dctest::ReadFile;
using dctest::WriteFile;

using Result = dctest::ToolResult;

std::vector<std::string> Split(const std::string& text, char sep) {
    return dctest::SplitText(text, sep);
}

fsf_fid Fid(const std::string& path) {
    fsf_fid f{};
    EXPECT_EQ(0, FidAt(AT_FDCWD, path.c_str(), &f)) << path;
    return f;
}

std::string Dir(const std::string& p) { return p.substr(0, p.find_last_of('/')); }
std::string Base(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }

// Waits for the next second and returns the one before it: a change made
// from now on lies in a later second than the time returned.
long long SecondBefore() {
    long long t = time(nullptr);
    while (time(nullptr) <= t) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return t;
}

long long NextSecond() {
    long long t = time(nullptr) + 1;
    while (time(nullptr) < t) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return t;
}

// ---- the changes of a sequence -------------------------------------------

// What a sequence does, by paths relative to the tree. The plain version
// changes the disk (a live watch sees it); the recording one also writes
// the records a driver would write for the same change.
class Ops {
public:
    Ops(std::string root, std::string outside) : root_(std::move(root)), outside_(std::move(outside)) {}
    virtual ~Ops() = default;
    std::string P(const std::string& rel) const { return root_ + "/" + rel; }
    std::string O(const std::string& rel) const { return outside_ + "/" + rel; }

    virtual void Write(const std::string& rel, const std::string& data) { WriteFile(P(rel), data); }
    virtual void Append(const std::string& rel, const std::string& data) {
        std::string old = ReadFile(P(rel));
        WriteFile(P(rel), old + data);
    }
    virtual void Remove(const std::string& rel) { ASSERT_EQ(0, unlink(P(rel).c_str())) << rel; }
    virtual void Mkdir(const std::string& rel) { ASSERT_EQ(0, mkdir(P(rel).c_str(), 0755)) << rel; }
    virtual void Rename(const std::string& a, const std::string& b) {
        ASSERT_EQ(0, rename(P(a).c_str(), P(b).c_str())) << a << " -> " << b;
    }
    virtual void Link(const std::string& a, const std::string& b) {
        ASSERT_EQ(0, link(P(a).c_str(), P(b).c_str())) << a << " -> " << b;
    }
    // Moves rel out of the tree to outside/name, and outside/name in to rel.
    virtual void MoveOut(const std::string& rel, const std::string& name) {
        ASSERT_EQ(0, rename(P(rel).c_str(), O(name).c_str())) << rel;
    }
    virtual void MoveIn(const std::string& name, const std::string& rel) {
        ASSERT_EQ(0, rename(O(name).c_str(), P(rel).c_str())) << rel;
    }

protected:
    std::string root_, outside_;
};

class RecordingOps : public Ops {
public:
    RecordingOps(std::string root, std::string outside, uint64_t devt)
        : Ops(std::move(root), std::move(outside)), h_{devt, 1, 0} {}

    void Write(const std::string& rel, const std::string& data) override {
        bool existed = access(P(rel).c_str(), F_OK) == 0;
        Ops::Write(rel, data);
        if (!existed)
            Add(recbuild::Create(H(), Fid(Dir(P(rel))), Fid(P(rel)), Base(rel), 0100644, 0, 0, Now(), Now()));
        Attr(rel);
    }
    void Append(const std::string& rel, const std::string& data) override {
        Ops::Append(rel, data);
        Attr(rel);
    }
    void Remove(const std::string& rel) override {
        fsf_fid f = Fid(P(rel)), par = Fid(Dir(P(rel)));
        struct stat st;
        ASSERT_EQ(0, lstat(P(rel).c_str(), &st));
        Ops::Remove(rel);
        Add(recbuild::Remove(H(), par, Base(rel), f, (uint32_t)st.st_nlink - 1));
    }
    void Mkdir(const std::string& rel) override {
        Ops::Mkdir(rel);
        Add(recbuild::MkDir(H(), Fid(Dir(P(rel))), Fid(P(rel)), Base(rel), 040755, 0, 0, Now(), Now()));
    }
    void Rename(const std::string& a, const std::string& b) override {
        fsf_fid src = Fid(P(a)), srcPar = Fid(Dir(P(a))), dstPar = Fid(Dir(P(b)));
        bool replaces = access(P(b).c_str(), F_OK) == 0;
        fsf_fid dst{};
        if (replaces) dst = Fid(P(b));
        Ops::Rename(a, b);
        Add(recbuild::Rename(H(), src, srcPar, Base(a), dstPar, Base(b), replaces ? &dst : nullptr));
    }
    void Link(const std::string& a, const std::string& b) override {
        Ops::Link(a, b);
        Add(recbuild::Link(H(), Fid(P(a)), Fid(Dir(P(b))), Base(b)));
    }
    // The driver reports nothing beyond the volume's edge; the host sees the
    // entry go, with everything below it, deepest first.
    void MoveOut(const std::string& rel, const std::string& name) override {
        RemoveTree(rel);
        Ops::MoveOut(rel, name);
    }
    void MoveIn(const std::string& name, const std::string& rel) override {
        Ops::MoveIn(name, rel);
        AddTree(rel);
    }

    std::string Swap() const { return recbuild::SwapFile(recs_); }

private:
    static uint64_t Now() { return (uint64_t)time(nullptr); }
    recbuild::Header H() {
        ++h_.seq;
        h_.timestamp = (int32_t)time(nullptr);
        return h_;
    }
    void Add(recbuild::Bytes b) { recs_.push_back(std::move(b)); }
    void Attr(const std::string& rel) {
        struct stat st;
        ASSERT_EQ(0, lstat(P(rel).c_str(), &st));
        recbuild::SetAttrArgs a;
        a.fid = Fid(P(rel));
        a.size = (uint64_t)st.st_size;
        a.blocks = (uint64_t)st.st_blocks;
        a.mtime = (uint64_t)st.st_mtime;
        a.ctime = (uint64_t)st.st_ctime;
        Add(recbuild::SetAttr(H(), a));
    }
    void RemoveTree(const std::string& rel) {
        struct stat st;
        ASSERT_EQ(0, lstat(P(rel).c_str(), &st));
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> names;
            for (const std::string& n : Split(Listing(P(rel)), '\0')) names.push_back(n);
            for (const std::string& n : names) RemoveTree(rel + "/" + n);
            Add(recbuild::RmDir(H(), Fid(P(rel)), Fid(Dir(P(rel))), Base(rel)));
        } else {
            Add(recbuild::Remove(H(), Fid(Dir(P(rel))), Base(rel), Fid(P(rel)), 0));
        }
    }
    void AddTree(const std::string& rel) {
        struct stat st;
        ASSERT_EQ(0, lstat(P(rel).c_str(), &st));
        fsf_fid par = Fid(Dir(P(rel))), f = Fid(P(rel));
        if (S_ISDIR(st.st_mode)) {
            Add(recbuild::MkDir(H(), par, f, Base(rel), 040755, 0, 0, Now(), Now()));
            for (const std::string& n : Split(Listing(P(rel)), '\0')) AddTree(rel + "/" + n);
        } else {
            Add(recbuild::Create(H(), par, f, Base(rel), 0100644, 0, 0, Now(), Now()));
            Attr(rel);
        }
    }
    static std::string Listing(const std::string& dir) {
        std::string names;
        std::string cmd = "cd '" + dir + "' && find . -mindepth 1 -maxdepth 1 -printf '%P\\0'";
        FILE* f = popen(cmd.c_str(), "r");
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) names.append(b, n);
        pclose(f);
        return names;
    }

    recbuild::Header h_;
    std::vector<recbuild::Bytes> recs_;
};

// One sequence: entries made before T (folders end in '/'), what it does
// after T, and the status lines `changed --all --relative` gives for it
// (paths relative to the case's own folder, in the tool's order).
struct Sequence {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> outsideBefore;  // below the folder outside the tree
    std::function<void(Ops&, const std::string& c, const std::string& o)> run;
    std::vector<std::string> expected;
    // Another answer that is right as well: a live watch never sees an
    // entry that is gone before its creation event is read.
    std::vector<std::vector<std::string>> alsoRight = {};
};

const std::vector<Sequence>& Sequences() {
    static const std::vector<Sequence> k = {
        {"create", {}, {}, [](Ops& x, const std::string& c, const std::string&) { x.Write(c + "f", "new"); }, {"A f"}},
        {"write", {"f"}, {}, [](Ops& x, const std::string& c, const std::string&) { x.Append(c + "f", "more"); },
         {"M f"}},
        {"delete", {"f"}, {}, [](Ops& x, const std::string& c, const std::string&) { x.Remove(c + "f"); }, {"D f"}},
        {"recreate", {"f"}, {},
         [](Ops& x, const std::string& c, const std::string&) {
             x.Remove(c + "f");
             x.Write(c + "f", "again");
         },
         {"M f"}},
        {"created and deleted", {}, {},
         [](Ops& x, const std::string& c, const std::string&) {
             x.Write(c + "t", "brief");
             x.Remove(c + "t");
         },
         {"D t"},
         {{}}},
        {"rename within a folder", {"a"}, {},
         [](Ops& x, const std::string& c, const std::string&) { x.Rename(c + "a", c + "b"); }, {"R a b"}},
        {"move between folders", {"d1/", "d1/a", "d2/"}, {},
         [](Ops& x, const std::string& c, const std::string&) { x.Rename(c + "d1/a", c + "d2/a"); }, {"R d1/a d2/a"}},
        {"move a folder with its subtree", {"d/", "d/x", "d/s/", "d/s/y"}, {},
         [](Ops& x, const std::string& c, const std::string&) { x.Rename(c + "d", c + "e"); },
         {"R d e", "R d/s e/s", "R d/s/y e/s/y", "R d/x e/x"}},
        {"moved and written", {"m"}, {},
         [](Ops& x, const std::string& c, const std::string&) {
             x.Append(c + "m", "more");
             x.Rename(c + "m", c + "n");
         },
         {"R m n", "M n"}},
        {"move out of the tree", {"d/", "d/x", "f"}, {},
         [](Ops& x, const std::string& c, const std::string& o) {
             x.MoveOut(c + "d", o + "d");
             x.MoveOut(c + "f", o + "f");
         },
         {"D d", "D d/x", "D f"}},
        {"move in", {}, {"in/", "in/z", "g"},
         [](Ops& x, const std::string& c, const std::string& o) {
             x.MoveIn(o + "in", c + "in");
             x.MoveIn(o + "g", c + "g");
         },
         {"A g", "A in", "A in/z"}},
        {"rename over an existing file", {"a", "b"}, {},
         [](Ops& x, const std::string& c, const std::string&) { x.Rename(c + "a", c + "b"); }, {"R a b"}},
        {"a hard-link name removed", {"h", "=h2:h"}, {},
         [](Ops& x, const std::string& c, const std::string&) { x.Remove(c + "h2"); }, {"M h", "D h2"}},
        {"moved away and a new one in its place", {"a"}, {},
         [](Ops& x, const std::string& c, const std::string&) {
             x.Rename(c + "a", c + "b");
             x.Write(c + "a", "new");
         },
         {"M a", "R a b"}},
        // A copy takes a moved folder with all it held at T: a name that
        // left it before the move, and is held by another entry now, must
        // be removed from the copy before the take, and stored after. (The
        // new folder d is M as well, which the watch's comparison leaves out.)
        {"a folder moved away, and a name it held made again where it was", {"d/", "d/f"}, {},
         [](Ops& x, const std::string& c, const std::string&) {
             x.Rename(c + "d/f", c + "d/g");
             x.Rename(c + "d", c + "e");
             x.Mkdir(c + "d");
             x.Write(c + "d/f", "new");
             x.Remove(c + "e/g");
         },
         {"D d/f", "M d/f", "D d/g", "R d e", "D e/g"},
         {{"M d", "D d/f", "M d/f", "D d/g", "R d e", "D e/g"}}},
        {"a folder moved away, and an entry it held put back where it was", {"d/", "d/f"}, {},
         [](Ops& x, const std::string& c, const std::string&) {
             x.Rename(c + "d/f", c + "g");
             x.Rename(c + "d", c + "e");
             x.Mkdir(c + "d");
             x.Rename(c + "g", c + "d/f");
         },
         {"D d/f", "M d/f", "R d e", "D g"},
         {{"M d", "D d/f", "M d/f", "R d e", "D g"}}},
    };
    return k;
}

// Builds every case's entries before T under root/<i>/ and outside/<i>/.
void BuildBefore(const std::string& root, const std::string& outside) {
    const auto& seqs = Sequences();
    for (size_t i = 0; i < seqs.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
            std::string base = (side ? outside : root) + "/" + std::to_string(i) + "/";
            dctest::MakeDirs(base);
            for (const std::string& e : side ? seqs[i].outsideBefore : seqs[i].before) {
                if (e[0] == '=') {  // "=name:target": a hard link
                    size_t colon = e.find(':');
                    ASSERT_EQ(0, link((base + e.substr(colon + 1)).c_str(), (base + e.substr(1, colon - 1)).c_str()));
                } else if (e.back() == '/') {
                    dctest::MakeDirs(base + e);
                } else {
                    WriteFile(base + e, "before");
                }
            }
        }
    }
}

void RunSequences(Ops& ops) {
    const auto& seqs = Sequences();
    for (size_t i = 0; i < seqs.size(); ++i)
        seqs[i].run(ops, std::to_string(i) + "/", std::to_string(i) + "/");
}

// Checks the answer case by case: each case's lines are the lines whose
// paths lie in its folder, with that folder taken off. With liveRoot (a
// watch), a folder whose names changed is itself changed on disk (its times
// and link count), and the watch keeps its row current, so "M folder" lines
// of folders that exist under liveRoot are the watch's due and left out of
// the comparison; the other lines must be exactly the case's.
void ExpectSequenceLines(const std::string& answer, const std::string& liveRoot = "") {
    const auto& seqs = Sequences();
    std::map<size_t, std::vector<std::string>> got;
    for (const std::string& line : Split(answer, '\n')) {
        std::vector<std::string> f = Split(line, '\t');
        if (f.size() < 2) continue;
        size_t slash = f[1].find('/');
        if (slash == std::string::npos) continue;  // a case's own folder
        size_t i = std::stoul(f[1].substr(0, slash));
        std::string l = f[0];
        for (size_t k = 1; k < f.size(); ++k) l += " " + f[k].substr(slash + 1);
        struct stat st;
        if (!liveRoot.empty() && f[0] == "M" && f.size() == 2 &&
            lstat((liveRoot + "/" + f[1]).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        got[i].push_back(l);
    }
    for (size_t i = 0; i < seqs.size(); ++i) {
        bool other = false;
        for (const auto& a : seqs[i].alsoRight) other = other || a == got[i];
        if (!other) {
            EXPECT_EQ(seqs[i].expected, got[i]) << seqs[i].name << "\n" << answer;
        }
    }
}

// ---- through apply ---------------------------------------------------------

// The tool with the test's state folder and registry root; the watch of
// ChangesWatchTest as its child.
class ChangesApplyTest : public dctest::ToolProcessTest {
protected:
    ChangesApplyTest() : ToolProcessTest(dctest::ToolBinary()) {}
    void SetUp() override {
        root_ = tmp_ / "tree";
        outside_ = tmp_ / "outside";
        for (const char* d : {"tree", "outside"}) dctest::MakeDirs(tmp_ / d);
    }
    Result Tool(const std::vector<std::string>& args) { return RunTool(args); }
    // One round of records made by `work` on the tree, applied with `apply`.
    void ApplyRound(const std::function<void(RecordingOps&)>& work) {
        struct stat st;
        ASSERT_EQ(0, stat(root_.c_str(), &st));
        RecordingOps ops(root_, outside_, st.st_dev);
        work(ops);
        std::string swap = tmp_ / ("round" + std::to_string(rounds_++) + ".swap");
        WriteFile(swap, ops.Swap());
        Result a = Tool({"apply", root_, swap});
        ASSERT_EQ(0, a.status) << a.err;
    }
    int rounds_ = 0;
    std::string DbFolder() {
        std::string s;
        for (size_t i = 1; i < root_.size(); ++i) s += root_[i] == '/' ? '-' : root_[i];
        return tmp_ / ("state/db/" + s);
    }
    std::string Store() { return DbFolder() + "/changes.dcq"; }
    void Sql(const std::string& path, const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
        char* err = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "") << sql;
        sqlite3_free(err);
        sqlite3_close(db);
    }
    long long Count(const std::string& path, const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        // A running watch may be writing: wait for its lock, bounded.
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* st = nullptr;
        long long n = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }
    std::string root_, outside_;
};

TEST_F(ChangesApplyTest, EverySequenceGivesItsStatusLines) {
    BuildBefore(root_, outside_);
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    NextSecond();  // the entries made before lie in an earlier second than T
    long long t = SecondBefore();
    struct stat st;
    ASSERT_EQ(0, stat(root_.c_str(), &st));
    RecordingOps ops(root_, outside_, st.st_dev);
    RunSequences(ops);
    WriteFile(tmp_ / "journal.swap", ops.Swap());
    Result a = Tool({"apply", root_, tmp_ / "journal.swap"});
    ASSERT_EQ(0, a.status) << a.out << a.err;
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_});
    ASSERT_EQ(0, c.status) << c.err;
    ExpectSequenceLines(c.out);

    // Without --all the answer is what it always was: the paths changed.
    Result plain = Tool({"changed", "--since", std::to_string(t), root_});
    EXPECT_EQ(0, plain.status);
    EXPECT_EQ(std::string::npos, plain.out.find('\t')) << plain.out;
    EXPECT_NE(std::string::npos, plain.out.find(root_ + "/0/f\n")) << plain.out;

    // The JSON form: deletions with exists false and their identifier, moves
    // with from.
    Result j = Tool({"changed", "--since", std::to_string(t), "--all", "--json", "--relative", root_});
    ASSERT_EQ(0, j.status) << j.err;
    EXPECT_NE(std::string::npos, j.out.find("{\"path\":\"2/f\",\"status\":\"D\",\"exists\":false,\"type\":\"file\",\"time\":"))
        << j.out;
    EXPECT_NE(std::string::npos, j.out.find("{\"path\":\"5/b\",\"from\":\"5/a\",\"status\":\"R\",\"type\":\"file\""))
        << j.out;
    EXPECT_NE(std::string::npos, j.out.find("\"fid\":\"")) << j.out;

    // The copier's list: every path once, moved-from and deleted included.
    Result n = Tool({"changed", "--since", std::to_string(t), "--all", "--names-only", "--relative", "-0", root_});
    ASSERT_EQ(0, n.status) << n.err;
    std::vector<std::string> names = Split(n.out, '\0');
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    for (const char* p : {"2/f", "5/a", "5/b", "7/d", "7/d/s/y", "7/e/s/y", "9/d/x", "10/in/z", "12/h2", "4/t"})
        EXPECT_TRUE(unique.count(p)) << p << "\n" << n.out;
}

TEST_F(ChangesApplyTest, RetentionDropsOldEntriesAndATooOldTimeIsReported) {
    WriteFile(root_ + "/old", "x");
    WriteFile(root_ + "/young", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    long long scanned = time(nullptr);
    // Before the scan's end the store knows nothing.
    Result early = Tool({"changed", "--since", std::to_string(scanned - 3600), "--all", root_});
    EXPECT_EQ(4, early.status);
    EXPECT_NE(std::string::npos, early.err.find("deletions and moves are known only since")) << early.err;

    // An entry recorded 40 days ago, one 10 days ago, and the store's start
    // moved back so that both lie inside what it claims to hold.
    long long now = time(nullptr), day = 86400;
    Sql(Store(), "UPDATE DC_STORE SET SINCE=" + std::to_string(now - 50 * day));
    Sql(Store(), "INSERT INTO DC_CHANGE(KIND,TIME,INODE,FILE_TYPE,PATH) VALUES('D'," + std::to_string(now - 40 * day) +
                     ",900,0,CAST('" + root_ + "/forty' AS BLOB))");
    Sql(Store(), "INSERT INTO DC_CHANGE(KIND,TIME,INODE,FILE_TYPE,PATH) VALUES('D'," + std::to_string(now - 10 * day) +
                     ",901,0,CAST('" + root_ + "/ten' AS BLOB))");
    Sql(Store(), "INSERT INTO DC_MARK(TIME,INODE) VALUES(" + std::to_string(now - 40 * day) + ",1000000)");
    Result before = Tool({"changed", "--since", std::to_string(now - 45 * day), "--all", "--relative", root_});
    EXPECT_EQ(0, before.status) << before.err;
    EXPECT_NE(std::string::npos, before.out.find("D\tforty\n")) << before.out;

    // Opening the databases for work (here: an empty apply) drops what is
    // older than 30 days and says so.
    WriteFile(tmp_ / "empty.swap", "");
    ASSERT_EQ(0, Tool({"apply", root_, tmp_ / "empty.swap"}).status);
    EXPECT_EQ(1, Count(Store(), "SELECT count(*) FROM DC_CHANGE"));
    EXPECT_EQ(0, Count(Store(), "SELECT count(*) FROM DC_MARK"));
    Result after = Tool({"changed", "--since", std::to_string(now - 45 * day), "--all", "--relative", root_});
    EXPECT_EQ(4, after.status);
    EXPECT_EQ(std::string::npos, after.out.find("forty")) << after.out;
    EXPECT_NE(std::string::npos, after.out.find("D\tten\n")) << after.out;
    EXPECT_NE(std::string::npos, after.err.find("deletions and moves are known only since")) << after.err;
    Result inside = Tool({"changed", "--since", std::to_string(now - 20 * day), "--all", "--relative", root_});
    EXPECT_EQ(0, inside.status) << inside.err;

    // A shorter retention takes effect at the next open; 0 keeps no store.
    WriteFile(tmp_ / "registry/settings.ini", "[DataClassification]\nnChangeRetentionDays = 5\n");
    ASSERT_EQ(0, Tool({"apply", root_, tmp_ / "empty.swap"}).status);
    EXPECT_EQ(0, Count(Store(), "SELECT count(*) FROM DC_CHANGE"));
    EXPECT_EQ(4, Tool({"changed", "--since", std::to_string(now - 6 * day), "--all", root_}).status);
    WriteFile(tmp_ / "registry/settings.ini", "[DataClassification]\nnChangeRetentionDays = 0\n");
    ASSERT_EQ(0, Tool({"apply", root_, tmp_ / "empty.swap"}).status);
    EXPECT_NE(0, access(Store().c_str(), F_OK));
    Result none = Tool({"changed", "--since", std::to_string(now), "--all", root_});
    EXPECT_EQ(4, none.status);
    EXPECT_NE(std::string::npos, none.err.find("there is no change store")) << none.err;
}

TEST_F(ChangesApplyTest, AStoreOfOtherDatabasesIsNotTrusted) {
    WriteFile(root_ + "/f", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    long long t = NextSecond();
    Sql(Store(), "UPDATE DC_STORE SET DB_CREATION_TIME=DB_CREATION_TIME-1");
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", root_});
    EXPECT_EQ(4, c.status);
    EXPECT_NE(std::string::npos, c.err.find("belongs to databases built earlier")) << c.err;
    // The next open for work starts it again, complete from then.
    WriteFile(tmp_ / "empty.swap", "");
    ASSERT_EQ(0, Tool({"apply", root_, tmp_ / "empty.swap"}).status);
    EXPECT_EQ(4, Tool({"changed", "--since", std::to_string(time(nullptr) - 1), "--all", root_}).status);
    EXPECT_EQ(0, Tool({"changed", "--since", std::to_string(NextSecond()), "--all", root_}).status);
    // A rebuild removes the store with the databases' old keys.
    ASSERT_EQ(0, Tool({"scan", "--force", root_}).status);
    EXPECT_EQ(0, Count(Store(), "SELECT count(*) FROM DC_CHANGE"));
}

TEST_F(ChangesApplyTest, AnUnusableStoreIsRemovedAndTheRowsStillChange) {
    WriteFile(root_ + "/f", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    WriteFile(Store(), std::string(4096, 'g'));  // not a database
    struct stat st;
    ASSERT_EQ(0, stat(root_.c_str(), &st));
    long long t = SecondBefore();
    RecordingOps ops(root_, outside_, st.st_dev);
    ops.Remove("f");
    WriteFile(tmp_ / "journal.swap", ops.Swap());
    Result a = Tool({"apply", "-v", root_, tmp_ / "journal.swap"});
    ASSERT_EQ(0, a.status) << a.err;
    EXPECT_NE(std::string::npos, a.err.find("cannot be used")) << a.err;
    EXPECT_NE(0, access(Store().c_str(), F_OK));
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", root_});
    EXPECT_EQ(4, c.status);
    EXPECT_NE(std::string::npos, c.err.find("there is no change store")) << c.err;
    // The removal reached the rows (nothing stale). The recorded stream
    // carries no SETATTR of the folder, so verify may still name the root's
    // own times and link count, which the removal changed on disk.
    Result v = Tool({"verify", "--quiet", root_});
    EXPECT_NE(std::string::npos, v.out.find(" 0 stale rows")) << v.out;
    // The next open starts a new store.
    WriteFile(tmp_ / "empty.swap", "");
    ASSERT_EQ(0, Tool({"apply", root_, tmp_ / "empty.swap"}).status);
    EXPECT_EQ(0, access(Store().c_str(), F_OK));
}

// The store's horizon after a full scan: the second after its walk ended,
// never the reference time the library stores (minutes earlier). Every T
// before it exits 4, the second after the scan 0.
TEST_F(ChangesApplyTest, AScanIsCompleteOnlyFromTheSecondAfterItsWalk) {
    WriteFile(root_ + "/f", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "scan --force" : "first scan");
        long long start = time(nullptr);
        if (force) {
            WriteFile(root_ + "/g", "x");
            ASSERT_EQ(0, Tool({"scan", "--force", root_}).status);
        } else {
            dctest::RemoveTree(DbFolder());
            ASSERT_EQ(0, Tool({"scan", root_}).status);
        }
        long long end = time(nullptr);
        long long horizon = Count(Store(), "SELECT SINCE FROM DC_STORE");
        EXPECT_GT(horizon, start);
        EXPECT_LE(horizon, end + 1);
        for (long long before : {0LL, 2LL, 60LL, 590LL}) {
            Result c = Tool({"changed", "--since", std::to_string(start - before), "--all", root_});
            EXPECT_EQ(4, c.status) << before << " s before the scan\n" << c.out << c.err;
            EXPECT_NE(std::string::npos, c.err.find("known only since " + std::to_string(horizon))) << c.err;
        }
        Result after = Tool({"changed", "--since", std::to_string(NextSecond()), "--all", root_});
        EXPECT_EQ(0, after.status) << after.err;
    }
}

// A store written by the first format took the scan's reference time as its
// start; it is still read, with its horizon taken the library's margin later,
// and the next open for work brings it to the current format.
TEST_F(ChangesApplyTest, AStoreOfTheFirstFormatIsReadWithASafeHorizonAndMigrated) {
    WriteFile(root_ + "/f", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    long long old = NextSecond() - 900;
    Sql(Store(), "UPDATE DC_STORE SET VERSION=1,SINCE=" + std::to_string(old));
    const long long horizon = old + 601;
    EXPECT_EQ(4, Tool({"changed", "--since", std::to_string(horizon - 1), "--all", root_}).status);
    Result read = Tool({"changed", "--since", std::to_string(horizon), "--all", root_});
    EXPECT_EQ(0, read.status) << read.err;
    WriteFile(tmp_ / "empty.swap", "");
    ASSERT_EQ(0, Tool({"apply", root_, tmp_ / "empty.swap"}).status);
    EXPECT_EQ(changes::kFormatVersion, Count(Store(), "SELECT VERSION FROM DC_STORE"));
    EXPECT_EQ(horizon, Count(Store(), "SELECT SINCE FROM DC_STORE"));
    EXPECT_EQ(4, Tool({"changed", "--since", std::to_string(horizon - 1), "--all", root_}).status);
    EXPECT_EQ(0, Tool({"changed", "--since", std::to_string(horizon), "--all", root_}).status);
}

// A store of the second format (without the last commit's second and the
// lost windows) is read as it is and brought to the current one at the next
// open for work, its horizon kept.
TEST_F(ChangesApplyTest, AStoreOfTheSecondFormatIsReadAndMigrated) {
    WriteFile(root_ + "/f", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    const long long horizon = Count(Store(), "SELECT SINCE FROM DC_STORE");
    Sql(Store(), "DROP TABLE DC_COMMIT; DROP TABLE DC_LOST; UPDATE DC_STORE SET VERSION=2");
    NextSecond();
    EXPECT_EQ(4, Tool({"changed", "--since", std::to_string(horizon - 1), "--all", root_}).status);
    Result read = Tool({"changed", "--since", std::to_string(horizon), "--all", root_});
    EXPECT_EQ(0, read.status) << read.err;
    WriteFile(tmp_ / "empty.swap", "");
    ASSERT_EQ(0, Tool({"apply", root_, tmp_ / "empty.swap"}).status);
    EXPECT_EQ(changes::kFormatVersion, Count(Store(), "SELECT VERSION FROM DC_STORE"));
    EXPECT_EQ(horizon, Count(Store(), "SELECT SINCE FROM DC_STORE"));
    EXPECT_EQ(0, Count(Store(), "SELECT count(*) FROM DC_LOST"));
    EXPECT_EQ(0, Tool({"changed", "--since", std::to_string(horizon), "--all", root_}).status);
}

// A name deleted twice is one D object, with the time it went last.
TEST_F(ChangesApplyTest, ANameDeletedTwiceIsOneObjectWithItsLastDeletion) {
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    long long t = NextSecond();
    struct stat st;
    ASSERT_EQ(0, stat(root_.c_str(), &st));
    long long last = 0;
    for (int round = 0; round < 2; ++round) {
        if (round > 0) NextSecond();
        RecordingOps ops(root_, outside_, st.st_dev);
        ops.Write("f", "x");
        ops.Write("m", "y");
        ops.Rename("m", "n");
        ops.Remove("f");
        ops.Remove("n");
        std::string swap = tmp_ / ("round" + std::to_string(round) + ".swap");
        WriteFile(swap, ops.Swap());
        last = time(nullptr);
        Result a = Tool({"apply", root_, swap});
        ASSERT_EQ(0, a.status) << a.err;
    }
    Result j = Tool({"changed", "--since", std::to_string(t), "--all", "--json", "--relative", root_});
    ASSERT_EQ(0, j.status) << j.err;
    std::vector<std::string> lines;
    for (const std::string& l : Split(j.out, '\n'))
        if (l.find("\"path\":\"f\"") != std::string::npos || l.find("\"path\":\"m\"") != std::string::npos ||
            l.find("\"path\":\"n\"") != std::string::npos)
            lines.push_back(l);
    // f deleted twice; m left by a move twice; n deleted twice.
    ASSERT_EQ(3u, lines.size()) << j.out;
    for (const std::string& l : lines) {
        EXPECT_NE(std::string::npos, l.find("\"status\":\"D\"")) << l;
        long long when = std::stoll(l.substr(l.find("\"time\":") + 7));
        EXPECT_GE(when, last) << l;
    }
}

// SQLite gives a new row the key max(INODE)+1, so deleting the highest rows
// hands their keys out again, below a mark an earlier second left behind. A
// row made after T with such a key, deleted after T, was still not there at
// T: a new entry at its path is A. Likewise a key handed out again within one
// second, below that second's first insert, is still of that second.
TEST_F(ChangesApplyTest, AKeyHandedOutAgainKeepsTheSecondItWasInsertedIn) {
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    auto apply = [&](const std::function<void(RecordingOps&)>& work) { ApplyRound(work); };
    // Before T: one key in one second, four in the next (their mark lies
    // above the first key), then all five go, so the keys come back.
    NextSecond();
    apply([](RecordingOps& o) { o.Write("x0", "x"); });
    NextSecond();
    apply([](RecordingOps& o) {
        for (const char* n : {"x1", "x2", "x3", "x4"}) o.Write(n, "x");
    });
    apply([](RecordingOps& o) {
        for (const char* n : {"x0", "x1", "x2", "x3", "x4"}) o.Remove(n);
    });
    long long t = NextSecond();
    NextSecond();
    // After T, in one second: keys handed out again, then the highest given
    // back and handed out once more, below the second's first key.
    apply([](RecordingOps& o) {
        for (const char* n : {"y0", "y1", "y2", "y3"}) o.Write(n, "y");
    });
    apply([](RecordingOps& o) {
        o.Remove("y3");
        o.Remove("y2");
    });
    apply([](RecordingOps& o) { o.Write("z", "z"); });
    NextSecond();
    apply([](RecordingOps& o) {
        o.Remove("y1");
        o.Remove("z");
    });
    apply([](RecordingOps& o) {
        o.Write("y1", "again");
        o.Write("z", "again");
    });
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_});
    ASSERT_EQ(0, c.status) << c.err;
    for (const char* p : {"y0", "y1", "z"}) EXPECT_NE(std::string::npos, c.out.find(std::string("A\t") + p + "\n")) << p << "\n" << c.out;
    for (const char* p : {"y0", "y1", "z"}) EXPECT_EQ(std::string::npos, c.out.find(std::string("M\t") + p + "\n")) << p << "\n" << c.out;
    for (const char* p : {"y2", "y3"}) EXPECT_NE(std::string::npos, c.out.find(std::string("D\t") + p + "\n")) << p << "\n" << c.out;
}

// A move in T's own second may be in a copy made in that second: a new entry
// at the path it took the moved entry to, which went later, is M (the copy
// may hold the old one there), not A.
TEST_F(ChangesApplyTest, APathAMoveInTsOwnSecondTookAnEntryToCountsAsHeldAtT) {
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    auto apply = [&](const std::function<void(RecordingOps&)>& work) { ApplyRound(work); };
    NextSecond();
    apply([](RecordingOps& o) {
        o.Mkdir("d");
        o.Write("d/f", "x");
    });
    long long t = NextSecond();
    apply([](RecordingOps& o) { o.Rename("d", "e"); });
    ASSERT_EQ(t, static_cast<long long>(time(nullptr))) << "the move left T's second";
    NextSecond();
    apply([](RecordingOps& o) { o.Remove("e/f"); });
    apply([](RecordingOps& o) { o.Write("e/f", "new"); });
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_});
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_NE(std::string::npos, c.out.find("M\te/f\n")) << c.out;
}

// An entry moved in T's own second and again later: a copy made in that
// second may hold it at either name, so besides its R line from where it
// was before the first move it is stored at its path (M).
TEST_F(ChangesApplyTest, AnEntryMovedInTsOwnSecondIsStoredAtItsPathToo) {
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    auto apply = [&](const std::function<void(RecordingOps&)>& work) { ApplyRound(work); };
    NextSecond();
    apply([](RecordingOps& o) { o.Write("a", "x"); });
    long long t = NextSecond();
    apply([](RecordingOps& o) { o.Rename("a", "b"); });
    ASSERT_EQ(t, static_cast<long long>(time(nullptr))) << "the move left T's second";
    NextSecond();
    apply([](RecordingOps& o) { o.Rename("b", "c"); });
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_});
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_NE(std::string::npos, c.out.find("R\ta\tc\n")) << c.out;
    EXPECT_NE(std::string::npos, c.out.find("M\tc\n")) << c.out;
    EXPECT_NE(std::string::npos, c.out.find("D\tb\n")) << c.out;
}

// ---- cursors ---------------------------------------------------------------

// The cursor an answer given with --cursor ends with ("" when none): the
// JSON form's last object, or the line form's line on stderr.
std::string CursorOf(const Result& r) {
    const std::string line = "dccatalog: changed: cursor ";
    size_t at = r.err.rfind(line);
    if (at != std::string::npos) return r.err.substr(at + line.size(), r.err.find('\n', at) - at - line.size());
    const std::string obj = "{\"cursor\":\"";
    at = r.out.rfind(obj);
    if (at == std::string::npos) return "";
    at += obj.size();
    return r.out.substr(at, r.out.find('"', at) - at);
}

// Every sequence since a cursor gives the lines it gives since a time, and
// the answer since the cursor of that answer is empty: nothing twice.
TEST_F(ChangesApplyTest, EverySequenceGivesItsStatusLinesSinceACursor) {
    BuildBefore(root_, outside_);
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    // The entries made before lie in an earlier second than the cursor's:
    // a row moved with its folder that kept every column counts as changed
    // when its change time is in that second or later.
    NextSecond();
    Result first = Tool({"changed", "--cursor", "--json", root_});
    ASSERT_EQ(0, first.status) << first.err;
    const std::string c1 = CursorOf(first);
    ASSERT_FALSE(c1.empty()) << first.out;
    EXPECT_NE(std::string::npos, first.out.find("\n{\"cursor\":\"" + c1 + "\"}\n")) << first.out;
    struct stat st;
    ASSERT_EQ(0, stat(root_.c_str(), &st));
    RecordingOps ops(root_, outside_, st.st_dev);
    RunSequences(ops);
    WriteFile(tmp_ / "journal.swap", ops.Swap());
    Result a = Tool({"apply", root_, tmp_ / "journal.swap"});
    ASSERT_EQ(0, a.status) << a.out << a.err;
    Result c = Tool({"changed", "--since-cursor", c1, "--cursor", "--all", "--relative", root_});
    ASSERT_EQ(0, c.status) << c.err;
    ExpectSequenceLines(c.out);
    const std::string c2 = CursorOf(c);
    ASSERT_FALSE(c2.empty()) << c.err;
    EXPECT_NE(c1, c2);
    // Without --all: the paths of the rows changed after the cursor.
    Result plain = Tool({"changed", "--since-cursor", c1, "--relative", root_});
    EXPECT_EQ(0, plain.status) << plain.err;
    EXPECT_NE(std::string::npos, plain.out.find("1/f\n")) << plain.out;
    EXPECT_EQ(std::string::npos, plain.out.find("2/f\n")) << plain.out;
    // Nothing since the cursor of the last answer.
    for (bool all : {false, true}) {
        std::vector<std::string> args = {"changed", "--since-cursor", c2, "--relative", root_};
        if (all) args.insert(args.begin() + 1, "--all");
        Result none = Tool(args);
        EXPECT_EQ(0, none.status) << none.err;
        EXPECT_EQ("", none.out) << (all ? "--all" : "plain");
    }
}

// Changes made in the second of the cursor, before and after it: each is in
// exactly one of the two answers (since a time, both name the ones made in
// that second after the first answer, and the second answer names them
// again).
TEST_F(ChangesApplyTest, ChangesInTheSecondOfTheCursorAreNamedOnce) {
    WriteFile(root_ + "/before", "x");
    WriteFile(root_ + "/after", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    Result base = Tool({"changed", "--cursor", root_});
    std::string c0 = CursorOf(base);
    ASSERT_FALSE(c0.empty()) << base.err;
    // All of it within one second; tried again in the next when the second
    // turns over in the middle (bounded).
    bool sameSecond = false;
    std::string c1, c2;
    Result r1, r2;
    for (int attempt = 0; attempt < 5 && !sameSecond; ++attempt) {
        long long s = NextSecond();
        ApplyRound([](RecordingOps& o) { o.Append("before", "1"); });
        r1 = Tool({"changed", "--since-cursor", c0, "--cursor", "--all", "--relative", root_});
        c1 = CursorOf(r1);
        ApplyRound([](RecordingOps& o) { o.Append("after", "2"); });
        r2 = Tool({"changed", "--since-cursor", c1, "--cursor", "--all", "--relative", root_});
        c2 = CursorOf(r2);
        sameSecond = time(nullptr) == s;
        c0 = c2;
    }
    ASSERT_TRUE(sameSecond) << "no attempt stayed within one second";
    ASSERT_EQ(0, r1.status) << r1.err;
    ASSERT_EQ(0, r2.status) << r2.err;
    EXPECT_NE(std::string::npos, r1.out.find("M\tbefore\n")) << r1.out;
    EXPECT_EQ(std::string::npos, r1.out.find("after")) << r1.out;
    EXPECT_EQ("M\tafter\n", r2.out);
    Result last = Tool({"changed", "--since-cursor", c2, "--all", root_});
    EXPECT_EQ(0, last.status) << last.err;
    EXPECT_EQ("", last.out);
}

// The clock stepped back an hour between two answers (libfaketime in the
// process that applies the changes): since the cursor every change is
// there; since the second of the first answer they look older and are
// missed, which is what the cursor is for.
TEST_F(ChangesApplyTest, TheClockSteppedBackBetweenTwoCursorsMissesNothing) {
    const std::string lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (access(lib.c_str(), R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed (scripts/packages.sh)";
    WriteFile(root_ + "/kept", "x");
    WriteFile(root_ + "/gone", "x");
    WriteFile(root_ + "/moved", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    NextSecond();
    Result first = Tool({"changed", "--cursor", root_});
    const std::string c1 = CursorOf(first);
    ASSERT_FALSE(c1.empty()) << first.err;
    const long long t1 = time(nullptr);
    NextSecond();
    struct stat st;
    ASSERT_EQ(0, stat(root_.c_str(), &st));
    RecordingOps ops(root_, outside_, st.st_dev);
    ops.Append("kept", "more");
    ops.Remove("gone");
    ops.Rename("moved", "there");
    ops.Write("new", "n");
    WriteFile(tmp_ / "back.swap", ops.Swap());
    // ASan wants to come first; libfaketime then only moves the clock.
    dctest::ToolResult a = ToolProcessTest::Tool(
        "apply '" + root_ + "' '" + std::string(tmp_ / "back.swap") + "'",
        "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=" + lib + " FAKETIME=-3600");
    ASSERT_EQ(0, a.status) << a.out;
    // The rows' change times and the store's times are this process's
    // clock (a created entry's row takes the record's own times).
    Result byTime = Tool({"changed", "--since", std::to_string(t1), "--all", "--relative", root_});
    for (const char* missed : {"M\tkept\n", "D\tgone\n", "R\tmoved\tthere\n"})
        EXPECT_EQ(std::string::npos, byTime.out.find(missed)) << "the clock was not stepped back\n" << byTime.out;
    Result c = Tool({"changed", "--since-cursor", c1, "--all", "--relative", root_});
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ("D\tgone\nM\tkept\nA\tnew\nR\tmoved\tthere\n", c.out);
}

// A cursor the store cannot answer from is refused as a time before the
// store is: exit 4; text that is not a cursor is a usage error.
TEST_F(ChangesApplyTest, ACursorTheStoreCannotAnswerFromExits4) {
    WriteFile(root_ + "/f", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    ApplyRound([](RecordingOps& o) { o.Append("f", "1"); });
    const std::string good = CursorOf(Tool({"changed", "--cursor", root_}));
    ASSERT_FALSE(good.empty());
    ApplyRound([](RecordingOps& o) { o.Append("f", "2"); });
    changes::Cursor c;
    std::string why;
    ASSERT_TRUE(changes::ParseCursor(good, &c, &why)) << why;
    auto with = [&](const std::function<void(changes::Cursor*)>& edit) {
        changes::Cursor x = c;
        edit(&x);
        return changes::FormatCursor(x);
    };
    struct Case {
        const char* name;
        std::string cursor;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"the cursor itself", good, 0, ""},
        {"another generation", with([](changes::Cursor* x) { ++x->generation; }), 4, "another generation"},
        {"another run", with([](changes::Cursor* x) { ++x->epochId; }), 4, "did not hand out"},
        {"a position not reached yet", with([](changes::Cursor* x) { x->position += 1000; }), 4, "did not hand out"},
        {"a run not begun", with([](changes::Cursor* x) { x->position += 1LL << changes::kEpochShift; }), 4,
         "did not hand out"},
        {"not a cursor", "c1-zz", 2, "not a cursor"},
        {"empty", "", 2, "not a cursor"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Result r = Tool({"changed", "--since-cursor", k.cursor, "--all", root_});
        EXPECT_EQ(k.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(k.says)) << r.err;
        if (k.status == 0) {
            EXPECT_NE(std::string::npos, r.out.find("M\t" + root_ + "/f\n")) << r.out;
        }
    }
    // Older than what is kept: the floor passed the cursor.
    Sql(Store(), "UPDATE DC_CURSOR SET FLOOR=FLOOR+" + std::to_string((1LL << changes::kEpochShift) * 2));
    Result old = Tool({"changed", "--since-cursor", good, root_});
    EXPECT_EQ(4, old.status);
    EXPECT_NE(std::string::npos, old.err.find("older than what the change store keeps")) << old.err;
    // A rebuild is a new generation.
    ASSERT_EQ(0, Tool({"scan", "--force", root_}).status);
    Result rebuilt = Tool({"changed", "--since-cursor", good, root_});
    EXPECT_EQ(4, rebuilt.status);
    EXPECT_NE(std::string::npos, rebuilt.err.find("another generation")) << rebuilt.err;
}

// A store put back from an older copy counts its positions again from
// there; a cursor given from the newer one names a run the old copy never
// had, and is refused, though its position is reached again.
TEST_F(ChangesApplyTest, ACursorOfAStorePutBackFromAnOlderCopyIsRefused) {
    WriteFile(root_ + "/f", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    ApplyRound([](RecordingOps& o) { o.Append("f", "1"); });
    const std::string copy = tmp_ / "store.copy";
    WriteFile(copy, ReadFile(Store()));
    ApplyRound([](RecordingOps& o) { o.Write("g", "1"); });
    const std::string later = CursorOf(Tool({"changed", "--cursor", root_}));
    ASSERT_FALSE(later.empty());
    WriteFile(Store(), ReadFile(copy));
    for (int i = 0; i < 3; ++i) ApplyRound([&](RecordingOps& o) { o.Append("f", std::to_string(i)); });
    Result r = Tool({"changed", "--since-cursor", later, root_});
    EXPECT_EQ(4, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("did not hand out")) << r.err;
}

// An agent's loop with a cursor file: the first answer has no cursor to
// start from (exit 4: copy everything) and writes FILE.new; once renamed,
// each answer starts where the last ended. FILE.new is never written
// through a symbolic link.
TEST_F(ChangesApplyTest, ACursorFileCarriesTheLoop) {
    WriteFile(root_ + "/f", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    const std::string file = tmp_ / "agent.cursor";
    Result first = Tool({"changed", "--cursor-file", file, "--all", root_});
    EXPECT_EQ(4, first.status) << first.err;
    EXPECT_NE(std::string::npos, first.err.find("no cursor yet")) << first.err;
    ASSERT_EQ(0, rename((file + ".new").c_str(), file.c_str()));
    ApplyRound([](RecordingOps& o) { o.Write("g", "new"); });
    Result second = Tool({"changed", "--cursor-file", file, "--all", "--relative", root_});
    EXPECT_EQ(0, second.status) << second.err;
    EXPECT_EQ("A\tg\n", second.out);
    ASSERT_EQ(0, rename((file + ".new").c_str(), file.c_str()));
    Result third = Tool({"changed", "--cursor-file", file, "--json", "--all", root_});
    EXPECT_EQ(0, third.status) << third.err;
    EXPECT_EQ(0u, third.out.find("{\"cursor\":\"")) << third.out;
    ASSERT_EQ(0, unlink((file + ".new").c_str()));
    ASSERT_EQ(0, symlink((tmp_ / "elsewhere").c_str(), (file + ".new").c_str()));
    ApplyRound([](RecordingOps& o) { o.Append("g", "more"); });
    Result planted = Tool({"changed", "--cursor-file", file, "--all", root_});
    EXPECT_EQ(1, planted.status) << planted.err;
    EXPECT_NE(0, access((tmp_ / "elsewhere").c_str(), F_OK));
    WriteFile(file, "not a cursor\n");
    EXPECT_EQ(2, Tool({"changed", "--cursor-file", file, root_}).status);
}

// A store of the third format (no positions) keeps an agent's loop by time
// across the upgrade: the same answer before and after the open that brings
// it to this format, and a cursor from then on.
TEST_F(ChangesApplyTest, AStoreOfTheThirdFormatKeepsItsAnswersAndGivesCursorsAfter) {
    WriteFile(root_ + "/f", "x");
    WriteFile(root_ + "/g", "x");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    long long t = NextSecond();
    ApplyRound([](RecordingOps& o) {
        o.Remove("g");
        o.Rename("f", "h");
    });
    Sql(Store(),
        "DROP TABLE DC_POS; DROP TABLE DC_EPOCH; DROP TABLE DC_CURSOR; DROP TABLE DC_LOST_AT;"
        "UPDATE DC_STORE SET VERSION=3; UPDATE DC_CHANGE SET SEQ=SEQ-(SELECT min(SEQ) FROM DC_CHANGE)+1");
    Result before = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_});
    ASSERT_EQ(0, before.status) << before.err;
    for (const char* line : {"D\tg\n", "R\tf\th\n"}) EXPECT_NE(std::string::npos, before.out.find(line)) << before.out;
    Result none = Tool({"changed", "--cursor", root_});
    EXPECT_EQ(4, none.status);
    EXPECT_NE(std::string::npos, none.err.find("no cursor can be given")) << none.err;
    WriteFile(tmp_ / "empty.swap", "");
    ASSERT_EQ(0, Tool({"apply", root_, tmp_ / "empty.swap"}).status);
    EXPECT_EQ(changes::kFormatVersion, Count(Store(), "SELECT VERSION FROM DC_STORE"));
    Result after = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", "--cursor", root_});
    ASSERT_EQ(0, after.status) << after.err;
    EXPECT_EQ(before.out, after.out);
    const std::string c = CursorOf(after);
    ASSERT_FALSE(c.empty()) << after.err;
    ApplyRound([](RecordingOps& o) { o.Remove("h"); });
    Result since = Tool({"changed", "--since-cursor", c, "--all", "--relative", root_});
    EXPECT_EQ(0, since.status) << since.err;
    EXPECT_EQ("D\th\n", since.out);
}

// ---- under a live watch ----------------------------------------------------

class ChangesWatchTest : public ChangesApplyTest {
protected:
    void SetUp() override {
        const std::string why = WatchUnsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        ChangesApplyTest::SetUp();
    }
    void Start() { ASSERT_TRUE(Launch({"--stats-interval", "0", root_})) << Log(); }
};

TEST_F(ChangesWatchTest, EverySequenceGivesItsStatusLines) {
    BuildBefore(root_, outside_);
    Start();
    NextSecond();  // the entries made before lie in an earlier second than T
    long long t = SecondBefore();
    Ops ops(root_, outside_);
    RunSequences(ops);
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_});
    ASSERT_EQ(0, c.status) << c.err << ReadFile(errFile_);
    ExpectSequenceLines(c.out, root_);
    // An orderly restart keeps the store: the same answer afterwards.
    EXPECT_EQ(0, Stop());
    Start();
    Result again = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ(c.out, again.out);
}

// The watch's own scans: the initial one and a rebuild at start. Capture
// runs from before the walk, but a record of an entry the walk has not
// reached finds no row when it is applied, so the store is complete only
// from the second after the walk; every earlier T exits 4.
TEST_F(ChangesWatchTest, TheWatchsScansAreCompleteOnlyFromTheSecondAfterTheirWalk) {
    WriteFile(root_ + "/f", "x");
    for (bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuild at start" : "initial scan");
        long long start = time(nullptr);
        if (rebuild) {
            ASSERT_TRUE(Launch({"--stats-interval", "0", "--rescan", root_})) << Log();
        } else {
            Start();
        }
        long long up = time(nullptr);
        long long horizon = Count(Store(), "SELECT SINCE FROM DC_STORE");
        EXPECT_GT(horizon, start);
        EXPECT_LE(horizon, up + 1);
        for (long long before : {0LL, 2LL, 60LL, 590LL}) {
            Result c = Tool({"changed", "--since", std::to_string(start - before), "--all", root_});
            EXPECT_EQ(4, c.status) << before << " s before the scan\n" << c.out << c.err;
        }
        Result after = Tool({"changed", "--since", std::to_string(NextSecond()), "--all", root_});
        EXPECT_EQ(0, after.status) << after.err;
        EXPECT_EQ(0, Stop());
    }
}

// A: the path held no entry at T. The watch coalesces a creation and writes
// its row later; the row still counts from the second the entry came, so
// a file made before T and first written after it is M, one made after T is
// A, with no request or commit in between.
TEST_F(ChangesWatchTest, ALetterFollowsTheSecondTheEntryCameNotTheSecondItsRowWasWritten) {
    ASSERT_TRUE(Launch({"--stats-interval", "0", "--commit-seconds", "3600", root_})) << Log();
    NextSecond();
    // The creations are held when the watch reads each with its data write
    // in one batch (no attribute change asks for the row at once): the first
    // event wakes the reader, the files made right after come in its next
    // batch together.
    std::vector<std::string> before;
    std::string expected = "M\t.\n";
    for (int i = 1; i <= 3; ++i) {
        before.push_back("b" + std::to_string(i));
        expected += "M\tb" + std::to_string(i) + "\n";
    }
    expected += "A\tnew\n";
    WriteFile(root_ + "/wake", "x");
    for (const std::string& f : before) {
        int fd = open((root_ + "/" + f).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << f;
        ASSERT_EQ(1, write(fd, "x", 1));
        close(fd);
    }
    long long t = NextSecond();
    WriteFile(root_ + "/new", "x");
    for (const std::string& f : before) Ops(root_, outside_).Append(f, "more");
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_});
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ(expected, c.out);
}

// A row committed by a periodic commit and then killed keeps its mark: after
// the restart's pass the file made after T is still A, not M.
TEST_F(ChangesWatchTest, AMarkIsCommittedWithItsRowSoAKillKeepsTheLetter) {
    ASSERT_TRUE(Launch({"--stats-interval", "0", "--commit-seconds", "1", root_})) << Log();
    long long t = NextSecond();
    WriteFile(root_ + "/new", "x");
    const std::string files = DbFolder() + "/.db.qz";
    ASSERT_TRUE(WaitFor([&] { return Count(files, "SELECT count(*) FROM FILES WHERE NAME='new'") == 1; })) << Log();
    // And a periodic commit that covers every event of the second of T: T
    // is then before what the kill lost.
    ASSERT_TRUE(WaitFor([&] { return Count(Store(), "SELECT count(*) FROM DC_COMMIT WHERE TIME>" + std::to_string(t)) == 1; }))
        << Log();
    EXPECT_EQ(137, Stop(SIGKILL));
    Start();
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_});
    ASSERT_EQ(0, c.status) << c.err;
    EXPECT_EQ("M\t.\nA\tnew\n", c.out);
}

// A kill loses what the watch had not committed, and the pass at the next
// start only compares the catalogue as committed with the disk: an entry
// made after that commit and removed while nothing watched is known to
// nobody. The answer since a time after the last commit says so (exit 4,
// through the running watch and through the databases); one since a time
// before it stays complete.
TEST_F(ChangesWatchTest, AKillLosesWhatCameAfterTheLastCommitAndTheAnswerSaysSo) {
    Start();
    const long long before = NextSecond();
    WriteFile(root_ + "/kept", "x");
    // A query commits every record so far, and then the second after.
    NextSecond();
    ASSERT_EQ(0, Tool({"changed", "--since", "0", root_}).status);
    const long long after = NextSecond();
    WriteFile(root_ + "/lost", "x");
    EXPECT_EQ(137, Stop(SIGKILL));
    ASSERT_EQ(0, unlink((root_ + "/lost").c_str()));
    Start();
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "through the watch" : "through the databases");
        if (!running) {
            ASSERT_EQ(0, Stop());
        }
        Result exact = Tool({"changed", "--since", std::to_string(before), "--all", "--relative", root_});
        EXPECT_EQ(0, exact.status) << exact.err << ReadFile(errFile_);
        EXPECT_EQ("M\t.\nA\tkept\n", exact.out);
        Result lost = Tool({"changed", "--since", std::to_string(after), "--all", "--relative", root_});
        EXPECT_EQ(4, lost.status) << lost.out << lost.err;
        EXPECT_NE(std::string::npos, lost.err.find(": not watched from ")) << lost.err;
        EXPECT_NE(std::string::npos, lost.err.find("; copy everything once")) << lost.err;
        // The plain list claims no deletions: it stays as it was.
        EXPECT_EQ(0, Tool({"changed", "--since", std::to_string(after), root_}).status);
    }
    // Changes after the pass are known again (the window ends in the second
    // after it).
    Start();
    const long long later = NextSecond();
    EXPECT_EQ(0, Tool({"changed", "--since", std::to_string(later), "--all", root_}).status) << ReadFile(errFile_);
}

// What happens while nothing watches is seen only by the pass at the next
// start, as the disk shows it then: an entry made after T and removed before
// the pass is known to nobody, whether the watch had stopped in order or
// not. A copy made while nothing watched may hold such an entry: the answer
// since a time in that window says it is incomplete; one since a time
// before the stop stays complete.
TEST_F(ChangesWatchTest, WhatHappensWhileNothingWatchesIsAnsweredOnlyFromBeforeTheStop) {
    Start();
    const long long before = NextSecond();
    WriteFile(root_ + "/kept", "x");
    NextSecond();
    ASSERT_EQ(0, Stop());
    const long long down = NextSecond();
    WriteFile(root_ + "/brief", "x");  // a copy made now holds it
    ASSERT_EQ(0, unlink((root_ + "/brief").c_str()));
    NextSecond();
    Start();
    Result exact = Tool({"changed", "--since", std::to_string(before), "--all", "--relative", root_});
    EXPECT_EQ(0, exact.status) << exact.err << ReadFile(errFile_);
    EXPECT_EQ("M\t.\nA\tkept\n", exact.out);
    Result unseen = Tool({"changed", "--since", std::to_string(down), "--all", "--relative", root_});
    EXPECT_EQ(4, unseen.status) << unseen.out << unseen.err;
    EXPECT_NE(std::string::npos, unseen.err.find(": not watched from ")) << unseen.err;
    const long long later = NextSecond();
    EXPECT_EQ(0, Tool({"changed", "--since", std::to_string(later), "--all", root_}).status) << ReadFile(errFile_);
}

// The same kill, since cursors: one given before the last commit keeps a
// complete answer, the last one the killed run gave does not (exit 4 with
// --all), and the next run hands out no position the killed run may have:
// its epoch was on disk before its first.
TEST_F(ChangesWatchTest, AKillLosesWhatCameAfterTheLastCursorAndNoPositionComesTwice) {
    Start();
    Result r0 = Tool({"changed", "--cursor", root_});
    const std::string c0 = CursorOf(r0);
    ASSERT_FALSE(c0.empty()) << r0.err;
    WriteFile(root_ + "/kept", "x");
    Result r1 = Tool({"changed", "--cursor", root_});
    const std::string c1 = CursorOf(r1);
    ASSERT_FALSE(c1.empty()) << r1.err;
    const long long killedRun = Count(Store(), "SELECT max(EPOCH) FROM DC_EPOCH");
    WriteFile(root_ + "/lost", "x");
    EXPECT_EQ(137, Stop(SIGKILL));
    changes::Cursor c;
    std::string why;
    ASSERT_TRUE(changes::ParseCursor(c1, &c, &why)) << why;
    // The killed run may still have committed a change after c1 (the
    // databases are closed and opened again around requests and records):
    // the window it lost then starts after c1, and an answer since c1 is
    // complete (what came after c1 and went while nothing watched is in no
    // copy made at c1).
    const bool committedAfter = Count(Store(), "SELECT count(*) FROM DC_POS WHERE POS>" + std::to_string(c.position)) > 0;
    ASSERT_EQ(0, unlink((root_ + "/lost").c_str()));
    Start();
    // Answered by the watch, once its pass is done.
    Result exact = Tool({"changed", "--since-cursor", c0, "--all", "--relative", root_});
    EXPECT_EQ(0, exact.status) << exact.err;
    EXPECT_NE(std::string::npos, exact.out.find("A\tkept\n")) << exact.out;
    Result lost = Tool({"changed", "--since-cursor", c1, "--all", root_});
    // The window is recorded, and said, once.
    EXPECT_NE(std::string::npos, Log().find("is known only as the disk showed it")) << Log();
    EXPECT_EQ(std::string::npos, Log().find("cannot record the window")) << Log();
    if (committedAfter) {
        EXPECT_EQ(0, lost.status) << lost.out << lost.err;
    } else {
        EXPECT_EQ(4, lost.status) << lost.out << lost.err;
        EXPECT_NE(std::string::npos, lost.err.find("did not end in order after the cursor")) << lost.err;
    }
    EXPECT_EQ(0, Tool({"changed", "--since-cursor", c1, root_}).status);
    WriteFile(root_ + "/after", "x");
    Result after = Tool({"changed", "--since-cursor", c1, "--relative", root_});
    EXPECT_NE(std::string::npos, after.out.find("after\n")) << after.out << after.err;
    // Every position since the cursor is of a run after the one that gave it.
    EXPECT_GE(Count(Store(), "SELECT min(POS) FROM DC_POS WHERE POS>" + std::to_string(c.position)),
              (killedRun + 1) << changes::kEpochShift);
    ASSERT_EQ(0, Stop());
}

// ---- the model: an agent's view rebuilt from the answers ------------------

struct Member {
    std::string type;
    long long size = 0, mtime = 0;
    bool operator==(const Member& o) const { return type == o.type && size == o.size && mtime == o.mtime; }
};

std::string JsonText(const std::string& line, const std::string& key, bool* found) {
    std::string k = "\"" + key + "\":\"";
    size_t p = line.find(k);
    *found = p != std::string::npos;
    if (!*found) return "";
    std::string v;
    for (size_t i = p + k.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\') {
            v.push_back(line[i]);
            continue;
        }
        char n = line[++i];
        if (n == 'n') v.push_back('\n');
        else if (n == 't') v.push_back('\t');
        else if (n == 'r') v.push_back('\r');
        else if (n == 'u') {
            v.push_back((char)std::stoi(line.substr(i + 1, 4), nullptr, 16));
            i += 4;
        } else v.push_back(n);
    }
    return v;
}

long long JsonNumber(const std::string& line, const std::string& key) {
    size_t p = line.find("\"" + key + "\":");
    return p == std::string::npos ? -1 : std::atoll(line.c_str() + p + key.size() + 3);
}

// Applies one --all --json --relative answer to a view, as an agent does:
// every moved entry is taken from its old path, every deleted and moved-from
// path goes, then the moved entries are placed and the new and changed ones
// stored.
void ApplyAnswer(const std::string& answer, std::map<std::string, Member>* view) {
    std::vector<std::string> lines = Split(answer, '\n');
    std::vector<std::pair<std::string, Member>> put;
    for (const std::string& l : lines) {
        bool has;
        std::string path = JsonText(l, "path", &has);
        if (!has) continue;
        std::string status = JsonText(l, "status", &has);
        bool fromHas;
        std::string from = JsonText(l, "from", &fromHas);
        if (status == "D") {
            view->erase(path);
            continue;
        }
        if (status == "R") view->erase(from);
        Member m{JsonText(l, "type", &has), JsonNumber(l, "size"), JsonNumber(l, "mtime")};
        put.push_back({path, m});
    }
    for (auto& p : put) (*view)[p.first] = p.second;
}

std::map<std::string, Member> Listing(const std::string& json) {
    std::map<std::string, Member> v;
    ApplyAnswer(json, &v);
    return v;
}

// Folders' sizes and times move with their content without an event of
// their own; the view compares what the catalogue keeps current.
std::map<std::string, Member> Comparable(std::map<std::string, Member> v) {
    for (auto& e : v)
        if (e.second.type == "folder") e.second.size = e.second.mtime = 0;
    return v;
}

// Writes a file; a failure (the name is a folder, or gone) is ignored.
void TryWrite(const std::string& p, const std::string& content, bool append = false) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return;
    if (write(fd, content.data(), content.size()) < 0) {
    }
    close(fd);
}

// A random workload of creates, writes, truncates, deletes, renames, folder
// moves, hard links, symlinks and chmod, on names with blanks and newlines.
class Workload {
public:
    // oddBytes: names may also hold bytes that are not UTF-8.
    Workload(std::string root, unsigned seed, bool oddBytes = false)
        : root_(std::move(root)), rng_(seed), odd_(oddBytes) {}
    void Round(int ops) {
        for (int i = 0; i < ops; ++i) One();
    }

private:
    std::string P(const std::string& rel) const { return root_ + "/" + rel; }
    std::vector<std::string> Entries(bool dirsOnly) {
        std::vector<std::string> v;
        std::string cmd = "cd '" + root_ + "' && find . -mindepth 1 " + (dirsOnly ? "-type d " : "") + "-printf '%P\\0'";
        FILE* f = popen(cmd.c_str(), "r");
        std::string all;
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) all.append(b, n);
        pclose(f);
        for (const std::string& e : Split(all, '\0')) v.push_back(e);
        return v;
    }
    std::string Pick(const std::vector<std::string>& v) {
        return v.empty() ? "" : v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
    }
    std::string NewName() {
        static const char* names[] = {"plain", "with blank", "new\nline", "tab\there", "x", "y", "z", "bad\xff\xfe"};
        return std::string(names[rng_() % (odd_ ? 8 : 7)]) + std::to_string(rng_() % 20);
    }
    std::string Folder() {
        std::vector<std::string> d = Entries(true);
        if (d.empty() || rng_() % 3 == 0) return "";
        return Pick(d) + "/";
    }
    void One() {
        std::vector<std::string> all = Entries(false);
        std::string e = Pick(all);
        struct stat st;
        bool isDir = !e.empty() && lstat(P(e).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        bool isReg = !e.empty() && lstat(P(e).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        switch (rng_() % 11) {
            case 0:
            case 1:
                TryWrite(P(Folder() + NewName()), std::string(rng_() % 300, 'c'));
                break;
            case 2:
                mkdir(P(Folder() + NewName()).c_str(), 0755);
                break;
            case 3:
                if (isReg) TryWrite(P(e), "more", true);
                break;
            case 4:
                if (isReg && truncate(P(e).c_str(), (off_t)(rng_() % 5)) != 0) {
                }
                break;
            case 5:
                if (!e.empty()) system(("rm -rf '" + P(e) + "'").c_str());
                break;
            case 6:
            case 7: {
                if (e.empty()) break;
                std::string to = Folder() + NewName();
                // A folder never goes below itself.
                if (isDir && (to + "/").compare(0, e.size() + 1, e + "/") == 0) break;
                if (rename(P(e).c_str(), P(to).c_str()) != 0) {
                }
                break;
            }
            case 8:
                if (isReg && link(P(e).c_str(), P(Folder() + NewName()).c_str()) != 0) {
                }
                break;
            case 9:
                if (symlink("target", P(Folder() + NewName()).c_str()) != 0) {
                }
                break;
            case 10:
                if (!e.empty()) chmod(P(e).c_str(), 0600 | (rng_() % 2 ? 0044 : 0));
                break;
        }
    }
    std::string root_;
    std::mt19937 rng_;
    bool odd_;
};

// A workload's answer applied round after round keeps the agent's view equal
// to a fresh scan of the tree (paths, types, sizes and times of non-folders).
TEST_F(ChangesWatchTest, TheViewRebuiltFromEachAnswerEqualsAFreshScan) {
    Start();
    NextSecond();  // the store is complete from the second after its start
    long long t = time(nullptr);
    Result first = Tool({"changed", "--since", "0", "--json", "--relative", root_});
    ASSERT_EQ(0, first.status) << first.err;
    std::map<std::string, Member> view = Listing(first.out);
    for (unsigned seed : {11u, 12u, 13u}) {
        Workload w(root_, seed);
        for (int round = 0; round < 6; ++round) {
            w.Round(25);
            long long next = time(nullptr);
            Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--json", "--relative", root_});
            ASSERT_EQ(0, c.status) << c.err;
            ApplyAnswer(c.out, &view);
            t = next;
            std::string fresh = tmp_ / ("fresh" + std::to_string(seed) + "_" + std::to_string(round));
            ASSERT_EQ(0, Tool({"scan", "--db", fresh, root_}).status);
            Result s = Tool({"changed", "--since", "0", "--json", "--relative", "--db", fresh, root_});
            ASSERT_EQ(0, s.status) << s.err;
            std::map<std::string, Member> want = Comparable(Listing(s.out));
            std::map<std::string, Member> have = Comparable(view);
            ASSERT_EQ(want.size(), have.size()) << "seed " << seed << " round " << round << "\n" << c.out;
            for (auto& e : want) {
                auto it = have.find(e.first);
                ASSERT_TRUE(it != have.end()) << "missing " << e.first << " seed " << seed << " round " << round
                                              << "\n" << c.out;
                EXPECT_TRUE(it->second == e.second) << e.first << " seed " << seed << " round " << round;
            }
            dctest::RemoveTree(fresh);
        }
    }
}

// ---- a real copier --------------------------------------------------------

// The manual's copier recipe for a list file, from src into dst, its output
// into out. --checksum: rsync's quick check (size and mtime) would skip a
// listed file rewritten with its size and times put back.
std::string RecipeCommand(const std::string& list, const std::string& src, const std::string& dst,
                          const std::string& out) {
    return "rsync -a --checksum --from0 --files-from='" + list + "' --delete-missing-args --force '" + src + "/' '" +
           dst + "/' > '" + out + "' 2>&1";
}

// rsync, given each round's list alone (never walking the trees itself),
// keeps a mirror identical to the tree, across an orderly restart of the
// watch too; after a SIGKILL the answer says it is incomplete and one full
// copy brings the mirror back.
TEST_F(ChangesWatchTest, RsyncFromEachRoundsListKeepsAnIdenticalMirror) {
    if (system("rsync --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "rsync is not installed";
    std::string mirror = tmp_ / "mirror";
    dctest::MakeDirs(mirror);
    Start();
    NextSecond();  // the store is complete from the second after its start
    long long t = time(nullptr);
    ASSERT_EQ(0, system(("rsync -a '" + root_ + "/' '" + mirror + "/'").c_str()));
    int rounds = 0;
    for (unsigned seed : {21u, 22u, 23u}) {
        Workload w(root_, seed, true);
        for (int round = 0; round < 8; ++round, ++rounds) {
            if (seed == 22u && round == 4) {
                // An orderly restart with no change while it is down. What
                // nothing watched is unknown (exit 4) from the stop's second:
                // T is before it.
                NextSecond();
                ASSERT_EQ(0, Stop());
                Start();
                // The next round's T after the second in which the pass at
                // the start ended (the window nothing watched ends there).
                Tool({"changed", "--since", "0", root_});
                NextSecond();
            }
            w.Round(30);
            long long next = time(nullptr);
            std::string list = tmp_ / "list";
            if (seed == 23u && round == 4) {
                // A killed watch reconciles at its next start: the store goes
                // on, and what the pass finds gone or moved is in it, so the
                // round's list alone still keeps the mirror identical. A
                // query a second after the round commits it: T is then
                // before what the kill loses.
                NextSecond();
                Tool({"changed", "--since", "0", root_});
                EXPECT_EQ(137, Stop(SIGKILL));
                Start();
                // The next round's T after the second in which the pass
                // ended (the window the kill lost ends there).
                Tool({"changed", "--since", "0", root_});
                NextSecond();
            }
            Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--names-only", "--relative", "-0", root_});
            ASSERT_EQ(0, c.status) << "seed " << seed << " round " << round << " since " << t << ": " << c.err
                                   << ReadFile(errFile_);
            WriteFile(list, c.out);
            std::string rs = RecipeCommand(list, root_, mirror, tmp_.path() + "/rsync.out");
            // 24: a listed path below a folder that is gone is reported as
            // vanished when rsync looks for its (implied) folder; the
            // folder's own line deletes it.
            int rc = system(rs.c_str());
            ASSERT_TRUE(WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 24)) << ReadFile(tmp_ / "rsync.out");
            std::string diff = "diff -r --no-dereference '" + root_ + "' '" + mirror + "' > '" + tmp_.path() +
                               "/diff.out' 2>&1";
            int d = system(diff.c_str());
            std::string shown = c.out;
            std::replace(shown.begin(), shown.end(), '\0', '|');
            ASSERT_EQ(0, d) << "seed " << seed << " round " << round << ":\n" << ReadFile(tmp_ / "diff.out")
                            << "list: " << shown << "\nrsync: " << ReadFile(tmp_ / "rsync.out");
            t = next;
        }
    }
    EXPECT_EQ(24, rounds);
}

// ---- a sub-folder ROOT -----------------------------------------------------

// A ROOT inside a catalogued tree: the tree holds sub/ (ROOT) and else/, and
// each case works in sub/<i>/ and else/<i>/. A move across sub's edge is a
// rename inside the tree; the answer for sub must read as if sub were the
// whole tree (lines relative to sub).
const std::vector<Sequence>& SubfolderSequences() {
    static const std::vector<Sequence> k = {
        {"create", {}, {}, [](Ops& x, const std::string& c, const std::string&) { x.Write(c + "f", "new"); }, {"A f"}},
        {"move within", {"a"}, {},
         [](Ops& x, const std::string& c, const std::string&) { x.Rename(c + "a", c + "b"); }, {"R a b"}},
        {"folder moved within", {"d/", "d/x"}, {},
         [](Ops& x, const std::string& c, const std::string&) { x.Rename(c + "d", c + "e"); },
         {"R d e", "R d/x e/x"}},
        {"moved in from the tree", {}, {"in/", "in/z", "g"},
         [](Ops& x, const std::string& c, const std::string& o) {
             x.Rename(o + "in", c + "in");
             x.Rename(o + "g", c + "g");
         },
         {"A g", "A in", "A in/z"}},
        {"moved out into the tree", {"d/", "d/x", "f"}, {},
         [](Ops& x, const std::string& c, const std::string& o) {
             x.Rename(c + "d", o + "d");
             x.Rename(c + "f", o + "f");
         },
         {"D d", "D d/x", "D f"}},
        {"moved out and another in its place", {"a"}, {},
         [](Ops& x, const std::string& c, const std::string& o) {
             x.Rename(c + "a", o + "a");
             x.Write(c + "a", "new");
         },
         {"M a"}},
        {"moved in over an existing file", {"b"}, {"g"},
         [](Ops& x, const std::string& c, const std::string& o) { x.Rename(o + "g", c + "b"); }, {"M b"}},
        {"written outside, then moved in", {}, {"n"},
         [](Ops& x, const std::string& c, const std::string& o) {
             x.Append(o + "n", "more");
             x.Rename(o + "n", c + "n");
         },
         {"A n"}},
        {"changed and deleted outside only", {}, {"q", "r"},
         [](Ops& x, const std::string&, const std::string& o) {
             x.Append(o + "q", "more");
             x.Remove(o + "r");
         },
         {}},
        {"passed through", {}, {"p"},
         [](Ops& x, const std::string& c, const std::string& o) {
             x.Rename(o + "p", c + "p");
             x.Rename(c + "p", o + "p2");
         },
         {"D p"}},
        {"a folder moved in, then its content moved within", {}, {"m/", "m/y"},
         [](Ops& x, const std::string& c, const std::string& o) {
             x.Rename(o + "m", c + "m");
             x.Rename(c + "m/y", c + "y");
         },
         {"A m", "D m/y", "A y"}},
    };
    return k;
}

class SubfolderApplyTest : public ChangesApplyTest {
protected:
    void SetUp() override {
        ChangesApplyTest::SetUp();
        sub_ = root_ + "/sub";
        for (const auto* side : {"sub", "else"}) dctest::MakeDirs(root_ + "/" + side);
        const auto& seqs = SubfolderSequences();
        for (size_t i = 0; i < seqs.size(); ++i) {
            for (int side = 0; side < 2; ++side) {
                std::string base = root_ + (side ? "/else/" : "/sub/") + std::to_string(i) + "/";
                dctest::MakeDirs(base);
                for (const std::string& e : side ? seqs[i].outsideBefore : seqs[i].before) {
                    if (e.back() == '/') dctest::MakeDirs(base + e);
                    else WriteFile(base + e, "before");
                }
            }
        }
    }
    void Run(Ops& ops) {
        const auto& seqs = SubfolderSequences();
        for (size_t i = 0; i < seqs.size(); ++i)
            seqs[i].run(ops, "sub/" + std::to_string(i) + "/", "else/" + std::to_string(i) + "/");
    }
    // Every line of a `--relative` answer for sub belongs to a case (or is
    // sub itself, "."); each case's lines are exactly its expected ones, but
    // for the "M folder" lines a live watch gives for folders that exist.
    void Expect(const std::string& answer, bool live) {
        const auto& seqs = SubfolderSequences();
        std::map<size_t, std::vector<std::string>> got;
        for (const std::string& line : Split(answer, '\n')) {
            std::vector<std::string> f = Split(line, '\t');
            ASSERT_GE(f.size(), 2u) << line;
            if (f[1] == ".") continue;
            size_t slash = f[1].find('/');
            std::string head = f[1].substr(0, slash);
            ASSERT_TRUE(!head.empty() && head.find_first_not_of("0123456789") == std::string::npos &&
                        std::stoul(head) < seqs.size())
                << "a line outside every case: " << line << "\n" << answer;
            if (slash == std::string::npos) continue;  // a case's own folder
            std::string l = f[0];
            for (size_t k = 1; k < f.size(); ++k) l += " " + f[k].substr(slash + 1);
            struct stat st;
            if (live && f[0] == "M" && f.size() == 2 && lstat((sub_ + "/" + f[1]).c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode))
                continue;
            got[std::stoul(head)].push_back(l);
        }
        for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i].expected, got[i]) << seqs[i].name << "\n" << answer;
    }
    // The other forms of the same answer: relative to sub, only sub's paths.
    void ExpectOtherForms(long long t) {
        Result plain = Tool({"changed", "--since", std::to_string(t), "--relative", sub_});
        EXPECT_EQ(0, plain.status) << plain.err;
        std::vector<std::string> lines = Split(plain.out, '\n');
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), "0/f") != lines.end()) << plain.out;
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), "3/in/z") != lines.end()) << plain.out;
        Result j = Tool({"changed", "--since", std::to_string(t), "--all", "--json", "--relative", sub_});
        EXPECT_EQ(0, j.status) << j.err;
        EXPECT_NE(std::string::npos, j.out.find("{\"path\":\"4/d/x\",\"status\":\"D\",\"exists\":false,\"type\":\"file\""))
            << j.out;
        EXPECT_NE(std::string::npos, j.out.find("{\"path\":\"3/in/z\",\"status\":\"A\",\"type\":\"file\"")) << j.out;
        EXPECT_NE(std::string::npos, j.out.find("{\"path\":\"1/b\",\"from\":\"1/a\",\"status\":\"R\"")) << j.out;
        EXPECT_EQ(std::string::npos, j.out.find("else")) << j.out;
        Result n = Tool({"changed", "--since", std::to_string(t), "--all", "--names-only", "--relative", "-0", sub_});
        EXPECT_EQ(0, n.status) << n.err;
        std::vector<std::string> names = Split(n.out, '\0');
        std::set<std::string> unique(names.begin(), names.end());
        for (const char* want : {"1/a", "1/b", "3/in/z", "4/d/x", "4/f", "9/p", "10/m/y", "10/y"})
            EXPECT_TRUE(unique.count(want)) << want << "\n" << n.out;
        for (const std::string& name : names) EXPECT_TRUE(name[0] != '/' && name.rfind("sub", 0) != 0) << name;
        // Absolute paths are sub's paths too.
        Result abs = Tool({"changed", "--since", std::to_string(t), "--all", sub_});
        EXPECT_EQ(0, abs.status) << abs.err;
        for (const std::string& line : Split(abs.out, '\n'))
            for (const std::string& f : Split(line.substr(2), '\t'))
                EXPECT_TRUE(f == sub_ || f.rfind(sub_ + "/", 0) == 0) << line;
    }
    std::string sub_;
};

TEST_F(SubfolderApplyTest, TheAnswerReadsAsIfTheSubfolderWereTheTree) {
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    NextSecond();
    long long t = SecondBefore();
    struct stat st;
    ASSERT_EQ(0, stat(root_.c_str(), &st));
    RecordingOps ops(root_, root_, st.st_dev);
    Run(ops);
    WriteFile(tmp_ / "journal.swap", ops.Swap());
    Result a = Tool({"apply", root_, tmp_ / "journal.swap"});
    ASSERT_EQ(0, a.status) << a.out << a.err;
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", sub_});
    ASSERT_EQ(0, c.status) << c.err;
    Expect(c.out, false);
    ExpectOtherForms(t);
}

// A sub-folder that held no entry at T (made since, or moved into place):
// its answer starts at its creation, every entry in it is new, and the
// exit status says the answer cannot tell what was there before.
TEST_F(SubfolderApplyTest, ASubfolderMadeOrMovedHereSinceTIsAnsweredFromItsCreation) {
    dctest::MakeDirs(root_ + "/else/x/y");
    WriteFile(root_ + "/else/x/y/f", "before");
    ASSERT_EQ(0, Tool({"scan", root_}).status);
    NextSecond();
    long long t = SecondBefore();
    struct stat st;
    ASSERT_EQ(0, stat(root_.c_str(), &st));
    RecordingOps ops(root_, root_, st.st_dev);
    ops.Mkdir("made");
    ops.Write("made/f", "new");
    ops.Rename("else/x", "moved");
    ops.Rename("sub", "sub.old");
    ops.Mkdir("sub");
    ops.Write("sub/y", "new");
    WriteFile(tmp_ / "journal.swap", ops.Swap());
    ASSERT_EQ(0, Tool({"apply", root_, tmp_ / "journal.swap"}).status);
    struct Case {
        std::string root;
        std::string lines;
    };
    for (const Case& k : std::vector<Case>{{"made", "A\t.\nA\tf\n"}, {"moved", "A\t.\nA\ty\nA\ty/f\n"},
                                          {"moved/y", "A\t.\nA\tf\n"}}) {
        Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_ + "/" + k.root});
        EXPECT_EQ(4, c.status) << k.root << ": " << c.err;
        EXPECT_EQ(k.lines, c.out) << k.root;
        EXPECT_NE(std::string::npos, c.err.find("the answer starts at its creation")) << c.err;
    }
    // A sub-folder whose path held one at T is answered as usual: here the
    // folder was moved away and a new one made in its place, so what the
    // old one held is gone.
    Result sub = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_ + "/sub"});
    EXPECT_EQ(0, sub.status) << sub.err;
    std::string lines;
    for (const std::string& l : Split(sub.out, '\n'))
        if (l.find('/') == std::string::npos) lines += l + "\n";  // the cases' folders, not their content
    std::set<std::string> cases;
    for (size_t i = 0; i < SubfolderSequences().size(); ++i) cases.insert(std::to_string(i));
    std::string want = "M\t.\n";
    for (const std::string& c : cases) want += "D\t" + c + "\n";
    EXPECT_EQ(want + "A\ty\n", lines) << sub.out;
    EXPECT_NE(std::string::npos, sub.out.find("\nD\t4/d/x\n")) << sub.out;
}

class SubfolderWatchTest : public SubfolderApplyTest {
protected:
    void SetUp() override {
        const std::string why = WatchUnsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        SubfolderApplyTest::SetUp();
    }
    void Start() { ASSERT_TRUE(Launch({"--stats-interval", "0", root_})) << Log(); }
};

TEST_F(SubfolderWatchTest, TheAnswerReadsAsIfTheSubfolderWereTheTree) {
    Start();
    NextSecond();
    long long t = SecondBefore();
    Ops ops(root_, root_);
    Run(ops);
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", sub_});
    ASSERT_EQ(0, c.status) << c.err << ReadFile(errFile_);
    Expect(c.out, true);
    ExpectOtherForms(t);
}

// Through the watch the same: the answer for a folder moved into place
// starts at its creation, and the one message says why it is incomplete.
TEST_F(SubfolderWatchTest, ASubfolderMovedHereSinceTIsAnsweredFromItsCreation) {
    dctest::MakeDirs(root_ + "/else/x/y");
    WriteFile(root_ + "/else/x/y/f", "before");
    Start();
    NextSecond();
    long long t = SecondBefore();
    ASSERT_EQ(0, rename((root_ + "/else/x").c_str(), (root_ + "/moved").c_str()));
    Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--relative", root_ + "/moved"});
    EXPECT_EQ(4, c.status) << c.err;
    EXPECT_EQ("A\t.\nA\ty\nA\ty/f\n", c.out);
    EXPECT_EQ(1u, Split(c.err, '\n').size()) << c.err;
    EXPECT_NE(std::string::npos, c.err.find("the answer starts at its creation")) << c.err;
}

// The recipe on a sub-folder: each round a workload inside sub and beside
// it, moves across sub's edge both ways, and a file of sub rewritten with
// its size and mtime put back (and its mode changed, so it is listed); the
// round's list for sub alone keeps a mirror of sub identical to it.
TEST_F(SubfolderWatchTest, RsyncFromEachRoundsListKeepsAMirrorOfTheSubfolderIdentical) {
    if (system("rsync --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "rsync is not installed";
    const std::string in = sub_ + "/w", beside = root_ + "/else/w", mirror = tmp_ / "mirror";
    dctest::MakeDirs(in);
    dctest::MakeDirs(beside);
    dctest::MakeDirs(mirror);
    const std::string stable = sub_ + "/stable";
    WriteFile(stable, std::string(1000, 's'));
    Start();
    NextSecond();
    long long t = time(nullptr);
    ASSERT_EQ(0, system(("rsync -a '" + sub_ + "/' '" + mirror + "/'").c_str()));
    auto entries = [](const std::string& dir) {
        std::string all, cmd = "cd '" + dir + "' && find . -mindepth 1 -printf '%P\\0'";
        FILE* f = popen(cmd.c_str(), "r");
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) all.append(b, n);
        pclose(f);
        return Split(all, '\0');
    };
    std::mt19937 rng(31);
    // Moves a random entry of from (folders with what is below them) to a
    // new name at the top of to.
    auto cross = [&](const std::string& from, const std::string& to) {
        std::vector<std::string> e = entries(from);
        if (e.empty()) return;
        std::string pick = e[rng() % e.size()];
        if (rename((from + "/" + pick).c_str(), (to + "/crossed" + std::to_string(rng() % 1000)).c_str()) != 0) {
        }
    };
    Workload inside(in, 41, true), outside(beside, 42, true);
    for (int round = 0; round < 8; ++round) {
        inside.Round(15);
        outside.Round(15);
        for (int k = 0; k < 3; ++k) {
            cross(in, beside);
            cross(beside, in);
        }
        struct stat before;
        ASSERT_EQ(0, stat(stable.c_str(), &before));
        int fd = open(stable.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_LE(0, fd);
        const char byte = (char)('a' + round);
        ASSERT_EQ(1, pwrite(fd, &byte, 1, 500));
        close(fd);
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(0, utimensat(AT_FDCWD, stable.c_str(), times, 0));
        ASSERT_EQ(0, chmod(stable.c_str(), round % 2 ? 0644 : 0600));
        long long next = time(nullptr);
        Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--names-only", "--relative", "-0", sub_});
        ASSERT_EQ(0, c.status) << c.err << ReadFile(errFile_);
        std::string list = tmp_ / "list";
        WriteFile(list, c.out);
        int rc = system(RecipeCommand(list, sub_, mirror, tmp_.path() + "/rsync.out").c_str());
        // 24: a listed path below a folder that is gone is reported as
        // vanished; the folder's own line deletes it.
        ASSERT_TRUE(WIFEXITED(rc) && (WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 24)) << ReadFile(tmp_ / "rsync.out");
        int d = system(("diff -r --no-dereference '" + sub_ + "' '" + mirror + "' > '" + tmp_.path() +
                        "/diff.out' 2>&1")
                           .c_str());
        std::string shown = c.out;
        std::replace(shown.begin(), shown.end(), '\0', '|');
        ASSERT_EQ(0, d) << "round " << round << ":\n" << ReadFile(tmp_ / "diff.out") << "list: " << shown
                        << "\nrsync: " << ReadFile(tmp_ / "rsync.out");
        t = next;
    }
}

// The model on a sub-folder: workloads inside sub and beside it and moves
// across its edge both ways; each round's --all answer for sub, applied to
// the agent's view of sub, gives a fresh scan of sub.
TEST_F(SubfolderWatchTest, TheViewOfTheSubfolderRebuiltFromEachAnswerEqualsAFreshScan) {
    const std::string in = sub_ + "/w", beside = root_ + "/else/w";
    dctest::MakeDirs(in);
    dctest::MakeDirs(beside);
    Start();
    NextSecond();
    long long t = time(nullptr);
    Result first = Tool({"changed", "--since", "0", "--json", "--relative", sub_});
    ASSERT_EQ(0, first.status) << first.err;
    std::map<std::string, Member> view = Listing(first.out);
    std::mt19937 rng(51);
    auto cross = [&](const std::string& from, const std::string& to) {
        std::string all, cmd = "cd '" + from + "' && find . -mindepth 1 -printf '%P\\0'";
        FILE* f = popen(cmd.c_str(), "r");
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) all.append(b, n);
        pclose(f);
        std::vector<std::string> e = Split(all, '\0');
        if (e.empty()) return;
        std::string pick = e[rng() % e.size()];
        if (rename((from + "/" + pick).c_str(), (to + "/x" + std::to_string(rng() % 50)).c_str()) != 0) {
        }
    };
    Workload inside(in, 52), outside(beside, 53);
    for (int round = 0; round < 8; ++round) {
        inside.Round(15);
        outside.Round(15);
        for (int k = 0; k < 4; ++k) {
            cross(in, beside);
            cross(beside, in);
        }
        long long next = time(nullptr);
        Result c = Tool({"changed", "--since", std::to_string(t), "--all", "--json", "--relative", sub_});
        ASSERT_EQ(0, c.status) << c.err;
        ApplyAnswer(c.out, &view);
        t = next;
        std::string fresh = tmp_ / ("fresh" + std::to_string(round));
        ASSERT_EQ(0, Tool({"scan", "--db", fresh, sub_}).status);
        Result s = Tool({"changed", "--since", "0", "--json", "--relative", "--db", fresh, sub_});
        ASSERT_EQ(0, s.status) << s.err;
        std::map<std::string, Member> want = Comparable(Listing(s.out)), have = Comparable(view);
        for (auto& e : want) {
            auto it = have.find(e.first);
            ASSERT_TRUE(it != have.end()) << "missing " << e.first << " round " << round << "\n" << c.out;
            EXPECT_TRUE(it->second == e.second) << e.first << " round " << round;
        }
        for (auto& e : have) ASSERT_TRUE(want.count(e.first)) << "stale " << e.first << " round " << round << "\n" << c.out;
        dctest::RemoveTree(fresh);
    }
}

}  // namespace
