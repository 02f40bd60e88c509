// The raw journal record codec: decoding, sizing, encoding and the text dump
// of the filter driver's change records. Plain functions with C linkage over
// the structures of jrn/flr_jrn.h; no state, no exceptions, no allocation.
//
// Record format (docs/wire-format.md has the full table):
//
//   record    := header body
//   header    := cmd:u8 len:u24 devt:u64 seq_num:u64 timestamp:u32 mask:u16   (26 bytes)
//   body      := <per cmd, below; NOOP has none>
//   fid       := 24 bytes, copied as they are
//   string    := byte* 0x00
//   time      := sec:u32 subsec:u32
//   block(n)  := n bytes
//
// Each body is written once below, as a field list in wire order (SnapFields,
// CreateFields, ...); the decoder, the encoder, the sizer and the dump all
// walk those lists, and the smallest size of every body is derived from them
// at compile time and checked against the wire-format table.
//
// Integers are unsigned big-endian; nothing is padded or aligned. Code 3 and
// codes above 23 are unknown.

#include "jrn/flr_jrn.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Converts change records between packed big-endian bytes and FlrJrnCommandRaw, whose cmd selects
// the member of the union u. Decoding fills the header fields, rejects unknown codes, then walks
// the body with one shared switch, either trusting the record or checking it against its length.
// Decoded strings and blocks point into the caller's record, so that buffer must outlive the
// command. The body layout is repeated in DecodeBody, kMinBody, getRawCmdSize, __encodeRawCmd and
// printRawCmd, so a change to a record type has to be made in all of them.
inline bool KnownCode(uint32_t code) { return code <= FLR_JRN_TXTMSG && code != 3; }

// Shifting works on values and not on memory, so the bytes 12 34 (hex) give 0x1234 on a host of
// either byte order.
inline uint16_t Load16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t Load32(const unsigned char* p) {
    uint32_t v;
    // The fields have no alignment, so the bytes are copied. Reading through a cast pointer could
    // fault on some processors and breaks the aliasing rules.
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On a little-endian host the bytes 00 00 01 02 load as 0x02010000, and the swap turns that
    // into 0x00000102, which is 258.
    v = __builtin_bswap32(v);
#endif
    return v;
}

// The eight-byte counterpart of Load32, with the same copy and swap.
inline uint64_t Load64(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Takes a 32-bit value for convenience and keeps its low 16 bits.
inline void Store16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Writes the header's length field: 118 becomes 00 00 76 (hex). Bits above the 24th are dropped,
// so the largest length that can be stored is 16777215.
inline void Store24(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 16);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v);
}

// Swaps before copying, the mirror image of Load32, so that a value stored and loaded again comes
// back unchanged.
inline void Store32(unsigned char* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    memcpy(p, &v, 4);
}

inline void Store64(unsigned char* p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    memcpy(p, &v, 8);
}

// Header fields shared by decodeRawHdr and both record decoders.
inline uint32_t HdrLen(const unsigned char* raw) {
    return (static_cast<uint32_t>(raw[1]) << 16) | (static_cast<uint32_t>(raw[2]) << 8) | raw[3];
}

// The offsets follow from the field widths: 1 + 3 bytes of code and length put devt at 4, then 8 +
// 8 + 4 lead to 12, 20 and 24, and the mask ends at 26. The length is not kept in the command;
// getRawCmdSize computes it from the body.
inline void DecodeHdrFields(const unsigned char* raw, FlrJrnCommandRaw* cmd) {
    cmd->cmd = raw[0];
    cmd->devt = Load64(raw + 4);
    cmd->seq_num = Load64(raw + 12);
    // The cast keeps the bits: FFFFFFFF on the wire becomes -1, and the encoder's cast back to
    // unsigned writes the same four bytes again.
    cmd->timestamp = static_cast<int32_t>(Load32(raw + 20));
    cmd->mask = Load16(raw + 24);
}

// ---- The body layouts, each written once --------------------------------
//
// Every body is a list of fields visited in wire order by one visitor: the
// decoder (Reader), the encoder (Writer), the sizer (Sizer), the smallest
// size (MinSizer, evaluated at compile time) and the dump (Printer). Each
// field carries its dump label and, for integers, how the dump shows it.

enum class Show { kDec, kOct, kHex };           // integer print styles
enum class BlockShow { kHidden, kPreview };     // data block: not printed, or a preview

template <class V, class B> constexpr void SnapFields(V& v, B& b) {
    v.U64("job_id", b.job_id);
    v.Str("job_token", b.job_token);
    v.U64("set_id", b.set_id);
}

template <class V, class B> constexpr void SetAttrFields(V& v, B& b) {
    v.Fid("fid", b.fid);
    v.U8("mode_valid", b.mode_valid);
    v.U8("uid_valid", b.uid_valid);
    v.U8("gid_valid", b.gid_valid);
    v.U8("atime_valid", b.atime_valid);
    v.U8("mtime_valid", b.mtime_valid);
    v.U8("ctime_valid", b.ctime_valid);
    v.U8("size_valid", b.size_valid);
    v.U8("blocks_valid", b.blocks_valid);
    v.U32("mode", b.mode, Show::kOct);
    v.U64("uid", b.uid);
    v.U64("gid", b.gid);
    v.Time("atime", b.atime);
    v.Time("mtime", b.mtime);
    v.Time("ctime", b.ctime);
    v.U64("size", b.size);
    v.U64("blocks", b.blocks);
}

template <class V, class B> constexpr void WriteFields(V& v, B& b) {
    v.Fid("fid", b.fid);
    v.U64("offset", b.offset);
    v.U32("size", b.size);
    v.Block("data", b.data, b.size, BlockShow::kPreview);
}

// MKDIR is CREATE without rdev.
template <class V, class B> constexpr void MkDirFields(V& v, B& b) {
    v.Fid("par_fid", b.par_fid);
    v.Fid("fid", b.fid);
    v.Str("short_name", b.short_name);
    v.U32("mode", b.mode, Show::kOct);
    v.U64("uid", b.uid);
    v.U64("gid", b.gid);
    v.Time("atime", b.atime);
    v.Time("mtime", b.mtime);
}

template <class V, class B> constexpr void CreateFields(V& v, B& b) {
    MkDirFields(v, b);
    v.U64("rdev", b.rdev, Show::kHex);
}

template <class V, class B> constexpr void RemoveFields(V& v, B& b) {
    v.Fid("par_fid", b.par_fid);
    v.Str("short_name", b.short_name);
    v.Fid("file_fid", b.file_fid);
    v.U32("nlink", b.nlink);
}

template <class V, class B> constexpr void RmDirFields(V& v, B& b) {
    v.Fid("dir_fid", b.dir_fid);
    v.Fid("par_fid", b.par_fid);
    v.Str("short_name", b.short_name);
}

template <class V, class B> constexpr void LinkFields(V& v, B& b) {
    v.Fid("src_fid", b.src_fid);
    v.Fid("dst_par_fid", b.dst_par_fid);
    v.Str("dst_short_name", b.dst_short_name);
}

template <class V, class B> constexpr void SymLinkFields(V& v, B& b) {
    v.Str("src_name", b.src_name);
    v.Fid("dst_par_fid", b.dst_par_fid);
    v.Str("dst_short_name", b.dst_short_name);
    v.Fid("dst_fid", b.dst_fid);
    v.U64("uid", b.uid);
    v.U64("gid", b.gid);
}

// dst_fid is present (and printed) whatever dst_fid_valid says.
template <class V, class B> constexpr void RenameFields(V& v, B& b) {
    v.Fid("src_fid", b.src_fid);
    v.Fid("src_par_fid", b.src_par_fid);
    v.Str("src_short_name", b.src_short_name);
    v.U8("dst_fid_valid", b.dst_fid_valid);
    v.Fid("dst_fid", b.dst_fid);
    v.Fid("dst_par_fid", b.dst_par_fid);
    v.Str("dst_short_name", b.dst_short_name);
}

template <class V, class B> constexpr void Ext2SetFlagsFields(V& v, B& b) {
    v.Fid("fid", b.fid);
    v.U32("flags", b.flags, Show::kHex);
}

template <class V, class B> constexpr void SetAclFields(V& v, B& b) {
    v.Fid("fid", b.fid);
    v.U32("data_len", b.data_len);
    v.Block("data", b.data, b.data_len, BlockShow::kHidden);
}

template <class V, class B> constexpr void SetXattrFields(V& v, B& b) {
    v.Fid("fid", b.fid);
    v.U32("flags", b.flags);
    v.Str("attr_name", b.attr_name);
    v.U32("attr_len", b.attr_len);
    v.Block("attr_value", b.attr_value, b.attr_len, BlockShow::kHidden);
}

template <class V, class B> constexpr void RmXattrFields(V& v, B& b) {
    v.Fid("fid", b.fid);
    v.Str("attr_name", b.attr_name);
}

template <class V, class B> constexpr void StubFields(V& v, B& b) {
    v.Fid("fid", b.fid);
    v.Str("meta", b.meta);
}

template <class V, class B> constexpr void UnStubFields(V& v, B& b) { v.Fid("fid", b.fid); }

template <class V, class B> constexpr void WriteDdrFields(V& v, B& b) {
    v.Fid("fid", b.fid);
    v.U64("offset", b.offset);
    v.U32("size", b.size);
}

template <class V, class B> constexpr void FClearFields(V& v, B& b) {
    v.Fid("fid", b.fid);
    v.U64("offset", b.offset);
    v.U64("length", b.length);
}

template <class V, class B> constexpr void TxtMsgFields(V& v, B& b) { v.Str("msg", b.msg); }

// Visits the body of command `code` held in `u` (the record's union, or any
// structure with members of the same names). NOOP has no fields (the
// visitor's Empty sees its storage). Returns false for the unknown codes,
// otherwise the visitor's ok().
template <class V, class U> constexpr bool VisitBody(V& v, uint32_t code, U& u) {
    switch (code) {
    case FLR_JRN_NOOP: v.Empty(u); break;
    case FLR_JRN_SNAP: SnapFields(v, u.snap); break;
    case FLR_JRN_SETATTR: SetAttrFields(v, u.setattr); break;
    case FLR_JRN_WRITE:
    case FLR_JRN_TWRITE: WriteFields(v, u.write); break;
    case FLR_JRN_CREATE: CreateFields(v, u.create); break;
    case FLR_JRN_MKDIR: MkDirFields(v, u.mkdir); break;
    case FLR_JRN_REMOVE: RemoveFields(v, u.remove); break;
    case FLR_JRN_RMDIR: RmDirFields(v, u.rmdir); break;
    case FLR_JRN_LINK: LinkFields(v, u.link); break;
    case FLR_JRN_SYMLINK: SymLinkFields(v, u.symlink); break;
    case FLR_JRN_RENAME: RenameFields(v, u.rename); break;
    case FLR_JRN_EXT2_SETFLAGS: Ext2SetFlagsFields(v, u.ext2_setflags); break;
    case FLR_JRN_SET_ACL: SetAclFields(v, u.set_acl); break;
    case FLR_JRN_SETXATTR:
    case FLR_JRN_SETXATTR_AIX: SetXattrFields(v, u.setxattr); break;
    case FLR_JRN_RMXATTR:
    case FLR_JRN_RMXATTR_AIX: RmXattrFields(v, u.rmxattr); break;
    case FLR_JRN_STUB: StubFields(v, u.stub); break;
    case FLR_JRN_UNSTUB: UnStubFields(v, u.unstub); break;
    case FLR_JRN_WRITE_DDR: WriteDdrFields(v, u.write_ddr); break;
    case FLR_JRN_FCLEAR: FClearFields(v, u.fclear); break;
    case FLR_JRN_TXTMSG: TxtMsgFields(v, u.txtmsg); break;
    default: return false;
    }
    return v.ok();
}

// ---- Smallest sizes, derived from the field lists -------------------------

// Every body member side by side (not overlapping), so that the compile-time
// walk below reads only initialised members.
struct AllBodies {
    FlrJrnSnapRaw snap{};
    FlrJrnSetAttrRaw setattr{};
    FlrJrnWriteRaw write{};
    FlrJrnCreateRaw create{};
    FlrJrnMkDirRaw mkdir{};
    FlrJrnRemoveRaw remove{};
    FlrJrnRmDirRaw rmdir{};
    FlrJrnLinkRaw link{};
    FlrJrnSymLinkRaw symlink{};
    FlrJrnRenameRaw rename{};
    FlrJrnExt2SetFlagsRaw ext2_setflags{};
    FlrJrnSetAclRaw set_acl{};
    FlrJrnSetXattrRaw setxattr{};
    FlrJrnRmXattrRaw rmxattr{};
    FlrJrnStubRaw stub{};
    FlrJrnUnStubRaw unstub{};
    FlrJrnWriteDdrRaw write_ddr{};
    FlrJrnFClearRaw fclear{};
    FlrJrnTxtMsgRaw txtmsg{};
};

// The fixed fields plus one NUL per string, blocks empty.
struct MinSizer {
    uint32_t n = 0;
    template <class T> constexpr void U8(const char*, const T&) { n += 1; }
    constexpr void U32(const char*, const uint32_t&, Show = Show::kDec) { n += 4; }
    constexpr void U64(const char*, const uint64_t&, Show = Show::kDec) { n += 8; }
    constexpr void Time(const char*, const FlrJrnTimeRaw&) { n += 8; }
    constexpr void Fid(const char*, const fsf_fid&) { n += 24; }
    template <class P> constexpr void Str(const char*, const P&) { n += 1; }
    template <class P> constexpr void Block(const char*, const P&, uint32_t, BlockShow) {}
    template <class U> constexpr void Empty(const U&) {}
    constexpr bool ok() const { return true; }
};

constexpr uint32_t MinBody(uint32_t code) {
    AllBodies all{};
    MinSizer s;
    VisitBody(s, code, all);
    return s.n;
}

struct MinBodyTable {
    uint32_t n[FLR_JRN_TXTMSG + 1];
};

constexpr MinBodyTable MakeMinBodyTable() {
    MinBodyTable t{};
    for (uint32_t c = 0; c <= FLR_JRN_TXTMSG; ++c) t.n[c] = MinBody(c);
    return t;
}

// Smallest body of each code: the record-length formula with every string
// length and count 0, less the header.
constexpr MinBodyTable kMinBody = MakeMinBodyTable();

// The smallest record of each code, as the wire-format table gives it.
constexpr uint32_t MinRecord(uint32_t code) { return FLR_JRN_HDR_SIZE + kMinBody.n[code]; }
static_assert(MinRecord(FLR_JRN_NOOP) == 26, "NOOP");
static_assert(MinRecord(FLR_JRN_SNAP) == 43, "SNAP");
static_assert(MinRecord(FLR_JRN_SETATTR) == 118, "SETATTR");
static_assert(MinRecord(FLR_JRN_WRITE) == 62, "WRITE");
static_assert(MinRecord(FLR_JRN_CREATE) == 119, "CREATE");
static_assert(MinRecord(FLR_JRN_MKDIR) == 111, "MKDIR");
static_assert(MinRecord(FLR_JRN_REMOVE) == 79, "REMOVE");
static_assert(MinRecord(FLR_JRN_RMDIR) == 75, "RMDIR");
static_assert(MinRecord(FLR_JRN_LINK) == 75, "LINK");
static_assert(MinRecord(FLR_JRN_SYMLINK) == 92, "SYMLINK");
static_assert(MinRecord(FLR_JRN_RENAME) == 125, "RENAME");
static_assert(MinRecord(FLR_JRN_EXT2_SETFLAGS) == 54, "EXT2_SETFLAGS");
static_assert(MinRecord(FLR_JRN_SET_ACL) == 54, "SET_ACL");
static_assert(MinRecord(FLR_JRN_SETXATTR) == 59, "SETXATTR");
static_assert(MinRecord(FLR_JRN_RMXATTR) == 51, "RMXATTR");
static_assert(MinRecord(FLR_JRN_STUB) == 51, "STUB");
static_assert(MinRecord(FLR_JRN_UNSTUB) == 50, "UNSTUB");
static_assert(MinRecord(FLR_JRN_TWRITE) == 62, "TWRITE");
static_assert(MinRecord(FLR_JRN_WRITE_DDR) == 62, "WRITE_DDR");
static_assert(MinRecord(FLR_JRN_FCLEAR) == 66, "FCLEAR");
static_assert(MinRecord(FLR_JRN_SETXATTR_AIX) == 59, "SETXATTR_AIX");
static_assert(MinRecord(FLR_JRN_RMXATTR_AIX) == 51, "RMXATTR_AIX");
static_assert(MinRecord(FLR_JRN_TXTMSG) == 27, "TXTMSG");
static_assert(MinRecord(3) == FLR_JRN_HDR_SIZE, "code 3 has no body");

// ---- Decoding ---------------------------------------------------------------

// Walks a body. Fixed-width fields are read unchecked. The bounded walk
// keeps the invariant "the bytes left hold at least the smallest rest of
// the body" (`need_`): decodeRawCmdBounded establishes it with kMinBody,
// each field lowers need_ by its own smallest size, and Str and Block
// check that they leave room for what follows them. The plain walk trusts
// the record.
template <bool kBounded>
class Reader {
public:
    Reader(const unsigned char* pos, const unsigned char* end, uint32_t need)
        : pos_(pos), end_(end), need_(need) {}

    void U8(const char*, uint8_t& v) { v = Byte(); }
    void U8(const char*, uint32_t& v) { v = Byte(); }
    void U32(const char*, uint32_t& v, Show = Show::kDec) {
        v = Load32(pos_);
        Skip(4);
    }
    void U64(const char*, uint64_t& v, Show = Show::kDec) {
        v = Load64(pos_);
        Skip(8);
    }
    void Time(const char*, FlrJrnTimeRaw& t) {
        t.tv_sec = Load32(pos_);
        t.tv_nsec = Load32(pos_ + 4);
        Skip(8);
    }
    void Fid(const char*, fsf_fid& f) {
        memcpy(&f, pos_, sizeof(fsf_fid));
        Skip(sizeof(fsf_fid));
    }
    void Str(const char*, const char*& s) {
        size_t n;
        if (kBounded) {
            if (!ok_) return;
            // The invariant guarantees at least need_ (>= 1) bytes are left.
            size_t room = static_cast<size_t>(end_ - pos_) - (need_ - 1);
            const void* nul = memchr(pos_, 0, room);
            if (nul == nullptr) {
                ok_ = false;
                return;
            }
            n = static_cast<size_t>(static_cast<const unsigned char*>(nul) - pos_);
            need_ -= 1;
        } else {
            n = strlen(reinterpret_cast<const char*>(pos_));
        }
        s = reinterpret_cast<const char*>(pos_);
        pos_ += n + 1;
    }
    // A data block is the last field of its body; the plain walk does not
    // step over it because nothing follows.
    void Block(const char*, const unsigned char*& b, uint32_t n, BlockShow) {
        b = pos_;
        if (kBounded) {
            if (!ok_ || static_cast<size_t>(end_ - pos_) < n) {
                ok_ = false;
                return;
            }
            pos_ += n;
        }
    }
    // NOOP: the first byte of the body storage is cleared.
    template <class U> void Empty(U& u) { memset(&u, 0, 1); }
    bool ok() const { return !kBounded || ok_; }
    const unsigned char* pos() const { return pos_; }

private:
    uint8_t Byte() {
        uint8_t v = *pos_;
        Skip(1);
        return v;
    }
    // A failed string leaves pos_ and need_ as they were, so the fields
    // after it still read inside the record; ok() then says the body is bad.
    void Skip(uint32_t n) {
        if (kBounded) need_ -= n;
        pos_ += n;
    }

    const unsigned char* pos_;
    const unsigned char* end_;
    uint32_t need_;
    bool ok_ = true;
};

// ---- Sizing and encoding ----------------------------------------------------

struct Sizer {
    uint32_t n = 0;
    template <class T> void U8(const char*, const T&) { n += 1; }
    void U32(const char*, const uint32_t&, Show = Show::kDec) { n += 4; }
    void U64(const char*, const uint64_t&, Show = Show::kDec) { n += 8; }
    void Time(const char*, const FlrJrnTimeRaw&) { n += 8; }
    void Fid(const char*, const fsf_fid&) { n += 24; }
    void Str(const char*, const char* const& s) { n += static_cast<uint32_t>(strlen(s)) + 1; }
    void Block(const char*, const unsigned char* const&, uint32_t len, BlockShow) { n += len; }
    template <class U> void Empty(const U&) {}
    bool ok() const { return true; }
};

class Writer {
public:
    // copy, when given, copies the data blocks; status() is its last result.
    Writer(unsigned char* pos, FlrJrnCopyFunc copy, uint64_t context)
        : pos_(pos), copy_(copy), context_(context) {}

    template <class T> void U8(const char*, const T& v) { *pos_++ = static_cast<unsigned char>(v); }
    void U32(const char*, const uint32_t& v, Show = Show::kDec) {
        Store32(pos_, v);
        pos_ += 4;
    }
    void U64(const char*, const uint64_t& v, Show = Show::kDec) {
        Store64(pos_, v);
        pos_ += 8;
    }
    // Both 64-bit values of a time keep their low 32 bits.
    void Time(const char*, const FlrJrnTimeRaw& t) {
        Store32(pos_, static_cast<uint32_t>(t.tv_sec));
        Store32(pos_ + 4, static_cast<uint32_t>(t.tv_nsec));
        pos_ += 8;
    }
    void Fid(const char*, const fsf_fid& f) {
        memcpy(pos_, &f, sizeof(fsf_fid));
        pos_ += sizeof(fsf_fid);
    }
    void Str(const char*, const char* const& s) {
        size_t n = strlen(s) + 1;
        memcpy(pos_, s, n);
        pos_ += n;
    }
    void Block(const char*, const unsigned char* const& src, uint32_t n, BlockShow) {
        if (copy_ != nullptr) {
            status_ = copy_(pos_, src, n, context_);
        } else if (n > 0) {
            memcpy(pos_, src, n);
        }
        pos_ += n;
    }
    template <class U> void Empty(const U&) {}
    bool ok() const { return true; }
    unsigned char* pos() const { return pos_; }
    int status() const { return status_; }

private:
    unsigned char* pos_;
    FlrJrnCopyFunc copy_;
    uint64_t context_;
    int status_ = 0;
};

// ---- Dump -------------------------------------------------------------------

// Appends printf-formatted text to a fixed buffer, cutting it at the end.
// Appending in pieces gives the same text as appending it at once.
class Appender {
public:
    // Writes the terminator at once, so the buffer is a valid string before the first Add. The
    // size must be at least 1, which printRawCmd checks.
    Appender(char* buf, int size) : buf_(buf), size_(static_cast<size_t>(size)) { buf_[0] = '\0'; }

    // The attribute lets the compiler check the arguments against the format. Its numbers are 2
    // and 3 because the hidden this pointer counts as the first parameter.
    void Add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Once there is room for nothing but the NUL, further text is dropped quietly, so callers
        // can add all their lines without checking.
        if (pos_ + 1 >= size_) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + pos_, size_ - pos_, fmt, ap);
        va_end(ap);
        if (n < 0) {
            // A format error leaves what was written; stop here.
            pos_ = size_;
            return;
        }
        // vsnprintf returns the length the full text would have had, not what fitted, so the step
        // is capped. With size 10 and position 4 the room is 5: a text of 8 moves the position to
        // 9, where the NUL stands.
        size_t room = size_ - 1 - pos_;
        pos_ += static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    }

    // Starts a line: the label padded with dots to 17 characters, a space.
    void Label(const char* label) {
        static const char kDots[] = ".................";
        int pad = kLabelWidth - static_cast<int>(strlen(label));
        Add("\n%s%.*s ", label, pad > 0 ? pad : 0, kDots);
    }

    static constexpr int kLabelWidth = 17;

private:
    char* buf_;
    size_t size_;
    size_t pos_ = 0;
};

// These three casts give printf the exact types its format letters expect. A value with the top
// bit set prints as negative.
inline long L(uint64_t v) { return static_cast<long>(v); }
inline long long LL(uint64_t v) { return static_cast<long long>(v); }
inline int I(uint32_t v) { return static_cast<int>(v); }

// One line per field; 32-bit values print with %d (so 2^31 and more print
// negative), 64-bit ones with %lld, as the dump has always shown them.
class Printer {
public:
    explicit Printer(Appender& out) : out_(out) {}

    template <class T> void U8(const char* label, const T& v) {
        out_.Label(label);
        out_.Add("%d", I(v));
    }
    void U32(const char* label, const uint32_t& v, Show show = Show::kDec) {
        out_.Label(label);
        switch (show) {
        case Show::kDec: out_.Add("%d", I(v)); break;
        case Show::kOct: out_.Add("%o", v); break;
        case Show::kHex: out_.Add("0x%x", v); break;
        }
    }
    void U64(const char* label, const uint64_t& v, Show show = Show::kDec) {
        out_.Label(label);
        switch (show) {
        case Show::kDec: out_.Add("%lld", LL(v)); break;
        case Show::kOct: out_.Add("%llo", static_cast<unsigned long long>(v)); break;
        case Show::kHex: out_.Add("0x%llx", static_cast<unsigned long long>(v)); break;
        }
    }
    void Time(const char* label, const FlrJrnTimeRaw& t) {
        out_.Label(label);
        out_.Add("(%ld, %ld)", L(t.tv_sec), L(t.tv_nsec));
    }
    void Fid(const char* label, const fsf_fid& f) {
        char hex[49];
        fid2hex(&f, hex);
        out_.Label(label);
        out_.Add("%s", hex);
    }
    void Str(const char* label, const char* const& s) {
        out_.Label(label);
        out_.Add("%s", s);
    }
    // Preview: up to 60 data bytes, always followed by "...", shown as a
    // string (a zero byte in the data ends it early).
    void Block(const char* label, const unsigned char* const& data, uint32_t n, BlockShow show) {
        if (show != BlockShow::kPreview) return;
        char preview[64];
        memset(preview, 0, sizeof(preview));
        uint32_t shown = n < 60 ? n : 60;
        if (shown > 0) memcpy(preview, data, shown);
        memcpy(preview + shown, "...", 3);
        out_.Label(label);
        out_.Add("%s", preview);
    }
    template <class U> void Empty(const U&) {}
    bool ok() const { return true; }

private:
    Appender& out_;
};

// Indexed by command code, so the order is fixed and the gap at 3 needs its placeholder. Check the
// code with KnownCode before using it as an index.
const char* const kCommandNames[] = {
    "FLR_JRN_NOOP",          "FLR_JRN_SNAP",     "FLR_JRN_SETATTR",      "UNKNOWN",
    "FLR_JRN_WRITE",         "FLR_JRN_CREATE",   "FLR_JRN_MKDIR",        "FLR_JRN_REMOVE",
    "FLR_JRN_RMDIR",         "FLR_JRN_LINK",     "FLR_JRN_SYMLINK",      "FLR_JRN_RENAME",
    "FLR_JRN_EXT2_SETFLAGS", "FLR_JRN_SET_ACL",  "FLR_JRN_SETXATTR",     "FLR_JRN_RMXATTR",
    "FLR_JRN_STUB",          "FLR_JRN_UNSTUB",   "FLR_JRN_TWRITE",       "FLR_JRN_WRITE_DDR",
    "FLR_JRN_FCLEAR",        "FLR_JRN_SETXATTR_AIX", "FLR_JRN_RMXATTR_AIX", "FLR_JRN_TXTMSG",
};

}  // namespace

extern "C" {

// Reads 26 bytes and accepts any code and length, so a reader can learn a record's length before
// it fetches the body. The caller must have the full header in memory; null arguments leave hdr
// unchanged.
void decodeRawHdr(const unsigned char* raw, FlrJrnHdrRaw* hdr) {
    if (raw == nullptr || hdr == nullptr) return;
    hdr->cmd = raw[0];
    hdr->len = HdrLen(raw);
    hdr->devt = Load64(raw + 4);
    hdr->seq_num = Load64(raw + 12);
    hdr->timestamp = static_cast<int32_t>(Load32(raw + 20));
    hdr->mask = Load16(raw + 24);
}

int decodeRawCmd(const unsigned char* raw, FlrJrnCommandRaw* cmd) {
    if (raw == nullptr || cmd == nullptr) return -1;
    DecodeHdrFields(raw, cmd);
    if (!KnownCode(cmd->cmd)) return -1;
    Reader<false> r(raw + FLR_JRN_HDR_SIZE, nullptr, 0);
    VisitBody(r, cmd->cmd, cmd->u);
    return 0;
}

int decodeRawCmdBounded(const unsigned char* raw, size_t avail, FlrJrnCommandRaw* cmd) {
    if (raw == nullptr || cmd == nullptr || avail < FLR_JRN_HDR_SIZE) return -1;
    DecodeHdrFields(raw, cmd);
    if (!KnownCode(cmd->cmd)) return -1;
    uint32_t len = HdrLen(raw);
    const uint32_t need = kMinBody.n[cmd->cmd];
    if (len > avail || len < FLR_JRN_HDR_SIZE + need) return -1;
    const unsigned char* end = raw + len;
    Reader<true> r(raw + FLR_JRN_HDR_SIZE, end, need);
    if (!VisitBody(r, cmd->cmd, cmd->u)) return -1;
    // A body shorter than len means the length or a count is wrong.
    return r.pos() == end ? 0 : -1;
}

uint32_t getRawCmdSize(const FlrJrnCommandRaw* cmd) {
    if (cmd == nullptr) return 0;
    Sizer s;
    return VisitBody(s, cmd->cmd, cmd->u) ? FLR_JRN_HDR_SIZE + s.n : 0;
}

// Writes the length exactly as given in hdr, while __encodeRawCmd works it out from the body.
// Neither pointer is checked for null.
void encodeRawHdr(const FlrJrnHdrRaw* hdr, unsigned char* raw) {
    raw[0] = static_cast<unsigned char>(hdr->cmd);
    Store24(raw + 1, hdr->len);
    Store64(raw + 4, hdr->devt);
    Store64(raw + 12, hdr->seq_num);
    Store32(raw + 20, static_cast<uint32_t>(hdr->timestamp));
    Store16(raw + 24, hdr->mask);
}

int __encodeRawCmd(const FlrJrnCommandRaw* cmd, unsigned char* raw, FlrJrnCopyFunc copy,
                   uint64_t context) {
    if (cmd == nullptr || raw == nullptr) return -1;
    raw[0] = static_cast<unsigned char>(cmd->cmd);
    Store24(raw + 1, 0);
    Store64(raw + 4, cmd->devt);
    Store64(raw + 12, cmd->seq_num);
    Store32(raw + 20, static_cast<uint32_t>(cmd->timestamp));
    Store16(raw + 24, cmd->mask);

    // The AIX attribute value is always copied plainly, never through the
    // callback. NOOP and unknown codes write the header only.
    Writer w(raw + FLR_JRN_HDR_SIZE, cmd->cmd == FLR_JRN_SETXATTR_AIX ? nullptr : copy, context);
    VisitBody(w, cmd->cmd, cmd->u);
    Store24(raw + 1, static_cast<uint32_t>(w.pos() - raw));
    return w.status();
}

// The plain form, without a copy callback. The status is dropped because, with no callback, it can
// only report a null argument.
void encodeRawCmd(const FlrJrnCommandRaw* cmd, unsigned char* raw) {
    __encodeRawCmd(cmd, raw, nullptr, 0);
}

void printRawCmd(char* buf, int size, const FlrJrnCommandRaw* cmd) {
    if (buf == nullptr || size < 1) return;
    if (cmd == nullptr) {
        buf[0] = '\0';
        return;
    }
    Appender out(buf, size);
    const uint32_t code = cmd->cmd;
    out.Add("cmd.............. %s", KnownCode(code) ? kCommandNames[code] : "UNKNOWN");
    out.Add("\ntimestamp........ %ld", static_cast<long>(cmd->timestamp));
    out.Add("\nseq_num.......... %lld", LL(cmd->seq_num));
    out.Add("\ndevt............. 0x%llx", static_cast<unsigned long long>(cmd->devt));
    out.Add("\nmask............. 0x%02x", cmd->mask);
    Printer p(out);
    VisitBody(p, code, cmd->u);
    buf[size - 1] = '\0';
}

}  // extern "C"
