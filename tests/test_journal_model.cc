// Model test of journal application: a random sequence of namespace and
// attribute records is applied to an in-memory model of a tree and, through
// ApplyJournal, to the databases (plain and cumulative); the two must agree
// on every name, parent, type, link count and attribute.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dc/db_access.h"
#include "tests/support/catalogue_oracle.h"
#include "tests/test_journal_support.h"

using namespace jtest;
namespace rb = recbuild;

namespace {

typedef unsigned long long ull;

// One file, folder or symlink, keyed by fid in Model::nodes_. Its link count is not stored but
// derived from the number of names.
struct Node {
    int type = 0;  // FILE_TYPE
    // A parent fid of 0 marks the root. A folder keeps exactly one name; a file or symlink has at
    // least one, because its node is erased together with its last name.
    std::vector<std::pair<ull, std::string>> names;  // (parent fid, name)
    unsigned mode = 0100644;
    unsigned uid = 0;
    long long size = 0;
    long long mtime = 0;
};

// Holds the expected tree. Next changes this tree and returns the record describing the same
// change, so the caller must apply each non-empty record, in order, or the databases fall behind
// the model.
class Model {
public:
    // These values must match the root row the test seeds: fid 1, mode 040755, size 4096, uid 0
    // and mtime 0.
    Model() {
        Node root;
        root.type = 1;
        root.mode = 040755;
        root.size = 4096;
        root.names.push_back({0, "root"});
        nodes_[1] = root;
    }

    // The model's tree as rows a scan would insert, each folder before what
    // it holds (Seed resolves parents in order).
    Rows AsScanRows() const {
        Rows out;
        // Each entry is (fid, (parent fid, name)), one per name, so a file with two links is
        // placed twice, each time under its own parent.
        std::vector<std::pair<ull, std::pair<ull, std::string>>> pending;
        for (const auto& e : nodes_)
            for (const auto& n : e.second.names) pending.push_back({e.first, n});
        // Parent 0 counts as placed from the start, which lets the root out first.
        std::set<ull> placed = {0};
        while (!pending.empty()) {
            std::vector<std::pair<ull, std::pair<ull, std::string>>> later;
            for (const auto& p : pending) {
                // Fids do not give tree order once folders have moved. If folder 100 now lies in
                // folder 105, which sits in the root, the first pass defers 100 and places 105,
                // and the second places 100.
                if (!placed.count(p.second.first)) {
                    later.push_back(p);
                    continue;
                }
                const Node& n = nodes_.at(p.first);
                Row r;
                r.fid = p.first;
                r.par = p.second.first;
                r.name = p.second.second;
                r.mode = n.mode;
                r.nlink = n.type == 1 ? 2u : (unsigned)n.names.size();
                r.uid = n.uid;
                r.size = n.size;
                r.mtime = n.mtime;
                r.type = n.type;
                out.push_back(r);
                if (n.type == 1) placed.insert(p.first);
            }
            // A pass that places nothing would be followed by an identical one, so the loop has to
            // stop here.
            if (later.size() == pending.size()) break;  // unreachable names: the comparison shows them
            pending.swap(later);
        }
        return out;
    }

    // Gives one line per name, so a file with two links yields two lines that both show n2.
    // Sorting makes the result comparable with DbRows, which sorts the same way.
    std::vector<std::string> Render() const {
        std::vector<std::string> out;
        for (const auto& e : nodes_)
            for (const auto& n : e.second.names)
                out.push_back(Line(e.first, n.first, n.second, e.second.type,
                                   e.second.type == 1 ? 2u : (unsigned)e.second.names.size(), e.second.mode,
                                   e.second.uid, e.second.size, e.second.mtime));
        std::sort(out.begin(), out.end());
        return out;
    }

    // Shared with DbRows so that both sides are formatted identically. A column left out here is
    // not checked by the comparisons made during the run.
    static std::string Line(ull fid, ull par, const std::string& name, int type, unsigned nlink, unsigned mode,
                            unsigned uid, long long size, long long mtime) {
        char buf[256];
        snprintf(buf, sizeof buf, "f%llu p%llu '%s' y%d n%u m%o u%u s%lld mt%lld", fid, par, name.c_str(), type,
                 nlink, mode, uid, size, mtime);
        return buf;
    }

    // The next record, applied to the model; empty when the drawn operation
    // had nothing to act on.
    Bytes Next(std::mt19937& rng) {
        // The list must not be empty, since size() - 1 would wrap around; callers test for that
        // first. Only dirs needs no test, because the root is never removed.
        auto pick = [&](const std::vector<ull>& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
        auto chance = [&](int pct) { return std::uniform_int_distribution<int>(0, 99)(rng) < pct; };
        std::vector<ull> dirs, files, named;
        for (const auto& e : nodes_) {
            if (e.second.type == 1) dirs.push_back(e.first);
            if (e.second.type == 0) files.push_back(e.first);
            if (e.second.type != 1) named.push_back(e.first);
        }
        const int op = std::uniform_int_distribution<int>(0, 99)(rng);
        // The counter advances even when the call ends up returning nothing, so the numbers in the
        // records rise but may have gaps. The 77 is the number the test also gives to SetDevt.
        const rb::Header h = H(kTs, 77, ++seq_);
        if (op < 33) {  // CREATE (op < 22), MKDIR (< 30), SYMLINK: a new entry with one name
            // Fids are handed out once and never reused, so a removed entry cannot come back under
            // its old number.
            ull fid = nextFid_++, par = pick(dirs);
            Node n;
            n.type = op < 22 ? 0 : op < 30 ? 1 : 2;
            // The size of a symlink is the length of its target: with size 7 the record carries
            // seven letters t. Mode and mtime are not passed to SymLink separately; the model
            // expects 0120777 and the kTs given to the header.
            if (n.type == 2) {
                n.mode = 0120777;
                n.size = 1 + (long long)(rng() % 20);
                n.mtime = kTs;
            } else {
                if (n.type == 1) n.mode = 040700;
                n.mtime = 1600000000 + (long long)(rng() % 1000);
            }
            n.names.push_back({par, NewName()});
            nodes_[fid] = n;
            const std::string& name = n.names[0].second;
            if (n.type == 0) return rb::Create(h, MakeFid(par), MakeFid(fid), name, n.mode, 0, 0, 1, n.mtime);
            if (n.type == 1) return rb::MkDir(h, MakeFid(par), MakeFid(fid), name, n.mode, 0, 0, 1, n.mtime);
            return rb::SymLink(h, std::string((size_t)n.size, 't'), MakeFid(par), name, MakeFid(fid));
        }
        if (op < 46) {  // REMOVE one name
            if (named.empty()) return {};
            ull fid = pick(named);
            Node& n = nodes_[fid];
            size_t i = rng() % n.names.size();
            // Copied, because the record still needs the parent and name after the element is
            // erased.
            auto name = n.names[i];
            n.names.erase(n.names.begin() + (long)i);
            // Links left after the removal, read before the node may go, since n dangles once it
            // is erased. Removing one of two names gives 1; removing the last gives 0 and drops
            // the node.
            uint32_t nlink = (uint32_t)n.names.size();
            if (n.names.empty()) nodes_.erase(fid);
            return rb::Remove(h, MakeFid(name.first), name.second, MakeFid(fid), nlink);
        }
        if (op < 50) {  // RMDIR of an empty folder
            std::vector<ull> empty;
            for (ull d : dirs)
                if (d != 1 && !HasChildren(d)) empty.push_back(d);
            if (empty.empty()) return {};
            ull d = pick(empty);
            auto name = nodes_[d].names[0];
            nodes_.erase(d);
            return rb::RmDir(h, MakeFid(d), MakeFid(name.first), name.second);
        }
        if (op < 60) {  // RENAME one name of a file to a new name
            if (named.empty()) return {};
            ull fid = pick(named), dst = pick(dirs);
            Node& n = nodes_[fid];
            size_t i = rng() % n.names.size();
            auto src = n.names[i];
            // The new name is unused, so this rename replaces nothing, and the link count stays as
            // it was. The target folder may be the current one.
            n.names[i] = {dst, NewName()};
            return rb::Rename(h, MakeFid(fid), MakeFid(src.first), src.second, MakeFid(dst), n.names[i].second);
        }
        if (op < 64) {  // RENAME over a single-named entry
            std::vector<ull> single;
            // Only entries with one name qualify as victims, so losing that name removes the whole
            // node and no other link needs its count lowered.
            for (ull f : named)
                if (nodes_[f].names.size() == 1) single.push_back(f);
            if (named.size() < 2 || single.empty()) return {};
            ull fid = pick(named), victim = pick(single);
            if (fid == victim) return {};
            Node& n = nodes_[fid];
            size_t i = rng() % n.names.size();
            auto src = n.names[i];
            auto dst = nodes_[victim].names[0];
            // Erasing from a std::map leaves references to other nodes valid, and dst is already a
            // copy. The moved entry then takes over the victim's parent and name.
            nodes_.erase(victim);
            nodes_[fid].names[i] = dst;
            fsf_fid vf = MakeFid(victim);
            return rb::Rename(h, MakeFid(fid), MakeFid(src.first), src.second, MakeFid(dst.first), dst.second, &vf);
        }
        if (op < 67) {  // RENAME a folder to a place outside its own subtree
            std::vector<ull> movable;
            for (ull d : dirs)
                if (d != 1) movable.push_back(d);
            if (movable.empty()) return {};
            ull d = pick(movable), dst = pick(dirs);
            // Moving a folder into itself or below would cut it off from the root in a cycle. With
            // 105 inside 100, moving 100 to 105 climbs from 105 to 100 and is refused.
            if (IsInside(dst, d)) return {};
            auto src = nodes_[d].names[0];
            // Entries below the folder refer to it by fid, so none of them changes.
            nodes_[d].names[0] = {dst, NewName()};
            return rb::Rename(h, MakeFid(d), MakeFid(src.first), src.second, MakeFid(dst), nodes_[d].names[0].second);
        }
        if (op < 75) {  // LINK
            if (files.empty()) return {};
            ull fid = pick(files), dst = pick(dirs);
            // The extra name raises the link count in the lines of all names of this file, not
            // just the new one.
            nodes_[fid].names.push_back({dst, NewName()});
            return rb::Link(h, MakeFid(fid), MakeFid(dst), nodes_[fid].names.back().second);
        }
        // SETATTR
        if (files.empty()) return {};
        ull fid = pick(files);
        Node& n = nodes_[fid];
        rb::SetAttrArgs a;
        a.fid = MakeFid(fid);
        bool any = false;
        if (chance(40)) {
            n.mode = 0100000 | (unsigned)(rng() % 0777);
            a.mode = n.mode;
            any = true;
        }
        if (chance(30)) {
            n.uid = (unsigned)(rng() % 5);
            a.uid = n.uid;
            any = true;
        }
        if (chance(50)) {
            n.mtime = 1600000000 + (long long)(rng() % 100000);
            a.mtime = (uint64_t)n.mtime;
            any = true;
        }
        // Size is set whenever nothing else was drawn, so the record changes at least one
        // attribute; otherwise it joins in half of the cases.
        if (!any || chance(50)) {
            n.size = (long long)(rng() % 100000);
            a.size = (uint64_t)n.size;
        }
        return rb::SetAttr(h, a);
    }

private:
    // The counter makes each name unique across the whole tree, so creating, linking or moving to
    // a new name never collides with an existing entry.
    std::string NewName() { return "n" + std::to_string(nameCounter_++); }
    bool HasChildren(ull d) const {
        for (const auto& e : nodes_)
            for (const auto& n : e.second.names)
                if (n.first == d) return true;
        return false;
    }
    // True when folder x is d or lies below it.
    bool IsInside(ull x, ull d) const {
        // Climbs through the first name, which is enough because folders have only one. The walk
        // ends at the root's parent 0, and relies on the tree having no cycles.
        while (x != 0) {
            if (x == d) return true;
            auto it = nodes_.find(x);
            if (it == nodes_.end()) return false;
            x = it->second.names[0].first;
        }
        return false;
    }

    // Ordered by fid, so the candidate lists in Next are built in the same order on each run and a
    // fixed seed repeats the same sequence.
    std::map<ull, Node> nodes_;
    ull nextFid_ = 100;
    ull seq_ = 0;
    unsigned long long nameCounter_ = 0;
};

// Reads both databases into the line format of Model::Render. FILES refers to a fid by FIDS row
// and to a parent by inode, so two maps translate these back to fid numbers.
std::vector<std::string> DbRows(DCSqliteDB& db) {
    sqlite3* fids = db.FidHandle()->db_m;
    sqlite3* files = db.FilesHandle()->db_m;
    std::map<long long, ull> fidOf;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(fids, "SELECT FIDS_ROWID,FID1,FID2,FID3,FID4 FROM FIDS", -1, &s, nullptr));
    while (sqlite3_step(s) == SQLITE_ROW) {
        ull ints[4];
        for (int i = 0; i < 4; ++i) ints[i] = (ull)sqlite3_column_int64(s, 1 + i);
        fsf_fid f;
        GetBlobForInt(ints, &f);
        fidOf[sqlite3_column_int64(s, 0)] = FidNumber(f);
    }
    sqlite3_finalize(s);
    std::map<long long, ull> fidOfInode;
    struct R {
        long long pinode;
        ull fid;
        std::string name;
        int type;
        unsigned nlink, mode, uid;
        long long size, mtime;
    };
    std::vector<R> rows;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(files,
                                            "SELECT INODE,FID_ROWID,PINODE,NAME,FILE_TYPE,NLINK,MODE,UID,SIZE,MTIME "
                                            "FROM FILES",
                                            -1, &s, nullptr));
    while (sqlite3_step(s) == SQLITE_ROW) {
        R r;
        // A row without a matching FIDS entry gets fid 0, which no model node has, so it shows up
        // as a difference.
        r.fid = fidOf.count(sqlite3_column_int64(s, 1)) ? fidOf[sqlite3_column_int64(s, 1)] : 0;
        fidOfInode[sqlite3_column_int64(s, 0)] = r.fid;
        r.pinode = sqlite3_column_int64(s, 2);
        r.name = (const char*)sqlite3_column_text(s, 3);
        r.type = sqlite3_column_int(s, 4);
        r.nlink = (unsigned)sqlite3_column_int64(s, 5);
        r.mode = (unsigned)sqlite3_column_int64(s, 6);
        r.uid = (unsigned)sqlite3_column_int64(s, 7);
        r.size = sqlite3_column_int64(s, 8);
        r.mtime = sqlite3_column_int64(s, 9);
        rows.push_back(r);
    }
    sqlite3_finalize(s);
    std::vector<std::string> out;
    for (const R& r : rows)
        out.push_back(Model::Line(r.fid, r.pinode ? fidOfInode[r.pinode] : 0, r.name, r.type, r.nlink, r.mode, r.uid,
                                  r.size, r.mtime));
    // Leftover FIDS rows would otherwise go unseen, because only FILES rows produce lines. The
    // check expects one FIDS row per name: a file with three links needs three.
    if (fidOf.size() != rows.size()) out.push_back("FIDS and FILES row counts differ");
    std::sort(out.begin(), out.end());
    return out;
}

// The parameter selects the database class: true for CumulativeJournal, false for plain
// DCSqliteDB.
class JournalModel : public dctest::RegistryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JournalModel, RandomRecordsAgreeWithTheModel) {
    const bool cumulative = GetParam();
    const std::string folder = tmp_.path() + "/vol";
    Rows root;
    root.push_back({1, 0, "root", 040755, 2, 0, 0, 4096, 0, 0, 0, 0, kSeedTime, 1});
    Seed(folder, root);
    std::unique_ptr<DCSqliteDB> db(cumulative ? new CumulativeJournal(folder) : new DCSqliteDB(folder));
    ASSERT_TRUE(db->OpenHandle(false, false));
    db->SetDevt(77);

    Model model;
    // Fixed seeds make a failure repeatable, and the two modes run different sequences.
    std::mt19937 rng(cumulative ? 20261218 : 1218);
    int applied = 0;
    for (int step = 0; step < 3000; ++step) {
        Bytes b = model.Next(rng);
        // An empty result means the model did not change, so there is nothing to apply.
        if (b.empty()) continue;
        rb::Record r(std::move(b));
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(1, ApplyJournal(db.get(), r.cmd)) << "step " << step;
        ++applied;
        // Due at steps 299, 599 and so on up to 2999, but missed when that step drew an empty
        // record. The comparison after the loop therefore does not depend on it.
        if (step % 300 == 299) {
            // DbRows queries the databases directly, so journals still held back must be written
            // first. The cast is valid because the same flag chose the class above.
            if (cumulative) static_cast<CumulativeJournal*>(db.get())->FlushAllJournals();
            ASSERT_EQ(Join(model.Render()), Join(DbRows(*db))) << "after step " << step;
        }
    }
    // Guards against a run that passes only because most draws had nothing to act on.
    EXPECT_GT(applied, 2500);
    if (cumulative) static_cast<CumulativeJournal*>(db.get())->FlushAllJournals();
    EXPECT_EQ(Join(model.Render()), Join(DbRows(*db)));
    db->CloseHandle(0, false);
    // Every other column and the paths against the model's tree inserted as
    // a scan inserts it. The model follows neither the access times the
    // records carry nor the library's change-time rules.
    const std::string fresh = tmp_.path() + "/fresh";
    Seed(fresh, model.AsScanRows());
    dctest::OracleOptions o;
    o.atime = false;
    o.ctime = false;
    dctest::Catalogue seeded;
    std::string error;
    ASSERT_TRUE(dctest::ReadCatalogue(fresh, &seeded, &error)) << error;
    // Makes sure the final comparison covers a tree of real size, not a nearly empty one.
    EXPECT_GT(seeded.rows.size(), 100u);
    // The comparison returns its findings as text, so an empty string means agreement and anything
    // else is printed by the failure.
    EXPECT_EQ("", dctest::CompareCatalogues(fresh, folder, o));
}

INSTANTIATE_TEST_SUITE_P(PlainAndCumulative, JournalModel, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Cumulative" : "Plain"; });

}  // namespace
