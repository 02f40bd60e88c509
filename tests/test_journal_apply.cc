// Journal application through ApplyJournal: a table of scenarios, each a
// small catalogue, a sequence of encoded records and the FILES and FIDS rows
// expected afterwards, run through a plain DCSqliteDB and through a
// CumulativeJournal; plus the dispatcher's exact log lines, its failure
// handling and the statistics it feeds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "dc/db_access.h"
#include "platform/EvDebug.h"
#include "platform/UDCException.h"
#include "tests/test_journal_support.h"

using namespace jtest;
namespace rb = recbuild;

namespace {

// The value is above 2147483647, the largest signed 32-bit time, yet still fits in 32 unsigned
// bits. kBig + 1 fits as well, so the scenarios can tell two late times apart.
const uint32_t kBig = 3000000000u;  // a time after January 2038

// One row of the scenario table. The expected catalogue is described as edits of BaseCatalogue, so
// a scenario states just what its records change, and whatever it doesn't mention must come out
// exactly as seeded.
struct Scenario {
    const char* name;
    // A function rather than a ready vector, so the records are encoded anew for each run and the
    // plain and the cumulative run share no bytes.
    std::function<std::vector<Bytes>()> records;
    std::function<void(Rows&)> expect;            // edits of the base catalogue
    // Applied on top of the result of expect, not instead of it, so it has to undo whatever expect
    // set that doesn't hold for a CumulativeJournal. It is nullptr where both classes must leave
    // the same rows.
    std::function<void(Rows&)> cumulativeExpect;  // further edits where coalescing differs
};

// Starts a set-attribute record that names its file and carries no attribute yet. Callers assign
// the members they want sent; the rest stay absent from the record, which setattr_without_flags
// relies on.
rb::SetAttrArgs Attr(unsigned long long fid) {
    rb::SetAttrArgs a;
    a.fid = MakeFid(fid);
    return a;
}

// Builds the table. The catalogue the edits refer to has the root as 1 with a (3), h1 (4) and
// folder d (2) in it; d holds h2 (4 again, a second name), folder e (5) and y (7), and e holds x
// (6). A literal Row lists identifier, parent, name, mode, link count, uid, gid, size, blocks,
// atime, mtime, ctime, row time and type. Records made with a plain H() carry the time kTs.
std::vector<Scenario> Scenarios() {
    std::vector<Scenario> s;
    // The record has no ctime of its own, so the new row takes its mtime: 1600000002 appears both
    // as mtime and as ctime. The row time is the moment of the run, kNow, not the record's time.
    s.push_back({"create_file",
                 [] { return std::vector<Bytes>{rb::Create(H(), MakeFid(2), MakeFid(10), "n", 0100600, 5, 6, 1600000001, 1600000002)}; },
                 [](Rows& r) { r.push_back({10, 2, "n", 0100600, 1, 5, 6, 0, 0, 1600000001, 1600000002, 1600000002, kNow, 0}); },
                 nullptr});
    // The type has to follow the mode: the fifo mode 010644 gives type 5, where a regular file
    // gets 0.
    s.push_back({"create_fifo_keeps_its_type",
                 [] { return std::vector<Bytes>{rb::Create(H(), MakeFid(1), MakeFid(10), "fifo", 010644, 0, 0, 5, 6)}; },
                 [](Rows& r) { r.push_back({10, 1, "fifo", 010644, 1, 0, 0, 0, 0, 5, 6, 6, kNow, 5}); },
                 nullptr});
    // Identifier 99 has no row. The file is still inserted, with parent 0, and the record counts
    // as applied, so a journal that names a parent the catalogue lacks doesn't lose the file.
    s.push_back({"create_under_unknown_parent",
                 [] { return std::vector<Bytes>{rb::Create(H(), MakeFid(99), MakeFid(10), "lost", 0100644, 0, 0, 5, 6)}; },
                 [](Rows& r) { r.push_back({10, 0, "lost", 0100644, 1, 0, 0, 0, 0, 5, 6, 6, kNow, 0}); },
                 nullptr});
    // The row time is kBig + 1 here instead of kNow: a ctime that lies ahead of the clock wins
    // over the current time. Both late values must also survive without turning negative.
    s.push_back({"create_after_2038",
                 [] { return std::vector<Bytes>{rb::Create(H(), MakeFid(1), MakeFid(10), "late", 0100644, 0, 0, kBig, kBig + 1)}; },
                 [](Rows& r) { r.push_back({10, 1, "late", 0100644, 1, 0, 0, 0, 0, kBig, kBig + 1, kBig + 1, kBig + 1, 0}); },
                 nullptr});
    // A folder starts with a link count of 2 and type 1, where a new file gets 1 and 0.
    s.push_back({"mkdir",
                 [] { return std::vector<Bytes>{rb::MkDir(H(), MakeFid(5), MakeFid(11), "m", 040750, 1, 1, 7, 8)}; },
                 [](Rows& r) { r.push_back({11, 5, "m", 040750, 2, 1, 1, 0, 0, 7, 8, 8, kNow, 1}); },
                 nullptr});
    s.push_back({"remove_last_name",
                 [] { return std::vector<Bytes>{rb::Remove(H(), MakeFid(1), "a", MakeFid(3), 0)}; },
                 [](Rows& r) { Erase(r, 3, "a"); },
                 nullptr});
    // Dropping h2 with one link remaining must also update the surviving name: h1 gets link count
    // 1, and its ctime and row time become the record's time.
    s.push_back({"remove_one_of_two_names",
                 [] { return std::vector<Bytes>{rb::Remove(H(), MakeFid(2), "h2", MakeFid(4), 1)}; },
                 [](Rows& r) {
                     Erase(r, 4, "h2");
                     Row& h1 = Find(r, 4, "h1");
                     h1.nlink = 1;
                     h1.ctime = h1.time = kTs;
                 },
                 nullptr});
    // With no links left, a file the catalogue never had is already in the wanted state, so the
    // record succeeds and changes nothing. Compare FailingRecordReturnsZeroWithOneDispatcherLine,
    // where a missing name with one link left is an error.
    s.push_back({"remove_unknown_identifier_with_nlink_0",
                 [] { return std::vector<Bytes>{rb::Remove(H(), MakeFid(1), "ghost", MakeFid(77), 0)}; },
                 [](Rows&) {}, nullptr});
    // Only the folder's own row goes. RmDir takes the folder first and its parent second, unlike
    // MkDir and Remove, which start with the parent.
    s.push_back({"rmdir_leaves_children",
                 [] { return std::vector<Bytes>{rb::RmDir(H(), MakeFid(5), MakeFid(2), "e")}; },
                 [](Rows& r) {
                     Erase(r, 5, "e");
                     // x keeps its row although its parent's row has gone; 999999 is how the
                     // expected rows write such a dangling parent. A parent that was unknown from
                     // the start is written as 0 instead, as in create_under_unknown_parent.
                     Find(r, 6, "x").par = 999999;
                 },
                 nullptr});
    // The new name is a copy of the existing row with its own parent, name and row time. The old
    // name is stamped with the record's time, while the inserted one gets kNow.
    s.push_back({"link_second_name",
                 [] { return std::vector<Bytes>{rb::Link(H(), MakeFid(3), MakeFid(2), "a2")}; },
                 [](Rows& r) {
                     Row& a = Find(r, 3, "a");
                     a.nlink = 2;
                     a.ctime = a.time = kTs;
                     Row n = a;
                     n.par = 2;
                     n.name = "a2";
                     // Set after the copy, because n has just inherited kTs from a.
                     n.time = kNow;
                     r.push_back(n);
                 },
                 nullptr});
    // The link count is kept on each row, so adding h3 has to raise it from 2 to 3 on h1 and h2 as
    // well as on the new row.
    s.push_back({"link_third_name",
                 [] { return std::vector<Bytes>{rb::Link(H(), MakeFid(4), MakeFid(5), "h3")}; },
                 [](Rows& r) {
                     for (const char* n : {"h1", "h2"}) {
                         Row& x = Find(r, 4, n);
                         x.nlink = 3;
                         x.ctime = x.time = kTs;
                     }
                     Row n = Find(r, 4, "h1");
                     n.par = 5;
                     n.name = "h3";
                     n.time = kNow;
                     r.push_back(n);
                 },
                 nullptr});
    // Nothing is known about file 40, so a placeholder row is inserted: mode, owner, size, atime
    // and mtime are 0, ctime is the record's time, and type 7 sets it apart from a regular file's
    // 0.
    s.push_back({"link_of_unknown_file",
                 [] { return std::vector<Bytes>{rb::Link(H(), MakeFid(40), MakeFid(1), "l")}; },
                 [](Rows& r) { r.push_back({40, 1, "l", 0, 1, 0, 0, 0, 0, 0, 0, kTs, kNow, 7}); },
                 nullptr});
    // The size is the length of the target, 3 for "tgt", and the mode is 0120777. The atime, mtime
    // and ctime all come from the record's time, since the record supplies only the owner.
    s.push_back({"symlink",
                 [] { return std::vector<Bytes>{rb::SymLink(H(), "tgt", MakeFid(2), "s", MakeFid(12), 7, 8)}; },
                 [](Rows& r) { r.push_back({12, 2, "s", 0120777, 1, 7, 8, 3, 0, kTs, kTs, kTs, kNow, 2}); },
                 nullptr});
    s.push_back({"rename_in_same_folder",
                 [] { return std::vector<Bytes>{rb::Rename(H(), MakeFid(3), MakeFid(1), "a", MakeFid(1), "b")}; },
                 [](Rows& r) {
                     Row& a = Find(r, 3, "a");
                     a.name = "b";
                     a.ctime = a.time = kTs;
                 },
                 nullptr});
    // The destination's identifier is passed by pointer; giving it tells the journal that the
    // rename replaces an existing file. The row of y must go before a can take its name, or the
    // folder would hold two entries called y.
    s.push_back({"rename_over_existing_file",
                 [] {
                     fsf_fid dst = MakeFid(7);
                     return std::vector<Bytes>{rb::Rename(H(), MakeFid(3), MakeFid(1), "a", MakeFid(2), "y", &dst)};
                 },
                 [](Rows& r) {
                     Erase(r, 7, "y");
                     Row& a = Find(r, 3, "a");
                     a.name = "y";
                     a.par = 2;
                     a.ctime = a.time = kTs;
                 },
                 nullptr});
    // Only the name that is overwritten goes. The other name of file 4, h1, isn't touched by the
    // expectation, so its link count and times stay as seeded.
    s.push_back({"rename_over_one_name_of_a_linked_file",
                 [] {
                     fsf_fid dst = MakeFid(4);
                     return std::vector<Bytes>{rb::Rename(H(), MakeFid(3), MakeFid(1), "a", MakeFid(2), "h2", &dst)};
                 },
                 [](Rows& r) {
                     Erase(r, 4, "h2");
                     Row& a = Find(r, 3, "a");
                     a.name = "h2";
                     a.par = 2;
                     a.ctime = a.time = kTs;
                 },
                 nullptr});
    // Source and destination are the same row, so deleting the destination as for any other
    // overwriting rename would lose the file. The row must stay, with only ctime and row time
    // moved to the record's time.
    s.push_back({"rename_onto_itself",
                 [] {
                     fsf_fid dst = MakeFid(3);
                     return std::vector<Bytes>{rb::Rename(H(), MakeFid(3), MakeFid(1), "a", MakeFid(1), "a", &dst)};
                 },
                 [](Rows& r) {
                     Row& a = Find(r, 3, "a");
                     a.ctime = a.time = kTs;
                 },
                 nullptr});
    // A folder's new name changes the path of everything beneath it, so the row times below d
    // become kNow at any depth: x is two levels down, in e. Only the row time moves, not ctime.
    // The name h1 of file 4 lies in the root, outside the subtree, and keeps its seeded time.
    s.push_back({"rename_folder_stamps_subtree",
                 [] { return std::vector<Bytes>{rb::Rename(H(), MakeFid(2), MakeFid(1), "d", MakeFid(1), "d2")}; },
                 [](Rows& r) {
                     Row& d = Find(r, 2, "d");
                     d.name = "d2";
                     d.ctime = d.time = kTs;
                     Find(r, 4, "h2").time = kNow;
                     Find(r, 5, "e").time = kNow;
                     Find(r, 6, "x").time = kNow;
                     Find(r, 7, "y").time = kNow;
                 },
                 nullptr});
    // Both names share identifier 4, so the row has to be found by old parent and old name. Only
    // h2 moves to folder 5; h1 keeps its ctime and row time.
    s.push_back({"rename_one_name_of_a_linked_file",
                 [] { return std::vector<Bytes>{rb::Rename(H(), MakeFid(4), MakeFid(2), "h2", MakeFid(5), "h2b")}; },
                 [](Rows& r) {
                     Row& h = Find(r, 4, "h2");
                     h.name = "h2b";
                     h.par = 5;
                     h.ctime = h.time = kTs;
                 },
                 nullptr});
    // An atime alone is no reason to move ctime or the row time, so merely reading a file leaves
    // no other trace.
    s.push_back({"setattr_atime_only",
                 [] {
                     auto a = Attr(3);
                     a.atime = 111;
                     return std::vector<Bytes>{rb::SetAttr(H(), a)};
                 },
                 [](Rows& r) { Find(r, 3, "a").atime = 111; },
                 nullptr});
    s.push_back({"setattr_without_flags",
                 [] { return std::vector<Bytes>{rb::SetAttr(H(), Attr(3))}; },
                 // The record's (zero) atime is written...
                 [](Rows& r) { Find(r, 3, "a").atime = 0; },
                 // ...but a journal that never carried an atime keeps the stored one.
                 [](Rows& r) { Find(r, 3, "a").atime = 100; }});
    // The mtime is older than the record, so the plain object sets ctime to the record's time but
    // leaves the row time as seeded.
    s.push_back({"setattr_utime",
                 [] {
                     auto a = Attr(3);
                     a.atime = 1600000005;
                     a.mtime = 1600000000;
                     return std::vector<Bytes>{rb::SetAttr(H(), a)};
                 },
                 [](Rows& r) {
                     Row& a = Find(r, 3, "a");
                     a.atime = 1600000005;
                     a.mtime = 1600000000;
                     a.ctime = kTs;
                 },
                 [](Rows& r) {
                     // The cumulative journal does the reverse of the plain object here: it keeps
                     // the seeded ctime of 300 and renews the row time.
                     Row& a = Find(r, 3, "a");
                     a.ctime = 300;
                     a.time = kNow;
                 }});
    // The mtime is 10 seconds ahead of the record, and this time the ctime stays as seeded while
    // the row time becomes kNow, for both classes. Only the comparison of mtime with the record's
    // time separates this case from setattr_utime.
    s.push_back({"setattr_mtime_newer_than_record",
                 [] {
                     auto a = Attr(3);
                     a.atime = 5;
                     a.mtime = kTs + 10;
                     return std::vector<Bytes>{rb::SetAttr(H(), a)};
                 },
                 [](Rows& r) {
                     Row& a = Find(r, 3, "a");
                     a.atime = 5;
                     a.mtime = kTs + 10;
                     a.time = kNow;
                 },
                 nullptr});
    // A change of mode without a ctime in the record makes the plain object use the record's time
    // as ctime. The cumulative one puts no ctime in its update, so the seeded 300 remains.
    s.push_back({"setattr_chmod",
                 [] {
                     auto a = Attr(3);
                     a.mode = 0100600;
                     return std::vector<Bytes>{rb::SetAttr(H(), a)};
                 },
                 [](Rows& r) {
                     Row& a = Find(r, 3, "a");
                     a.mode = 0100600;
                     a.ctime = kTs;
                     a.time = kNow;
                 },
                 [](Rows& r) { Find(r, 3, "a").ctime = 300; }});
    // Attributes belong to the file rather than to a name, so one record must update both rows.
    // The cumulative run again keeps the seeded ctime, which is 310 for this file.
    s.push_back({"setattr_owner_size_blocks_on_both_names",
                 [] {
                     auto a = Attr(4);
                     a.uid = 9;
                     a.gid = 10;
                     a.size = 99;
                     a.blocks = 3;
                     return std::vector<Bytes>{rb::SetAttr(H(), a)};
                 },
                 [](Rows& r) {
                     for (const char* n : {"h1", "h2"}) {
                         Row& x = Find(r, 4, n);
                         x.uid = 9;
                         x.gid = 10;
                         x.size = 99;
                         x.blocks = 3;
                         x.ctime = kTs;
                         x.time = kNow;
                     }
                 },
                 [](Rows& r) {
                     for (const char* n : {"h1", "h2"}) Find(r, 4, n).ctime = 310;
                 }});
    // Both classes store the ctime that was sent, but only the plain object renews the row time;
    // the coalesced update leaves it at the seeded value.
    s.push_back({"setattr_ctime_only",
                 [] {
                     auto a = Attr(3);
                     a.ctime = 1650000000;
                     return std::vector<Bytes>{rb::SetAttr(H(), a)};
                 },
                 [](Rows& r) {
                     Row& a = Find(r, 3, "a");
                     a.ctime = 1650000000;
                     a.time = kNow;
                 },
                 [](Rows& r) { Find(r, 3, "a").time = kSeedTime; }});
    // Attributes for a file without a row are dropped, and the record still counts as applied. It
    // must not create a row, as the link record for an unknown file does.
    s.push_back({"setattr_unknown_identifier",
                 [] {
                     auto a = Attr(55);
                     a.size = 1;
                     return std::vector<Bytes>{rb::SetAttr(H(), a)};
                 },
                 [](Rows&) {}, nullptr});
    // Stubbing a file marks every name with type 8, so the names cannot disagree about whether the
    // file is a stub.
    s.push_back({"stub_every_name",
                 [] { return std::vector<Bytes>{rb::Stub(H(), MakeFid(4), "meta")}; },
                 [](Rows& r) {
                     for (const char* n : {"h1", "h2"}) {
                         Row& x = Find(r, 4, n);
                         x.type = 8;
                         x.ctime = kTs;
                         x.time = kNow;
                     }
                 },
                 nullptr});
    // The stub record is 5 seconds older than the unstub record. If unstubbing touched ctime the
    // result would be kTs, so kTs - 5 proves that it doesn't. The type isn't mentioned because it
    // has to be back at its seeded value.
    s.push_back({"unstub_keeps_ctime",
                 [] {
                     return std::vector<Bytes>{rb::Stub(H(kTs - 5), MakeFid(3)), rb::UnStub(H(), MakeFid(3))};
                 },
                 [](Rows& r) {
                     Row& a = Find(r, 3, "a");
                     a.ctime = kTs - 5;
                     a.time = kNow;
                 },
                 nullptr});
    // Each record has a different time and a different file, so a time stored on the wrong row
    // shows up. The trailing true selects the AIX form of the two attribute records, which must
    // behave like the ordinary form.
    s.push_back({"acl_and_xattr_records",
                 [] {
                     return std::vector<Bytes>{rb::SetAcl(H(kTs + 1), MakeFid(3), Bytes{1, 2, 3}),
                                               rb::SetXattr(H(kTs + 2), MakeFid(4), "user.a", Bytes{9}),
                                               rb::RmXattr(H(kTs + 3), MakeFid(6), "user.a"),
                                               rb::SetXattr(H(kTs + 4), MakeFid(7), "user.b", Bytes{}, 0, true),
                                               rb::RmXattr(H(kTs + 5), MakeFid(5), "user.c", true)};
                 },
                 [](Rows& r) {
                     Row& a = Find(r, 3, "a");
                     a.ctime = a.time = kTs + 1;
                     for (const char* n : {"h1", "h2"}) {
                         Row& x = Find(r, 4, n);
                         x.ctime = x.time = kTs + 2;
                     }
                     Row& x = Find(r, 6, "x");
                     x.ctime = x.time = kTs + 3;
                     Row& y = Find(r, 7, "y");
                     y.ctime = y.time = kTs + 4;
                     Row& e = Find(r, 5, "e");
                     e.ctime = e.time = kTs + 5;
                 },
                 nullptr});
    // The header's time is a signed 32-bit value, so 3000000000 travels as -1294967296. It has to
    // be read back as unsigned; sign extension would put a negative time in the row.
    s.push_back({"record_time_after_2038",
                 [] { return std::vector<Bytes>{rb::SetAcl(H((int32_t)kBig), MakeFid(3), Bytes{})}; },
                 [](Rows& r) {
                     Row& a = Find(r, 3, "a");
                     a.ctime = a.time = kBig;
                 },
                 nullptr});
    // Same conversion as in record_time_after_2038, but through the path that updates the name
    // left over after a removal.
    s.push_back({"remove_after_2038_keeps_the_time",
                 [] { return std::vector<Bytes>{rb::Remove(H((int32_t)kBig), MakeFid(2), "h2", MakeFid(4), 1)}; },
                 [](Rows& r) {
                     Erase(r, 4, "h2");
                     Row& h1 = Find(r, 4, "h1");
                     h1.nlink = 1;
                     h1.ctime = h1.time = kBig;
                 },
                 nullptr});
    // Codes that must be accepted without changing a row. Several of them name file 3, which does
    // exist, so the unchanged catalogue shows that the code is ignored and not that the file was
    // missing.
    s.push_back({"ignored_codes",
                 [] {
                     std::vector<Bytes> v;
                     v.push_back(rb::HeaderOnly(H(), FLR_JRN_NOOP));
                     FlrJrnCommandRaw c;
                     memset(&c, 0, sizeof c);
                     c.devt = 77;
                     c.timestamp = kTs;
                     c.cmd = FLR_JRN_SNAP;
                     c.u.snap.job_token = "job";
                     v.push_back(rb::Encode(c));
                     for (uint32_t code : {FLR_JRN_WRITE, FLR_JRN_TWRITE}) {
                         // Only the per-code part is cleared between records; the device and time
                         // set above are kept. Without the clearing, members set for the previous
                         // code would still be there for the next one.
                         memset(&c.u, 0, sizeof c.u);
                         c.cmd = code;
                         c.u.write.fid = MakeFid(3);
                         v.push_back(rb::Encode(c));
                     }
                     memset(&c.u, 0, sizeof c.u);
                     c.u.write_ddr.fid = MakeFid(3);
                     c.cmd = FLR_JRN_WRITE_DDR;
                     v.push_back(rb::Encode(c));
                     memset(&c.u, 0, sizeof c.u);
                     c.cmd = FLR_JRN_FCLEAR;
                     c.u.fclear.fid = MakeFid(3);
                     v.push_back(rb::Encode(c));
                     memset(&c.u, 0, sizeof c.u);
                     c.cmd = FLR_JRN_EXT2_SETFLAGS;
                     c.u.ext2_setflags.fid = MakeFid(3);
                     v.push_back(rb::Encode(c));
                     memset(&c.u, 0, sizeof c.u);
                     c.cmd = FLR_JRN_TXTMSG;
                     c.u.txtmsg.msg = "hello";
                     v.push_back(rb::Encode(c));
                     return v;
                 },
                 [](Rows&) {}, nullptr});
    // The file must leave no trace. For the cumulative journal this means that a pending insert
    // and a pending update are both cancelled by the removal.
    s.push_back({"create_setattr_then_remove_of_new_file",
                 [] {
                     auto a = Attr(10);
                     a.size = 5;
                     return std::vector<Bytes>{rb::Create(H(), MakeFid(1), MakeFid(10), "t", 0100644, 0, 0, 5, 6),
                                               rb::SetAttr(H(), a), rb::Remove(H(), MakeFid(1), "t", MakeFid(10), 0)};
                 },
                 [](Rows&) {}, nullptr});
    // The plain object inserts the row and then updates it, so the second record's time, kTs, ends
    // up as ctime.
    s.push_back({"create_then_setattr_size",
                 [] {
                     auto a = Attr(10);
                     a.size = 5;
                     return std::vector<Bytes>{rb::Create(H(), MakeFid(1), MakeFid(10), "t", 0100644, 0, 0, 5, 6),
                                               rb::SetAttr(H(), a)};
                 },
                 [](Rows& r) { r.push_back({10, 1, "t", 0100644, 1, 0, 0, 5, 0, 5, 6, kTs, kNow, 0}); },
                 // Coalesced, the size goes into the insert and no ctime is invented.
                 [](Rows& r) { Find(r, 10, "t").ctime = 6; }});
    // The size arrives while h2 still exists and must not be lost along with it: h1 ends with size
    // 64. The removal is 9 seconds later, and its time is the one that stays in ctime and the row
    // time.
    s.push_back({"setattr_then_remove_one_name_keeps_attributes_on_the_other",
                 [] {
                     auto a = Attr(4);
                     a.size = 64;
                     return std::vector<Bytes>{rb::SetAttr(H(), a), rb::Remove(H(kTs + 9), MakeFid(2), "h2", MakeFid(4), 1)};
                 },
                 [](Rows& r) {
                     Erase(r, 4, "h2");
                     Row& h = Find(r, 4, "h1");
                     h.size = 64;
                     h.nlink = 1;
                     h.ctime = h.time = kTs + 9;
                 },
                 nullptr});
    return s;
}

// The parameter selects the class under test: false for a plain DCSqliteDB, true for a
// CumulativeJournal.
class JournalScenario : public dctest::RegistryTest, public ::testing::WithParamInterface<bool> {};

// Runs the whole table within one test. Each scenario seeds a folder of its own, so no scenario
// sees the rows of another, and SCOPED_TRACE puts the scenario's name into any failure message.
TEST_P(JournalScenario, RowsAfterApplying) {
    const bool cumulative = GetParam();
    for (const Scenario& sc : Scenarios()) {
        SCOPED_TRACE(sc.name);
        std::string folder = tmp_.path() + "/vol_" + sc.name;
        Seed(folder, BaseCatalogue());
        // lo and hi enclose everything between opening and closing. The row times that
        // expectations write as kNow depend on the clock, so ReadFolder is given these bounds
        // instead of one exact value.
        long long lo = time(nullptr);
        std::unique_ptr<DCSqliteDB> db(cumulative ? new CumulativeJournal(folder) : new DCSqliteDB(folder));
        ASSERT_TRUE(db->OpenHandle(false, false));
        // A fatal assertion ends the whole test, so the scenarios after this one don't run if the
        // folder cannot be opened.
        db->SetDevt(77);
        std::vector<int> results = ApplyAll(db.get(), sc.records());
        // The table holds only records that succeed, including those that change nothing. Records
        // that must fail are covered by the JournalDispatch tests.
        for (int r : results) EXPECT_EQ(1, r);
        // The rows are read back only after the close, so anything a coalescing object still holds
        // must have been written by then.
        db->CloseHandle(0, false);
        long long hi = time(nullptr);

        // The order matters: expect edits a fresh base catalogue, then cumulativeExpect corrects
        // the result. For setattr_chmod the ctime goes from 300 to kTs and, in the cumulative run
        // only, back to 300.
        Rows expected = BaseCatalogue();
        sc.expect(expected);
        if (cumulative && sc.cumulativeExpect) sc.cumulativeExpect(expected);
        EXPECT_EQ(Join(RenderExpected(expected)), Join(ReadFolder(folder, lo, hi)));
    }
}

// The generator names the two runs Plain and Cumulative, so a failing run can be recognised and
// filtered by name instead of by index.
INSTANTIATE_TEST_SUITE_P(PlainAndCumulative, JournalScenario, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Cumulative" : "Plain"; });

// A fixture with the base catalogue opened through a plain object.
class JournalDispatch : public dctest::RegistryTest {
protected:
    // The base class goes first because tmp_ belongs to it. If the assertion fails, GoogleTest
    // skips the test body but still calls TearDown.
    void SetUp() override {
        RegistryTest::SetUp();
        folder_ = tmp_.path() + "/vol";
        Seed(folder_, BaseCatalogue());
        db_.reset(new DCSqliteDB(folder_));
        ASSERT_TRUE(db_->OpenHandle(false, false));
    }
    // The database is closed and destroyed before the base class tears down, so no handle outlives
    // what RegistryTest set up.
    void TearDown() override {
        db_->CloseHandle(0, false);
        db_.reset();
        RegistryTest::TearDown();
    }
    // Decodes the bytes and hands the command to the dispatcher while r, which owns it, is still
    // alive. The check is EXPECT_TRUE because GoogleTest's fatal ASSERT macros cannot be used in a
    // function that returns a value.
    int Apply(const Bytes& b) {
        rb::Record r(b);
        EXPECT_TRUE(r.ok);
        return ApplyJournal(db_.get(), r.cmd);
    }
    // Keeps only what ApplyJournal itself logged, of one kind: 'L' for the line of an applied
    // command, 'E' for errors. Lines from the database methods it calls are left out, which is why
    // these counts can be lower than those from cap.Messages.
    std::vector<std::string> DispatcherLines(const LogCapture& cap, char kind) {
        std::vector<std::string> out;
        for (const LogLine& l : cap.Lines())
            if (l.function == "ApplyJournal" && l.kind == kind) out.push_back(l.message);
        return out;
    }
    std::string folder_;
    std::unique_ptr<DCSqliteDB> db_;
};

std::string Hex(unsigned long long n) { return fid2str(MakeFid(n)); }

// Applies one record of each kind that has a log line, and checks the texts, the levels and the
// counters. The order of the records is part of the test: file 10 and folder 11 are created before
// they are removed, and x has to become y before y can become z. The numbers 17 and 18 passed to H
// are sequence numbers, which appear only in the CREATE and REMOVE lines.
TEST_F(JournalDispatch, LogLineOfEveryAppliedCommand) {
    const uint64_t devt = 4242;
    fsf_fid dst = MakeFid(7);
    auto setattr = Attr(3);
    setattr.size = 1;
    std::vector<Bytes> records = {
        rb::SetAttr(H(kTs, devt), setattr),
        rb::Create(H(kTs, devt, 17), MakeFid(1), MakeFid(10), "new", 0100644),
        rb::MkDir(H(kTs, devt), MakeFid(1), MakeFid(11), "dir"),
        rb::Remove(H(kTs, devt, 18), MakeFid(1), "new", MakeFid(10), 0),
        rb::RmDir(H(kTs, devt), MakeFid(11), MakeFid(1), "dir"),
        rb::Link(H(kTs, devt), MakeFid(3), MakeFid(2), "lnk"),
        rb::SymLink(H(kTs, devt), "t", MakeFid(2), "sym", MakeFid(12)),
        rb::Rename(H(kTs, devt), MakeFid(6), MakeFid(5), "x", MakeFid(2), "y", &dst),
        rb::Rename(H(kTs, devt), MakeFid(6), MakeFid(2), "y", MakeFid(2), "z"),
        rb::SetAcl(H(kTs, devt), MakeFid(3), Bytes{}),
        rb::SetXattr(H(kTs, devt), MakeFid(3), "n", Bytes{}),
        rb::RmXattr(H(kTs, devt), MakeFid(3), "n"),
        rb::Stub(H(kTs, devt), MakeFid(3)),
        rb::UnStub(H(kTs, devt), MakeFid(3)),
        rb::SetXattr(H(kTs, devt), MakeFid(3), "n", Bytes{}, 0, true),
        rb::RmXattr(H(kTs, devt), MakeFid(3), "n", true),
    };
    LogCapture cap;
    for (const Bytes& b : records) EXPECT_EQ(1, Apply(b));
    const std::string z = "000000000000000000000000000000000000000000000000";
    std::vector<std::string> expected = {
        "Devt[4242] FLR_JRN_SETATTR fid[" + Hex(3) + "]",
        "Devt[4242] SeqNum[17] CREATE fid[" + Hex(10) + "] name[new] par_fid[" + Hex(1) + "]",
        "Devt[4242] FLR_JRN_MKDIR name[dir]",
        "Devt[4242] SeqNum[18] REMOVE fid[" + Hex(10) + "] name[new] par_fid[" + Hex(1) + "]",
        "Devt[4242] FLR_JRN_RMDIR name[dir]",
        "Devt[4242] FLR_JRN_LINK name[lnk] fid[" + Hex(3) + "] ParentFid[" + Hex(2) + "]",
        "Devt[4242] FLR_JRN_SYMLINK name[sym]",
        "Devt[4242] FLR_JRN_RENAME src_name[x] dst_name[y] src_par_fid[" + Hex(5) + "] dst_par_fid[" + Hex(2) +
            "] src_fid[" + Hex(6) + "] dst_fid_valid[1] dst_fid[" + Hex(7) + "]",
        "Devt[4242] FLR_JRN_RENAME src_name[y] dst_name[z] src_par_fid[" + Hex(2) + "] dst_par_fid[" + Hex(2) +
            "] src_fid[" + Hex(6) + "] dst_fid_valid[0] dst_fid[NULL]",
        "Devt[4242] FLR_JRN_SET_ACL fid[" + Hex(3) + "]",
        "Devt[4242] FLR_JRN_SETXATTR fid[" + Hex(3) + "]",
        "Devt[4242] FLR_JRN_RMXATTR fid[" + Hex(3) + "]",
        "Devt[4242] FLR_JRN_STUB fid[" + Hex(3) + "]",
        "Devt[4242] FLR_JRN_UNSTUB fid[" + Hex(3) + "]",
        "Devt[4242] FLR_JRN_SETXATTR_AIX fid[" + Hex(3) + "]",
        "Devt[4242] FLR_JRN_RMXATTR_AIX fid[" + Hex(3) + "]",
    };
    EXPECT_EQ(expected, DispatcherLines(cap, 'L'));
    // The expected lines are built with Hex, which uses the same conversion as the code under
    // test. This literal pins the format itself: for 3, the byte 03 comes first and zeros follow.
    EXPECT_EQ(Hex(3), "030000000000000000000000000000000000000000000000");
    // Levels are collected for every kind of line, so the 16 values also prove that the dispatcher
    // logs exactly once per record. Attribute, ACL and extended-attribute records use level 6, the
    // others level 4.
    std::vector<int> levels;
    for (const LogLine& l : cap.Lines())
        if (l.function == "ApplyJournal") levels.push_back(l.level);
    EXPECT_EQ((std::vector<int>{6, 4, 4, 4, 4, 4, 4, 4, 4, 6, 6, 6, 4, 4, 6, 6}), levels);
    EXPECT_TRUE(DispatcherLines(cap, 'E').empty());

    // The statistics map is global and shared by the tests in this program, so each test uses
    // device numbers of its own. Device 4242 belongs to this one.
    const JournalPerfStats& st = JournalPerfStatMap_g[devt];
    EXPECT_EQ(1u, st.SetAttrCounter);
    EXPECT_EQ(1u, st.CreateCounter);
    EXPECT_EQ(1u, st.MkDirCounter);
    EXPECT_EQ(1u, st.RemoveCounter);
    EXPECT_EQ(1u, st.RemoveDirCounter);
    EXPECT_EQ(1u, st.CreateLinkCounter);
    EXPECT_EQ(1u, st.CreateSymLinkCounter);
    EXPECT_EQ(2u, st.RenameCounter);
    // ACL and extended-attribute records share a counter: one SetAcl, two SetXattr and two RmXattr
    // make 5.
    EXPECT_EQ(5u, st.SetAdditionalAttrCounter);
    EXPECT_EQ(1u, st.StubCounter);
    EXPECT_EQ(1u, st.UnStubCounter);
    EXPECT_EQ(0u, st.FlushJournalCounter);
}

// A code without a handler is a success, not an error: the result is 1 and nothing is logged. The
// device still gets an entry in the statistics, with its counters at zero.
TEST_F(JournalDispatch, IgnoredCodesLogNothingAndStillReachTheStatistics) {
    LogCapture cap;
    for (uint32_t code : {0u, 3u, 24u, 200u}) {
        FlrJrnCommandRaw c = HeaderOnlyCmd(code, 5151);
        EXPECT_EQ(1, ApplyJournal(db_.get(), c)) << code;
    }
    FlrJrnCommandRaw txt = HeaderOnlyCmd(FLR_JRN_TXTMSG, 5152);
    txt.u.txtmsg.msg = "x";
    EXPECT_EQ(1, ApplyJournal(db_.get(), txt));
    EXPECT_TRUE(cap.Lines().empty());
    // count is used before any indexing because operator[] would insert the missing entry and hide
    // the failure this looks for.
    ASSERT_EQ(1u, JournalPerfStatMap_g.count(5151));
    ASSERT_EQ(1u, JournalPerfStatMap_g.count(5152));
    EXPECT_EQ(0u, JournalPerfStatMap_g[5152].SetAttrCounter + JournalPerfStatMap_g[5152].CreateCounter);
}

// A removal that leaves one link must find the name it removes. The lookup logs the reason, the
// dispatcher adds a single line and returns 0, and the failed record doesn't reach the statistics.
TEST_F(JournalDispatch, FailingRecordReturnsZeroWithOneDispatcherLine) {
    const uint64_t devt = 6161;
    // Starts from no entry, so that finding none after the failure means something.
    JournalPerfStatMap_g.erase(devt);
    LogCapture cap;
    EXPECT_EQ(0, Apply(rb::Remove(H(kTs, devt), MakeFid(1), "nothere", MakeFid(3), 1)));
    EXPECT_EQ((std::vector<std::string>{"eRRoR -- DB Inconsistent"}), DispatcherLines(cap, 'E'));
    std::vector<std::string> all = cap.Messages('E');
    ASSERT_FALSE(all.empty());
    // The specific reason has to come first; the general inconsistency lines follow as the error
    // passes outwards.
    EXPECT_EQ("Could not find an entry with Pinode:1 and name:nothere", all.front());
    EXPECT_EQ(0u, JournalPerfStatMap_g.count(devt));
    // Nothing changed, and the object goes on working.
    EXPECT_EQ(1, Apply(rb::SetAcl(H(kTs, devt), MakeFid(3), Bytes{})));
    EXPECT_EQ(1u, JournalPerfStatMap_g[devt].SetAdditionalAttrCounter);
    EXPECT_EQ(0u, JournalPerfStatMap_g[devt].RemoveCounter);
}

// Two renames that refer to identifiers without rows, 90 as the source and 91 as the file to be
// replaced. Each must come back as a 0 with its own message, and the exception must not leave
// ApplyJournal.
TEST_F(JournalDispatch, FailuresOfEveryKindAreContained) {
    LogCapture cap;
    // Rename of an unknown source.
    EXPECT_EQ(0, Apply(rb::Rename(H(), MakeFid(90), MakeFid(1), "q", MakeFid(1), "r")));
    // Rename over a destination that has no row.
    fsf_fid dst = MakeFid(91);
    EXPECT_EQ(0, Apply(rb::Rename(H(), MakeFid(3), MakeFid(1), "a", MakeFid(1), "r", &dst)));
    std::vector<std::string> msgs = cap.Messages('E');
    auto has = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) != msgs.end(); };
    EXPECT_TRUE(has("Could not find an entry with src_fid[" + Hex(90) + "]"));
    EXPECT_TRUE(has("Could not find an entry with dst_fid[" + Hex(91) + "]"));
    EXPECT_EQ(2u, DispatcherLines(cap, 'E').size());
}

// With two names for one file, the right row is picked by parent and short name. The first rename
// matches neither; the second must match h2 and leave h1 alone.
TEST_F(JournalDispatch, NameOfAHardLinkedFileThatIsNotUnderItsParentFailsWithItsLines) {
    LogCapture cap;
    // f4 has two names (h1 under the root, h2 under d): neither is "nothere".
    EXPECT_EQ(0, Apply(rb::Rename(H(), MakeFid(4), MakeFid(1), "nothere", MakeFid(2), "r")));
    // Messages isn't limited to the dispatcher, so the same failure shows up several times: the
    // reason first, then three equal lines, of which the dispatcher contributes one.
    EXPECT_EQ((std::vector<std::string>{"Could not find an entry with ParentInode[1] ShortName[nothere]",
                                        "eRRoR -- DB Inconsistent", "eRRoR -- DB Inconsistent",
                                        "eRRoR -- DB Inconsistent"}),
              cap.Messages('E'));
    // The same search picks the right name of the two.
    EXPECT_EQ(1, Apply(rb::Rename(H(), MakeFid(4), MakeFid(2), "h2", MakeFid(2), "h3")));
    std::string name;
    unsigned long long pinode = 0;
    std::list<unsigned long long> rows;
    const fsf_fid f4 = MakeFid(4);
    db_->GetFidTuple(&f4, &rows);
    ASSERT_EQ(2u, rows.size());
    // Null pointers stand for results the caller doesn't want. The row that was h2 is still last
    // in the list, so the rename updated it in place.
    db_->GetNameFileTypePInodeAndFidRowId(rows.back(), &name, nullptr, &pinode, nullptr);
    EXPECT_EQ("h3", name);
    db_->GetNameFileTypePInodeAndFidRowId(rows.front(), &name, nullptr, &pinode, nullptr);
    EXPECT_EQ("h1", name);
}

// A capture made with true doesn't raise the log level, so detail stays disabled and a successful
// record leaves no line at all. Error lines are still collected.
TEST_F(JournalDispatch, AnErrorsOnlyCaptureSeesTheErrorLinesAndNoDetail) {
    {
        LogCapture all;
        EXPECT_TRUE(dclog::LevelEnabled(7));
    }
    LogCapture cap(true);
    EXPECT_FALSE(dclog::LevelEnabled(dclog::Verbosity() + 1));
    EXPECT_EQ(1, Apply(rb::SetAcl(H(), MakeFid(3), Bytes{})));
    EXPECT_EQ(0, Apply(rb::Remove(H(), MakeFid(1), "nothere", MakeFid(3), 1)));
    EXPECT_EQ((std::vector<std::string>{"Could not find an entry with Pinode:1 and name:nothere",
                                        "eRRoR -- DB Inconsistent", "eRRoR -- DB Inconsistent"}),
              cap.Messages());
}

// HostStatement prepares a statement on first use and returns the same pointer for the same text
// afterwards. The flag picks the database: false for the one with FILES, true for the one with
// FIDS. The object owns the statements and must finalise them in CloseHandle, which the test
// verifies through the process's open files.
TEST_F(JournalDispatch, HostStatementsAreKeptAndFinalisedBeforeTheClose) {
    static const char* const kName = "SELECT NAME FROM FILES WHERE INODE=?1";
    static const char* const kCount = "SELECT count(*) FROM FIDS";
    sqlite3_stmt* name = db_->HostStatement(false, kName);
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(name, db_->HostStatement(false, kName));
    sqlite3_stmt* count = db_->HostStatement(true, kCount);
    ASSERT_NE(nullptr, count);
    EXPECT_NE(name, count);
    // Text that SQLite cannot parse gives a null pointer rather than an exception, so callers have
    // to check the result.
    EXPECT_EQ(nullptr, db_->HostStatement(false, "SELECT nothing FROM"));
    sqlite3_bind_int64(name, 1, 1);
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(name));
    EXPECT_STREQ("root", reinterpret_cast<const char*>(sqlite3_column_text(name, 0)));
    // A statement that has stopped on a row keeps its read open. Resetting it ends the read and
    // makes the shared statement ready for its next user.
    sqlite3_reset(name);
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(count));
    // FIDS holds one row per name, not per file: seven files and folders, one of which has two
    // names, give 8.
    EXPECT_EQ(8, sqlite3_column_int(count, 0));
    sqlite3_reset(count);

    // name and count point to finalised statements from here on and must not be used again.
    db_->CloseHandle(0, false);
    // A statement left unfinalised would keep its connection, and the
    // database file, open after the close.
    int open = 0;
    // On Linux each entry in this directory is a symbolic link from a descriptor number to the
    // file it has open.
    DIR* d = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, d);
    while (dirent* e = readdir(d)) {
        char target[4096];
        // readlinkat doesn't terminate the text, so one byte is held back for the zero written
        // below.
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        // The entries "." and ".." aren't links, so readlinkat fails for them and they are skipped
        // here.
        if (n <= 0) continue;
        target[n] = 0;
        std::string t(target);
        if (t == folder_ + "/.db.qz" || t == folder_ + "/.fid.qz") ++open;
    }
    closedir(d);
    EXPECT_EQ(0, open);
    EXPECT_EQ(nullptr, db_->HostStatement(false, kName));
    // A reopened object prepares it again.
    ASSERT_TRUE(db_->OpenHandle(false, false));
    EXPECT_NE(nullptr, db_->HostStatement(false, kName));
}

// Checks the message of the case whose rows are covered by the scenario rename_onto_itself. The
// record counts as applied, so the result is 1.
TEST_F(JournalDispatch, RenameOntoItselfLogsAndDeletesNothing) {
    LogCapture cap;
    fsf_fid dst = MakeFid(3);
    EXPECT_EQ(1, Apply(rb::Rename(H(), MakeFid(3), MakeFid(1), "a", MakeFid(1), "a", &dst)));
    EXPECT_TRUE(cap.Contains("A file/folder is being renamed as itself !!. We are applying this journal so this "
                             "file/dir will be picked for next incremental"));
}

// Pins the SQL text that SetAttr logs, first for a record without a ctime and then for one that
// carries both mtime and ctime.
TEST_F(JournalDispatch, SetAttrStatementsAndTheirLines) {
    LogCapture cap;
    auto a = Attr(4);
    a.mode = 0100640;
    a.size = 12;
    EXPECT_EQ(1, Apply(rb::SetAttr(H(), a)));
    std::vector<std::string> exec;
    for (const LogLine& l : cap.Lines())
        if (l.function == "DCSqliteDB :: SetAttr") exec.push_back(l.message);
    ASSERT_EQ(3u, exec.size());  // the auto ctime line, then one statement per name
    EXPECT_EQ("Auto generated Ctime update", exec[0]);
    // MODE is written in decimal: octal 0100640 is 32768 + 416 = 33184. The text stops at TIME=
    // because the value after it comes from the clock, so only the beginning of each line is
    // compared.
    const std::string prefix = "Executing : UPDATE FILES SET MODE=33184 , CTIME=1700000000 , SIZE=12 ,  TIME=";
    EXPECT_EQ(prefix, exec[1].substr(0, prefix.size()));
    EXPECT_EQ(prefix, exec[2].substr(0, prefix.size()));

    cap.Clear();
    auto u = Attr(3);
    u.mtime = 5;
    u.ctime = 6;
    EXPECT_EQ(1, Apply(rb::SetAttr(H(), u)));
    exec.clear();
    for (const LogLine& l : cap.Lines())
        if (l.function == "DCSqliteDB :: SetAttr") exec.push_back(l.message);
    ASSERT_EQ(2u, exec.size());
    EXPECT_EQ("Sent by a call to utime", exec[0]);
    // When the times come from a utime call the row time isn't renewed, and the harmless
    // NLINK=NLINK closes the list in place of the TIME assignment. INODE is the row's key in
    // FILES, not the file identifier, so this text depends on the keys the seeding gives out.
    EXPECT_EQ("Executing : UPDATE FILES SET MTIME=5 , CTIME=6 ,  NLINK=NLINK WHERE INODE=3 ", exec[1]);
}

// Renaming a folder stamps everything below it, which means following PINODE links downwards. With
// d under e and e under d, a walk that didn't notice folders it had already visited would never
// end, so a regression here shows as a hang rather than as a failed check.
TEST_F(JournalDispatch, CycleOfFoldersDoesNotStopTheRenameWalk) {
    // d/e is made the parent of d: a loop of PINODE links below d.
    unsigned long long d = 0, e = 0;
    fsf_fid fd = MakeFid(2), fe = MakeFid(5);
    db_->GetFidTuple(&fd, nullptr, &d);
    db_->GetFidTuple(&fe, nullptr, &e);
    std::string sql = "UPDATE FILES SET PINODE=" + std::to_string(e) + " WHERE INODE=" + std::to_string(d);
    // The loop is written with SQL directly on the FILES database, without going through a journal
    // record.
    db_->FilesHandle()->exec_query(sql.c_str());
    EXPECT_EQ(1, Apply(rb::Rename(H(), MakeFid(5), MakeFid(2), "e", MakeFid(2), "e2")));
    // The parent given is 5, not the root, since d now lies in e. Starting from d as well covers
    // the loop from both of its folders.
    EXPECT_EQ(1, Apply(rb::Rename(H(), MakeFid(2), MakeFid(5), "d", MakeFid(5), "d2")));
}

// Covers the borrow from seconds to nanoseconds: from 5.999999999 to 6.000000001 is 2 ns, which is
// added to the 7 already in total, giving 9. MeasureTime accumulates and doesn't overwrite.
TEST(JournalStats, MeasureTimeAndUpdates) {
    unsigned long long total = 7;
    timespec a{5, 999999999}, b{6, 1};
    MeasureTime(&total, &a, &b);
    EXPECT_EQ(9u, total);

    JournalPerfStatMap_g.erase(0);
    UnixDCUpdateTimeStats(0, FLR_JRN_CREATE, 10);
    // Device 0 is skipped by the per-command statistics but accepted by the flush statistics, as
    // the next call shows.
    EXPECT_EQ(0u, JournalPerfStatMap_g.count(0));
    UnixDCUpdateFlushJournalTimeStats(0, 10);
    EXPECT_EQ(1u, JournalPerfStatMap_g[0].FlushJournalCounter);
    // A code without a counter still creates the device's entry.
    UnixDCUpdateTimeStats(99001, FLR_JRN_TXTMSG, 10);
    ASSERT_EQ(1u, JournalPerfStatMap_g.count(99001));
}

// Checks the full text of the statistics line, and that reporting sets the numbers back to zero
// while the device stays in the map.
TEST(JournalStats, ReportLineAndReset) {
    const unsigned long long devt = 880088;
    JournalPerfStatMap_g.erase(devt);
    // The codes are listed in the order in which the report prints them. With 100 + i as the time,
    // each timer gets a different value, so a swapped pair of columns would be noticed: stub shows
    // 101, rename 107, symlink 109.
    const int codes[] = {2, 16, 17, 5, 6, 7, 8, 11, 9, 10};
    for (int i = 0; i < 10; ++i) UnixDCUpdateTimeStats(devt, codes[i], 100 + i);
    UnixDCUpdateFlushJournalTimeStats(devt, 110);
    // These five codes go to one shared counter, which therefore shows 5 calls and a total time of
    // 5.
    for (int code : {13, 14, 15, 21, 22}) UnixDCUpdateTimeStats(devt, code, 1);
    // A second set-attribute call proves that times add up: 100 + 1000 gives the 1100 in the
    // report, with a count of 2.
    UnixDCUpdateTimeStats(devt, FLR_JRN_SETATTR, 1000);

    // Finds the one line for this device. Other tests may have left their devices in the global
    // map, so the report can hold more lines; rfind with position 0 is a test for the prefix.
    auto line = [&](const LogCapture& cap) {
        std::string found;
        int n = 0;
        for (const LogLine& l : cap.Lines())
            if (l.function == "UnixDCLogTimeStats" && l.kind == 'D' &&
                l.message.rfind("Devt[" + std::to_string(devt) + "] ", 0) == 0) {
                found = l.message;
                ++n;
            }
        EXPECT_EQ(1, n);
        return found;
    };
    {
        // The first report shows the collected numbers. The blank between RemoveDirTimer and its
        // bracket is part of the expected text.
        LogCapture cap;
        UnixDCLogTimeStats();
        EXPECT_EQ("Devt[880088] SetAttrCounter[2] SetAttrTimer[1100] StubCounter[1] StubTimer[101] "
                  "UnStubCounter[1] UnStubTimer[102] CreateCounter[1] CreateTimer[103] MkDirCounter[1] "
                  "MkDirTimer[104] RemoveCounter[1] RemoveTimer[105] RemoveDirCounter[1] RemoveDirTimer [106] "
                  "RenameCounter[1] RenameTimer[107] CreateLinkCounter[1] CreateLinkTimer[108] "
                  "CreateSymLinkCounter[1] CreateSymLinkTimer[109] FlushJournalCounter[1] FlushJournalTimer[110] "
                  "SetAdditionalAttrCounter[5] SetAdditionalAttrTimer[5]",
                  line(cap));
    }
    {
        // The second report comes with no updates in between, so zeros prove that the first one
        // reset the counters and timers.
        LogCapture cap;
        UnixDCLogTimeStats();
        EXPECT_EQ("Devt[880088] SetAttrCounter[0] SetAttrTimer[0] StubCounter[0] StubTimer[0] UnStubCounter[0] "
                  "UnStubTimer[0] CreateCounter[0] CreateTimer[0] MkDirCounter[0] MkDirTimer[0] RemoveCounter[0] "
                  "RemoveTimer[0] RemoveDirCounter[0] RemoveDirTimer [0] RenameCounter[0] RenameTimer[0] "
                  "CreateLinkCounter[0] CreateLinkTimer[0] CreateSymLinkCounter[0] CreateSymLinkTimer[0] "
                  "FlushJournalCounter[0] FlushJournalTimer[0] SetAdditionalAttrCounter[0] "
                  "SetAdditionalAttrTimer[0]",
                  line(cap));
        // Ascending device order.
        std::vector<unsigned long long> order;
        // Skips the five characters of "Devt[" and lets stoull stop at the closing bracket. It
        // throws if a line from this function starts in any other way.
        for (const LogLine& l : cap.Lines())
            if (l.function == "UnixDCLogTimeStats") order.push_back(std::stoull(l.message.substr(5)));
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
}

}  // namespace

namespace {

// Throws from SetAttr what the test asks for, to reach each of the
// dispatcher's handlers.
class ThrowingDb : public DCSqliteDB {
public:
    explicit ThrowingDb(const std::string& folder) : DCSqliteDB(folder) {}
    // Chooses what is thrown: 0 a UDCException, 1 a QzException, any other value a plain int.
    int mode = 0;
    void SetAttr(const FlrJrnSetAttrRaw&, int) override {
        if (mode == 0) throw UDCException("test", UDCE_SQLITE, "disk on fire", 5);
        if (mode == 1) throw QzException("test", "Invalid FID \"x\": too short.", __FILE__, __LINE__, -1);
        // An int matches neither exception class, so only a handler for everything can catch it.
        throw 42;
    }
};

// ApplyJournal has to turn whatever a database method throws into a result of 0 and one error
// line. The object is never opened, which works because the overridden SetAttr throws before any
// database is needed.
TEST_F(JournalDispatch, EveryKindOfExceptionBecomesAResult) {
    ThrowingDb t(folder_ + "_unused");
    const uint64_t devt = 7272;
    JournalPerfStatMap_g.erase(devt);
    auto a = Attr(3);
    a.size = 1;
    rb::Record r(rb::SetAttr(H(kTs, devt), a));
    // Both exception classes carry a text that is logged after the prefix. An int has none, so the
    // last entry is a fixed text, including its trailing blank.
    const char* expected[] = {"eRRoR -- disk on fire", "eRRoR -- Invalid FID \"x\": too short.",
                              "eRRoR -- UnHandled Exception "};
    for (int mode = 0; mode < 3; ++mode) {
        t.mode = mode;
        // A new capture for each mode, so that the comparison below sees the line of this mode
        // alone.
        LogCapture cap;
        EXPECT_EQ(0, ApplyJournal(&t, r.cmd));
        EXPECT_EQ((std::vector<std::string>{expected[mode]}), DispatcherLines(cap, 'E'));
    }
    EXPECT_EQ(0u, JournalPerfStatMap_g.count(devt));
}

// Calls the lookups and child operations directly, without a journal record. The steps share one
// catalogue and the deletions are lasting, so the order matters: whatever needs a or e has to come
// before they are deleted.
TEST_F(JournalDispatch, RowLookupsAndChildOperations) {
    unsigned long long d = 0, a = 0;
    fsf_fid fd = MakeFid(2), fa = MakeFid(3);
    // d and a receive the keys of the rows in FILES. The row lookups below take these keys, not
    // file identifiers.
    db_->GetFidTuple(&fd, nullptr, &d);
    db_->GetFidTuple(&fa, nullptr, &a);

    int type = -1;
    EXPECT_TRUE(db_->CheckDBToSeeIfThisIsAFolder(d, &type));
    EXPECT_EQ(1, type);
    EXPECT_FALSE(db_->CheckDBToSeeIfThisIsAFolder(a, &type));
    EXPECT_EQ(0, type);

    unsigned long long row = 0, fidRow = 0;
    // Starts out false so that the true expected below must have been written by the call.
    bool notFolder = false;
    unsigned long long root = 0;
    fsf_fid fr = MakeFid(1);
    db_->GetFidTuple(&fr, nullptr, &root);
    EXPECT_TRUE(db_->GetRowIdAndFileType(root, "a", &row, &notFolder, &fidRow));
    EXPECT_EQ(a, row);
    EXPECT_TRUE(notFolder);
    EXPECT_FALSE(db_->GetRowIdAndFileType(root, "nope", &row, &notFolder, &fidRow));

    {
        LogCapture cap;
        // A key without a row is an error for these two lookups, while GetRowIdAndFileType simply
        // answers false for a name that isn't there. Both log the same text, hence the count of 2.
        EXPECT_THROW(db_->CheckDBToSeeIfThisIsAFolder(987654), UDCException);
        EXPECT_THROW(db_->GetNameFileTypePInodeAndFidRowId(987654, nullptr, nullptr, nullptr, nullptr), UDCException);
        std::vector<std::string> e = cap.Messages('E');
        EXPECT_EQ(2, std::count(e.begin(), e.end(), std::string("Could not find an entry with Inode:987654")));
    }

    // The child operations: a missing name changes nothing, a folder goes
    // with everything below it, a file alone.
    fsf_fid any{};
    // The expected answer is 0 even though the root does have a child named a at this point, so 0
    // must not be read as proof that the name is absent.
    EXPECT_EQ(0, db_->IfChildExists(root, &any, "a"));
    db_->DeleteChildIfExists(root, &any, "missing");
    db_->DeleteChildIfExists(d, &any, "e");  // d/e and d/e/x
    db_->DeleteChildIfExists(root, &any, "a");
    fsf_fid f5 = MakeFid(5), f6 = MakeFid(6);
    // GetFidTuple returns how many rows an identifier has. Both e and x must be gone, while y,
    // which lies beside e in d, must still have its one row.
    EXPECT_EQ(0, db_->GetFidTuple(&f5));
    EXPECT_EQ(0, db_->GetFidTuple(&f6));
    EXPECT_EQ(0, db_->GetFidTuple(&fa));
    fsf_fid f7 = MakeFid(7);
    EXPECT_EQ(1, db_->GetFidTuple(&f7));

    // The exported callback: a null key stops, a key stamps the subtree.
    char* none[] = {nullptr};
    {
        LogCapture cap;
        EXPECT_EQ(-1, UpdateTimeCallBack(db_.get(), 1, none, none));
        EXPECT_TRUE(cap.Contains("INODE cannot be NULL"));
    }
    // The callback takes writable char pointers, so the key needs a string of its own that lives
    // until the call is over.
    std::string key = std::to_string(d);
    char* vals[] = {&key[0]};
    EXPECT_EQ(0, UpdateTimeCallBack(db_.get(), 1, vals, none));
}

}  // namespace
