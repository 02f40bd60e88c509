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
//   SNAP          job_id:u64 job_token:string set_id:u64
//   SETATTR       fid mode_valid uid_valid gid_valid atime_valid mtime_valid
//                 ctime_valid size_valid blocks_valid (u8 each) mode:u32
//                 uid:u64 gid:u64 atime:time mtime:time ctime:time size:u64 blocks:u64
//   WRITE/TWRITE  fid offset:u64 size:u32 data:block(size)
//   CREATE        par_fid fid short_name:string mode:u32 uid:u64 gid:u64 atime:time mtime:time rdev:u64
//   MKDIR         par_fid fid short_name:string mode:u32 uid:u64 gid:u64 atime:time mtime:time
//   REMOVE        par_fid short_name:string file_fid nlink:u32
//   RMDIR         dir_fid par_fid short_name:string
//   LINK          src_fid dst_par_fid dst_short_name:string
//   SYMLINK       src_name:string dst_par_fid dst_short_name:string dst_fid uid:u64 gid:u64
//   RENAME        src_fid src_par_fid src_short_name:string dst_fid_valid:u8 dst_fid
//                 dst_par_fid dst_short_name:string
//   EXT2_SETFLAGS fid flags:u32
//   SET_ACL       fid data_len:u32 data:block(data_len)
//   SETXATTR(_AIX) fid flags:u32 attr_name:string attr_len:u32 value:block(attr_len)
//   RMXATTR(_AIX) fid attr_name:string
//   STUB          fid meta:string
//   UNSTUB        fid
//   WRITE_DDR     fid offset:u64 size:u32
//   FCLEAR        fid offset:u64 length:u64
//   TXTMSG        msg:string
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

// Smallest body of each known code: its fixed fields plus one NUL per
// string, blocks empty (the length formula with every L and count 0).
const uint8_t kMinBody[FLR_JRN_TXTMSG + 1] = {
    0,  17, 92, 0,  36, 93, 85, 53, 49, 49, 66, 99,
    28, 28, 33, 25, 25, 24, 36, 36, 40, 33, 25, 1,
};

// Walks a body. Fixed-width fields are read unchecked. The bounded walk
// keeps the invariant "the bytes left hold at least the smallest rest of
// the body": decodeRawCmdBounded establishes it with kMinBody, fixed fields
// keep it, and Str and Block check it with `rest`, the smallest size of
// the fields after them. The plain walk trusts the record.
template <bool kBounded>
class Reader {
public:
    // The plain walk does not look at end, so decodeRawCmd passes null for it.
    Reader(const unsigned char* pos, const unsigned char* end) : pos_(pos), end_(end) {}

    void U8(uint8_t* v) { *v = *pos_++; }
    // For a flag that takes one byte on the wire but a 32-bit field in the structure.
    void U8To32(uint32_t* v) { *v = *pos_++; }
    void U32(uint32_t* v) {
        *v = Load32(pos_);
        pos_ += 4;
    }
    // For time fields, which are 32 bits on the wire and 64 in the structure. The value is widened
    // without a sign, so 0x80000000 becomes 2147483648 and not a negative number.
    void U32To64(uint64_t* v) {
        *v = Load32(pos_);
        pos_ += 4;
    }
    void U64(uint64_t* v) {
        *v = Load64(pos_);
        pos_ += 8;
    }
    void Time(FlrJrnTimeRaw* t) {
        U32To64(&t->tv_sec);
        U32To64(&t->tv_nsec);
    }
    void Fid(fsf_fid* f) {
        // Copied as opaque bytes with no swap. The size of fsf_fid must be the 24 bytes of the
        // wire format, or every later field would be read from the wrong place.
        memcpy(f, pos_, sizeof(fsf_fid));
        pos_ += sizeof(fsf_fid);
    }
    // Points *s at the string inside the record, without a copy. The bounded form searches for the
    // NUL only in the part that leaves rest bytes over, so a string that would eat into the later
    // fields is refused. On failure neither *s nor the position changes.
    bool Str(const char** s, size_t rest) {
        size_t n;
        if (kBounded) {
            // The invariant guarantees at least rest + 1 bytes are left.
            size_t room = static_cast<size_t>(end_ - pos_) - rest;
            const void* nul = memchr(pos_, 0, room);
            if (nul == nullptr) return false;
            n = static_cast<size_t>(static_cast<const unsigned char*>(nul) - pos_);
        } else {
            (void)rest;
            n = strlen(reinterpret_cast<const char*>(pos_));
        }
        *s = reinterpret_cast<const char*>(pos_);
        // Steps over the NUL as well, to the first byte of the next field.
        pos_ += n + 1;
        return true;
    }
    // A data block is the last field of its body; the plain walk does not
    // step over it because nothing follows.
    bool Block(const unsigned char** b, uint32_t n) {
        *b = pos_;
        if (kBounded) {
            // Compares the count with the bytes left, instead of adding it to the pointer, so a
            // huge count can't wrap around and pass. A count equal to the bytes left is accepted.
            if (static_cast<size_t>(end_ - pos_) < n) return false;
            pos_ += n;
        }
        return true;
    }
    // The bounded decoder compares this with the record's end to find unread bytes.
    const unsigned char* pos() const { return pos_; }

private:
    const unsigned char* pos_;
    const unsigned char* end_;
};

// Returns false when a string or block does not fit (bounded walk only).
template <bool kBounded>
bool DecodeBody(Reader<kBounded>& r, FlrJrnCommandRaw* cmd) {
    // The calls in each case are the wire format itself: their order must match the record and the
    // encoder. A string's rest argument must equal the smallest size of the fields after it, or
    // the unchecked fixed-width reads that follow lose their guarantee.
    switch (cmd->cmd) {
    case FLR_JRN_NOOP:
        // There is no body to read; clearing one byte gives the union a defined first byte without
        // paying for the whole of it.
        memset(&cmd->u, 0, 1);
        return true;
    case FLR_JRN_SNAP: {
        FlrJrnSnapRaw& b = cmd->u.snap;
        r.U64(&b.job_id);
        // Only the 8-byte set_id follows the token.
        if (!r.Str(&b.job_token, 8)) return false;
        r.U64(&b.set_id);
        return true;
    }
    case FLR_JRN_SETATTR: {
        FlrJrnSetAttrRaw& b = cmd->u.setattr;
        // Every field has a fixed width, 92 bytes in all, so the minimum size check already covers
        // the whole body and nothing can fail here.
        r.Fid(&b.fid);
        r.U8(&b.mode_valid);
        r.U8(&b.uid_valid);
        r.U8(&b.gid_valid);
        r.U8(&b.atime_valid);
        r.U8(&b.mtime_valid);
        r.U8(&b.ctime_valid);
        r.U8(&b.size_valid);
        r.U8(&b.blocks_valid);
        r.U32(&b.mode);
        r.U64(&b.uid);
        r.U64(&b.gid);
        r.Time(&b.atime);
        r.Time(&b.mtime);
        r.Time(&b.ctime);
        r.U64(&b.size);
        r.U64(&b.blocks);
        return true;
    }
    case FLR_JRN_WRITE:
    case FLR_JRN_TWRITE: {
        FlrJrnWriteRaw& b = cmd->u.write;
        r.Fid(&b.fid);
        r.U64(&b.offset);
        r.U32(&b.size);
        // The count comes from the record itself. The bounded walk checks that this many bytes are
        // left, while the plain walk just sets the pointer.
        return r.Block(&b.data, b.size);
    }
    case FLR_JRN_CREATE: {
        FlrJrnCreateRaw& b = cmd->u.create;
        r.Fid(&b.par_fid);
        r.Fid(&b.fid);
        // The rest is mode 4, uid and gid 16, two times 16 and rdev 8, together 44. In a minimal
        // body of 93 bytes, 45 are left after the two fids, so the search covers one byte and only
        // an empty name fits.
        if (!r.Str(&b.short_name, 44)) return false;
        r.U32(&b.mode);
        r.U64(&b.uid);
        r.U64(&b.gid);
        r.Time(&b.atime);
        r.Time(&b.mtime);
        r.U64(&b.rdev);
        return true;
    }
    case FLR_JRN_MKDIR: {
        FlrJrnMkDirRaw& b = cmd->u.mkdir;
        r.Fid(&b.par_fid);
        r.Fid(&b.fid);
        // The same tail as in a create record without the 8-byte rdev, so 44 - 8 = 36.
        if (!r.Str(&b.short_name, 36)) return false;
        r.U32(&b.mode);
        r.U64(&b.uid);
        r.U64(&b.gid);
        r.Time(&b.atime);
        r.Time(&b.mtime);
        return true;
    }
    case FLR_JRN_REMOVE: {
        FlrJrnRemoveRaw& b = cmd->u.remove;
        r.Fid(&b.par_fid);
        // A fid of 24 bytes and the 4-byte link count follow the name.
        if (!r.Str(&b.short_name, 28)) return false;
        r.Fid(&b.file_fid);
        r.U32(&b.nlink);
        return true;
    }
    case FLR_JRN_RMDIR: {
        FlrJrnRmDirRaw& b = cmd->u.rmdir;
        r.Fid(&b.dir_fid);
        r.Fid(&b.par_fid);
        // The name ends the body, so it may use all the bytes that are left.
        return r.Str(&b.short_name, 0);
    }
    case FLR_JRN_LINK: {
        FlrJrnLinkRaw& b = cmd->u.link;
        r.Fid(&b.src_fid);
        r.Fid(&b.dst_par_fid);
        return r.Str(&b.dst_short_name, 0);
    }
    case FLR_JRN_SYMLINK: {
        FlrJrnSymLinkRaw& b = cmd->u.symlink;
        // After the first string come a fid, a second string of at least its NUL, and 40 bytes
        // made up of a fid, uid and gid. The second string then has to leave just those 40.
        if (!r.Str(&b.src_name, 24 + 1 + 40)) return false;
        r.Fid(&b.dst_par_fid);
        if (!r.Str(&b.dst_short_name, 40)) return false;
        r.Fid(&b.dst_fid);
        r.U64(&b.uid);
        r.U64(&b.gid);
        return true;
    }
    case FLR_JRN_RENAME: {
        FlrJrnRenameRaw& b = cmd->u.rename;
        r.Fid(&b.src_fid);
        r.Fid(&b.src_par_fid);
        // Counts the flag byte, two fids and the NUL of the destination name, 50 bytes in all.
        if (!r.Str(&b.src_short_name, 1 + 48 + 1)) return false;
        r.U8To32(&b.dst_fid_valid);
        // The destination fid takes its 24 bytes even when the flag is 0, so it is read in either
        // case.
        r.Fid(&b.dst_fid);
        r.Fid(&b.dst_par_fid);
        return r.Str(&b.dst_short_name, 0);
    }
    case FLR_JRN_EXT2_SETFLAGS: {
        FlrJrnExt2SetFlagsRaw& b = cmd->u.ext2_setflags;
        r.Fid(&b.fid);
        r.U32(&b.flags);
        return true;
    }
    case FLR_JRN_SET_ACL: {
        FlrJrnSetAclRaw& b = cmd->u.set_acl;
        r.Fid(&b.fid);
        r.U32(&b.data_len);
        return r.Block(&b.data, b.data_len);
    }
    case FLR_JRN_SETXATTR:
    case FLR_JRN_SETXATTR_AIX: {
        FlrJrnSetXattrRaw& b = cmd->u.setxattr;
        r.Fid(&b.fid);
        r.U32(&b.flags);
        // Reserves the 4 bytes of attr_len, which can then be read unchecked before the value is
        // tested against it.
        if (!r.Str(&b.attr_name, 4)) return false;
        r.U32(&b.attr_len);
        return r.Block(&b.attr_value, b.attr_len);
    }
    case FLR_JRN_RMXATTR:
    case FLR_JRN_RMXATTR_AIX: {
        FlrJrnRmXattrRaw& b = cmd->u.rmxattr;
        r.Fid(&b.fid);
        return r.Str(&b.attr_name, 0);
    }
    case FLR_JRN_STUB: {
        FlrJrnStubRaw& b = cmd->u.stub;
        r.Fid(&b.fid);
        return r.Str(&b.meta, 0);
    }
    case FLR_JRN_UNSTUB:
        r.Fid(&cmd->u.unstub.fid);
        return true;
    case FLR_JRN_WRITE_DDR: {
        FlrJrnWriteDdrRaw& b = cmd->u.write_ddr;
        r.Fid(&b.fid);
        r.U64(&b.offset);
        r.U32(&b.size);
        return true;
    }
    case FLR_JRN_FCLEAR: {
        FlrJrnFClearRaw& b = cmd->u.fclear;
        r.Fid(&b.fid);
        r.U64(&b.offset);
        r.U64(&b.length);
        return true;
    }
    case FLR_JRN_TXTMSG:
        return r.Str(&cmd->u.txtmsg.msg, 0);
    // Both decoders refuse unknown codes before they get here.
    default:
        return false;
    }
}

// The size of a string on the wire, its NUL included. The pointer must not be null.
inline uint32_t StrSize(const char* s) { return static_cast<uint32_t>(strlen(s)) + 1; }

// The encoder's counterpart of Reader. It does no bounds checks, so the buffer must have room for
// the whole record; getRawCmdSize gives that size for a known command.
class Writer {
public:
    explicit Writer(unsigned char* pos) : pos_(pos) {}

    // Keeps the low byte, which suits both the one-byte flags and the 32-bit dst_fid_valid.
    void U8(uint32_t v) { *pos_++ = static_cast<unsigned char>(v); }
    void U32(uint32_t v) {
        Store32(pos_, v);
        pos_ += 4;
    }
    // 64-bit fields with a 32-bit wire value keep their low 32 bits.
    void U64As32(uint64_t v) { U32(static_cast<uint32_t>(v)); }
    void U64(uint64_t v) {
        Store64(pos_, v);
        pos_ += 8;
    }
    void Time(const FlrJrnTimeRaw& t) {
        // Both parts of a time are narrowed to 32 bits, which loses nothing for a value that came
        // from a decoded record.
        U64As32(t.tv_sec);
        U64As32(t.tv_nsec);
    }
    void Fid(const fsf_fid& f) {
        memcpy(pos_, &f, sizeof(fsf_fid));
        pos_ += sizeof(fsf_fid);
    }
    void Str(const char* s) {
        // The NUL is copied too, since it is the only thing that marks the end of the string for a
        // decoder.
        size_t n = strlen(s) + 1;
        memcpy(pos_, s, n);
        pos_ += n;
    }
    // Copies a data block, through copy when one is given; *status takes
    // the callback's result.
    void Block(const unsigned char* src, uint32_t n, FlrJrnCopyFunc copy, uint64_t context,
               int* status) {
        // A callback is called even for an empty block. The plain copy skips that case, because
        // memcpy must not be given a null source even for zero bytes.
        if (copy != nullptr) {
            *status = copy(pos_, src, n, context);
        } else if (n > 0) {
            memcpy(pos_, src, n);
        }
        // The position moves on whatever the callback returned, so the length written at the end
        // still counts the whole block.
        pos_ += n;
    }
    unsigned char* pos() const { return pos_; }

private:
    unsigned char* pos_;
};

// Appends printf-formatted text to a fixed buffer, cutting it at the end.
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

private:
    char* buf_;
    size_t size_;
    size_t pos_ = 0;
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

// fid2hex into a stack buffer, for one printf argument.
struct Hex {
    // Used as a temporary inside a call, it lives until that call has returned, so the text is
    // still there when it is formatted. The array holds two digits for each of the 24 bytes and a
    // NUL.
    explicit Hex(const fsf_fid& f) { fid2hex(&f, text); }
    char text[49];
};

// These three casts give printf the exact types its format letters expect. A value with the top
// bit set prints as negative.
inline long L(uint64_t v) { return static_cast<long>(v); }
inline long long LL(uint64_t v) { return static_cast<long long>(v); }
inline int I(uint32_t v) { return static_cast<int>(v); }

// The lines CREATE and MKDIR share (MKDIR is CREATE without rdev).
template <typename T>
void PrintCreateLike(Appender& out, const T& b) {
    // A template, because the two record types are separate structures that merely have these
    // field names in common.
    out.Add("\npar_fid.......... %s", Hex(b.par_fid).text);
    out.Add("\nfid.............. %s", Hex(b.fid).text);
    out.Add("\nshort_name....... %s", b.short_name);
    out.Add("\nmode............. %o", b.mode);
    out.Add("\nuid.............. %lld", LL(b.uid));
    out.Add("\ngid.............. %lld", LL(b.gid));
    out.Add("\natime............ (%ld, %ld)", L(b.atime.tv_sec), L(b.atime.tv_nsec));
    out.Add("\nmtime............ (%ld, %ld)", L(b.mtime.tv_sec), L(b.mtime.tv_nsec));
}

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

// For records whose layout is already known to be sound: neither the len field nor any count is
// checked. Returns 0, or -1 for a null argument or an unknown code; in the latter case the header
// fields have already been filled.
int decodeRawCmd(const unsigned char* raw, FlrJrnCommandRaw* cmd) {
    if (raw == nullptr || cmd == nullptr) return -1;
    DecodeHdrFields(raw, cmd);
    if (!KnownCode(cmd->cmd)) return -1;
    Reader<false> r(raw + FLR_JRN_HDR_SIZE, nullptr);
    // The result can be ignored: in the plain walk strings and blocks always succeed, and the
    // unknown codes were refused above.
    DecodeBody(r, cmd);
    return 0;
}

// For records from a buffer of avail bytes, which may hold more than this one record. On -1 the
// command may be partly filled and must not be used.
int decodeRawCmdBounded(const unsigned char* raw, size_t avail, FlrJrnCommandRaw* cmd) {
    // The header has to fit before its code and length can be read.
    if (raw == nullptr || cmd == nullptr || avail < FLR_JRN_HDR_SIZE) return -1;
    DecodeHdrFields(raw, cmd);
    if (!KnownCode(cmd->cmd)) return -1;
    uint32_t len = HdrLen(raw);
    // The code was checked first because it is the index into kMinBody. This test sets up the
    // walk's guarantee: a remove record needs at least 26 + 53 = 79 bytes, so one with len 78 is
    // refused.
    if (len > avail || len < FLR_JRN_HDR_SIZE + static_cast<uint32_t>(kMinBody[cmd->cmd])) return -1;
    const unsigned char* end = raw + len;
    // The walk ends at the record's own length and not at avail, so it can't run into a record
    // that follows.
    Reader<true> r(raw + FLR_JRN_HDR_SIZE, end);
    if (!DecodeBody(r, cmd)) return -1;
    // A body shorter than len means the length or a count is wrong.
    return r.pos() == end ? 0 : -1;
}

// Computes the encoded size from the body, as the command keeps no length. Each constant is the
// 26-byte header plus the fixed fields, and strings and blocks are added to it. Returns 0 for null
// or an unknown code, a value no known command gives.
uint32_t getRawCmdSize(const FlrJrnCommandRaw* cmd) {
    if (cmd == nullptr) return 0;
    const uint32_t h = FLR_JRN_HDR_SIZE;
    switch (cmd->cmd) {
    case FLR_JRN_NOOP:
        return h;
    case FLR_JRN_SNAP:
        return h + 16 + StrSize(cmd->u.snap.job_token);
    case FLR_JRN_SETATTR:
        // The header's 26 bytes plus the fixed body of 92.
        return 118;
    case FLR_JRN_WRITE:
    case FLR_JRN_TWRITE:
        return 62 + cmd->u.write.size;
    case FLR_JRN_CREATE:
        // 26 + 48 for two fids + 44 for the fields after the name make 118. A name of "ab" adds 3
        // with its NUL, so the record takes 121 bytes.
        return 118 + StrSize(cmd->u.create.short_name);
    case FLR_JRN_MKDIR:
        return 110 + StrSize(cmd->u.mkdir.short_name);
    case FLR_JRN_REMOVE:
        return 78 + StrSize(cmd->u.remove.short_name);
    case FLR_JRN_RMDIR:
        return 74 + StrSize(cmd->u.rmdir.short_name);
    case FLR_JRN_LINK:
        return 74 + StrSize(cmd->u.link.dst_short_name);
    case FLR_JRN_SYMLINK:
        // 26 for the header, 48 for two fids and 16 for uid and gid make 90; the two strings are
        // added with their NULs.
        return 90 + StrSize(cmd->u.symlink.src_name) + StrSize(cmd->u.symlink.dst_short_name);
    case FLR_JRN_RENAME:
        // 26 for the header, 96 for four fids and 1 for the flag byte.
        return 123 + StrSize(cmd->u.rename.src_short_name) + StrSize(cmd->u.rename.dst_short_name);
    case FLR_JRN_EXT2_SETFLAGS:
        return 54;
    case FLR_JRN_SET_ACL:
        return 54 + cmd->u.set_acl.data_len;
    case FLR_JRN_SETXATTR:
    case FLR_JRN_SETXATTR_AIX:
        // The 58 covers the header, the fid, the flags and the attr_len field; the name and the
        // value come on top.
        return 58 + StrSize(cmd->u.setxattr.attr_name) + cmd->u.setxattr.attr_len;
    case FLR_JRN_RMXATTR:
    case FLR_JRN_RMXATTR_AIX:
        return 50 + StrSize(cmd->u.rmxattr.attr_name);
    case FLR_JRN_STUB:
        return 50 + StrSize(cmd->u.stub.meta);
    case FLR_JRN_UNSTUB:
        return 50;
    case FLR_JRN_WRITE_DDR:
        return 62;
    case FLR_JRN_FCLEAR:
        return 66;
    case FLR_JRN_TXTMSG:
        return h + StrSize(cmd->u.txtmsg.msg);
    default:
        return 0;
    }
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

// Writes header and body into raw, which must hold getRawCmdSize bytes for a known command.
// Without a callback the data blocks are copied with memcpy; with one, context is handed to it
// unchanged. Returns -1 for a null argument, otherwise the callback's result, or 0 if it was not
// called.
int __encodeRawCmd(const FlrJrnCommandRaw* cmd, unsigned char* raw, FlrJrnCopyFunc copy,
                   uint64_t context) {
    if (cmd == nullptr || raw == nullptr) return -1;
    raw[0] = static_cast<unsigned char>(cmd->cmd);
    // A placeholder: the real length is known only after the body has been written.
    Store24(raw + 1, 0);
    Store64(raw + 4, cmd->devt);
    Store64(raw + 12, cmd->seq_num);
    Store32(raw + 20, static_cast<uint32_t>(cmd->timestamp));
    Store16(raw + 24, cmd->mask);

    Writer w(raw + FLR_JRN_HDR_SIZE);
    int status = 0;
    switch (cmd->cmd) {
    case FLR_JRN_SNAP: {
        const FlrJrnSnapRaw& b = cmd->u.snap;
        w.U64(b.job_id);
        w.Str(b.job_token);
        w.U64(b.set_id);
        break;
    }
    case FLR_JRN_SETATTR: {
        const FlrJrnSetAttrRaw& b = cmd->u.setattr;
        w.Fid(b.fid);
        w.U8(b.mode_valid);
        w.U8(b.uid_valid);
        w.U8(b.gid_valid);
        w.U8(b.atime_valid);
        w.U8(b.mtime_valid);
        w.U8(b.ctime_valid);
        w.U8(b.size_valid);
        w.U8(b.blocks_valid);
        w.U32(b.mode);
        w.U64(b.uid);
        w.U64(b.gid);
        w.Time(b.atime);
        w.Time(b.mtime);
        w.Time(b.ctime);
        w.U64(b.size);
        w.U64(b.blocks);
        break;
    }
    case FLR_JRN_WRITE:
    case FLR_JRN_TWRITE: {
        const FlrJrnWriteRaw& b = cmd->u.write;
        w.Fid(b.fid);
        w.U64(b.offset);
        // The count must come directly before its data, as the decoder reads it to learn how long
        // the block is.
        w.U32(b.size);
        w.Block(b.data, b.size, copy, context, &status);
        break;
    }
    case FLR_JRN_CREATE: {
        const FlrJrnCreateRaw& b = cmd->u.create;
        w.Fid(b.par_fid);
        w.Fid(b.fid);
        w.Str(b.short_name);
        w.U32(b.mode);
        w.U64(b.uid);
        w.U64(b.gid);
        w.Time(b.atime);
        w.Time(b.mtime);
        w.U64(b.rdev);
        break;
    }
    case FLR_JRN_MKDIR: {
        const FlrJrnMkDirRaw& b = cmd->u.mkdir;
        w.Fid(b.par_fid);
        w.Fid(b.fid);
        w.Str(b.short_name);
        w.U32(b.mode);
        w.U64(b.uid);
        w.U64(b.gid);
        w.Time(b.atime);
        w.Time(b.mtime);
        break;
    }
    case FLR_JRN_REMOVE: {
        const FlrJrnRemoveRaw& b = cmd->u.remove;
        w.Fid(b.par_fid);
        w.Str(b.short_name);
        w.Fid(b.file_fid);
        w.U32(b.nlink);
        break;
    }
    case FLR_JRN_RMDIR: {
        const FlrJrnRmDirRaw& b = cmd->u.rmdir;
        w.Fid(b.dir_fid);
        w.Fid(b.par_fid);
        w.Str(b.short_name);
        break;
    }
    case FLR_JRN_LINK: {
        const FlrJrnLinkRaw& b = cmd->u.link;
        w.Fid(b.src_fid);
        w.Fid(b.dst_par_fid);
        w.Str(b.dst_short_name);
        break;
    }
    case FLR_JRN_SYMLINK: {
        const FlrJrnSymLinkRaw& b = cmd->u.symlink;
        w.Str(b.src_name);
        w.Fid(b.dst_par_fid);
        w.Str(b.dst_short_name);
        w.Fid(b.dst_fid);
        w.U64(b.uid);
        w.U64(b.gid);
        break;
    }
    case FLR_JRN_RENAME: {
        const FlrJrnRenameRaw& b = cmd->u.rename;
        w.Fid(b.src_fid);
        w.Fid(b.src_par_fid);
        w.Str(b.src_short_name);
        // Narrowed to one byte here and widened again by the decoder's U8To32.
        w.U8(b.dst_fid_valid);
        // Written even when the flag is 0, since the format gives this field a fixed place.
        w.Fid(b.dst_fid);
        w.Fid(b.dst_par_fid);
        w.Str(b.dst_short_name);
        break;
    }
    case FLR_JRN_EXT2_SETFLAGS: {
        const FlrJrnExt2SetFlagsRaw& b = cmd->u.ext2_setflags;
        w.Fid(b.fid);
        w.U32(b.flags);
        break;
    }
    case FLR_JRN_SET_ACL: {
        const FlrJrnSetAclRaw& b = cmd->u.set_acl;
        w.Fid(b.fid);
        w.U32(b.data_len);
        w.Block(b.data, b.data_len, copy, context, &status);
        break;
    }
    case FLR_JRN_SETXATTR:
    case FLR_JRN_SETXATTR_AIX: {
        const FlrJrnSetXattrRaw& b = cmd->u.setxattr;
        w.Fid(b.fid);
        w.U32(b.flags);
        w.Str(b.attr_name);
        w.U32(b.attr_len);
        // The AIX value is always copied plainly, never through the callback.
        w.Block(b.attr_value, b.attr_len, cmd->cmd == FLR_JRN_SETXATTR ? copy : nullptr, context,
                &status);
        break;
    }
    case FLR_JRN_RMXATTR:
    case FLR_JRN_RMXATTR_AIX: {
        const FlrJrnRmXattrRaw& b = cmd->u.rmxattr;
        w.Fid(b.fid);
        w.Str(b.attr_name);
        break;
    }
    case FLR_JRN_STUB: {
        const FlrJrnStubRaw& b = cmd->u.stub;
        w.Fid(b.fid);
        w.Str(b.meta);
        break;
    }
    case FLR_JRN_UNSTUB:
        w.Fid(cmd->u.unstub.fid);
        break;
    case FLR_JRN_WRITE_DDR: {
        const FlrJrnWriteDdrRaw& b = cmd->u.write_ddr;
        w.Fid(b.fid);
        w.U64(b.offset);
        w.U32(b.size);
        break;
    }
    case FLR_JRN_FCLEAR: {
        const FlrJrnFClearRaw& b = cmd->u.fclear;
        w.Fid(b.fid);
        w.U64(b.offset);
        w.U64(b.length);
        break;
    }
    case FLR_JRN_TXTMSG:
        w.Str(cmd->u.txtmsg.msg);
        break;
    default:
        // NOOP and unknown codes: header only.
        break;
    }
    // Taken from the writer's final position, so it covers the header and whatever the switch
    // wrote. For a command without a body it is 26.
    Store24(raw + 1, static_cast<uint32_t>(w.pos() - raw));
    return status;
}

// The plain form, without a copy callback. The status is dropped because, with no callback, it can
// only report a null argument.
void encodeRawCmd(const FlrJrnCommandRaw* cmd, unsigned char* raw) {
    __encodeRawCmd(cmd, raw, nullptr, 0);
}

// Produces one labelled line per field, with no newline after the last, and cuts the text to fit
// the buffer. Strings and data are read through the command's pointers, so the record it was
// decoded from must still be in memory.
void printRawCmd(char* buf, int size, const FlrJrnCommandRaw* cmd) {
    if (buf == nullptr || size < 1) return;
    if (cmd == nullptr) {
        // The caller still gets a valid, empty string.
        buf[0] = '\0';
        return;
    }
    Appender out(buf, size);
    const uint32_t code = cmd->cmd;
    // The check must come before the lookup, since the command structure could hold a code beyond
    // the table's end.
    out.Add("cmd.............. %s", KnownCode(code) ? kCommandNames[code] : "UNKNOWN");
    out.Add("\ntimestamp........ %ld", static_cast<long>(cmd->timestamp));
    out.Add("\nseq_num.......... %lld", LL(cmd->seq_num));
    out.Add("\ndevt............. 0x%llx", static_cast<unsigned long long>(cmd->devt));
    out.Add("\nmask............. 0x%02x", cmd->mask);

    switch (code) {
    case FLR_JRN_SNAP: {
        const FlrJrnSnapRaw& b = cmd->u.snap;
        out.Add("\njob_id........... %lld", LL(b.job_id));
        out.Add("\njob_token........ %s", b.job_token);
        out.Add("\nset_id........... %lld", LL(b.set_id));
        break;
    }
    case FLR_JRN_SETATTR: {
        const FlrJrnSetAttrRaw& b = cmd->u.setattr;
        out.Add("\nfid.............. %s", Hex(b.fid).text);
        out.Add("\nmode_valid....... %d", b.mode_valid);
        out.Add("\nuid_valid........ %d", b.uid_valid);
        out.Add("\ngid_valid........ %d", b.gid_valid);
        out.Add("\natime_valid...... %d", b.atime_valid);
        out.Add("\nmtime_valid...... %d", b.mtime_valid);
        out.Add("\nctime_valid...... %d", b.ctime_valid);
        out.Add("\nsize_valid....... %d", b.size_valid);
        out.Add("\nblocks_valid..... %d", b.blocks_valid);
        out.Add("\nmode............. %o", b.mode);
        out.Add("\nuid.............. %lld", LL(b.uid));
        out.Add("\ngid.............. %lld", LL(b.gid));
        out.Add("\natime............ (%ld, %ld)", L(b.atime.tv_sec), L(b.atime.tv_nsec));
        out.Add("\nmtime............ (%ld, %ld)", L(b.mtime.tv_sec), L(b.mtime.tv_nsec));
        out.Add("\nctime............ (%ld, %ld)", L(b.ctime.tv_sec), L(b.ctime.tv_nsec));
        out.Add("\nsize............. %lld", LL(b.size));
        out.Add("\nblocks........... %lld", LL(b.blocks));
        break;
    }
    case FLR_JRN_WRITE:
    case FLR_JRN_TWRITE: {
        const FlrJrnWriteRaw& b = cmd->u.write;
        // Preview: up to 60 data bytes, always followed by "...".
        char preview[64];
        // Zeroing all 64 bytes supplies the terminator: 60 data bytes and 3 dots fill indexes 0 to
        // 62, and index 63 stays zero.
        memset(preview, 0, sizeof(preview));
        // The cap keeps the copy within the preview. A block of 5 bytes gives those 5 and the
        // dots.
        uint32_t n = b.size < 60 ? b.size : 60;
        if (n > 0) memcpy(preview, b.data, n);
        memcpy(preview + n, "...", 3);
        out.Add("\nfid.............. %s", Hex(b.fid).text);
        out.Add("\noffset........... %lld", LL(b.offset));
        out.Add("\nsize............. %d", I(b.size));
        // Data is printed as text, so a zero byte in it ends the line early.
        out.Add("\ndata............. %s", preview);
        break;
    }
    case FLR_JRN_CREATE:
        PrintCreateLike(out, cmd->u.create);
        // The one field a create record has beyond those shared with mkdir, printed last as it is
        // on the wire.
        out.Add("\nrdev............. 0x%llx", static_cast<unsigned long long>(cmd->u.create.rdev));
        break;
    case FLR_JRN_MKDIR:
        PrintCreateLike(out, cmd->u.mkdir);
        break;
    case FLR_JRN_REMOVE: {
        const FlrJrnRemoveRaw& b = cmd->u.remove;
        out.Add("\npar_fid.......... %s", Hex(b.par_fid).text);
        out.Add("\nshort_name....... %s", b.short_name);
        out.Add("\nfile_fid......... %s", Hex(b.file_fid).text);
        out.Add("\nnlink............ %d", I(b.nlink));
        break;
    }
    case FLR_JRN_RMDIR: {
        const FlrJrnRmDirRaw& b = cmd->u.rmdir;
        out.Add("\ndir_fid.......... %s", Hex(b.dir_fid).text);
        out.Add("\npar_fid.......... %s", Hex(b.par_fid).text);
        out.Add("\nshort_name....... %s", b.short_name);
        break;
    }
    case FLR_JRN_LINK: {
        const FlrJrnLinkRaw& b = cmd->u.link;
        out.Add("\nsrc_fid.......... %s", Hex(b.src_fid).text);
        out.Add("\ndst_par_fid...... %s", Hex(b.dst_par_fid).text);
        out.Add("\ndst_short_name... %s", b.dst_short_name);
        break;
    }
    case FLR_JRN_SYMLINK: {
        const FlrJrnSymLinkRaw& b = cmd->u.symlink;
        out.Add("\nsrc_name......... %s", b.src_name);
        out.Add("\ndst_par_fid...... %s", Hex(b.dst_par_fid).text);
        out.Add("\ndst_short_name... %s", b.dst_short_name);
        out.Add("\ndst_fid.......... %s", Hex(b.dst_fid).text);
        out.Add("\nuid.............. %lld", LL(b.uid));
        out.Add("\ngid.............. %lld", LL(b.gid));
        break;
    }
    case FLR_JRN_RENAME: {
        const FlrJrnRenameRaw& b = cmd->u.rename;
        out.Add("\nsrc_fid.......... %s", Hex(b.src_fid).text);
        out.Add("\nsrc_par_fid...... %s", Hex(b.src_par_fid).text);
        out.Add("\nsrc_short_name... %s", b.src_short_name);
        out.Add("\ndst_fid_valid.... %d", I(b.dst_fid_valid));
        out.Add("\ndst_fid.......... %s", Hex(b.dst_fid).text);
        out.Add("\ndst_par_fid...... %s", Hex(b.dst_par_fid).text);
        out.Add("\ndst_short_name... %s", b.dst_short_name);
        break;
    }
    case FLR_JRN_EXT2_SETFLAGS: {
        const FlrJrnExt2SetFlagsRaw& b = cmd->u.ext2_setflags;
        out.Add("\nfid.............. %s", Hex(b.fid).text);
        out.Add("\nflags............ 0x%x", b.flags);
        break;
    }
    case FLR_JRN_SET_ACL: {
        const FlrJrnSetAclRaw& b = cmd->u.set_acl;
        out.Add("\nfid.............. %s", Hex(b.fid).text);
        // Only the length is printed, because the ACL data is a binary block with no terminator.
        out.Add("\ndata_len......... %d", I(b.data_len));
        break;
    }
    case FLR_JRN_SETXATTR:
    case FLR_JRN_SETXATTR_AIX: {
        const FlrJrnSetXattrRaw& b = cmd->u.setxattr;
        out.Add("\nfid.............. %s", Hex(b.fid).text);
        out.Add("\nflags............ %d", I(b.flags));
        out.Add("\nattr_name........ %s", b.attr_name);
        // As with the ACL, the value itself is left out, since it may be binary and has no NUL to
        // stop at.
        out.Add("\nattr_len......... %d", I(b.attr_len));
        break;
    }
    case FLR_JRN_RMXATTR:
    case FLR_JRN_RMXATTR_AIX: {
        const FlrJrnRmXattrRaw& b = cmd->u.rmxattr;
        out.Add("\nfid.............. %s", Hex(b.fid).text);
        out.Add("\nattr_name........ %s", b.attr_name);
        break;
    }
    case FLR_JRN_STUB: {
        const FlrJrnStubRaw& b = cmd->u.stub;
        out.Add("\nfid.............. %s", Hex(b.fid).text);
        out.Add("\nmeta............. %s", b.meta);
        break;
    }
    case FLR_JRN_UNSTUB:
        out.Add("\nfid.............. %s", Hex(cmd->u.unstub.fid).text);
        break;
    case FLR_JRN_WRITE_DDR: {
        const FlrJrnWriteDdrRaw& b = cmd->u.write_ddr;
        out.Add("\nfid.............. %s", Hex(b.fid).text);
        out.Add("\noffset........... %lld", LL(b.offset));
        out.Add("\nsize............. %d", I(b.size));
        break;
    }
    case FLR_JRN_FCLEAR: {
        const FlrJrnFClearRaw& b = cmd->u.fclear;
        out.Add("\nfid.............. %s", Hex(b.fid).text);
        out.Add("\noffset........... %lld", LL(b.offset));
        out.Add("\nlength........... %lld", LL(b.length));
        break;
    }
    case FLR_JRN_TXTMSG:
        out.Add("\nmsg.............. %s", cmd->u.txtmsg.msg);
        break;
    // A command without a body ends up with the common header lines alone.
    default:
        break;
    }
    // Appender leaves its text terminated in the normal case. This also covers a failed vsnprintf,
    // after which the buffer's contents can't be relied on.
    buf[size - 1] = '\0';
}

}  // extern "C"
