// Tests of the raw journal record codec: one hand-assembled wire record per
// command (decoded field by field, sized, re-encoded byte for byte, dumped),
// the edges of the format, and the bounded decoder against every truncation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jrn/flr_jrn.h"
#include "tests/support/record_builder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Assembles wire bytes field by field, independent of the encoder.
class W {
public:
    // The width methods pass the value to put without a range check, so a value wider than its
    // field loses its high bytes: u8(0x1ff) would append just 0xff. Widths have to be picked to
    // match the format, since nothing here knows the record layout.
    W& u8(unsigned v) { return put(v, 1); }
    W& u16(unsigned v) { return put(v, 2); }
    W& u24(unsigned v) { return put(v, 3); }
    W& u32(uint32_t v) { return put(v, 4); }
    W& u64(uint64_t v) { return put(v, 8); }
    // The 24 bytes seed, seed+1, ..., seed+23.
    W& fid(unsigned seed) {
        // The cast keeps the low byte, so a seed above 0xe8 would wrap past 0xff to 0. The seeds
        // in use give runs that do not overlap: 0x10 to 0x27, 0x30 to 0x47, 0x50 to 0x67 and 0xa0
        // to 0xb7, so a fid read from the wrong place cannot pass for the right one.
        for (unsigned i = 0; i < 24; ++i) b_.push_back(static_cast<unsigned char>(seed + i));
        return *this;
    }
    W& str(const char* s) {
        // The + 1 takes the terminating NUL along, because strings on the wire carry no length and
        // end at that byte. str("tok") therefore appends 4 bytes and str("") appends one.
        b_.insert(b_.end(), s, s + std::strlen(s) + 1);
        return *this;
    }
    W& raw(const Bytes& r) {
        // Adds the bytes as they are, with no count in front and no NUL behind. A data block needs
        // its own u32 count written first, and that count may deliberately disagree with the
        // block.
        b_.insert(b_.end(), r.begin(), r.end());
        return *this;
    }
    // Returns a copy, so the bytes outlive the temporary that a chain starting with Hdr(...)
    // builds on.
    Bytes done() const { return b_; }

private:
    W& put(uint64_t v, int n) {
        // Most significant byte first: i runs from n - 1 down to 0 and the cast drops what lies
        // above each byte. For u24(118) the shifts by 16, 8 and 0 give 00 00 76.
        for (int i = n - 1; i >= 0; --i) b_.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    // Grows in call order, so the order of calls in a chain is the order of the fields on the
    // wire.
    Bytes b_;
};

// Header fields every table record carries.
constexpr uint64_t kDevt = 0x0102030405060708ull;
// The sixteen bytes of kDevt and kSeq are all different, so a swapped pair of fields or a wrong
// byte order changes the decoded numbers.
constexpr uint64_t kSeq = 0x1112131415161718ull;
constexpr uint32_t kTime = 0x65000001u;  // 1694498817
constexpr unsigned kMask = 0x00a5;

// Writes the 26 header bytes: code at 0, len at 1, devt at 4, seq at 12, time at 20 and mask at
// 24. len is the caller's number for the whole record and is not worked out from the body, which
// lets a test state a wrong one. A body therefore starts at offset 26.
W Hdr(unsigned code, unsigned len) {
    W w;
    w.u8(code).u24(len).u64(kDevt).u64(kSeq).u32(kTime).u16(kMask);
    return w;
}

// The text a dump shows for the fids with seeds 0x10, 0x30, 0x50 and 0xa0: 24 bytes as 48
// lowercase hex digits. The seed passed to fid() and the string used in the expected dump have to
// be chosen together.
const char* const F10 = "101112131415161718191a1b1c1d1e1f2021222324252627";
const char* const F30 = "303132333435363738393a3b3c3d3e3f4041424344454647";
const char* const F50 = "505152535455565758595a5b5c5d5e5f6061626364656667";
const char* const FA0 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7";

// The struct form of what W::fid writes for the same seed. The two have to stay in step, because
// SameFid checks decoded fids against this one.
fsf_fid Fid(unsigned seed) {
    fsf_fid f;
    for (unsigned i = 0; i < 24; ++i) f.bytes[i] = static_cast<unsigned char>(seed + i);
    return f;
}

bool SameFid(const fsf_fid& a, unsigned seed) {
    fsf_fid b = Fid(seed);
    // Compares the whole struct while Fid sets 24 bytes, so this depends on those 24 bytes being
    // all there is in fsf_fid.
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// The first five lines of a dump. The numbers are kTime, kSeq, kDevt and kMask written out as text
// rather than formatted from the constants, so changing a constant means changing it here too.
// devt and mask are printed in hex without the leading zeros of their wire width.
std::string Head(const char* name) {
    return std::string("cmd.............. ") + name +
           "\ntimestamp........ 1694498817"
           "\nseq_num.......... 1230066625199609624"
           "\ndevt............. 0x102030405060708"
           "\nmask............. 0xa5";
}

// The newline goes in front of the line, since a dump ends without one. The label brings its own
// dots and space, 18 characters in total, and has to match the printed text exactly.
std::string L(const char* label, const std::string& value) { return "\n" + std::string(label) + value; }

// Gives the address at an offset of the raw record. EXPECT_EQ on two const char* compares
// addresses, so checks using this prove that a text field points into the record at the right
// place, which an equal copy elsewhere would not satisfy.
const char* At(const unsigned char* raw, size_t off) { return reinterpret_cast<const char*>(raw + off); }

// One row of the command table. The tests that take it run the same bytes through the plain and
// the bounded decoder, so check must hold for both and may look only at the struct and the record
// it was decoded from.
struct WireCase {
    const char* name;
    // A complete record whose len field equals its size; DecodesSizesEncodesAndDumps asserts this
    // before it uses the codec.
    Bytes bytes;
    // Checks the decoded body; raw is the record the text fields must point into.
    std::function<void(const FlrJrnCommandRaw&, const unsigned char* raw)> check;
    // The exact text expected from printRawCmd, with the lines in wire order.
    std::string dump;
};

// Builds the table, with the len of each record counted by hand from its fields. The offsets used
// in the checks follow from the same sums: a body that begins with one fid has its next field at
// 26 + 24 = 50, and one that begins with two fids at 74.
std::vector<WireCase> WireCases() {
    std::vector<WireCase> v;
    v.push_back({"NOOP", Hdr(FLR_JRN_NOOP, 26).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char*) { EXPECT_EQ(c.cmd, 0u); },
                 Head("FLR_JRN_NOOP")});
    // job_id fills offsets 26 to 33, so the token starts at 34, takes 4 bytes with its NUL, and
    // set_id runs from 38 to the end at 46. The job id is 4294967298, which would come out as 2 if
    // the upper half were lost.
    v.push_back({"SNAP", Hdr(FLR_JRN_SNAP, 46).u64(0x0000000100000002ull).str("tok").u64(9).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     EXPECT_EQ(c.u.snap.job_id, 0x0000000100000002ull);
                     EXPECT_EQ(c.u.snap.job_token, At(raw, 34));
                     EXPECT_EQ(c.u.snap.set_id, 9u);
                 },
                 Head("FLR_JRN_SNAP") + L("job_id........... ", "4294967298") +
                     L("job_token........ ", "tok") + L("set_id........... ", "9")});
    // The eight valid flags alternate 1 and 0, so reading them one byte off turns each one over. A
    // value is on the wire whether or not its flag is set: uid_valid is 0 here and uid still has
    // to decode to 1000. The length is 26 + 24 + 8 + 4 + 16 + 24 + 16 = 118.
    v.push_back({"SETATTR",
                 Hdr(FLR_JRN_SETATTR, 118)
                     .fid(0x10)
                     .u8(1).u8(0).u8(1).u8(0).u8(1).u8(0).u8(1).u8(0)
                     .u32(0100644)
                     .u64(1000)
                     .u64(2000)
                     .u32(0xffffffffu).u32(1)
                     .u32(0x65000000u).u32(999999999)
                     .u32(2).u32(3)
                     .u64(0x100000000ull)
                     .u64(0x0102030405060708ull)
                     .done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char*) {
                     const FlrJrnSetAttrRaw& b = c.u.setattr;
                     EXPECT_TRUE(SameFid(b.fid, 0x10));
                     EXPECT_EQ(b.mode_valid, 1);
                     EXPECT_EQ(b.uid_valid, 0);
                     EXPECT_EQ(b.gid_valid, 1);
                     EXPECT_EQ(b.atime_valid, 0);
                     EXPECT_EQ(b.mtime_valid, 1);
                     EXPECT_EQ(b.ctime_valid, 0);
                     EXPECT_EQ(b.size_valid, 1);
                     EXPECT_EQ(b.blocks_valid, 0);
                     EXPECT_EQ(b.mode, 0100644u);
                     EXPECT_EQ(b.uid, 1000u);
                     EXPECT_EQ(b.gid, 2000u);
                     // All ones on the wire is zero-extended, not sign-extended.
                     EXPECT_EQ(b.atime.tv_sec, 4294967295ull);
                     EXPECT_EQ(b.atime.tv_nsec, 1u);
                     EXPECT_EQ(b.mtime.tv_sec, 0x65000000u);
                     EXPECT_EQ(b.mtime.tv_nsec, 999999999u);
                     EXPECT_EQ(b.ctime.tv_sec, 2u);
                     EXPECT_EQ(b.ctime.tv_nsec, 3u);
                     EXPECT_EQ(b.size, 0x100000000ull);
                     EXPECT_EQ(b.blocks, 0x0102030405060708ull);
                 },
                 Head("FLR_JRN_SETATTR") + L("fid.............. ", F10) + L("mode_valid....... ", "1") +
                     L("uid_valid........ ", "0") + L("gid_valid........ ", "1") +
                     L("atime_valid...... ", "0") + L("mtime_valid...... ", "1") +
                     L("ctime_valid...... ", "0") + L("size_valid....... ", "1") +
                     L("blocks_valid..... ", "0") + L("mode............. ", "100644") +
                     L("uid.............. ", "1000") + L("gid.............. ", "2000") +
                     L("atime............ ", "(4294967295, 1)") +
                     L("mtime............ ", "(1694498816, 999999999)") +
                     L("ctime............ ", "(2, 3)") + L("size............. ", "4294967296") +
                     L("blocks........... ", "72623859790382856")});
    // offset fills bytes 50 to 57 and size bytes 58 to 61, which puts the data at 62. The size of
    // 3 counts the NUL that str adds after "ab".
    v.push_back({"WRITE", Hdr(FLR_JRN_WRITE, 65).fid(0x30).u64(0x10).u32(3).str("ab").done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     EXPECT_TRUE(SameFid(c.u.write.fid, 0x30));
                     EXPECT_EQ(c.u.write.offset, 0x10u);
                     EXPECT_EQ(c.u.write.size, 3u);
                     EXPECT_EQ(c.u.write.data, raw + 62);
                 },
                 // The third data byte is the NUL, so the preview stops after "ab".
                 Head("FLR_JRN_WRITE") + L("fid.............. ", F30) + L("offset........... ", "16") +
                     L("size............. ", "3") + L("data............. ", "ab")});
    // The name occupies 74 to 82 including its NUL, and the fields behind it move with its length:
    // 83 + 4 + 16 + 16 + 8 = 127. The atime seconds of 0x80000000 must stay the positive number
    // 2147483648, both in the struct and in the dump.
    v.push_back({"CREATE",
                 Hdr(FLR_JRN_CREATE, 127)
                     .fid(0x10)
                     .fid(0x30)
                     .str("file.txt")
                     .u32(0100644)
                     .u64(1000)
                     .u64(2000)
                     .u32(0x80000000u).u32(5)
                     .u32(0x65000000u).u32(0)
                     .u64(0x801)
                     .done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     const FlrJrnCreateRaw& b = c.u.create;
                     EXPECT_TRUE(SameFid(b.par_fid, 0x10));
                     EXPECT_TRUE(SameFid(b.fid, 0x30));
                     EXPECT_EQ(b.short_name, At(raw, 74));
                     EXPECT_STREQ(b.short_name, "file.txt");
                     EXPECT_EQ(b.mode, 0100644u);
                     EXPECT_EQ(b.uid, 1000u);
                     EXPECT_EQ(b.gid, 2000u);
                     EXPECT_EQ(b.atime.tv_sec, 0x80000000ull);
                     EXPECT_EQ(b.atime.tv_nsec, 5u);
                     EXPECT_EQ(b.mtime.tv_sec, 0x65000000u);
                     EXPECT_EQ(b.mtime.tv_nsec, 0u);
                     EXPECT_EQ(b.rdev, 0x801u);
                 },
                 Head("FLR_JRN_CREATE") + L("par_fid.......... ", F10) + L("fid.............. ", F30) +
                     L("short_name....... ", "file.txt") + L("mode............. ", "100644") +
                     L("uid.............. ", "1000") + L("gid.............. ", "2000") +
                     L("atime............ ", "(2147483648, 5)") +
                     L("mtime............ ", "(1694498816, 0)") + L("rdev............. ", "0x801")});
    // Laid out like CREATE but without rdev: 74 + 4 for the name, 4 for the mode, 16 for the ids
    // and 16 for the times make 114.
    v.push_back({"MKDIR",
                 Hdr(FLR_JRN_MKDIR, 114)
                     .fid(0x10)
                     .fid(0x50)
                     .str("dir")
                     .u32(040755)
                     .u64(0)
                     .u64(0)
                     .u32(1).u32(2)
                     .u32(3).u32(4)
                     .done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     const FlrJrnMkDirRaw& b = c.u.mkdir;
                     EXPECT_TRUE(SameFid(b.par_fid, 0x10));
                     EXPECT_TRUE(SameFid(b.fid, 0x50));
                     EXPECT_EQ(b.short_name, At(raw, 74));
                     EXPECT_EQ(b.mode, 040755u);
                     EXPECT_EQ(b.uid, 0u);
                     EXPECT_EQ(b.gid, 0u);
                     EXPECT_EQ(b.atime.tv_sec, 1u);
                     EXPECT_EQ(b.atime.tv_nsec, 2u);
                     EXPECT_EQ(b.mtime.tv_sec, 3u);
                     EXPECT_EQ(b.mtime.tv_nsec, 4u);
                 },
                 Head("FLR_JRN_MKDIR") + L("par_fid.......... ", F10) + L("fid.............. ", F50) +
                     L("short_name....... ", "dir") + L("mode............. ", "40755") +
                     L("uid.............. ", "0") + L("gid.............. ", "0") +
                     L("atime............ ", "(1, 2)") + L("mtime............ ", "(3, 4)")});
    // Here the name sits between the two fids, so file_fid starts at 50 + 5 = 55. nlink is
    // unsigned in the struct but signed in the dump, where all ones prints as -1.
    v.push_back({"REMOVE", Hdr(FLR_JRN_REMOVE, 83).fid(0x10).str("gone").fid(0x30).u32(0xffffffffu).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     EXPECT_TRUE(SameFid(c.u.remove.par_fid, 0x10));
                     EXPECT_EQ(c.u.remove.short_name, At(raw, 50));
                     EXPECT_TRUE(SameFid(c.u.remove.file_fid, 0x30));
                     EXPECT_EQ(c.u.remove.nlink, 0xffffffffu);
                 },
                 Head("FLR_JRN_REMOVE") + L("par_fid.......... ", F10) + L("short_name....... ", "gone") +
                     L("file_fid......... ", F30) + L("nlink............ ", "-1")});
    // The directory's own fid comes first and its parent second, the reverse of MKDIR. Different
    // seeds for the two make a swap show up.
    v.push_back({"RMDIR", Hdr(FLR_JRN_RMDIR, 78).fid(0x50).fid(0x10).str("dir").done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     EXPECT_TRUE(SameFid(c.u.rmdir.dir_fid, 0x50));
                     EXPECT_TRUE(SameFid(c.u.rmdir.par_fid, 0x10));
                     EXPECT_EQ(c.u.rmdir.short_name, At(raw, 74));
                 },
                 Head("FLR_JRN_RMDIR") + L("dir_fid.......... ", F50) + L("par_fid.......... ", F10) +
                     L("short_name....... ", "dir")});
    v.push_back({"LINK", Hdr(FLR_JRN_LINK, 79).fid(0x30).fid(0x50).str("hard").done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     EXPECT_TRUE(SameFid(c.u.link.src_fid, 0x30));
                     EXPECT_TRUE(SameFid(c.u.link.dst_par_fid, 0x50));
                     EXPECT_EQ(c.u.link.dst_short_name, At(raw, 74));
                 },
                 Head("FLR_JRN_LINK") + L("src_fid.......... ", F30) + L("dst_par_fid...... ", F50) +
                     L("dst_short_name... ", "hard")});
    // The body opens with a string, so the place of each later field depends on it: "../target"
    // takes 10 bytes, dst_par_fid starts at 36 and dst_short_name at 60.
    v.push_back({"SYMLINK",
                 Hdr(FLR_JRN_SYMLINK, 104).str("../target").fid(0x10).str("sym").fid(0xa0).u64(1).u64(2).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     const FlrJrnSymLinkRaw& b = c.u.symlink;
                     EXPECT_EQ(b.src_name, At(raw, 26));
                     EXPECT_TRUE(SameFid(b.dst_par_fid, 0x10));
                     EXPECT_EQ(b.dst_short_name, At(raw, 26 + 10 + 24));
                     EXPECT_TRUE(SameFid(b.dst_fid, 0xa0));
                     EXPECT_EQ(b.uid, 1u);
                     EXPECT_EQ(b.gid, 2u);
                 },
                 Head("FLR_JRN_SYMLINK") + L("src_name......... ", "../target") +
                     L("dst_par_fid...... ", F10) + L("dst_short_name... ", "sym") +
                     L("dst_fid.......... ", FA0) + L("uid.............. ", "1") +
                     L("gid.............. ", "2")});
    // The one-byte dst_fid_valid follows the NUL of the first name at 78, so the two fids after it
    // start at the odd offset 79 and the second name at 127.
    v.push_back({"RENAME",
                 Hdr(FLR_JRN_RENAME, 131).fid(0x30).fid(0x10).str("old").u8(1).fid(0xa0).fid(0x50).str("new").done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     const FlrJrnRenameRaw& b = c.u.rename;
                     EXPECT_TRUE(SameFid(b.src_fid, 0x30));
                     EXPECT_TRUE(SameFid(b.src_par_fid, 0x10));
                     EXPECT_EQ(b.src_short_name, At(raw, 74));
                     EXPECT_EQ(b.dst_fid_valid, 1u);
                     EXPECT_TRUE(SameFid(b.dst_fid, 0xa0));
                     EXPECT_TRUE(SameFid(b.dst_par_fid, 0x50));
                     EXPECT_EQ(b.dst_short_name, At(raw, 74 + 4 + 1 + 48));
                 },
                 Head("FLR_JRN_RENAME") + L("src_fid.......... ", F30) + L("src_par_fid...... ", F10) +
                     L("src_short_name... ", "old") + L("dst_fid_valid.... ", "1") +
                     L("dst_fid.......... ", FA0) + L("dst_par_fid...... ", F50) +
                     L("dst_short_name... ", "new")});
    v.push_back({"EXT2_SETFLAGS", Hdr(FLR_JRN_EXT2_SETFLAGS, 54).fid(0x10).u32(0x00080000).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char*) {
                     EXPECT_TRUE(SameFid(c.u.ext2_setflags.fid, 0x10));
                     EXPECT_EQ(c.u.ext2_setflags.flags, 0x00080000u);
                 },
                 Head("FLR_JRN_EXT2_SETFLAGS") + L("fid.............. ", F10) +
                     L("flags............ ", "0x80000")});
    // data_len is at 50 and the block at 54. The dump shows the length and leaves out the bytes of
    // the block.
    v.push_back({"SET_ACL", Hdr(FLR_JRN_SET_ACL, 58).fid(0x10).u32(4).raw({1, 2, 3, 4}).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     EXPECT_TRUE(SameFid(c.u.set_acl.fid, 0x10));
                     EXPECT_EQ(c.u.set_acl.data_len, 4u);
                     EXPECT_EQ(c.u.set_acl.data, raw + 54);
                 },
                 Head("FLR_JRN_SET_ACL") + L("fid.............. ", F10) + L("data_len......... ", "4")});
    // The name is 7 bytes with its NUL, so attr_len sits at 61 and the value at 65. The value
    // holds a zero byte in the middle, which must not end it, as its extent comes from attr_len.
    v.push_back({"SETXATTR",
                 Hdr(FLR_JRN_SETXATTR, 68).fid(0x10).u32(2).str("user.x").u32(3).raw({'v', 0, 'w'}).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     const FlrJrnSetXattrRaw& b = c.u.setxattr;
                     EXPECT_TRUE(SameFid(b.fid, 0x10));
                     EXPECT_EQ(b.flags, 2u);
                     EXPECT_EQ(b.attr_name, At(raw, 54));
                     EXPECT_EQ(b.attr_len, 3u);
                     EXPECT_EQ(b.attr_value, raw + 65);
                 },
                 Head("FLR_JRN_SETXATTR") + L("fid.............. ", F10) + L("flags............ ", "2") +
                     L("attr_name........ ", "user.x") + L("attr_len......... ", "3")});
    v.push_back({"RMXATTR", Hdr(FLR_JRN_RMXATTR, 57).fid(0x10).str("user.x").done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     EXPECT_TRUE(SameFid(c.u.rmxattr.fid, 0x10));
                     EXPECT_EQ(c.u.rmxattr.attr_name, At(raw, 50));
                 },
                 Head("FLR_JRN_RMXATTR") + L("fid.............. ", F10) + L("attr_name........ ", "user.x")});
    v.push_back({"STUB", Hdr(FLR_JRN_STUB, 56).fid(0x30).str("hsm:1").done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     EXPECT_TRUE(SameFid(c.u.stub.fid, 0x30));
                     EXPECT_EQ(c.u.stub.meta, At(raw, 50));
                 },
                 Head("FLR_JRN_STUB") + L("fid.............. ", F30) + L("meta............. ", "hsm:1")});
    v.push_back({"UNSTUB", Hdr(FLR_JRN_UNSTUB, 50).fid(0x30).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char*) {
                     EXPECT_TRUE(SameFid(c.u.unstub.fid, 0x30));
                 },
                 Head("FLR_JRN_UNSTUB") + L("fid.............. ", F30)});
    // Shares the struct member u.write with WRITE. With no data to preview, the dump line is just
    // the three dots.
    v.push_back({"TWRITE", Hdr(FLR_JRN_TWRITE, 62).fid(0x50).u64(0x100000000ull).u32(0).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     EXPECT_TRUE(SameFid(c.u.write.fid, 0x50));
                     EXPECT_EQ(c.u.write.offset, 0x100000000ull);
                     EXPECT_EQ(c.u.write.size, 0u);
                     // Size 0: data points just past the last fixed field.
                     EXPECT_EQ(c.u.write.data, raw + 62);
                 },
                 Head("FLR_JRN_TWRITE") + L("fid.............. ", F50) +
                     L("offset........... ", "4294967296") + L("size............. ", "0") +
                     L("data............. ", "...")});
    // The size describes data that is not in the record, so 0x80000000 is accepted in a record of
    // 62 bytes. The dump prints it as a signed 32-bit number.
    v.push_back({"WRITE_DDR", Hdr(FLR_JRN_WRITE_DDR, 62).fid(0x50).u64(7).u32(0x80000000u).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char*) {
                     EXPECT_TRUE(SameFid(c.u.write_ddr.fid, 0x50));
                     EXPECT_EQ(c.u.write_ddr.offset, 7u);
                     EXPECT_EQ(c.u.write_ddr.size, 0x80000000u);
                 },
                 Head("FLR_JRN_WRITE_DDR") + L("fid.............. ", F50) + L("offset........... ", "7") +
                     L("size............. ", "-2147483648")});
    // length is unsigned in the struct and signed in the dump, so eight 0xff bytes come out as -1.
    v.push_back({"FCLEAR", Hdr(FLR_JRN_FCLEAR, 66).fid(0x50).u64(1).u64(0xffffffffffffffffull).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char*) {
                     EXPECT_TRUE(SameFid(c.u.fclear.fid, 0x50));
                     EXPECT_EQ(c.u.fclear.offset, 1u);
                     EXPECT_EQ(c.u.fclear.length, 0xffffffffffffffffull);
                 },
                 Head("FLR_JRN_FCLEAR") + L("fid.............. ", F50) + L("offset........... ", "1") +
                     L("length........... ", "-1")});
    // The smallest form of an attribute record: the name is one NUL at 54, attr_len fills 55 to
    // 58, and attr_value is the address 59, one past the end. That pointer may be compared but not
    // read.
    v.push_back({"SETXATTR_AIX", Hdr(FLR_JRN_SETXATTR_AIX, 59).fid(0xa0).u32(0).str("").u32(0).done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     const FlrJrnSetXattrRaw& b = c.u.setxattr;
                     EXPECT_TRUE(SameFid(b.fid, 0xa0));
                     EXPECT_EQ(b.flags, 0u);
                     EXPECT_EQ(b.attr_name, At(raw, 54));
                     EXPECT_STREQ(b.attr_name, "");
                     EXPECT_EQ(b.attr_len, 0u);
                     EXPECT_EQ(b.attr_value, raw + 59);
                 },
                 Head("FLR_JRN_SETXATTR_AIX") + L("fid.............. ", FA0) + L("flags............ ", "0") +
                     L("attr_name........ ", "") + L("attr_len......... ", "0")});
    v.push_back({"RMXATTR_AIX", Hdr(FLR_JRN_RMXATTR_AIX, 59).fid(0xa0).str("aix.attr").done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     EXPECT_TRUE(SameFid(c.u.rmxattr.fid, 0xa0));
                     EXPECT_EQ(c.u.rmxattr.attr_name, At(raw, 50));
                 },
                 Head("FLR_JRN_RMXATTR_AIX") + L("fid.............. ", FA0) +
                     L("attr_name........ ", "aix.attr")});
    v.push_back({"TXTMSG", Hdr(FLR_JRN_TXTMSG, 38).str("hello world").done(),
                 [](const FlrJrnCommandRaw& c, const unsigned char* raw) {
                     EXPECT_EQ(c.u.txtmsg.msg, At(raw, 26));
                     EXPECT_STREQ(c.u.txtmsg.msg, "hello world");
                 },
                 Head("FLR_JRN_TXTMSG") + L("msg.............. ", "hello world")});
    return v;
}

// Reads the 24-bit len straight from bytes 1 to 3, without the decoder under test. b needs at
// least four bytes.
uint32_t LenField(const Bytes& b) { return (b[1] << 16) | (b[2] << 8) | b[3]; }

// A heap copy of exactly n bytes, so reading one byte further trips asan.
std::unique_ptr<unsigned char[]> Exact(const unsigned char* src, size_t n) {
    // For n of 0 a one-byte block is allocated and the copy is skipped, so callers get a usable
    // pointer for an empty range as well.
    std::unique_ptr<unsigned char[]> p(new unsigned char[n == 0 ? 1 : n]);
    if (n > 0) std::memcpy(p.get(), src, n);
    return p;
}

std::string Dump(const FlrJrnCommandRaw& c) {
    // Wide enough for the dumps compared here. printRawCmd cuts its text to the buffer, so an
    // expected text of 4096 characters or more would no longer match.
    char buf[4096];
    printRawCmd(buf, sizeof(buf), &c);
    return buf;
}

class WireTable : public ::testing::TestWithParam<WireCase> {};

// Takes a record through the full cycle: decode, size, encode, dump, then the bounded decoder with
// the same checks. The size and the encoded bytes are worked out from the decoded struct, so a
// field that is decoded wrongly tends to show up again when the bytes are compared.
TEST_P(WireTable, DecodesSizesEncodesAndDumps) {
    const WireCase& tc = GetParam();
    const Bytes& wire = tc.bytes;
    // Checks the table itself first, so a miscounted len is reported as a mistake in the row and
    // not as one in the codec.
    ASSERT_EQ(wire.size(), LenField(wire)) << "table record length";
    auto raw = Exact(wire.data(), wire.size());

    FlrJrnCommandRaw c;
    // The 0xee filling makes a field the decoder leaves unset differ from the expected value. With
    // zeros, a skipped field that should be 0 would pass.
    std::memset(&c, 0xee, sizeof(c));
    ASSERT_EQ(decodeRawCmd(raw.get(), &c), 0);
    EXPECT_EQ(c.timestamp, static_cast<int32_t>(kTime));
    EXPECT_EQ(c.seq_num, kSeq);
    EXPECT_EQ(c.devt, kDevt);
    EXPECT_EQ(c.mask, kMask);
    EXPECT_EQ(c.cmd, wire[0]);
    tc.check(c, raw.get());

    EXPECT_EQ(getRawCmdSize(&c), wire.size());

    // Guard bytes after the record catch an encoder that writes too far.
    Bytes out(wire.size() + 8, 0x5a);
    // Without a copy callback the encoder copies data blocks itself and returns 0.
    EXPECT_EQ(__encodeRawCmd(&c, out.data(), nullptr, 0), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + wire.size()), wire);
    EXPECT_EQ(Bytes(out.begin() + wire.size(), out.end()), Bytes(8, 0x5a));

    EXPECT_EQ(Dump(c), tc.dump);

    FlrJrnCommandRaw b;
    std::memset(&b, 0, sizeof(b));
    ASSERT_EQ(decodeRawCmdBounded(raw.get(), wire.size(), &b), 0);
    tc.check(b, raw.get());
    EXPECT_EQ(Dump(b), tc.dump);
}

// Every prefix is refused, both with the original len (which then exceeds
// the bytes available) and with len rewritten to the prefix length (so the
// string and block checks inside the record do the work).
TEST_P(WireTable, BoundedDecoderRefusesEveryTruncation) {
    const Bytes& wire = GetParam().bytes;
    for (size_t n = 0; n < wire.size(); ++n) {
        auto cut = Exact(wire.data(), n);
        FlrJrnCommandRaw c;
        EXPECT_EQ(decodeRawCmdBounded(cut.get(), n, &c), -1) << "prefix " << n;
        // len lies in bytes 1 to 3, so it can be rewritten only in a prefix of four bytes or more.
        // For SNAP cut to 40 bytes with len 40, the token ends inside the record at 38, but set_id
        // needs the bytes up to 46 and the record must be refused.
        if (n >= 4) {
            cut[1] = static_cast<unsigned char>(n >> 16);
            cut[2] = static_cast<unsigned char>(n >> 8);
            cut[3] = static_cast<unsigned char>(n);
            EXPECT_EQ(decodeRawCmdBounded(cut.get(), n, &c), -1) << "prefix " << n << " with len " << n;
        }
    }
}

// A len that disagrees with the body: the plain decoder ignores it and the
// encoder writes the right one; the bounded decoder refuses it.
TEST_P(WireTable, WrongLenField) {
    const Bytes& wire = GetParam().bytes;
    for (int delta : {-1, 1, 0x1000}) {
        Bytes bad = wire;
        // Adding -1 to the unsigned length wraps around to the right result: 26 becomes 25.
        uint32_t len = LenField(wire) + delta;
        bad[1] = static_cast<unsigned char>(len >> 16);
        bad[2] = static_cast<unsigned char>(len >> 8);
        bad[3] = static_cast<unsigned char>(len);
        // With 0x1000 spare bytes even the longest len is covered by what is available. The
        // bounded decoder must therefore refuse +1 and +0x1000 because the body ends before len
        // does, not because the bytes run out.
        bad.resize(wire.size() + 0x1000, 0);  // room for a len that is too long

        FlrJrnCommandRaw c;
        ASSERT_EQ(decodeRawCmd(bad.data(), &c), 0);
        GetParam().check(c, bad.data());
        Bytes out(wire.size());
        encodeRawCmd(&c, out.data());
        EXPECT_EQ(out, wire);
        EXPECT_EQ(decodeRawCmdBounded(bad.data(), bad.size(), &c), -1) << "len delta " << delta;
    }
}

// The command name becomes part of the test name, so a new row needs a name that is not taken and
// that uses only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllCommands, WireTable, ::testing::ValuesIn(WireCases()),
                         [](const ::testing::TestParamInfo<WireCase>& i) { return i.param.name; });

// Uses consecutive byte values, so each decoded number shows which bytes it came from. The record
// timestamp is signed: 80 00 00 01 decodes to -2147483647, unlike the seconds in the attribute
// records, which are zero-extended.
TEST(JrnHeader, BigEndianFieldsAtTheirOffsets) {
    Bytes wire = W().u8(0).u24(26).raw({1, 2, 3, 4, 5, 6, 7, 8}).raw({9, 10, 11, 12, 13, 14, 15, 16})
                     .raw({0x80, 0, 0, 1}).raw({0x12, 0x34}).done();
    FlrJrnCommandRaw c;
    ASSERT_EQ(decodeRawCmd(wire.data(), &c), 0);
    EXPECT_EQ(c.devt, 0x0102030405060708ull);
    EXPECT_EQ(c.seq_num, 0x090a0b0c0d0e0f10ull);
    EXPECT_EQ(c.timestamp, INT32_MIN + 1);
    EXPECT_EQ(c.mask, 0x1234u);
    EXPECT_EQ(getRawCmdSize(&c), 26u);
    // A timestamp with the top bit set prints as a negative number.
    EXPECT_EQ(Dump(c),
              "cmd.............. FLR_JRN_NOOP\n"
              "timestamp........ -2147483647\n"
              "seq_num.......... 651345242494996240\n"
              "devt............. 0x102030405060708\n"
              "mask............. 0x1234");

    // decodeRawHdr also hands back len, and encodeRawHdr writes the len it is given. encodeRawCmd
    // differs in that it works the length out from the body.
    FlrJrnHdrRaw h;
    decodeRawHdr(wire.data(), &h);
    EXPECT_EQ(h.cmd, 0u);
    EXPECT_EQ(h.len, 26u);
    EXPECT_EQ(h.devt, 0x0102030405060708ull);
    EXPECT_EQ(h.seq_num, 0x090a0b0c0d0e0f10ull);
    EXPECT_EQ(h.timestamp, INT32_MIN + 1);
    EXPECT_EQ(h.mask, 0x1234u);

    Bytes out(26);
    encodeRawHdr(&h, out.data());
    EXPECT_EQ(out, wire);
}

TEST(JrnHeader, EncodeHeaderTruncatesToWireWidths) {
    // The initialisers are cmd, len, devt, seq_num, timestamp and mask, in that order. Three of
    // them are wider than their wire fields and must lose their top bits: 0x1ff becomes ff,
    // 0x01abcdef becomes abcdef and 0x12345 becomes 2345.
    FlrJrnHdrRaw h{0x1ff, 0x01abcdef, 1, 2, -1, 0x12345};
    Bytes out(26);
    encodeRawHdr(&h, out.data());
    EXPECT_EQ(out, W().u8(0xff).u24(0xabcdef).u64(1).u64(2).u32(0xffffffffu).u16(0x2345).done());
}

// Code 3 is a gap in the numbering, 24 is the first value past the last command and 255 is the
// largest one byte can hold. The decoder returns -1 for them but fills in the header fields first,
// so a caller can still tell which record was refused.
TEST(JrnUnknownCodes, RejectedByDecoderHeaderOnlyForEncoder) {
    for (unsigned code : {3u, 24u, 30u, 255u}) {
        SCOPED_TRACE(code);
        Bytes wire = Hdr(code, 26).done();
        FlrJrnCommandRaw c;
        std::memset(&c, 0, sizeof(c));
        EXPECT_EQ(decodeRawCmd(wire.data(), &c), -1);
        EXPECT_EQ(c.cmd, code);
        EXPECT_EQ(c.devt, kDevt);
        EXPECT_EQ(c.seq_num, kSeq);
        EXPECT_EQ(c.timestamp, static_cast<int32_t>(kTime));
        EXPECT_EQ(c.mask, kMask);
        // The size of an unknown code is 0, yet the encoder still returns 0 and writes a bare
        // header with len 26. A caller that sizes its buffer with getRawCmdSize has to treat 0 as
        // a refusal before it encodes.
        EXPECT_EQ(getRawCmdSize(&c), 0u);
        EXPECT_EQ(decodeRawCmdBounded(wire.data(), wire.size(), &c), -1);
        EXPECT_EQ(Dump(c), Head("UNKNOWN"));

        Bytes out(32, 0x5a);
        EXPECT_EQ(__encodeRawCmd(&c, out.data(), nullptr, 0), 0);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 26), wire);
        // The byte after the header must keep its filling, which shows that no body is written.
        EXPECT_EQ(out[26], 0x5a);
    }
}

TEST(JrnNullArguments, RefusedWithoutTouchingAnything) {
    Bytes wire = Hdr(0, 26).done();
    FlrJrnCommandRaw c;
    EXPECT_EQ(decodeRawCmd(nullptr, &c), -1);
    EXPECT_EQ(decodeRawCmd(wire.data(), nullptr), -1);
    EXPECT_EQ(decodeRawCmdBounded(nullptr, 26, &c), -1);
    EXPECT_EQ(decodeRawCmdBounded(wire.data(), 26, nullptr), -1);
    EXPECT_EQ(getRawCmdSize(nullptr), 0u);
    // Returns nothing, so the check is simply that the call comes back.
    decodeRawHdr(nullptr, nullptr);

    Bytes out(26, 0x5a);
    EXPECT_EQ(__encodeRawCmd(nullptr, out.data(), nullptr, 0), -1);
    encodeRawCmd(nullptr, out.data());
    EXPECT_EQ(out, Bytes(26, 0x5a));
    // Zeroed, c is a proper NOOP command, which leaves the null output buffer as the only reason
    // for the -1.
    std::memset(&c, 0, sizeof(c));
    EXPECT_EQ(__encodeRawCmd(&c, nullptr, nullptr, 0), -1);
}

TEST(JrnFields, EmptyNamesShiftTheFollowingFields) {
    // CREATE with an empty name: 119 bytes, mode right after the lone NUL.
    Bytes create = Hdr(FLR_JRN_CREATE, 119).fid(0x10).fid(0x30).str("").u32(0x11223344)
                       .u64(0).u64(0).u32(0).u32(0).u32(0).u32(0).u64(0).done();
    ASSERT_EQ(create.size(), 119u);
    // The lone NUL is at 74, so the mode starts at 75 and its most significant byte comes first.
    EXPECT_EQ(create[75], 0x11);
    FlrJrnCommandRaw c;
    ASSERT_EQ(decodeRawCmd(create.data(), &c), 0);
    EXPECT_STREQ(c.u.create.short_name, "");
    EXPECT_EQ(c.u.create.mode, 0x11223344u);
    EXPECT_EQ(getRawCmdSize(&c), 119u);

    // RENAME: dst_fid_valid right after src_short_name's NUL, dst_fid after it.
    Bytes ren = Hdr(FLR_JRN_RENAME, 125).fid(0x30).fid(0x10).str("").u8(0).fid(0xa0).fid(0x50).str("").done();
    ASSERT_EQ(ren.size(), 125u);
    ASSERT_EQ(decodeRawCmd(ren.data(), &c), 0);
    // dst_fid keeps its 24 bytes on the wire even when dst_fid_valid is 0, and it is still
    // decoded. The record is 26 + 48 + 1 + 1 + 48 + 1 = 125 bytes long with either value of the
    // flag.
    EXPECT_EQ(c.u.rename.dst_fid_valid, 0u);
    EXPECT_EQ(ren[76], 0xa0);
    EXPECT_TRUE(SameFid(c.u.rename.dst_fid, 0xa0));
    EXPECT_EQ(getRawCmdSize(&c), 125u);
    EXPECT_EQ(decodeRawCmdBounded(ren.data(), ren.size(), &c), 0);
}

TEST(JrnFields, TextFieldsPointIntoTheRawRecord) {
    Bytes wire = Hdr(FLR_JRN_LINK, 79).fid(0x30).fid(0x50).str("hard").done();
    FlrJrnCommandRaw c;
    ASSERT_EQ(decodeRawCmd(wire.data(), &c), 0);
    // Changes the record after decoding and sees the change through the struct. Decoding copies no
    // text, so the raw bytes must outlive the decoded command and stay unchanged for as long as
    // its names are used.
    wire[74] = 'c';
    EXPECT_STREQ(c.u.link.dst_short_name, "card");
}

TEST(JrnEncode, TimesKeepTheirLow32Bits) {
    FlrJrnCommandRaw c;
    std::memset(&c, 0, sizeof(c));
    c.cmd = FLR_JRN_SETATTR;
    // Seconds and nanoseconds are 64-bit in the struct but 32-bit on the wire. 2^32 is written as
    // 0 and 2^32 + 5 as 5, so times past that range do not survive a round trip.
    c.u.setattr.atime.tv_sec = 1ull << 32;
    c.u.setattr.mtime.tv_sec = (1ull << 32) + 5;
    c.u.setattr.ctime.tv_nsec = 0x1ffffffffull;
    Bytes out(118);
    encodeRawCmd(&c, out.data());
    // In SETATTR the times start at 78, after the fid, the flags, the mode and the two ids: atime
    // seconds at 78, mtime seconds at 86 and ctime nanoseconds at 98.
    EXPECT_EQ(Bytes(out.begin() + 78, out.begin() + 82), Bytes({0, 0, 0, 0}));
    EXPECT_EQ(Bytes(out.begin() + 86, out.begin() + 90), Bytes({0, 0, 0, 5}));
    EXPECT_EQ(Bytes(out.begin() + 98, out.begin() + 102), Bytes({0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(LenField(out), 118u);

    // RENAME's dst_fid_valid is written as its low byte.
    c.cmd = FLR_JRN_RENAME;
    // The one-letter name puts its NUL at 75 and the flag at 76. Both names are set before
    // getRawCmdSize is called, because their lengths are part of the size.
    c.u.rename.src_short_name = "a";
    c.u.rename.dst_short_name = "b";
    c.u.rename.dst_fid_valid = 0x101;
    Bytes ren(getRawCmdSize(&c));
    encodeRawCmd(&c, ren.data());
    EXPECT_EQ(ren[76], 0x01);
}

// Records what the copy callback was given.
struct CopyLog {
    int calls = 0;
    void* dst = nullptr;
    const void* src = nullptr;
    uint32_t len = 0;
    uint64_t context = 0;
};

// Does the copy as well as recording it, since the encoder leaves the bytes to the callback. The
// result 5 differs from the encoder's own 0 and -1, so the test can tell that __encodeRawCmd
// passes the callback's value on.
int CopyAndReport5(void* dst, const void* src, uint32_t len, uint64_t context) {
    CopyLog* log = reinterpret_cast<CopyLog*>(context);
    log->calls++;
    log->dst = dst;
    log->src = src;
    log->len = len;
    log->context = context;
    std::memcpy(dst, src, len);
    return 5;
}

// The encoder calls back for the data block of four commands, while SETXATTR_AIX copies its value
// directly and returns 0 even though a callback was supplied. Both ways must produce the same
// bytes.
TEST(JrnEncode, CopyCallbackForDataBlocks) {
    const unsigned char data[] = {'x', 'y', 'z', 'w'};
    struct Case {
        uint32_t code;
        bool callsBack;
        size_t dataOffset;
    };
    for (const Case& k : {Case{FLR_JRN_WRITE, true, 62}, Case{FLR_JRN_TWRITE, true, 62},
                          Case{FLR_JRN_SET_ACL, true, 54}, Case{FLR_JRN_SETXATTR, true, 59},
                          Case{FLR_JRN_SETXATTR_AIX, false, 59}}) {
        SCOPED_TRACE(k.code);
        FlrJrnCommandRaw c;
        std::memset(&c, 0, sizeof(c));
        c.cmd = k.code;
        if (k.code == FLR_JRN_WRITE || k.code == FLR_JRN_TWRITE) {
            c.u.write.size = 4;
            c.u.write.data = data;
        } else if (k.code == FLR_JRN_SET_ACL) {
            c.u.set_acl.data_len = 4;
            c.u.set_acl.data = data;
        } else {
            // An empty name keeps the value at a fixed place: 26 + 24 + 4 + 1 + 4 = 59.
            c.u.setxattr.attr_name = "";
            c.u.setxattr.attr_len = 4;
            c.u.setxattr.attr_value = data;
        }
        uint32_t size = getRawCmdSize(&c);
        Bytes out(size);
        CopyLog log;
        uint64_t ctx = reinterpret_cast<uintptr_t>(&log);
        int rc = __encodeRawCmd(&c, out.data(), CopyAndReport5, ctx);
        EXPECT_EQ(LenField(out), size);
        EXPECT_EQ(Bytes(out.begin() + k.dataOffset, out.end()), Bytes(data, data + 4));
        if (k.callsBack) {
            EXPECT_EQ(rc, 5);
            EXPECT_EQ(log.calls, 1);
            EXPECT_EQ(log.dst, out.data() + k.dataOffset);
            EXPECT_EQ(log.src, data);
            EXPECT_EQ(log.len, 4u);
            EXPECT_EQ(log.context, ctx);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(log.calls, 0);
        }
    }
}

// The preview stops at 60 bytes, at the end of the data or at a NUL, whichever comes first. The
// three dots follow unless a NUL ended it, so complete data such as "abc" gets them too.
TEST(JrnDump, WritePreviewIsCutAt60Bytes) {
    struct Case {
        std::string data;
        std::string line;
    };
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
    // The length argument is needed: built from the literal alone, the string would end at the
    // first NUL and hold 2 bytes instead of 5.
    std::string withNul("ab\0cd", 5);
    for (const Case& k : {Case{"abc", "abc..."}, Case{hundred, hundred.substr(0, 60) + "..."},
                          Case{std::string(60, 'q'), std::string(60, 'q') + "..."}, Case{withNul, "ab"}}) {
        FlrJrnCommandRaw c;
        std::memset(&c, 0, sizeof(c));
        c.cmd = FLR_JRN_WRITE;
        c.u.write.size = static_cast<uint32_t>(k.data.size());
        // The data is copied without a terminator to a block of its own size, so a preview that
        // relied on finding a NUL would read outside the block.
        auto data = Exact(reinterpret_cast<const unsigned char*>(k.data.data()), k.data.size());
        c.u.write.data = data.get();
        std::string text = Dump(c);
        std::string last = text.substr(text.rfind('\n') + 1);
        EXPECT_EQ(last, "data............. " + k.line);
    }
}

TEST(JrnDump, CutToTheBufferSize) {
    FlrJrnCommandRaw c;
    std::memset(&c, 0, sizeof(c));
    c.timestamp = 1;
    c.seq_num = 2;
    c.devt = 0x801;
    std::string full = Dump(c);
    EXPECT_EQ(full,
              "cmd.............. FLR_JRN_NOOP\n"
              "timestamp........ 1\n"
              "seq_num.......... 2\n"
              "devt............. 0x801\n"
              "mask............. 0x00");
    // The first line has 30 characters and a newline. Size 1 leaves room for the NUL only, 31 cuts
    // just before the newline and 32 keeps it. The last two sizes lose exactly one character and
    // fit the whole text.
    for (int size : {1, 2, 16, 31, 32, static_cast<int>(full.size()), static_cast<int>(full.size()) + 1}) {
        // The four extra bytes after the stated size must still read ZZZZ, which shows that
        // nothing is written past it.
        std::vector<char> buf(size + 4, 'Z');
        printRawCmd(buf.data(), size, &c);
        size_t keep = std::min(full.size(), static_cast<size_t>(size - 1));
        EXPECT_EQ(std::string(buf.data()), full.substr(0, keep)) << "size " << size;
        EXPECT_EQ(buf[size - 1], '\0');
        EXPECT_EQ(std::string(buf.begin() + size, buf.end()), "ZZZZ") << "size " << size;
    }
}

// Every code with empty strings and empty blocks: the smallest record of the
// length formula, accepted by the bounded decoder, refused one byte shorter.
TEST(JrnBounded, SmallestRecordOfEveryCode) {
    // Indexed by command code, with an unused 0 at code 3, which the loop skips. An entry is the
    // fixed fields plus one byte for the NUL of each string: SNAP is 26 + 8 + 1 + 8 = 43, and
    // RENAME with two names is 125. A new command needs an entry here and, if it carries text, a
    // case in the switch.
    const int kSmallest[24] = {26, 43, 118, 0,  62, 119, 111, 79, 75, 75, 92, 125,
                               54, 54, 59,  51, 51, 50,  62,  62, 66, 59, 51, 27};
    for (uint32_t code = 0; code < 24; ++code) {
        if (code == 3) continue;
        SCOPED_TRACE(code);
        FlrJrnCommandRaw c;
        // Block lengths start at 0 and pointers at null. The switch then gives the string fields
        // an empty string, because their length is measured, whereas a block of length 0 can keep
        // its null pointer.
        std::memset(&c, 0, sizeof(c));
        c.cmd = code;
        const char* e = "";
        switch (code) {
        case FLR_JRN_SNAP: c.u.snap.job_token = e; break;
        case FLR_JRN_CREATE: c.u.create.short_name = e; break;
        case FLR_JRN_MKDIR: c.u.mkdir.short_name = e; break;
        case FLR_JRN_REMOVE: c.u.remove.short_name = e; break;
        case FLR_JRN_RMDIR: c.u.rmdir.short_name = e; break;
        case FLR_JRN_LINK: c.u.link.dst_short_name = e; break;
        case FLR_JRN_SYMLINK: c.u.symlink.src_name = c.u.symlink.dst_short_name = e; break;
        case FLR_JRN_RENAME: c.u.rename.src_short_name = c.u.rename.dst_short_name = e; break;
        case FLR_JRN_SETXATTR:
        case FLR_JRN_SETXATTR_AIX: c.u.setxattr.attr_name = e; break;
        case FLR_JRN_RMXATTR:
        case FLR_JRN_RMXATTR_AIX: c.u.rmxattr.attr_name = e; break;
        case FLR_JRN_STUB: c.u.stub.meta = e; break;
        case FLR_JRN_TXTMSG: c.u.txtmsg.msg = e; break;
        default: break;
        }
        ASSERT_EQ(getRawCmdSize(&c), static_cast<uint32_t>(kSmallest[code]));
        Bytes wire(kSmallest[code]);
        encodeRawCmd(&c, wire.data());
        auto raw = Exact(wire.data(), wire.size());
        FlrJrnCommandRaw d;
        EXPECT_EQ(decodeRawCmdBounded(raw.get(), wire.size(), &d), 0);
        EXPECT_EQ(getRawCmdSize(&d), wire.size());
        // len is lowered together with the byte count. Had it been left alone, the record would be
        // refused for claiming more bytes than there are, and the check on its contents would not
        // be reached.
        uint32_t shorter = kSmallest[code] - 1;
        // The entries are all below 65536, so the top byte of len is 0.
        raw[1] = 0;
        raw[2] = static_cast<unsigned char>(shorter >> 8);
        raw[3] = static_cast<unsigned char>(shorter);
        EXPECT_EQ(decodeRawCmdBounded(raw.get(), shorter, &d), -1);
    }
}

TEST(JrnBounded, StringsAndBlocksMustEndInsideTheRecord) {
    // A name whose NUL lies just past len, inside the readable bytes.
    Bytes link = Hdr(FLR_JRN_LINK, 78).fid(0x30).fid(0x50).str("hard").done();
    FlrJrnCommandRaw c;
    // The NUL of "hard" is at offset 78, the first byte after a len of 78. It can be read, as the
    // buffer has 79 bytes, so the refusal shows that the search for it stops at len and not at the
    // end of the buffer.
    EXPECT_EQ(decodeRawCmdBounded(link.data(), link.size(), &c), -1);
    // A data block count far beyond the record.
    Bytes acl = Hdr(FLR_JRN_SET_ACL, 58).fid(0x10).u32(0xffffffffu).raw({1, 2, 3, 4}).done();
    // The block starts at 54. Added in 32 bits, 54 + 0xffffffff wraps round to 53 and would seem
    // to fit the 58-byte record, so the count has to be compared in a way that cannot wrap.
    EXPECT_EQ(decodeRawCmdBounded(acl.data(), acl.size(), &c), -1);
    // Bytes after len are not part of the record and are not needed.
    Bytes noop = Hdr(FLR_JRN_NOOP, 26).raw({1, 2, 3}).done();
    EXPECT_EQ(decodeRawCmdBounded(noop.data(), noop.size(), &c), 0);
    // len below the header size.
    Bytes shortLen = Hdr(FLR_JRN_NOOP, 25).done();
    EXPECT_EQ(decodeRawCmdBounded(shortLen.data(), shortLen.size(), &c), -1);
}

// The length field is 24 bits: records of 64 KiB and more (an access list
// or an attribute value that large) keep their length through the encoder,
// the header decoder and the bounded decoder, up to the largest one.
TEST(JrnLongRecords, LengthKeepsAll24Bits) {
    // 65535 and 65536 lie on either side of the point where the third length byte comes into use,
    // and 0xffffff is the largest len 24 bits can hold.
    for (uint32_t total : {65535u, 65536u, 70000u, 0x10000u + 0x1234u, 0xfffffeu, 0xffffffu}) {
        SCOPED_TRACE(total);
        const uint32_t n = total - 54;  // SET_ACL: header, fid, data_len
        Bytes data(n);
        // Steps of 7 run through all 256 byte values before the pattern repeats, so a block copied
        // from a slightly wrong offset does not compare equal.
        for (uint32_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
        FlrJrnCommandRaw c;
        std::memset(&c, 0, sizeof(c));
        c.cmd = FLR_JRN_SET_ACL;
        c.devt = kDevt;
        c.seq_num = kSeq;
        c.timestamp = static_cast<int32_t>(kTime);
        c.mask = kMask;
        c.u.set_acl.fid = Fid(0x10);
        c.u.set_acl.data_len = n;
        c.u.set_acl.data = data.data();
        ASSERT_EQ(getRawCmdSize(&c), total);
        Bytes wire(total);
        encodeRawCmd(&c, wire.data());
        // The wire bytes, read without the decoder: big-endian at offset 1.
        EXPECT_EQ(wire[1], static_cast<unsigned char>(total >> 16));
        EXPECT_EQ(wire[2], static_cast<unsigned char>(total >> 8));
        EXPECT_EQ(wire[3], static_cast<unsigned char>(total));
        FlrJrnHdrRaw h;
        decodeRawHdr(wire.data(), &h);
        EXPECT_EQ(h.len, total);
        auto raw = Exact(wire.data(), wire.size());
        FlrJrnCommandRaw d;
        ASSERT_EQ(decodeRawCmdBounded(raw.get(), total, &d), 0);
        EXPECT_EQ(d.u.set_acl.data_len, n);
        EXPECT_EQ(d.u.set_acl.data, raw.get() + 54);
        EXPECT_EQ(std::memcmp(d.u.set_acl.data, data.data(), n), 0);
        // Built field by field: accepted at its length, refused a byte short.
        Bytes hand = Hdr(FLR_JRN_SET_ACL, total).fid(0x10).u32(n).raw(data).done();
        EXPECT_EQ(hand, wire);
        // Here len is right and one byte is missing from the buffer. The lines below turn this
        // round: the buffer is complete, len is one less, and the data block then reaches a byte
        // past the end of the record.
        EXPECT_EQ(decodeRawCmdBounded(hand.data(), hand.size() - 1, &d), -1);
        hand[1] = static_cast<unsigned char>((total - 1) >> 16);
        hand[2] = static_cast<unsigned char>((total - 1) >> 8);
        hand[3] = static_cast<unsigned char>(total - 1);
        EXPECT_EQ(decodeRawCmdBounded(hand.data(), hand.size(), &d), -1);
    }
}

// A string whose NUL lies in the last bytes of the record, where the fixed
// fields after it belong: refused, and nothing past the record is read (the
// record sits in a heap block of exactly its length, so a sanitizer run sees
// any read beyond it).
TEST(JrnBounded, AStringLeavesRoomForTheFieldsAfterIt) {
    struct Case {
        unsigned code;
        unsigned before;  // bytes of the fields ahead of the string
    };
    // These are the commands with fixed fields after their first string. Where a string is the
    // last field, as in LINK, a record ending at the NUL would be valid and has no place in this
    // list.
    for (Case k : {Case{FLR_JRN_SNAP, 8}, Case{FLR_JRN_CREATE, 48}, Case{FLR_JRN_MKDIR, 48},
                   Case{FLR_JRN_REMOVE, 24}, Case{FLR_JRN_SYMLINK, 0}, Case{FLR_JRN_RENAME, 48},
                   Case{FLR_JRN_SETXATTR, 28}}) {
        // A check against the smallest size is not enough for the long string. An empty CREATE
        // name gives 26 + 48 + 1 = 75 bytes, below the minimum of 119, but 300 characters give
        // 375. That record can only be refused by comparing where the NUL lies with the space the
        // later fields need.
        for (unsigned nameLen : {0u, 1u, 40u, 300u}) {
            SCOPED_TRACE("code " + std::to_string(k.code) + ", string of " + std::to_string(nameLen));
            const unsigned len = FLR_JRN_HDR_SIZE + k.before + nameLen + 1;
            // The filler in front is non-zero, so the first zero byte after the header fields is
            // the string's own NUL in the last position.
            Bytes wire = Hdr(k.code, len).raw(Bytes(k.before, 0x41)).raw(Bytes(nameLen, 'n')).raw({0}).done();
            ASSERT_EQ(wire.size(), len);
            auto raw = Exact(wire.data(), wire.size());
            FlrJrnCommandRaw c;
            EXPECT_EQ(decodeRawCmdBounded(raw.get(), len, &c), -1);
        }
    }
}

// The test record builder round-trips through the decoder.
TEST(JrnRecordBuilder, BuildsDecodableRecords) {
    recbuild::Header h{0x801, 42, 1700000000, 0};
    fsf_fid par = recbuild::MakeFid(1), fid = recbuild::MakeFid(2), dst = recbuild::MakeFid(3);
    recbuild::Record create(recbuild::Create(h, par, fid, "a.txt", 0100600, 5, 6, 7, 8, 9));
    ASSERT_TRUE(create.ok);
    EXPECT_EQ(create.cmd.cmd, static_cast<uint32_t>(FLR_JRN_CREATE));
    EXPECT_EQ(create.cmd.devt, 0x801u);
    EXPECT_EQ(create.cmd.seq_num, 42u);
    EXPECT_EQ(create.cmd.timestamp, 1700000000);
    EXPECT_STREQ(create.cmd.u.create.short_name, "a.txt");
    EXPECT_EQ(create.cmd.u.create.mtime.tv_sec, 8u);
    EXPECT_EQ(create.cmd.u.create.rdev, 9u);
    EXPECT_EQ(std::memcmp(&create.cmd.u.create.par_fid, &par, 24), 0);

    // Passing the address of dst makes the builder set dst_fid_valid.
    recbuild::Record ren(recbuild::Rename(h, fid, par, "a.txt", par, "b.txt", &dst));
    ASSERT_TRUE(ren.ok);
    EXPECT_EQ(ren.cmd.u.rename.dst_fid_valid, 1u);
    EXPECT_STREQ(ren.cmd.u.rename.dst_short_name, "b.txt");
    // The decoded names point into the record's bytes, so moving a Record must leave them
    // readable. The name is read through the new object, not through ren.
    recbuild::Record moved = std::move(ren);
    EXPECT_STREQ(moved.cmd.u.rename.src_short_name, "a.txt");

    // Only the fields assigned here get their valid flag. uid is left alone and must decode with
    // uid_valid 0.
    recbuild::SetAttrArgs a;
    a.fid = fid;
    a.mode = 0100644;
    a.mtime = 99;
    recbuild::Record sa(recbuild::SetAttr(h, a));
    ASSERT_TRUE(sa.ok);
    EXPECT_EQ(sa.cmd.u.setattr.mode_valid, 1);
    EXPECT_EQ(sa.cmd.u.setattr.uid_valid, 0);
    EXPECT_EQ(sa.cmd.u.setattr.mtime_valid, 1);
    EXPECT_EQ(sa.cmd.u.setattr.mtime.tv_sec, 99u);

    for (const recbuild::Bytes& b :
         {recbuild::MkDir(h, par, fid, "d"), recbuild::Remove(h, par, "a", fid, 1), recbuild::RmDir(h, fid, par, "d"),
          recbuild::Link(h, fid, par, "l"), recbuild::SymLink(h, "t", par, "s", fid), recbuild::Stub(h, fid, "m"),
          recbuild::UnStub(h, fid), recbuild::SetAcl(h, fid, {1, 2}), recbuild::SetXattr(h, fid, "n", {3}),
          recbuild::SetXattr(h, fid, "n", {3}, 0, true), recbuild::RmXattr(h, fid, "n"),
          recbuild::RmXattr(h, fid, "n", true), recbuild::HeaderOnly(h, FLR_JRN_NOOP)}) {
        recbuild::Record r(b);
        // Byte 0 of a record is its command code, which tells in a failure which builder produced
        // it.
        EXPECT_TRUE(r.ok) << "code " << static_cast<int>(b[0]);
    }
    // The builder can also write a code the decoder rejects; ok is then false, so tests should
    // look at it before they use cmd.
    EXPECT_FALSE(recbuild::Record(recbuild::HeaderOnly(h, 3)).ok);
}

}  // namespace
