// The watch's settle rules and its event translation, as one table on real
// temporary databases, without root and without fanotify: each row gives the
// catalogue before (as edits of a small base catalogue), what the disk holds
// (the entry probe answers from it), the records or kernel events that
// arrive, the library edits the rules decide for them (kEdits, edit by
// edit), and the catalogue after. Events go through the source's
// translator first, so the rules that live there (one attribute record per
// entry and batch, a merged create and delete) are rows of the same table.
#include <gtest/gtest.h>
#include <sys/fanotify.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dc/db_access.h"
#include "jrn/flr_jrn.h"
#include "tests/test_journal_support.h"
#include "tools/watch/entry_probe.h"
#include "tools/watch/fan_source.h"
#include "tools/watch/settle_edits.h"
#include "tools/watch/watch_settle.h"

using namespace jtest;

namespace {

constexpr uint64_t kDevt = 77;

// The disk as rows: each (par, name) row is a name, and the first row of an
// identifier gives its attributes. Symbolic link targets apart.
struct Disk {
    Rows rows;
    std::map<unsigned long long, std::string> targets;
};

class TableProbe : public EntryProbe {
public:
    explicit TableProbe(const Disk& d) : d_(d) {}
    int Stat(const fsf_fid& fid, struct stat* st) const override {
        const Row* r = Entry(FidNumber(fid));
        if (!r) return ESTALE;
        Fill(*r, st);
        return 0;
    }
    int ReadLink(const fsf_fid& fid, std::string* target) const override {
        auto it = d_.targets.find(FidNumber(fid));
        if (it == d_.targets.end()) return EINVAL;
        *target = it->second;
        return 0;
    }
    int Lookup(const fsf_fid& dir, const char* name, fsf_fid* fid) const override {
        unsigned long long dn = FidNumber(dir);
        if (!Entry(dn)) return ESTALE;
        for (const Row& r : d_.rows)
            if (r.par == dn && r.name == name) {
                *fid = MakeFid(r.fid);
                return 0;
            }
        return ENOENT;
    }
    int ReadFolder(const fsf_fid& dir, const ChildVisitor& visit) const override {
        unsigned long long dn = FidNumber(dir);
        if (!Entry(dn)) return ESTALE;
        for (const Row& r : d_.rows) {
            if (r.par != dn) continue;
            Child c;
            c.name = r.name;
            c.fid = MakeFid(r.fid);
            Fill(*Entry(r.fid), &c.st);
            auto t = d_.targets.find(r.fid);
            if (t != d_.targets.end()) c.target = t->second;
            if (!visit(c)) break;
        }
        return 0;
    }

    const Row* Entry(unsigned long long fid) const {
        for (const Row& r : d_.rows)
            if (r.fid == fid) return &r;
        return nullptr;
    }
    static void Fill(const Row& r, struct stat* st) {
        std::memset(st, 0, sizeof *st);
        st->st_dev = kDevt;
        st->st_mode = r.mode;
        st->st_nlink = r.nlink;
        st->st_uid = r.uid;
        st->st_gid = r.gid;
        st->st_size = r.size;
        st->st_blocks = r.blocks;
        st->st_atim.tv_sec = r.atime;
        st->st_mtim.tv_sec = r.mtime;
        st->st_ctim.tv_sec = r.ctime;
    }

private:
    const Disk& d_;
};

// A record as a row gives it; attributes come from the disk's entry `fid`
// (CREATE, MKDIR, SYMLINK, SETATTR). For LINK, fid is the file and (par,
// name) the new name; for RENAME (par, name) is the source and (par2,
// name2) the destination; for REMOVE nlink is the count passed. A SETATTR
// with `as` carries the disk's entry as `as` edits it: a state the entry
// had earlier, read by an earlier batch.
struct Rec {
    uint32_t cmd;
    unsigned long long fid, par;
    std::string name;
    unsigned long long par2 = 0;
    std::string name2;
    uint32_t nlink = 0;
    uint32_t mask = 0;
    std::function<void(Row&)> as = nullptr;
};

// A kernel event: mask, the entry, its folder and name; for FAN_RENAME
// (dir, name) is the source and (dir2, name2) the destination.
struct Ev {
    uint64_t mask;
    unsigned long long target, dir;
    std::string name;
    unsigned long long dir2 = 0;
    std::string name2;
};

using Edit = std::function<void(Rows&)>;

struct Case {
    const char* title;
    Edit before;     // edits of BaseCatalogue() (nullptr: none)
    Edit disk;       // edits of the catalogue before that give the disk (nullptr: none)
    std::vector<Rec> records;
    std::vector<Ev> events;
    Edit after;      // edits of the catalogue before that give the rows after
    std::string emitted = "";  // for events: the records the translator wrote
    std::map<unsigned long long, std::string> targets = {};
    // When not negative: the records passed to ApplyJournal, the settler's
    // own ones included (how much work the rows took).
    int applied = -1;
    // When not negative: whether a reconcile pass is due after the records.
    int lost = -1;
};

Row R(unsigned long long fid, unsigned long long par, const std::string& name, unsigned mode,
      unsigned nlink, unsigned uid, long long size, long long mtime, long long ctime,
      long long time, int type) {
    Row r;
    r.fid = fid, r.par = par, r.name = name, r.mode = mode, r.nlink = nlink, r.uid = uid;
    r.gid = uid, r.size = size, r.blocks = size ? 1 : 0, r.atime = mtime, r.mtime = mtime;
    r.ctime = ctime, r.time = time, r.type = type;
    return r;
}
// A new file on disk, and the row a CREATE of it gives.
Row NewFile(unsigned long long fid, unsigned long long par, const std::string& name,
            long long time = kSeedTime) {
    return R(fid, par, name, 0100640, 1, 5, 3, 500, 600, time, 0);
}
Row NewDir(unsigned long long fid, unsigned long long par, const std::string& name,
           long long time = kSeedTime) {
    return R(fid, par, name, 040750, 2, 5, 4096, 510, 610, time, 1);
}
Row NewLink(unsigned long long fid, unsigned long long par, const std::string& name,
            long long time = kSeedTime) {
    return R(fid, par, name, 0120777, 1, 5, 6, 520, 620, time, 2);
}

const char* CmdName(uint32_t c) {
    switch (c) {
        case FLR_JRN_SETATTR: return "SETATTR";
        case FLR_JRN_CREATE: return "CREATE";
        case FLR_JRN_MKDIR: return "MKDIR";
        case FLR_JRN_REMOVE: return "REMOVE";
        case FLR_JRN_RMDIR: return "RMDIR";
        case FLR_JRN_LINK: return "LINK";
        case FLR_JRN_SYMLINK: return "SYMLINK";
        case FLR_JRN_RENAME: return "RENAME";
        case FLR_JRN_SETXATTR: return "SETXATTR";
        default: return "OTHER";
    }
}

FlrJrnCommandRaw Build(const Rec& r, const TableProbe& probe, std::string* target) {
    FlrJrnCommandRaw c;
    std::memset(&c, 0, sizeof c);
    c.timestamp = kTs;
    c.devt = kDevt;
    c.seq_num = 1;
    c.mask = r.mask;
    struct stat st;
    std::memset(&st, 0, sizeof st);
    probe.Stat(MakeFid(r.fid), &st);
    if (r.as && probe.Entry(r.fid)) {
        Row earlier = *probe.Entry(r.fid);
        r.as(earlier);
        TableProbe::Fill(earlier, &st);
    }
    fsf_fid fid = MakeFid(r.fid), par = MakeFid(r.par), par2 = MakeFid(r.par2);
    switch (r.cmd) {
        case FLR_JRN_CREATE: FanFillCreate(&c, par, fid, r.name.c_str(), st); break;
        case FLR_JRN_MKDIR: FanFillMkDir(&c, par, fid, r.name.c_str(), st); break;
        case FLR_JRN_SYMLINK:
            probe.ReadLink(fid, target);
            FanFillSymLink(&c, par, fid, r.name.c_str(), target->c_str(), st);
            break;
        case FLR_JRN_SETATTR: FanFillSetAttr(&c, fid, st); break;
        case FLR_JRN_LINK:
            c.cmd = FLR_JRN_LINK;
            c.u.link.src_fid = fid;
            c.u.link.dst_par_fid = par;
            c.u.link.dst_short_name = r.name.c_str();
            break;
        case FLR_JRN_REMOVE:
            c.cmd = FLR_JRN_REMOVE;
            c.u.remove.par_fid = par;
            c.u.remove.short_name = r.name.c_str();
            c.u.remove.file_fid = fid;
            c.u.remove.nlink = r.nlink;
            break;
        case FLR_JRN_RMDIR:
            c.cmd = FLR_JRN_RMDIR;
            c.u.rmdir.dir_fid = fid;
            c.u.rmdir.par_fid = par;
            c.u.rmdir.short_name = r.name.c_str();
            break;
        case FLR_JRN_RENAME:
            c.cmd = FLR_JRN_RENAME;
            c.u.rename.src_fid = fid;
            c.u.rename.src_par_fid = par;
            c.u.rename.src_short_name = r.name.c_str();
            c.u.rename.dst_par_fid = par2;
            c.u.rename.dst_short_name = r.name2.c_str();
            break;
        default: ADD_FAILURE() << "no builder for record " << r.cmd;
    }
    return c;
}

FanEvent ToEvent(const Ev& e) {
    FanEvent ev;
    ev.mask = e.mask;
    ev.hasTarget = true;
    ev.target = MakeFid(e.target);
    if (e.mask & FAN_RENAME) {
        ev.hasOld = ev.hasNew = true;
        ev.oldDir = MakeFid(e.dir);
        ev.oldName = e.name.c_str();
        ev.newDir = MakeFid(e.dir2);
        ev.newName = e.name2.c_str();
    } else if (e.dir) {
        ev.hasDir = true;
        ev.dir = MakeFid(e.dir);
        ev.name = e.name.c_str();
    }
    return ev;
}

// The edits the rules decide, applied to the catalogue as the watch applies
// them and recorded one line each: records by command, identifier and
// names ("RENAME f3 p1/a -> p2/b"), row operations by the row's identifier
// and place before the edit ("DELETE_NAME f3 p1/a", "LINK_COUNT f4 p2/h2
// n2 c700").
class RecordedEdits : public SettleEdits {
public:
    explicit RecordedEdits(CumulativeJournal* db) : db_(db), apply_(db) {}
    bool Apply(const SettleEdit& e) override {
        lines.push_back(Line(e));
        return apply_.Apply(e);
    }
    std::vector<std::string> lines;

private:
    static std::string F(const fsf_fid& f) { return "f" + std::to_string(FidNumber(f)); }
    std::string Line(const SettleEdit& e) {
        switch (e.kind) {
            case SettleEdit::Kind::kRecord: return RecordLine(*e.record);
            case SettleEdit::Kind::kDeleteName: return "DELETE_NAME " + Place(e.row);
            case SettleEdit::Kind::kDeleteFolder: return "DELETE_FOLDER " + Place(e.row);
            case SettleEdit::Kind::kAddName:
                return "ADD_NAME " + F(e.name->fid) + " p" + FidOf(e.parent).substr(1) + "/" + e.name->name + " n" +
                       std::to_string(e.name->stat.st_nlink);
            case SettleEdit::Kind::kLinkCount:
                return "LINK_COUNT " + Place(e.row) + " n" + std::to_string(e.nlink) + " c" + std::to_string(e.ctime);
            case SettleEdit::Kind::kAttributes: return "ATTRIBUTES " + Place(e.row);
            case SettleEdit::Kind::kAccessTime: return "ACCESS_TIME " + Place(e.row) + " a" + std::to_string(e.atime);
        }
        return "?";
    }
    static std::string RecordLine(const FlrJrnCommandRaw& r) {
        switch (r.cmd) {
            case FLR_JRN_CREATE:
                return "CREATE " + F(r.u.create.fid) + " " + ParOf(r.u.create.par_fid, r.u.create.short_name);
            case FLR_JRN_MKDIR:
                return "MKDIR " + F(r.u.mkdir.fid) + " " + ParOf(r.u.mkdir.par_fid, r.u.mkdir.short_name);
            case FLR_JRN_SYMLINK:
                return "SYMLINK " + F(r.u.symlink.dst_fid) + " " +
                       ParOf(r.u.symlink.dst_par_fid, r.u.symlink.dst_short_name);
            case FLR_JRN_LINK:
                return "LINK " + F(r.u.link.src_fid) + " " + ParOf(r.u.link.dst_par_fid, r.u.link.dst_short_name);
            case FLR_JRN_REMOVE:
                return "REMOVE " + F(r.u.remove.file_fid) + " " + ParOf(r.u.remove.par_fid, r.u.remove.short_name) +
                       " n" + std::to_string(r.u.remove.nlink);
            case FLR_JRN_RMDIR:
                return "RMDIR " + F(r.u.rmdir.dir_fid) + " " + ParOf(r.u.rmdir.par_fid, r.u.rmdir.short_name);
            case FLR_JRN_RENAME:
                return "RENAME " + F(r.u.rename.src_fid) + " " +
                       ParOf(r.u.rename.src_par_fid, r.u.rename.src_short_name) + " -> " +
                       ParOf(r.u.rename.dst_par_fid, r.u.rename.dst_short_name) +
                       (r.u.rename.dst_fid_valid ? " replacing " + F(r.u.rename.dst_fid) : "");
            case FLR_JRN_SETATTR: return "SETATTR " + F(r.u.setattr.fid);
            case FLR_JRN_SETXATTR: return "SETXATTR " + F(r.u.setxattr.fid);
            default: return std::string("OTHER ") + std::to_string(r.cmd);
        }
    }
    static std::string ParOf(const fsf_fid& par, const char* name) {
        return "p" + std::to_string(FidNumber(par)) + "/" + (name ? name : "");
    }
    // "f<identifier>" of the FILES row `row` (through its FIDS row).
    std::string FidOf(unsigned long long row) {
        if (row == 0) return "f0";  // the root's parent
        std::string name;
        int type = 0;
        unsigned long long pinode = 0, fidsRow = 0;
        fsf_fid f;
        db_->GetNameFileTypePInodeAndFidRowId(row, &name, &type, &pinode, &fidsRow);
        return db_->GetFidGivenFidsRowId(fidsRow, &f) ? F(f) : "f?";
    }
    std::string Place(unsigned long long row) {
        std::string name;
        int type = 0;
        unsigned long long pinode = 0, fidsRow = 0;
        fsf_fid f;
        db_->GetNameFileTypePInodeAndFidRowId(row, &name, &type, &pinode, &fidsRow);
        std::string self = db_->GetFidGivenFidsRowId(fidsRow, &f) ? F(f) : "f?";
        return self + " p" + FidOf(pinode).substr(1) + "/" + name;
    }
    CumulativeJournal* db_;
    LibraryEdits apply_;
};

class SettleTable : public dctest::RegistryTest {};

const uint32_t kAttribOnly = kFanMaskAttribOnly, kFollowUp = kFanMaskFollowUp;
const uint32_t kPairFirst = kFanMaskPairFirst, kPairRepeat = kFanMaskPairRepeat;

// File 4 with its second name outside the tree (no row for h2); on disk it
// lost that name and was written to; the row it then gets.
const Edit kOutsideName = [](Rows& r) { Erase(r, 4, "h2"); };
void WrittenWithOneName(Row& h) { h.nlink = 1; h.size = 99; h.mtime = 950; h.ctime = 950; }
const Edit kWrittenLostName = [](Rows& d) { WrittenWithOneName(Find(d, 4, "h1")); };
const Edit kWrittenLostNameRow = [](Rows& r) { Row& h = Find(r, 4, "h1"); WrittenWithOneName(h); h.time = kNow; };

// File 3 rewritten with the same size, its times then put back (the
// access time too, to an earlier one: cp -p read the file first).
const Edit kRewrittenTimesBack = [](Rows& d) { Row& a = Find(d, 3, "a"); a.atime = 90; a.ctime = 960; };
const Edit kRewrittenTimesBackRow = [](Rows& r) { Row& a = Find(r, 3, "a"); a.atime = 90; a.ctime = 960; a.time = kTs; };
// File 4 (two names) written to.
void WrittenTwoNames(Row& h) { h.size = 99; h.blocks = 3; h.mtime = 950; h.ctime = 950; }

// Rows leave out the fields they do not need.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// clang-format off
const std::vector<Case> kCases = {
    // --- Outside the tree
    {"a new name under a folder without a row is dropped", nullptr,
     [](Rows& d) { d.push_back(NewFile(8, 90, "n")); },
     {{FLR_JRN_CREATE, 8, 90, "n"}}, {}, nullptr},
    {"a SETATTR of an identifier without rows is dropped", nullptr,
     [](Rows& d) { d.push_back(NewFile(8, 90, "n")); },
     {{FLR_JRN_SETATTR, 8, 0, ""}}, {}, nullptr},
    {"the database folder inside the tree never gets a row", nullptr,
     [](Rows& d) { d.push_back(NewDir(8, 1, ".dccatalog-db")); },
     {{FLR_JRN_MKDIR, 8, 1, ".dccatalog-db"}}, {}, nullptr},
    {"a rename into the database folder takes the entry out", nullptr,
     [](Rows& d) { d.push_back(NewDir(8, 1, ".dccatalog-db")); Erase(d, 3, "a"); },
     {{FLR_JRN_RENAME, 3, 1, "a", 8, "a"}}, {},
     [](Rows& r) { Erase(r, 3, "a"); }},
    // --- New names
    {"CREATE of a new name adds it", nullptr,
     [](Rows& d) { d.push_back(NewFile(8, 2, "n")); },
     {{FLR_JRN_CREATE, 8, 2, "n"}, {FLR_JRN_SETATTR, 8, 0, ""}}, {},
     [](Rows& r) { r.push_back(NewFile(8, 2, "n", kNow)); }},
    {"CREATE already applied (by the scan) changes nothing",
     [](Rows& r) { r.push_back(NewFile(8, 2, "n")); }, nullptr,
     {{FLR_JRN_CREATE, 8, 2, "n"}}, {}, nullptr},
    {"CREATE on a name holding another entry removes that entry first", nullptr,
     [](Rows& d) { Erase(d, 7, "y"); d.push_back(NewFile(8, 2, "y")); },
     {{FLR_JRN_CREATE, 8, 2, "y"}, {FLR_JRN_SETATTR, 8, 0, ""}}, {},
     [](Rows& r) { Erase(r, 7, "y"); r.push_back(NewFile(8, 2, "y", kNow)); }},
    // A name moved away and back twice, then a create at it and a move of
    // the new file on, the last return merged into the first: the create
    // is stale, the name holds its old entry again.
    {"CREATE on a name that still holds the entry of its row on disk leaves that entry", nullptr,
     [](Rows& d) { d.push_back(NewFile(8, 2, "k")); },
     {{FLR_JRN_RENAME, 7, 2, "y", 1, "y2"}, {FLR_JRN_RENAME, 7, 1, "y2", 2, "y"},
      {FLR_JRN_RENAME, 7, 2, "y", 1, "y2"}, {FLR_JRN_CREATE, 8, 2, "y"}, {FLR_JRN_RENAME, 8, 2, "y", 2, "k"}}, {},
     [](Rows& r) { r.push_back(NewFile(8, 2, "k", kNow)); }},
    {"MKDIR on a name holding a folder removes the folder and all below", nullptr,
     [](Rows& d) { Erase(d, 5, "e"); Erase(d, 6, "x"); d.push_back(NewDir(8, 2, "e")); },
     {{FLR_JRN_MKDIR, 8, 2, "e"}, {FLR_JRN_SETATTR, 8, 0, ""}}, {},
     [](Rows& r) { Erase(r, 5, "e"); Erase(r, 6, "x"); r.push_back(NewDir(8, 2, "e", kNow)); }},
    {"MKDIR on a name holding a folder takes the creates still pending below it too",
     [](Rows& r) { Erase(r, 6, "x"); },
     [](Rows& d) { Erase(d, 5, "e"); d.push_back(NewDir(9, 2, "e")); },
     {{FLR_JRN_CREATE, 8, 5, "n"}, {FLR_JRN_MKDIR, 9, 2, "e"}, {FLR_JRN_SETATTR, 9, 0, ""},
      {FLR_JRN_REMOVE, 8, 5, "n"}}, {},
     [](Rows& r) { Erase(r, 5, "e"); r.push_back(NewDir(9, 2, "e", kNow)); }},
    {"CREATE of an identifier that has rows becomes a LINK", nullptr,
     [](Rows& d) { Find(d, 3, "a").nlink = 2; Row n = Find(d, 3, "a"); n.par = 2; n.name = "a2"; d.push_back(n); },
     {{FLR_JRN_CREATE, 3, 2, "a2"}, {FLR_JRN_SETATTR, 3, 0, ""}}, {},
     [](Rows& r) { Row n = Find(r, 3, "a"); n.par = 2; n.name = "a2"; n.nlink = 2; n.time = kTs;
                   r.push_back(n); Find(r, 3, "a").nlink = 2; Find(r, 3, "a").time = kTs; }},
    {"CREATE that becomes a LINK gives every row the file's count (names outside the tree count)", nullptr,
     [](Rows& d) { Find(d, 3, "a").nlink = 3; Find(d, 3, "a").ctime = 800; Row n = Find(d, 3, "a");
                   n.par = 2; n.name = "a2"; d.push_back(n); },
     {{FLR_JRN_CREATE, 3, 2, "a2"}}, {},
     [](Rows& r) { Row n = Find(r, 3, "a"); n.par = 2; n.name = "a2"; n.nlink = 3; n.ctime = 800; n.time = 800;
                   r.push_back(n); Row& a = Find(r, 3, "a"); a.nlink = 3; a.ctime = 800; a.time = 800; }},
    {"LINK of an identifier without rows becomes a CREATE", nullptr,
     [](Rows& d) { Row n = NewFile(8, 2, "l"); n.nlink = 2; d.push_back(n); },
     {{FLR_JRN_LINK, 8, 2, "l"}, {FLR_JRN_SETATTR, 8, 0, ""}}, {},
     [](Rows& r) { Row n = NewFile(8, 2, "l", kNow); n.nlink = 2; r.push_back(n); }},
    {"LINK of an identifier without rows that is gone again is left alone", nullptr, nullptr,
     {{FLR_JRN_LINK, 8, 2, "l"}}, {}, nullptr},
    {"MKDIR of a folder that has a row elsewhere is left alone", nullptr,
     [](Rows& d) { Find(d, 5, "e").par = 1; },
     {{FLR_JRN_MKDIR, 5, 1, "e"}}, {}, nullptr},
    {"SYMLINK of a new name adds it with its target", nullptr,
     [](Rows& d) { d.push_back(NewLink(8, 2, "s")); },
     {{FLR_JRN_SYMLINK, 8, 2, "s"}, {FLR_JRN_SETATTR, 8, 0, ""}}, {},
     [](Rows& r) { r.push_back(NewLink(8, 2, "s", kNow)); }, "", {{8, "target"}}},
    // --- REMOVE
    {"REMOVE of the last name deletes the row", nullptr,
     [](Rows& d) { Erase(d, 3, "a"); },
     {{FLR_JRN_REMOVE, 3, 1, "a"}}, {},
     [](Rows& r) { Erase(r, 3, "a"); }},
    {"REMOVE of a name that is not there is left alone", nullptr, nullptr,
     {{FLR_JRN_REMOVE, 8, 1, "zz"}}, {}, nullptr},
    {"REMOVE of a name holding another identifier is left alone", nullptr, nullptr,
     {{FLR_JRN_REMOVE, 8, 1, "a"}}, {}, nullptr},
    {"REMOVE of one name of two passes the file's current count", nullptr,
     [](Rows& d) { Erase(d, 4, "h2"); Find(d, 4, "h1").nlink = 1; Find(d, 4, "h1").ctime = 700; },
     {{FLR_JRN_REMOVE, 4, 2, "h2", 0, "", 1}, {FLR_JRN_SETATTR, 4, 0, ""}}, {},
     [](Rows& r) { Erase(r, 4, "h2"); Find(r, 4, "h1").nlink = 1; Find(r, 4, "h1").ctime = 700;
                   Find(r, 4, "h1").time = 700; }},
    {"REMOVE of one name of two when the file is gone: the rows left", nullptr,
     [](Rows& d) { Erase(d, 4, "h1"); Erase(d, 4, "h2"); },
     {{FLR_JRN_REMOVE, 4, 2, "h2", 0, "", 0}}, {},
     [](Rows& r) { Erase(r, 4, "h2"); Find(r, 4, "h1").nlink = 1; Find(r, 4, "h1").ctime = kTs;
                   Find(r, 4, "h1").time = kTs; }},
    // --- RMDIR
    {"RMDIR of a folder with a row deletes it", nullptr,
     [](Rows& d) { Erase(d, 6, "x"); Erase(d, 5, "e"); },
     {{FLR_JRN_REMOVE, 6, 5, "x"}, {FLR_JRN_RMDIR, 5, 2, "e"}}, {},
     [](Rows& r) { Erase(r, 6, "x"); Erase(r, 5, "e"); }},
    {"RMDIR of a folder without a row is left alone", nullptr, nullptr,
     {{FLR_JRN_RMDIR, 8, 2, "e"}}, {}, nullptr},
    // A folder made and removed between two reads: the kernel merges its
    // removal into its creation still queued, so the RMDIR comes ahead of
    // the records of what was done inside it (here a walk had added its
    // content meanwhile). The folder was empty when it went: the rows
    // below it go with it, and the later records find nothing.
    {"RMDIR ahead of the removal of its content takes the rows below the folder", nullptr,
     [](Rows& d) { Erase(d, 6, "x"); Erase(d, 5, "e"); },
     {{FLR_JRN_RMDIR, 5, 2, "e"}, {FLR_JRN_REMOVE, 6, 5, "x"}}, {},
     [](Rows& r) { Erase(r, 6, "x"); Erase(r, 5, "e"); }, "", {}, -1, 0},
    {"RMDIR ahead of the removal of a sub-folder's content takes every level below",
     [](Rows& r) { r.push_back(NewDir(8, 5, "s")); r.push_back(NewFile(9, 8, "z")); },
     [](Rows& d) { Erase(d, 9, "z"); Erase(d, 8, "s"); Erase(d, 6, "x"); Erase(d, 5, "e"); },
     {{FLR_JRN_RMDIR, 5, 2, "e"}, {FLR_JRN_REMOVE, 9, 8, "z"}, {FLR_JRN_RMDIR, 8, 5, "s"},
      {FLR_JRN_REMOVE, 6, 5, "x"}}, {},
     [](Rows& r) { Erase(r, 9, "z"); Erase(r, 8, "s"); Erase(r, 6, "x"); Erase(r, 5, "e"); }, "", {}, -1, 0},
    // The same with a file created in the folder whose create is still
    // coalesced (no row yet): it must not become a row below a folder
    // that has none.
    {"RMDIR ahead of the removal of a file whose create is still pending leaves no row of it",
     [](Rows& r) { Erase(r, 6, "x"); },
     [](Rows& d) { Erase(d, 5, "e"); },
     {{FLR_JRN_CREATE, 8, 5, "n"}, {FLR_JRN_RMDIR, 5, 2, "e"}, {FLR_JRN_REMOVE, 8, 5, "n"}}, {},
     [](Rows& r) { Erase(r, 5, "e"); }, "", {}, -1, 0},
    // What left the folder before it went is elsewhere on disk: the record
    // of that move follows and gives it its row back.
    {"RMDIR ahead of the move of its content out: the moved entry gets its row at the destination", nullptr,
     [](Rows& d) { Erase(d, 5, "e"); Find(d, 6, "x").par = 1; },
     {{FLR_JRN_RMDIR, 5, 2, "e"}, {FLR_JRN_RENAME, 6, 5, "x", 1, "x"}}, {},
     [](Rows& r) { Erase(r, 5, "e"); Row& x = Find(r, 6, "x"); x.par = 1; x.time = kNow; }, "", {}, -1, 0},
    // When no such record comes (the kernel merged it away), the entry is
    // on disk without rows: a pass is due.
    {"RMDIR of a folder whose content is elsewhere on disk without a record calls for a pass", nullptr,
     [](Rows& d) { Erase(d, 5, "e"); Find(d, 6, "x").par = 1; },
     {{FLR_JRN_RMDIR, 5, 2, "e"}}, {},
     [](Rows& r) { Erase(r, 5, "e"); Erase(r, 6, "x"); }, "", {}, -1, 1},
    {"events: a folder made and removed in one batch, ahead of its content's removal", nullptr,
     [](Rows& d) { Erase(d, 6, "x"); Erase(d, 5, "e"); },
     {}, {{FAN_CREATE | FAN_DELETE | FAN_ONDIR, 5, 2, "e"}, {FAN_DELETE, 6, 5, "x"}},
     [](Rows& r) { Erase(r, 6, "x"); Erase(r, 5, "e"); }, "RMDIR REMOVE", {}, -1, 0},
    // --- RENAME
    {"RENAME with both ends outside is dropped", nullptr, nullptr,
     {{FLR_JRN_RENAME, 8, 90, "p", 91, "q"}}, {}, nullptr},
    {"RENAME inside the tree moves the row", nullptr,
     [](Rows& d) { Find(d, 3, "a").par = 2; Find(d, 3, "a").name = "b"; },
     {{FLR_JRN_RENAME, 3, 1, "a", 2, "b"}, {FLR_JRN_SETATTR, 3, 0, ""}}, {},
     [](Rows& r) { Find(r, 3, "a").time = kTs; Find(r, 3, "a").par = 2; Find(r, 3, "a").name = "b"; }},
    {"RENAME already applied deletes a stale source row",
     [](Rows& r) { Row b = Find(r, 3, "a"); b.par = 2; b.name = "b"; r.push_back(b); },
     [](Rows& d) { Erase(d, 3, "a"); },
     {{FLR_JRN_RENAME, 3, 1, "a", 2, "b"}}, {},
     [](Rows& r) { Erase(r, 3, "a"); }},
    {"RENAME out of the tree takes the entry and its subtree out", nullptr,
     [](Rows& d) { Find(d, 5, "e").par = 90; },
     {{FLR_JRN_RENAME, 5, 2, "e", 90, "e"}}, {},
     [](Rows& r) { Erase(r, 5, "e"); Erase(r, 6, "x"); }},
    {"RENAME from outside adds the entry with its whole subtree", nullptr,
     [](Rows& d) { d.push_back(NewDir(8, 2, "in")); d.push_back(NewFile(9, 8, "f"));
                   d.push_back(NewLink(10, 8, "s")); },
     {{FLR_JRN_RENAME, 8, 90, "in", 2, "in"}}, {},
     [](Rows& r) { r.push_back(NewDir(8, 2, "in", kNow)); r.push_back(NewFile(9, 8, "f", kNow));
                   r.push_back(NewLink(10, 8, "s", kNow)); }, "", {{10, "t"}}},
    {"RENAME onto a file with a single name replaces it in the rename", nullptr,
     [](Rows& d) { Erase(d, 7, "y"); Find(d, 3, "a").par = 2; Find(d, 3, "a").name = "y"; },
     {{FLR_JRN_RENAME, 3, 1, "a", 2, "y"}, {FLR_JRN_SETATTR, 3, 0, ""}}, {},
     [](Rows& r) { Erase(r, 7, "y"); Row& a = Find(r, 3, "a"); a.par = 2; a.name = "y"; a.time = kTs; }},
    {"RENAME onto one name of a file with two removes that name first", nullptr,
     [](Rows& d) { Erase(d, 4, "h2"); Find(d, 4, "h1").nlink = 1; Find(d, 4, "h1").ctime = 700;
                   Row& a = Find(d, 3, "a"); a.par = 2; a.name = "h2"; },
     {{FLR_JRN_RENAME, 3, 1, "a", 2, "h2"}, {FLR_JRN_SETATTR, 3, 0, ""}}, {},
     [](Rows& r) { Erase(r, 4, "h2"); Row& h = Find(r, 4, "h1"); h.nlink = 1; h.ctime = 700; h.time = 700;
                   Row& a = Find(r, 3, "a"); a.par = 2; a.name = "h2"; a.time = kTs; }},
    {"RENAME onto an empty folder deletes the folder's rows and those below", nullptr,
     [](Rows& d) { Erase(d, 6, "x"); Erase(d, 5, "e"); Row& f = Find(d, 2, "d"); (void)f;
                   Row n = NewDir(8, 1, "g"); n.par = 2; n.name = "e"; d.push_back(n); },
     {{FLR_JRN_RENAME, 8, 1, "g", 2, "e"}}, {},
     [](Rows& r) { Erase(r, 6, "x"); Erase(r, 5, "e"); r.push_back(NewDir(8, 2, "e", kNow)); }},
    // The kernel merges a rename into an identical one still queued, so a
    // name moved away and back twice can arrive as away, back, away: the
    // disk, not the last record, says where the entry is.
    {"RENAME of a folder moved away and back twice, the last return merged away", nullptr, nullptr,
     {{FLR_JRN_RENAME, 5, 2, "e", 1, "e3"}, {FLR_JRN_RENAME, 5, 1, "e3", 2, "e"},
      {FLR_JRN_RENAME, 5, 2, "e", 1, "e3"}}, {}, nullptr},
    {"RENAME of a file with two names moved away and back twice, the last return merged away", nullptr, nullptr,
     {{FLR_JRN_RENAME, 4, 2, "h2", 1, "h3"}, {FLR_JRN_RENAME, 4, 1, "h3", 2, "h2"},
      {FLR_JRN_RENAME, 4, 2, "h2", 1, "h3"}}, {}, nullptr},
    {"RENAME of a folder whose row is elsewhere moves that row when the destination holds it",
     [](Rows& r) { Row& e = Find(r, 5, "e"); e.par = 1; e.name = "e3"; },
     [](Rows& d) { Row& e = Find(d, 5, "e3"); e.par = 2; e.name = "e"; },
     {{FLR_JRN_RENAME, 5, 2, "e", 1, "e4"}, {FLR_JRN_RENAME, 5, 1, "e4", 2, "e"}}, {},
     [](Rows& r) { Row& e = Find(r, 5, "e3"); e.par = 2; e.name = "e"; e.ctime = e.time = kTs;
                   Find(r, 6, "x").time = kNow; }},
    {"RENAME of a file whose only row is elsewhere moves that row when the destination holds it",
     [](Rows& r) { Row& a = Find(r, 3, "a"); a.name = "a3"; },
     [](Rows& d) { Row& a = Find(d, 3, "a3"); a.par = 2; a.name = "b"; },
     {{FLR_JRN_RENAME, 3, 1, "a", 2, "b"}}, {},
     [](Rows& r) { Row& a = Find(r, 3, "a3"); a.par = 2; a.name = "b"; a.ctime = a.time = kTs; }},
    {"a stale RENAME onto another file removes the name the rename replaced", nullptr,
     [](Rows& d) { Erase(d, 7, "y"); },
     {{FLR_JRN_RENAME, 3, 1, "a", 2, "y"}}, {},
     [](Rows& r) { Erase(r, 7, "y"); }},
    {"RENAME behind the disk, of an entry whose row is elsewhere, still removes the name it replaced", nullptr,
     [](Rows& d) { Erase(d, 7, "y"); },
     {{FLR_JRN_RENAME, 3, 2, "b", 2, "y"}}, {},
     [](Rows& r) { Erase(r, 7, "y"); }},
    // The name the row had was replaced since by a rename whose records
    // come later: the file has one name fewer, and the count of the row
    // moved says so.
    {"RENAME of a file whose only row is elsewhere, at a name it lost, sets the file's count", 
     [](Rows& r) { Erase(r, 4, "h2"); },
     [](Rows& d) { Row& h = Find(d, 4, "h1"); h.par = 2; h.name = "m"; h.nlink = 1; },
     {{FLR_JRN_RENAME, 4, 2, "q", 2, "m"}}, {},
     [](Rows& r) { Row& h = Find(r, 4, "h1"); h.par = 2; h.name = "m"; h.nlink = 1; h.ctime = h.time = 310; }},
    // The record of y's move on came before (merged into an earlier
    // identical rename): y keeps no row, and a pass puts it back.
    {"RENAME onto a file moved on since, whose own move was recorded before, calls for a pass", nullptr,
     [](Rows& d) { Find(d, 7, "y").name = "c"; Row& a = Find(d, 3, "a"); a.par = 2; a.name = "y"; },
     {{FLR_JRN_RENAME, 3, 1, "a", 2, "y"}}, {},
     [](Rows& r) { Erase(r, 7, "y"); Row& a = Find(r, 3, "a"); a.par = 2; a.name = "y"; a.ctime = a.time = kTs; },
     "", {}, -1, 1},
    {"RENAME onto a file moved on since, whose move follows, needs no pass", nullptr,
     [](Rows& d) { Find(d, 7, "y").name = "c"; Row& a = Find(d, 3, "a"); a.par = 2; a.name = "y"; },
     {{FLR_JRN_RENAME, 3, 1, "a", 2, "y"}, {FLR_JRN_RENAME, 7, 2, "y", 2, "c"}}, {},
     [](Rows& r) { Row& y = Find(r, 7, "y"); y.name = "c"; y.time = kNow; Row& a = Find(r, 3, "a"); a.par = 2;
                   a.name = "y"; a.ctime = a.time = kTs; },
     "", {}, -1, 0},
    {"RENAME onto a file that is gone needs no pass", nullptr,
     [](Rows& d) { Erase(d, 7, "y"); Row& a = Find(d, 3, "a"); a.par = 2; a.name = "y"; },
     {{FLR_JRN_RENAME, 3, 1, "a", 2, "y"}}, {},
     [](Rows& r) { Erase(r, 7, "y"); Row& a = Find(r, 3, "a"); a.par = 2; a.name = "y"; a.ctime = a.time = kTs; },
     "", {}, -1, 0},
    {"RENAME to a new name of a file whose rows all still hold it adds a name", nullptr,
     [](Rows& d) { for (Row& x : d) if (x.fid == 4) x.nlink = 3, x.ctime = 800;
                   Row n = Find(d, 4, "h1"); n.par = 2; n.name = "n"; d.push_back(n); },
     {{FLR_JRN_RENAME, 4, 1, "h3", 2, "n"}}, {},
     [](Rows& r) { Row n = Find(r, 4, "h1"); n.par = 2; n.name = "n"; r.push_back(n);
                   for (Row& x : r) if (x.fid == 4) x.nlink = 3, x.ctime = 800, x.time = kTs; }},
    {"RENAME of an entry now at neither name is applied as recorded", nullptr,
     [](Rows& d) { Row& a = Find(d, 3, "a"); a.par = 2; a.name = "c"; },
     {{FLR_JRN_RENAME, 3, 1, "a", 2, "b"}, {FLR_JRN_RENAME, 3, 2, "b", 2, "c"}}, {},
     [](Rows& r) { Row& a = Find(r, 3, "a"); a.par = 2; a.name = "c"; a.ctime = a.time = kTs; }},
    // The kernel merges each rename of a pair exchanged again and again into
    // its first occurrence still queued, so a batch can end with the two
    // halves of an exchange that the disk has undone since: folder e and
    // file y exchanged three times, the third merged into the first (whose
    // records left the rows as the disk has them), then e removed. The
    // second exchange's rename of e onto y does not replace y (it is still
    // at y), and no later record would put its row back.
    {"RENAME of an entry gone since, onto a name that still holds its own entry, leaves that entry's rows",
     nullptr, [](Rows& d) { Erase(d, 6, "x"); Erase(d, 5, "e"); },
     {{FLR_JRN_RENAME, 5, 2, "e", 2, "y", 0, kPairRepeat}, {FLR_JRN_RENAME, 7, 2, "y", 2, "e", 0, kPairRepeat},
      {FLR_JRN_REMOVE, 6, 5, "x"}, {FLR_JRN_RMDIR, 5, 2, "e"}}, {},
     [](Rows& r) { Erase(r, 6, "x"); Erase(r, 5, "e"); }},
    {"RENAME of a file gone since, onto a folder still at that name, leaves the folder's rows",
     nullptr, [](Rows& d) { Erase(d, 7, "y"); },
     {{FLR_JRN_RENAME, 7, 2, "y", 2, "e"}, {FLR_JRN_RENAME, 5, 2, "e", 2, "y"}, {FLR_JRN_REMOVE, 7, 2, "y"}}, {},
     [](Rows& r) { Erase(r, 7, "y"); }},
    // --- Link counts and change times
    {"a new name of a file with several names sets every row's count", nullptr,
     [](Rows& d) { for (Row& x : d) if (x.fid == 4) x.nlink = 3, x.ctime = 800;
                   Row n = Find(d, 4, "h1"); n.name = "h3"; d.push_back(n); },
     {{FLR_JRN_LINK, 4, 1, "h3"}, {FLR_JRN_SETATTR, 4, 0, ""}}, {},
     [](Rows& r) { Row n = Find(r, 4, "h1"); n.name = "h3"; r.push_back(n);
                   for (Row& x : r) if (x.fid == 4) x.nlink = 3, x.ctime = 800, x.time = 800; }},
    // Names added and taken one by one get the count with the batch: the
    // rows, including the attribute record held back for them, end as the
    // disk has the file.
    {"names of a file added and taken in one batch end with the disk's count and attributes", nullptr,
     [](Rows& d) { for (Row& x : d) if (x.fid == 4) x.nlink = 3, x.ctime = 800, x.mode = 0100640;
                   Row n = Find(d, 4, "h1"); n.par = 2; n.name = "h4"; d.push_back(n); },
     {{FLR_JRN_LINK, 4, 1, "h3"}, {FLR_JRN_LINK, 4, 2, "h4"}, {FLR_JRN_REMOVE, 4, 1, "h3", 0, "", 4},
      {FLR_JRN_SETATTR, 4, 0, "", 0, "", 0, kAttribOnly}}, {},
     [](Rows& r) { Row n = Find(r, 4, "h1"); n.par = 2; n.name = "h4"; r.push_back(n);
                   for (Row& x : r) if (x.fid == 4) x.nlink = 3, x.ctime = 800, x.mode = 0100640, x.time = kNow; }},
    {"a rename of a name whose count is due sees the rows with it", nullptr,
     [](Rows& d) { for (Row& x : d) if (x.fid == 4) x.nlink = 3, x.ctime = 800;
                   Row n = Find(d, 4, "h1"); n.par = 2; n.name = "h5"; d.push_back(n); },
     {{FLR_JRN_LINK, 4, 1, "h3"}, {FLR_JRN_RENAME, 4, 1, "h3", 2, "h5"}, {FLR_JRN_SETATTR, 4, 0, ""}}, {},
     [](Rows& r) { Row n = Find(r, 4, "h1"); n.par = 2; n.name = "h5"; r.push_back(n);
                   for (Row& x : r) if (x.fid == 4) x.nlink = 3, x.ctime = 800, x.time = 800; }},
    {"a LINK of a name already in the rows changes nothing", nullptr, nullptr,
     {{FLR_JRN_LINK, 4, 2, "h2"}, {FLR_JRN_SETATTR, 4, 0, "", 0, "", 0, kAttribOnly}}, {}, nullptr},
    {"a REMOVE of a name gone from the rows leaves the others as the disk has them", nullptr,
     [](Rows& d) { Erase(d, 4, "h2"); Find(d, 4, "h1").nlink = 1; Find(d, 4, "h1").ctime = 700; },
     {{FLR_JRN_REMOVE, 4, 2, "h2", 0, "", 1}, {FLR_JRN_REMOVE, 4, 2, "h2", 0, "", 1}}, {},
     [](Rows& r) { Erase(r, 4, "h2"); Find(r, 4, "h1").nlink = 1; Find(r, 4, "h1").ctime = 700;
                   Find(r, 4, "h1").time = 700; }},
    // The count's change time is the row's TIME, as for any link-count change.
    {"an attribute event alone whose count differs from the row sets the count", nullptr,
     [](Rows& d) { for (Row& x : d) if (x.fid == 4) x.nlink = 3, x.ctime = 800; },
     {{FLR_JRN_SETATTR, 4, 0, "", 0, "", 0, kAttribOnly}}, {},
     [](Rows& r) { for (Row& x : r) if (x.fid == 4) x.nlink = 3, x.ctime = 800, x.time = 800; }},
    {"an attribute event alone that changes only the change time is an xattr change", nullptr,
     [](Rows& d) { Find(d, 3, "a").ctime = 900; },
     {{FLR_JRN_SETATTR, 3, 0, "", 0, "", 0, kAttribOnly}}, {},
     [](Rows& r) { Find(r, 3, "a").ctime = 900; Find(r, 3, "a").time = kTs; }},
    // A read moves the access time without an event (relatime), so a later
    // setfacl, setfattr or chmod to the same mode differs from the row in
    // both times: still an attribute change.
    {"an attribute event alone after a read (the access time moved) is an xattr change", nullptr,
     [](Rows& d) { Row& a = Find(d, 3, "a"); a.atime = 150; a.ctime = 900; },
     {{FLR_JRN_SETATTR, 3, 0, "", 0, "", 0, kAttribOnly}}, {},
     [](Rows& r) { Row& a = Find(r, 3, "a"); a.atime = 150; a.ctime = 900; a.time = kTs; }},
    {"an attribute event alone of a folder after a read of it is an xattr change", nullptr,
     [](Rows& d) { Row& a = Find(d, 5, "e"); a.atime = 150; a.ctime = 900; },
     {{FLR_JRN_SETATTR, 5, 0, "", 0, "", 0, kAttribOnly}}, {},
     [](Rows& r) { Row& a = Find(r, 5, "e"); a.atime = 150; a.ctime = 900; a.time = kTs; }},
    {"an attribute event alone that sets the modification time is a change of times", nullptr,
     [](Rows& d) { Row& a = Find(d, 3, "a"); a.atime = 150; a.mtime = 150; a.ctime = 900; },
     {{FLR_JRN_SETATTR, 3, 0, "", 0, "", 0, kAttribOnly}}, {},
     [](Rows& r) { Row& a = Find(r, 3, "a"); a.atime = 150; a.mtime = 150; a.ctime = 900; a.time = kNow; }},
    {"the follow-up of a namespace record that moved only the change time is no xattr change", nullptr,
     [](Rows& d) { Find(d, 3, "a").ctime = 900; },
     {{FLR_JRN_SETATTR, 3, 0, "", 0, "", 0, kFollowUp}}, {},
     [](Rows& r) { Find(r, 3, "a").ctime = 900; }},
    {"an attribute event replayed after a scan that saw its result changes nothing", nullptr, nullptr,
     {{FLR_JRN_SETATTR, 3, 0, "", 0, "", 0, kAttribOnly}}, {}, nullptr},
    // A same-size rewrite with its times put back (cp -p f ref; a write;
    // touch -r ref f): the write's event and the times' event in one batch,
    // either order, or in two, the first read only after the times were put
    // back, or (touch -m: both are data events) coalesced in one pending
    // journal.
    {"events: a same-size write and its times put back in one batch", nullptr, kRewrittenTimesBack,
     {}, {{FAN_MODIFY, 3, 0, ""}, {FAN_ATTRIB, 3, 0, ""}}, kRewrittenTimesBackRow, "SETATTR"},
    {"events: times put back, then a same-size write, in one batch", nullptr, kRewrittenTimesBack,
     {}, {{FAN_ATTRIB, 3, 0, ""}, {FAN_MODIFY, 3, 0, ""}}, kRewrittenTimesBackRow, "SETATTR"},
    {"a same-size write read after its times were put back, then their event", nullptr, kRewrittenTimesBack,
     {{FLR_JRN_SETATTR, 3, 0, ""}, {FLR_JRN_SETATTR, 3, 0, "", 0, "", 0, kAttribOnly}}, {},
     kRewrittenTimesBackRow},
    {"a same-size write, then in a later batch its times put back", nullptr, kRewrittenTimesBack,
     {{FLR_JRN_SETATTR, 3, 0, "", 0, "", 0, 0, [](Row& a) { a.mtime = a.ctime = 950; }},
      {FLR_JRN_SETATTR, 3, 0, "", 0, "", 0, kAttribOnly}}, {},
     [](Rows& r) { kRewrittenTimesBack(r); Find(r, 3, "a").time = kNow; }},
    {"a same-size write and its modification time put back alone, coalesced", nullptr, kRewrittenTimesBack,
     {{FLR_JRN_SETATTR, 3, 0, "", 0, "", 0, 0, [](Row& a) { a.mtime = a.ctime = 950; }},
      {FLR_JRN_SETATTR, 3, 0, ""}}, {},
     kRewrittenTimesBackRow},
    // --- Rows of one file with several names that a walk read apart (a
    // change between its reads of two names): the library compares a
    // record with the first row only.
    {"a data write to a file whose second row a walk read before it sets every row",
     [](Rows& r) { WrittenTwoNames(Find(r, 4, "h1")); }, [](Rows& d) { WrittenTwoNames(Find(d, 4, "h2")); },
     {{FLR_JRN_SETATTR, 4, 0, ""}}, {},
     [](Rows& r) { Row& h = Find(r, 4, "h2"); WrittenTwoNames(h); h.time = kNow; }},
    {"a data write to a file whose first row a walk read before it sets every row",
     [](Rows& r) { WrittenTwoNames(Find(r, 4, "h2")); }, [](Rows& d) { WrittenTwoNames(Find(d, 4, "h1")); },
     {{FLR_JRN_SETATTR, 4, 0, ""}}, {},
     [](Rows& r) { Row& h = Find(r, 4, "h1"); WrittenTwoNames(h); h.time = kNow; }},
    {"a chmod of a file whose rows a walk read apart sets every row",
     [](Rows& r) { Row& h = Find(r, 4, "h2"); h.mode = 0100755; h.ctime = 900; },
     [](Rows& d) { for (Row& x : d) if (x.fid == 4) x.mode = 0100755, x.ctime = 900; },
     {{FLR_JRN_SETATTR, 4, 0, "", 0, "", 0, kAttribOnly}}, {},
     [](Rows& r) { Row& h = Find(r, 4, "h1"); h.mode = 0100755; h.ctime = 900; h.time = kNow; }},
    // Read before a third name outside the tree went (the remove is
    // dropped as outside): the first row keeps the old count, which the
    // library would give every row.
    {"a link count a walk read apart is the file's on every row",
     [](Rows& r) { Row& h = Find(r, 4, "h1"); h.nlink = 3; Row& g = Find(r, 4, "h2"); g.ctime = 800; },
     [](Rows& d) { for (Row& x : d) if (x.fid == 4) x.nlink = 2, x.ctime = 800; },
     {{FLR_JRN_REMOVE, 4, 90, "h3", 0, "", 2}, {FLR_JRN_SETATTR, 4, 0, "", 0, "", 0, kFollowUp}}, {},
     [](Rows& r) { Row& h = Find(r, 4, "h1"); h.nlink = 2; h.ctime = 800; h.time = kNow; }},
    {"rows a walk read apart in their access time alone keep their TIME",
     [](Rows& r) { Find(r, 4, "h2").atime = 400; }, [](Rows& d) { for (Row& x : d) if (x.fid == 4) x.atime = 400; },
     {{FLR_JRN_SETATTR, 4, 0, ""}}, {},
     [](Rows& r) { Find(r, 4, "h1").atime = 400; }},
    {"a chmod is applied as the SETATTR it is", nullptr,
     [](Rows& d) { Find(d, 3, "a").mode = 0100600; Find(d, 3, "a").ctime = 900; },
     {{FLR_JRN_SETATTR, 3, 0, "", 0, "", 0, kAttribOnly}}, {},
     [](Rows& r) { Find(r, 3, "a").mode = 0100600; Find(r, 3, "a").ctime = 900; Find(r, 3, "a").time = kNow; }},
    // --- Folders kept current: each namespace record brings its folders' rows up to date
    {"a CREATE moves its folder's times", nullptr,
     [](Rows& d) { d.push_back(NewFile(8, 2, "n")); Row& f = Find(d, 2, "d"); f.mtime = 700; f.ctime = 700; },
     {{FLR_JRN_CREATE, 8, 2, "n"}, {FLR_JRN_SETATTR, 8, 0, ""}}, {},
     [](Rows& r) { r.push_back(NewFile(8, 2, "n", kNow)); Row& f = Find(r, 2, "d");
                   f.mtime = 700; f.ctime = 700; f.time = kNow; }},
    {"a MKDIR raises its folder's link count", nullptr,
     [](Rows& d) { d.push_back(NewDir(8, 2, "nd")); Row& f = Find(d, 2, "d"); f.nlink = 3; f.mtime = 700; f.ctime = 700; },
     {{FLR_JRN_MKDIR, 8, 2, "nd"}, {FLR_JRN_SETATTR, 8, 0, ""}}, {},
     [](Rows& r) { r.push_back(NewDir(8, 2, "nd", kNow)); Row& f = Find(r, 2, "d");
                   f.nlink = 3; f.mtime = 700; f.ctime = 700; f.time = kNow; }},
    {"an RMDIR lowers its folder's link count", nullptr,
     [](Rows& d) { Erase(d, 6, "x"); Erase(d, 5, "e"); Row& f = Find(d, 2, "d"); f.nlink = 1; f.mtime = 700; f.ctime = 700; },
     {{FLR_JRN_REMOVE, 6, 5, "x"}, {FLR_JRN_RMDIR, 5, 2, "e"}}, {},
     [](Rows& r) { Erase(r, 6, "x"); Erase(r, 5, "e"); Row& f = Find(r, 2, "d");
                   f.nlink = 1; f.mtime = 700; f.ctime = 700; f.time = kNow; }},
    {"a RENAME between folders brings both folders up to date", nullptr,
     [](Rows& d) { Row& a = Find(d, 3, "a"); a.par = 2; Row& f = Find(d, 2, "d"); f.mtime = 700; f.ctime = 700;
                   Row& t = Find(d, 1, "root"); t.mtime = 710; t.ctime = 710; },
     {{FLR_JRN_RENAME, 3, 1, "a", 2, "a"}, {FLR_JRN_SETATTR, 3, 0, ""}}, {},
     [](Rows& r) { Row& a = Find(r, 3, "a"); a.par = 2; a.time = kTs; Row& f = Find(r, 2, "d");
                   f.mtime = 700; f.ctime = 700; f.time = kNow; Row& t = Find(r, 1, "root");
                   t.mtime = 710; t.ctime = 710; t.time = kNow; }},
    {"a REMOVE dropped as outside the tree leaves the folders alone", nullptr,
     [](Rows& d) { Row& f = Find(d, 2, "d"); f.mtime = 700; },
     {{FLR_JRN_REMOVE, 8, 90, "n"}}, {}, nullptr},
    // --- The source's own rules, from kernel events
    {"events: a create gives CREATE and its SETATTR", nullptr,
     [](Rows& d) { d.push_back(NewFile(8, 2, "n")); },
     {}, {{FAN_CREATE, 8, 2, "n"}},
     [](Rows& r) { r.push_back(NewFile(8, 2, "n", kNow)); }, "CREATE SETATTR"},
    {"events: attribute events of one entry in a batch give one SETATTR", nullptr,
     [](Rows& d) { Find(d, 3, "a").size = 99; Find(d, 3, "a").mtime = 950; },
     {}, {{FAN_MODIFY, 3, 0, ""}, {FAN_ATTRIB, 3, 0, ""}, {FAN_MODIFY, 3, 0, ""}},
     [](Rows& r) { Find(r, 3, "a").size = 99; Find(r, 3, "a").mtime = 950; Find(r, 3, "a").time = kNow; },
     "SETATTR"},
    {"events: a create and a later attribute event give one SETATTR, after the last", nullptr,
     [](Rows& d) { d.push_back(NewFile(8, 2, "n")); },
     {}, {{FAN_CREATE, 8, 2, "n"}, {FAN_MODIFY, 8, 0, ""}},
     [](Rows& r) { r.push_back(NewFile(8, 2, "n", kNow)); }, "CREATE SETATTR"},
    {"events: a merged create and delete whose name still holds the entry", nullptr,
     [](Rows& d) { d.push_back(NewFile(8, 2, "n")); },
     {}, {{FAN_CREATE | FAN_DELETE, 8, 2, "n"}},
     [](Rows& r) { r.push_back(NewFile(8, 2, "n", kNow)); }, "REMOVE CREATE SETATTR"},
    {"events: a merged create and delete whose entry is gone", nullptr, nullptr,
     {}, {{FAN_CREATE | FAN_DELETE, 8, 2, "n"}}, nullptr, "REMOVE"},
    {"events: a merged create and delete of a name the scan already saw", 
     [](Rows& r) { r.push_back(NewFile(8, 2, "n")); }, [](Rows& d) { Erase(d, 8, "n"); },
     {}, {{FAN_CREATE | FAN_DELETE, 8, 2, "n"}}, [](Rows& r) { Erase(r, 8, "n"); }, "REMOVE"},
    {"events: a rename of a file gives RENAME and its SETATTR", nullptr,
     [](Rows& d) { Row& a = Find(d, 3, "a"); a.name = "b"; a.ctime = 990; },
     {}, {{FAN_RENAME, 3, 1, "a", 1, "b"}},
     [](Rows& r) { Row& a = Find(r, 3, "a"); a.name = "b"; a.ctime = 990; a.time = kTs; },
     "RENAME SETATTR"},
    // A RENAME stamps the row with the record's time, which may fall in
    // another second than the folder's own change time.
    {"events: a rename of a folder gives RENAME and its SETATTR", nullptr,
     [](Rows& d) { Row& e = Find(d, 5, "e"); e.name = "e2"; e.ctime = 990; },
     {}, {{FAN_RENAME | FAN_ONDIR, 5, 2, "e", 2, "e2"}},
     [](Rows& r) { Row& e = Find(r, 5, "e"); e.name = "e2"; e.ctime = 990; e.time = kTs;
                   Find(r, 6, "x").time = kNow; },
     "RENAME SETATTR"},
    {"events: a delete of one name of two gives REMOVE with the count and SETATTR", nullptr,
     [](Rows& d) { Erase(d, 4, "h2"); Find(d, 4, "h1").nlink = 1; Find(d, 4, "h1").ctime = 700; },
     {}, {{FAN_DELETE, 4, 2, "h2"}},
     [](Rows& r) { Erase(r, 4, "h2"); Row& h = Find(r, 4, "h1"); h.nlink = 1; h.ctime = 700; h.time = 700; },
     "REMOVE SETATTR"},
    // RENAME_EXCHANGE of folder e and file y, again and again between two
    // reads: the kernel merges identical events, so a batch holds each of
    // the four renames once. The first settles the pair from the disk (read
    // after every event of the batch), the others change nothing, and each
    // entry gets one SETATTR, after its last rename.
    {"events: a RENAME_EXCHANGE repeated in a batch, an odd number of times, is one exchange", nullptr,
     [](Rows& d) { Find(d, 5, "e").name = "y"; Find(d, 7, "y").name = "e"; },
     {}, {{FAN_RENAME | FAN_ONDIR, 5, 2, "e", 2, "y"}, {FAN_RENAME, 7, 2, "y", 2, "e"},
          {FAN_RENAME | FAN_ONDIR, 5, 2, "y", 2, "e"}, {FAN_RENAME, 7, 2, "e", 2, "y"}},
     [](Rows& r) { Row& e = Find(r, 5, "e"); e.name = "y"; e.time = kTs; Row& y = Find(r, 7, "y");
                   y.name = "e"; y.time = kTs; Find(r, 6, "x").time = kNow; },
     "RENAME RENAME RENAME SETATTR RENAME SETATTR", {}, 5},
    {"events: a RENAME_EXCHANGE repeated in a batch, an even number of times, moves nothing", nullptr, nullptr,
     {}, {{FAN_RENAME | FAN_ONDIR, 5, 2, "e", 2, "y"}, {FAN_RENAME, 7, 2, "y", 2, "e"},
          {FAN_RENAME | FAN_ONDIR, 5, 2, "y", 2, "e"}, {FAN_RENAME, 7, 2, "e", 2, "y"}},
     nullptr, "RENAME RENAME RENAME SETATTR RENAME SETATTR", {}, 3},
    // Records stamped before the second in which the first of a batch read
    // the disk: a later batch of the same pair (a database thread behind the
    // reader) says nothing new, until a record changes rows.
    {"a later batch's renames of a pair settled from the disk after it was read are skipped", nullptr,
     [](Rows& d) { Find(d, 5, "e").name = "y"; Find(d, 7, "y").name = "e"; },
     {{FLR_JRN_RENAME, 5, 2, "e", 2, "y", 0, kPairFirst}, {FLR_JRN_RENAME, 7, 2, "y", 2, "e", 0, kPairRepeat},
      {FLR_JRN_RENAME, 5, 2, "y", 2, "e", 0, kPairFirst}, {FLR_JRN_RENAME, 7, 2, "e", 2, "y", 0, kPairRepeat}}, {},
     [](Rows& r) { Row& e = Find(r, 5, "e"); e.name = "y"; e.time = kTs; e.ctime = kTs; Row& y = Find(r, 7, "y");
                   y.name = "e"; y.time = kTs; y.ctime = kTs; Find(r, 6, "x").time = kNow; },
     "", {}, 3},
    {"a record that changes rows between two batches of a pair makes the later one settle again", nullptr,
     [](Rows& d) { Find(d, 5, "e").name = "y"; Find(d, 7, "y").name = "e"; d.push_back(NewFile(8, 2, "n")); },
     {{FLR_JRN_RENAME, 5, 2, "e", 2, "y", 0, kPairFirst}, {FLR_JRN_RENAME, 7, 2, "y", 2, "e", 0, kPairRepeat},
      {FLR_JRN_CREATE, 8, 2, "n"}, {FLR_JRN_SETATTR, 8, 0, ""},
      {FLR_JRN_RENAME, 5, 2, "y", 2, "e", 0, kPairFirst}, {FLR_JRN_RENAME, 7, 2, "e", 2, "y", 0, kPairRepeat}}, {},
     [](Rows& r) { Row& e = Find(r, 5, "e"); e.name = "y"; e.time = kTs; e.ctime = kTs; Row& y = Find(r, 7, "y");
                   y.name = "e"; y.time = kTs; y.ctime = kTs; Find(r, 6, "x").time = kNow;
                   r.push_back(NewFile(8, 2, "n", kNow)); },
     // The folder's own update comes once for the batch, not per record.
     "", {}, 5},
    // Exchanged, the entry now at e removed, the other moved back to e: the
    // disk no longer holds the pair, so every record takes the rename rules.
    {"events: renames of a pair with a removal between them follow the rename rules", nullptr,
     [](Rows& d) { Erase(d, 7, "y"); },
     {}, {{FAN_RENAME | FAN_ONDIR, 5, 2, "e", 2, "y"}, {FAN_RENAME, 7, 2, "y", 2, "e"},
          {FAN_DELETE, 7, 2, "e"}, {FAN_RENAME | FAN_ONDIR, 5, 2, "y", 2, "e"}},
     [](Rows& r) { Erase(r, 7, "y"); }, "RENAME RENAME REMOVE RENAME SETATTR"},
    // A file whose other name lies outside the tree (h2 has no row) loses
    // that name in the batch that also writes to it: only the attribute
    // event of its link count tells, and the data write beside it must not
    // hide it.
    {"events: a data write and the unlink of a name outside the tree in one batch set the count",
     kOutsideName, kWrittenLostName,
     {}, {{FAN_MODIFY, 4, 1, "h1"}, {FAN_DELETE, 4, 90, "o"}, {FAN_ATTRIB, 4, 0, ""}},
     kWrittenLostNameRow, "REMOVE SETATTR"},
    {"events: a data write and a rename over a name outside the tree in one batch set the count",
     kOutsideName, kWrittenLostName,
     {}, {{FAN_MODIFY, 4, 1, "h1"}, {FAN_RENAME, 8, 90, "z", 90, "o"}, {FAN_ATTRIB, 4, 0, ""}},
     kWrittenLostNameRow, "RENAME SETATTR"},
    {"events: a data write after the unlink of a name outside the tree in one batch sets the count",
     kOutsideName, kWrittenLostName,
     {}, {{FAN_DELETE, 4, 90, "o"}, {FAN_ATTRIB, 4, 0, ""}, {FAN_MODIFY, 4, 1, "h1"}},
     kWrittenLostNameRow, "REMOVE SETATTR"},
    {"events: a new folder gives MKDIR and its SETATTR", nullptr,
     [](Rows& d) { d.push_back(NewDir(8, 2, "nd")); },
     {}, {{FAN_CREATE | FAN_ONDIR, 8, 2, "nd"}},
     [](Rows& r) { r.push_back(NewDir(8, 2, "nd", kNow)); }, "MKDIR SETATTR"},
};
// clang-format on
#pragma GCC diagnostic pop

// What each row of kCases decides, edit by edit, in the order the rules
// apply them (RecordedEdits). Every SETATTR of a folder at the end is the
// rows of the folders whose content changed brought up to date once per
// batch.
// clang-format off
const std::map<std::string, std::vector<std::string>> kEdits = {
    {"a new name under a folder without a row is dropped",
     {}},
    {"a SETATTR of an identifier without rows is dropped",
     {}},
    {"the database folder inside the tree never gets a row",
     {"SETATTR f1"}},
    {"a rename into the database folder takes the entry out",
     {"REMOVE f3 p1/a n0", "SETATTR f1"}},
    {"CREATE of a new name adds it",
     {"CREATE f8 p2/n", "SETATTR f8", "SETATTR f2"}},
    {"CREATE already applied (by the scan) changes nothing",
     {"SETATTR f2"}},
    {"CREATE on a name holding another entry removes that entry first",
     {"REMOVE f7 p2/y n0", "CREATE f8 p2/y", "SETATTR f8", "SETATTR f2"}},
    {"CREATE on a name that still holds the entry of its row on disk leaves that entry",
     {"CREATE f8 p2/k", "SETXATTR f8", "SETATTR f8", "SETATTR f1", "SETATTR f2"}},
    {"MKDIR on a name holding a folder removes the folder and all below",
     {"DELETE_NAME f6 p5/x", "DELETE_FOLDER f5 p2/e", "MKDIR f8 p2/e", "SETATTR f8", "SETATTR f2"}},
    {"MKDIR on a name holding a folder takes the creates still pending below it too",
     {"CREATE f8 p5/n", "DELETE_NAME f8 p5/n", "DELETE_FOLDER f5 p2/e", "MKDIR f9 p2/e", "SETATTR f9", "SETATTR f2"}},
    {"CREATE of an identifier that has rows becomes a LINK",
     {"LINK f3 p2/a2", "SETXATTR f3", "SETATTR f3", "SETATTR f2"}},
    {"CREATE that becomes a LINK gives every row the file's count (names outside the tree count)",
     {"LINK f3 p2/a2", "LINK_COUNT f3 p1/a n3 c800", "LINK_COUNT f3 p2/a2 n3 c800", "SETATTR f2"}},
    {"LINK of an identifier without rows becomes a CREATE",
     {"CREATE f8 p2/l", "LINK_COUNT f8 p2/l n2 c600", "SETATTR f8", "SETATTR f2"}},
    {"LINK of an identifier without rows that is gone again is left alone",
     {"SETATTR f2"}},
    {"MKDIR of a folder that has a row elsewhere is left alone",
     {"SETATTR f1"}},
    {"SYMLINK of a new name adds it with its target",
     {"SYMLINK f8 p2/s", "SETATTR f8", "SETATTR f2"}},
    {"REMOVE of the last name deletes the row",
     {"REMOVE f3 p1/a n0", "SETATTR f1"}},
    {"REMOVE of a name that is not there is left alone",
     {"SETATTR f1"}},
    {"REMOVE of a name holding another identifier is left alone",
     {"SETATTR f1"}},
    {"REMOVE of one name of two passes the file's current count",
     {"DELETE_NAME f4 p2/h2", "LINK_COUNT f4 p1/h1 n1 c700", "SETATTR f4", "SETATTR f2"}},
    {"REMOVE of one name of two when the file is gone: the rows left",
     {"DELETE_NAME f4 p2/h2", "LINK_COUNT f4 p1/h1 n1 c1700000000", "SETATTR f2"}},
    {"RMDIR of a folder with a row deletes it",
     {"REMOVE f6 p5/x n0", "RMDIR f5 p2/e", "SETATTR f2"}},
    {"RMDIR of a folder without a row is left alone",
     {"SETATTR f2"}},
    {"RMDIR ahead of the removal of its content takes the rows below the folder",
     {"DELETE_NAME f6 p5/x", "RMDIR f5 p2/e", "SETATTR f2"}},
    {"RMDIR ahead of the removal of a sub-folder's content takes every level below",
     {"DELETE_NAME f6 p5/x", "DELETE_FOLDER f8 p5/s", "RMDIR f5 p2/e", "SETATTR f2"}},
    {"RMDIR ahead of the removal of a file whose create is still pending leaves no row of it",
     {"CREATE f8 p5/n", "DELETE_NAME f8 p5/n", "RMDIR f5 p2/e", "SETATTR f2"}},
    {"RMDIR ahead of the move of its content out: the moved entry gets its row at the destination",
     {"DELETE_NAME f6 p5/x", "RMDIR f5 p2/e", "CREATE f6 p1/x", "SETXATTR f6", "SETATTR f6", "SETATTR f1",
      "SETATTR f2"}},
    {"RMDIR of a folder whose content is elsewhere on disk without a record calls for a pass",
     {"DELETE_NAME f6 p5/x", "RMDIR f5 p2/e", "SETATTR f2"}},
    {"events: a folder made and removed in one batch, ahead of its content's removal",
     {"DELETE_NAME f6 p5/x", "RMDIR f5 p2/e", "SETATTR f2"}},
    {"RENAME with both ends outside is dropped",
     {}},
    {"RENAME inside the tree moves the row",
     {"RENAME f3 p1/a -> p2/b", "SETXATTR f3", "SETATTR f3", "SETATTR f1", "SETATTR f2"}},
    {"RENAME already applied deletes a stale source row",
     {"DELETE_NAME f3 p1/a", "SETATTR f1", "SETATTR f2"}},
    {"RENAME out of the tree takes the entry and its subtree out",
     {"DELETE_NAME f6 p5/x", "DELETE_FOLDER f5 p2/e", "SETATTR f2"}},
    {"RENAME from outside adds the entry with its whole subtree",
     {"MKDIR f8 p2/in", "SETXATTR f8", "SETATTR f8", "CREATE f9 p8/f", "SETXATTR f9", "SETATTR f9",
      "SYMLINK f10 p8/s", "SETXATTR f10", "SETATTR f10", "SETATTR f2"}},
    {"RENAME onto a file with a single name replaces it in the rename",
     {"RENAME f3 p1/a -> p2/y replacing f7", "SETXATTR f3", "SETATTR f3", "SETATTR f1", "SETATTR f2"}},
    {"RENAME onto one name of a file with two removes that name first",
     {"REMOVE f4 p2/h2 n1", "LINK_COUNT f4 p1/h1 n1 c700", "RENAME f3 p1/a -> p2/h2", "SETXATTR f3", "SETATTR f3",
      "SETATTR f1", "SETATTR f2"}},
    {"RENAME onto an empty folder deletes the folder's rows and those below",
     {"DELETE_NAME f6 p5/x", "DELETE_FOLDER f5 p2/e", "MKDIR f8 p2/e", "SETXATTR f8", "SETATTR f8", "SETATTR f1",
      "SETATTR f2"}},
    {"RENAME of a folder moved away and back twice, the last return merged away",
     {"SETATTR f1", "SETATTR f2"}},
    {"RENAME of a file with two names moved away and back twice, the last return merged away",
     {"SETATTR f1", "SETATTR f2"}},
    {"RENAME of a folder whose row is elsewhere moves that row when the destination holds it",
     {"RENAME f5 p1/e3 -> p2/e", "SETATTR f1", "SETATTR f2"}},
    {"RENAME of a file whose only row is elsewhere moves that row when the destination holds it",
     {"RENAME f3 p1/a3 -> p2/b", "SETATTR f1", "SETATTR f2"}},
    {"a stale RENAME onto another file removes the name the rename replaced",
     {"REMOVE f7 p2/y n0", "SETATTR f1", "SETATTR f2"}},
    {"RENAME behind the disk, of an entry whose row is elsewhere, still removes the name it replaced",
     {"REMOVE f7 p2/y n0", "SETATTR f2"}},
    {"RENAME of a file whose only row is elsewhere, at a name it lost, sets the file's count",
     {"RENAME f4 p1/h1 -> p2/m", "LINK_COUNT f4 p2/m n1 c310", "SETATTR f2"}},
    {"RENAME onto a file moved on since, whose own move was recorded before, calls for a pass",
     {"RENAME f3 p1/a -> p2/y replacing f7", "SETATTR f1", "SETATTR f2"}},
    {"RENAME onto a file moved on since, whose move follows, needs no pass",
     {"RENAME f3 p1/a -> p2/y replacing f7", "CREATE f7 p2/c", "SETXATTR f7", "SETATTR f7", "SETATTR f1",
      "SETATTR f2"}},
    {"RENAME onto a file that is gone needs no pass",
     {"RENAME f3 p1/a -> p2/y replacing f7", "SETATTR f1", "SETATTR f2"}},
    {"RENAME to a new name of a file whose rows all still hold it adds a name",
     {"LINK f4 p2/n", "SETXATTR f4", "SETATTR f4", "SETATTR f1", "SETATTR f2"}},
    {"RENAME of an entry now at neither name is applied as recorded",
     {"RENAME f3 p1/a -> p2/b", "RENAME f3 p2/b -> p2/c", "SETATTR f1", "SETATTR f2"}},
    {"RENAME of an entry gone since, onto a name that still holds its own entry, leaves that entry's rows",
     {"DELETE_NAME f6 p5/x", "DELETE_FOLDER f5 p2/e", "SETATTR f2"}},
    {"RENAME of a file gone since, onto a folder still at that name, leaves the folder's rows",
     {"REMOVE f7 p2/y n0", "SETATTR f2"}},
    {"a new name of a file with several names sets every row's count",
     {"ADD_NAME f4 p1/h3 n3", "LINK_COUNT f4 p1/h1 n3 c800", "LINK_COUNT f4 p2/h2 n3 c800",
      "LINK_COUNT f4 p1/h3 n3 c800", "SETATTR f4", "SETATTR f1"}},
    {"names of a file added and taken in one batch end with the disk's count and attributes",
     {"ADD_NAME f4 p1/h3 n3", "ADD_NAME f4 p2/h4 n4", "DELETE_NAME f4 p1/h3", "LINK_COUNT f4 p1/h1 n3 c800",
      "LINK_COUNT f4 p2/h2 n3 c800", "LINK_COUNT f4 p2/h4 n3 c800", "SETATTR f4", "SETATTR f1", "SETATTR f2"}},
    {"a rename of a name whose count is due sees the rows with it",
     {"ADD_NAME f4 p1/h3 n3", "LINK_COUNT f4 p1/h1 n3 c800", "LINK_COUNT f4 p2/h2 n3 c800",
      "LINK_COUNT f4 p1/h3 n3 c800", "SETATTR f1", "RENAME f4 p1/h3 -> p2/h5", "LINK_COUNT f4 p2/h5 n3 c800",
      "SETATTR f4", "SETATTR f1", "SETATTR f2"}},
    {"a LINK of a name already in the rows changes nothing",
     {"SETATTR f4", "SETATTR f2"}},
    {"a REMOVE of a name gone from the rows leaves the others as the disk has them",
     {"DELETE_NAME f4 p2/h2", "LINK_COUNT f4 p1/h1 n1 c700", "SETATTR f2"}},
    {"an attribute event alone whose count differs from the row sets the count",
     {"LINK_COUNT f4 p1/h1 n3 c800", "LINK_COUNT f4 p2/h2 n3 c800", "SETATTR f4"}},
    {"an attribute event alone that changes only the change time is an xattr change",
     {"SETXATTR f3", "SETATTR f3"}},
    {"an attribute event alone after a read (the access time moved) is an xattr change",
     {"SETXATTR f3", "SETATTR f3"}},
    {"an attribute event alone of a folder after a read of it is an xattr change",
     {"SETXATTR f5", "SETATTR f5"}},
    {"an attribute event alone that sets the modification time is a change of times",
     {"SETATTR f3"}},
    {"the follow-up of a namespace record that moved only the change time is no xattr change",
     {"SETATTR f3"}},
    {"an attribute event replayed after a scan that saw its result changes nothing",
     {"SETATTR f3"}},
    {"events: a same-size write and its times put back in one batch",
     {"SETXATTR f3", "SETATTR f3"}},
    {"events: times put back, then a same-size write, in one batch",
     {"SETXATTR f3", "SETATTR f3"}},
    {"a same-size write read after its times were put back, then their event",
     {"SETXATTR f3", "SETATTR f3", "SETATTR f3"}},
    {"a same-size write, then in a later batch its times put back",
     {"SETATTR f3", "SETATTR f3"}},
    {"a same-size write and its modification time put back alone, coalesced",
     {"SETATTR f3", "SETXATTR f3", "SETATTR f3"}},
    {"a data write to a file whose second row a walk read before it sets every row",
     {"ATTRIBUTES f4 p2/h2", "SETATTR f4"}},
    {"a data write to a file whose first row a walk read before it sets every row",
     {"ATTRIBUTES f4 p1/h1", "SETATTR f4"}},
    {"a chmod of a file whose rows a walk read apart sets every row",
     {"ATTRIBUTES f4 p1/h1", "SETATTR f4"}},
    {"a link count a walk read apart is the file's on every row",
     {"ATTRIBUTES f4 p1/h1", "SETATTR f4"}},
    {"rows a walk read apart in their access time alone keep their TIME",
     {"ACCESS_TIME f4 p1/h1 a400", "SETATTR f4"}},
    {"a chmod is applied as the SETATTR it is",
     {"SETATTR f3"}},
    {"a CREATE moves its folder's times",
     {"CREATE f8 p2/n", "SETATTR f8", "SETATTR f2"}},
    {"a MKDIR raises its folder's link count",
     {"MKDIR f8 p2/nd", "SETATTR f8", "LINK_COUNT f2 p1/d n3 c700", "SETATTR f2"}},
    {"an RMDIR lowers its folder's link count",
     {"REMOVE f6 p5/x n0", "RMDIR f5 p2/e", "LINK_COUNT f2 p1/d n1 c700", "SETATTR f2"}},
    {"a RENAME between folders brings both folders up to date",
     {"RENAME f3 p1/a -> p2/a", "SETXATTR f3", "SETATTR f3", "LINK_COUNT f1 p0/root n2 c710", "SETATTR f1",
      "LINK_COUNT f2 p1/d n2 c700", "SETATTR f2"}},
    {"a REMOVE dropped as outside the tree leaves the folders alone",
     {}},
    {"events: a create gives CREATE and its SETATTR",
     {"CREATE f8 p2/n", "SETATTR f8", "SETATTR f2"}},
    {"events: attribute events of one entry in a batch give one SETATTR",
     {"SETATTR f3"}},
    {"events: a create and a later attribute event give one SETATTR, after the last",
     {"CREATE f8 p2/n", "SETATTR f8", "SETATTR f2"}},
    {"events: a merged create and delete whose name still holds the entry",
     {"CREATE f8 p2/n", "LINK_COUNT f8 p2/n n1 c600", "SETATTR f8", "SETATTR f2"}},
    {"events: a merged create and delete whose entry is gone",
     {"SETATTR f2"}},
    {"events: a merged create and delete of a name the scan already saw",
     {"REMOVE f8 p2/n n0", "SETATTR f2"}},
    {"events: a rename of a file gives RENAME and its SETATTR",
     {"RENAME f3 p1/a -> p1/b", "SETATTR f3", "SETATTR f1"}},
    {"events: a rename of a folder gives RENAME and its SETATTR",
     {"RENAME f5 p2/e -> p2/e2", "SETATTR f5", "SETATTR f2"}},
    {"events: a delete of one name of two gives REMOVE with the count and SETATTR",
     {"DELETE_NAME f4 p2/h2", "LINK_COUNT f4 p1/h1 n1 c700", "SETATTR f4", "SETATTR f2"}},
    {"events: a RENAME_EXCHANGE repeated in a batch, an odd number of times, is one exchange",
     {"RENAME f7 p2/y -> p2/e", "RENAME f5 p2/e -> p2/y", "SETATTR f5", "SETATTR f7", "SETATTR f2"}},
    {"events: a RENAME_EXCHANGE repeated in a batch, an even number of times, moves nothing",
     {"SETATTR f5", "SETATTR f7", "SETATTR f2"}},
    {"a later batch's renames of a pair settled from the disk after it was read are skipped",
     {"RENAME f7 p2/y -> p2/e", "RENAME f5 p2/e -> p2/y", "SETATTR f2"}},
    {"a record that changes rows between two batches of a pair makes the later one settle again",
     {"RENAME f7 p2/y -> p2/e", "RENAME f5 p2/e -> p2/y", "CREATE f8 p2/n", "SETATTR f8", "SETATTR f2"}},
    {"events: renames of a pair with a removal between them follow the rename rules",
     {"REMOVE f7 p2/y n0", "SETATTR f5", "SETATTR f2"}},
    {"events: a data write and the unlink of a name outside the tree in one batch set the count",
     {"LINK_COUNT f4 p1/h1 n1 c950", "SETATTR f4"}},
    {"events: a data write and a rename over a name outside the tree in one batch set the count",
     {"LINK_COUNT f4 p1/h1 n1 c950", "SETATTR f4"}},
    {"events: a data write after the unlink of a name outside the tree in one batch sets the count",
     {"LINK_COUNT f4 p1/h1 n1 c950", "SETATTR f4"}},
    {"events: a new folder gives MKDIR and its SETATTR",
     {"MKDIR f8 p2/nd", "SETATTR f8", "SETATTR f2"}},
};
// clang-format on

TEST_F(SettleTable, EveryRule) {
    for (size_t i = 0; i < kCases.size(); ++i) {
        const Case& c = kCases[i];
        SCOPED_TRACE(c.title);
        std::string folder = tmp_.path() + "/vol" + std::to_string(i);
        Rows before = BaseCatalogue();
        if (c.before) c.before(before);
        Disk disk;
        disk.rows = before;
        if (c.disk) c.disk(disk.rows);
        disk.targets = c.targets;
        Rows after = before;
        if (c.after) c.after(after);

        Seed(folder, before);
        CumulativeJournal db(folder);
        ASSERT_TRUE(db.OpenHandle(false, false));
        db.SetDevt(kDevt);
        long long lo = time(nullptr);
        TableProbe probe(disk);
        RecordedEdits edits(&db);
        WatchSettler settler(&db, probe, edits, kDevt, {{MakeFid(1), ".dccatalog-db"}});

        std::vector<FlrJrnCommandRaw> records;
        std::vector<std::string> targets(c.records.size());
        for (size_t k = 0; k < c.records.size(); ++k)
            records.push_back(Build(c.records[k], probe, &targets[k]));
        std::vector<std::vector<unsigned char>> wire;
        std::string emitted;
        if (!c.events.empty()) {
            std::vector<FanEvent> events;
            for (const Ev& e : c.events) events.push_back(ToEvent(e));
            FanTranslator tr(probe, kDevt);
            EXPECT_TRUE(tr.TranslateBatch(events, kTs, [&](const unsigned char* d, int n) {
                wire.emplace_back(d, d + n);
            }));
            for (auto& w : wire) {
                FlrJrnCommandRaw rec;
                ASSERT_EQ(0, decodeRawCmdBounded(w.data(), w.size(), &rec));
                records.push_back(rec);
                emitted += std::string(emitted.empty() ? "" : " ") + CmdName(rec.cmd);
            }
            EXPECT_EQ(c.emitted, emitted);
        }
        for (const FlrJrnCommandRaw& rec : records) EXPECT_TRUE(settler.Apply(rec));
        // What the watch does before an answer or a close: the link counts
        // and attribute records held back for the batch are written.
        EXPECT_TRUE(settler.SettleLinks());
        db.FlushAllJournals();
        long long hi = time(nullptr);
        std::vector<std::string> want = RenderExpected(after), got = ReadOpen(db, lo, hi);
        if (want != got) {
            std::string d;
            for (auto& w : want) if (std::find(got.begin(), got.end(), w) == got.end()) d += "- " + w + "\n";
            for (auto& g : got) if (std::find(want.begin(), want.end(), g) == want.end()) d += "+ " + g + "\n";
            ADD_FAILURE() << "rows differ:\n" << d;
        }
        auto decided = kEdits.find(c.title);
        if (decided == kEdits.end() || decided->second != edits.lines) {
            std::string text;
            for (size_t k = 0; k < edits.lines.size(); ++k) text += (k ? ", \"" : "\"") + edits.lines[k] + "\"";
            ADD_FAILURE() << "the decided edits differ; they were:\n    {\"" << c.title << "\",\n     {" << text << "}},";
        }
        EXPECT_EQ(0u, settler.Stats().failed);
        if (c.applied >= 0) {
            EXPECT_EQ(static_cast<uint64_t>(c.applied), settler.Stats().applied);
        }
        if (c.lost >= 0) {
            EXPECT_EQ(c.lost == 1, settler.LostEvents(nullptr));
        }
        db.CloseHandle(0, false);
    }
}

// A pair exchanged in two batches read in the same second: the first
// batch settles the pair from the disk; the second was read after that look
// (more exchanges, then a move of the entry at one name on), so its first
// record cannot settle the pair again and changes no row. Its later records
// of the pair are then not covered by the first batch's look: they take the
// rename rules, and the rows end where the disk has the two entries.
TEST_F(SettleTable, ALaterBatchOfAPairInTheSameSecondIsNotTakenForTheSettledOne) {
    const std::string folder = tmp_.path() + "/vol";
    Rows before = BaseCatalogue();
    Seed(folder, before);
    CumulativeJournal db(folder);
    ASSERT_TRUE(db.OpenHandle(false, false));
    db.SetDevt(kDevt);
    Disk disk;
    disk.rows = before;  // at the first look: exchanged an even number of times
    TableProbe probe(disk);
    RecordedEdits edits(&db);
    WatchSettler settler(&db, probe, edits, kDevt, {{MakeFid(1), ".dccatalog-db"}});
    // File 3 at root/a and file 7 at d/y. Stamped later than the looks, so
    // only the batch rule can skip a record.
    const int32_t stamp = static_cast<int32_t>(time(nullptr)) + 60;
    const std::vector<Rec> first = {{FLR_JRN_RENAME, 3, 1, "a", 2, "y", 0, kPairFirst},
                                    {FLR_JRN_RENAME, 7, 2, "y", 1, "a", 0, kPairRepeat},
                                    {FLR_JRN_RENAME, 7, 1, "a", 2, "y", 0, kPairRepeat},
                                    {FLR_JRN_RENAME, 3, 2, "y", 1, "a", 0, kPairRepeat}};
    const std::vector<Rec> second = {{FLR_JRN_RENAME, 7, 1, "a", 2, "y", 0, kPairFirst},
                                     {FLR_JRN_RENAME, 3, 2, "y", 1, "a", 0, kPairRepeat},
                                     {FLR_JRN_RENAME, 3, 1, "a", 2, "y", 0, kPairRepeat},
                                     {FLR_JRN_RENAME, 7, 2, "y", 1, "a", 0, kPairRepeat},
                                     {FLR_JRN_RENAME, 7, 1, "a", 1, "n0"}};
    uint64_t seq = 10;
    auto apply = [&](const std::vector<Rec>& batch) {
        for (const Rec& r : batch) {
            std::string target;
            FlrJrnCommandRaw rec = Build(r, probe, &target);
            rec.timestamp = stamp;
            rec.seq_num = seq++;
            EXPECT_TRUE(settler.Apply(rec));
        }
    };
    apply(first);
    // After that look: exchanged once more, then the entry at root/a (7)
    // moved on to root/n0.
    Find(disk.rows, 3, "a").par = 2;
    Find(disk.rows, 3, "a").name = "y";
    Find(disk.rows, 7, "y").par = 1;
    Find(disk.rows, 7, "y").name = "n0";
    apply(second);
    EXPECT_TRUE(settler.SettleLinks());
    db.FlushAllJournals();
    auto places = [&](unsigned long long n) {
        fsf_fid fid = MakeFid(n);
        std::list<unsigned long long> rows;
        db.GetFidTuple(&fid, &rows);
        std::vector<std::string> out;
        for (unsigned long long row : rows) {
            std::string name, parentName;
            int type = 0;
            unsigned long long pinode = 0, fidsRow = 0, ppinode = 0, pfidsRow = 0;
            db.GetNameFileTypePInodeAndFidRowId(row, &name, &type, &pinode, &fidsRow);
            fsf_fid parent;
            db.GetNameFileTypePInodeAndFidRowId(pinode, &parentName, &type, &ppinode, &pfidsRow);
            out.push_back((db.GetFidGivenFidsRowId(pfidsRow, &parent) ? "p" + std::to_string(FidNumber(parent)) : "p?") +
                          "/" + name);
        }
        return out;
    };
    EXPECT_EQ(std::vector<std::string>{"p2/y"}, places(3));
    EXPECT_EQ(std::vector<std::string>{"p1/n0"}, places(7));
    db.CloseHandle(0, false);
}

}  // namespace
