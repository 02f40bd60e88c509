// Test record builder: fills a FlrJrnCommandRaw from plain arguments and
// runs it through the library's encoder.
#include "tests/support/record_builder.h"

#include <cstring>
#include <utility>

namespace recbuild {
namespace {

// Turns arguments into encoded journal records and back. Each builder gets a zeroed command with
// its header from Start, fills the part of u that matches the code, and hands it to Encode, which
// returns the bytes. Zeroing first gives the fields a builder leaves out a fixed value. Strings
// and buffers are stored as borrowed pointers, so the arguments must live until Encode returns.
// Record goes the other way and decodes bytes, while SwapFile joins encoded records into one
// length-prefixed string.
FlrJrnCommandRaw Start(const Header& h, uint32_t code) {
    FlrJrnCommandRaw c;
    std::memset(&c, 0, sizeof(c));
    c.cmd = code;
    c.timestamp = h.timestamp;
    c.seq_num = h.seq;
    c.devt = h.devt;
    c.mask = h.mask;
    return c;
}

// Tests give whole seconds; the second member of the time stays zero.
FlrJrnTimeRaw Secs(uint64_t s) { return FlrJrnTimeRaw{s, 0}; }

}  // namespace

fsf_fid MakeFid(uint64_t n) {
    fsf_fid f{};
    // Lowest byte first, whatever the host's order: n = 0x0102 gives bytes[0] = 2 and bytes[1] =
    // 1. Anything past the first eight bytes stays zero from the empty braces.
    for (int i = 0; i < 8; ++i) f.bytes[i] = static_cast<unsigned char>(n >> (8 * i));
    return f;
}

Bytes Encode(const FlrJrnCommandRaw& cmd) {
    uint32_t size = getRawCmdSize(&cmd);
    // The buffer is at least one header long, so a smaller reported size, such as 0, still leaves
    // the header room.
    Bytes out(size < FLR_JRN_HDR_SIZE ? FLR_JRN_HDR_SIZE : size);
    encodeRawCmd(&cmd, out.data());
    return out;
}

namespace {

// The fields a CREATE and a MKDIR share: the new entry's place, name,
// owner, mode and times.
template <class Raw>
void FillNewEntry(Raw& b, const fsf_fid& parFid, const fsf_fid& fid, const std::string& name, uint32_t mode,
                  uint64_t uid, uint64_t gid, uint64_t atime, uint64_t mtime) {
    b.par_fid = parFid;
    b.fid = fid;
    // Points into the caller's string, which outlives both this call and the Encode that follows
    // it in Create and MkDir.
    b.short_name = name.c_str();
    b.mode = mode;
    b.uid = uid;
    b.gid = gid;
    b.atime = Secs(atime);
    b.mtime = Secs(mtime);
}

}  // namespace

Bytes Create(const Header& h, const fsf_fid& parFid, const fsf_fid& fid, const std::string& name,
             uint32_t mode, uint64_t uid, uint64_t gid, uint64_t atime, uint64_t mtime, uint64_t rdev) {
    FlrJrnCommandRaw c = Start(h, FLR_JRN_CREATE);
    FillNewEntry(c.u.create, parFid, fid, name, mode, uid, gid, atime, mtime);
    // Set here and not in FillNewEntry, because that also serves MKDIR, whose builder takes no
    // such value.
    c.u.create.rdev = rdev;
    return Encode(c);
}

Bytes MkDir(const Header& h, const fsf_fid& parFid, const fsf_fid& fid, const std::string& name,
            uint32_t mode, uint64_t uid, uint64_t gid, uint64_t atime, uint64_t mtime) {
    FlrJrnCommandRaw c = Start(h, FLR_JRN_MKDIR);
    FillNewEntry(c.u.mkdir, parFid, fid, name, mode, uid, gid, atime, mtime);
    return Encode(c);
}

Bytes Remove(const Header& h, const fsf_fid& parFid, const std::string& name, const fsf_fid& fileFid,
             uint32_t nlink) {
    FlrJrnCommandRaw c = Start(h, FLR_JRN_REMOVE);
    c.u.remove.par_fid = parFid;
    c.u.remove.short_name = name.c_str();
    c.u.remove.file_fid = fileFid;
    c.u.remove.nlink = nlink;
    return Encode(c);
}

Bytes RmDir(const Header& h, const fsf_fid& dirFid, const fsf_fid& parFid, const std::string& name) {
    FlrJrnCommandRaw c = Start(h, FLR_JRN_RMDIR);
    c.u.rmdir.dir_fid = dirFid;
    c.u.rmdir.par_fid = parFid;
    c.u.rmdir.short_name = name.c_str();
    return Encode(c);
}

Bytes Link(const Header& h, const fsf_fid& srcFid, const fsf_fid& dstParFid, const std::string& dstName) {
    FlrJrnCommandRaw c = Start(h, FLR_JRN_LINK);
    // The source is named by identifier alone; only the new entry has a parent and a name.
    c.u.link.src_fid = srcFid;
    c.u.link.dst_par_fid = dstParFid;
    c.u.link.dst_short_name = dstName.c_str();
    return Encode(c);
}

Bytes SymLink(const Header& h, const std::string& target, const fsf_fid& dstParFid,
              const std::string& dstName, const fsf_fid& dstFid, uint64_t uid, uint64_t gid) {
    FlrJrnCommandRaw c = Start(h, FLR_JRN_SYMLINK);
    FlrJrnSymLinkRaw& b = c.u.symlink;
    // The text the link points to goes into the source name field; the dst_ fields describe the
    // link itself.
    b.src_name = target.c_str();
    b.dst_par_fid = dstParFid;
    b.dst_short_name = dstName.c_str();
    b.dst_fid = dstFid;
    b.uid = uid;
    b.gid = gid;
    return Encode(c);
}

Bytes Rename(const Header& h, const fsf_fid& srcFid, const fsf_fid& srcParFid, const std::string& srcName,
             const fsf_fid& dstParFid, const std::string& dstName, const fsf_fid* dstFid) {
    FlrJrnCommandRaw c = Start(h, FLR_JRN_RENAME);
    FlrJrnRenameRaw& b = c.u.rename;
    b.src_fid = srcFid;
    b.src_par_fid = srcParFid;
    b.src_short_name = srcName.c_str();
    // A null dstFid means that no destination identifier is recorded: the flag is 0 and dst_fid
    // keeps the zeros from Start.
    b.dst_fid_valid = dstFid != nullptr ? 1 : 0;
    if (dstFid != nullptr) b.dst_fid = *dstFid;
    b.dst_par_fid = dstParFid;
    b.dst_short_name = dstName.c_str();
    return Encode(c);
}

// Each optional becomes a flag and a value. With only mode given, as 0644, mode_valid is 1 and the
// other flags are 0 beside zero values. The flag is what tells a uid explicitly set to 0 from one
// that was not given.
Bytes SetAttr(const Header& h, const SetAttrArgs& a) {
    FlrJrnCommandRaw c = Start(h, FLR_JRN_SETATTR);
    FlrJrnSetAttrRaw& b = c.u.setattr;
    b.fid = a.fid;
    b.mode_valid = a.mode.has_value();
    b.mode = a.mode.value_or(0);
    b.uid_valid = a.uid.has_value();
    b.uid = a.uid.value_or(0);
    b.gid_valid = a.gid.has_value();
    b.gid = a.gid.value_or(0);
    b.atime_valid = a.atime.has_value();
    b.atime = Secs(a.atime.value_or(0));
    b.mtime_valid = a.mtime.has_value();
    b.mtime = Secs(a.mtime.value_or(0));
    b.ctime_valid = a.ctime.has_value();
    b.ctime = Secs(a.ctime.value_or(0));
    b.size_valid = a.size.has_value();
    b.size = a.size.value_or(0);
    b.blocks_valid = a.blocks.has_value();
    b.blocks = a.blocks.value_or(0);
    return Encode(c);
}

Bytes Stub(const Header& h, const fsf_fid& fid, const std::string& meta) {
    FlrJrnCommandRaw c = Start(h, FLR_JRN_STUB);
    c.u.stub.fid = fid;
    c.u.stub.meta = meta.c_str();
    return Encode(c);
}

Bytes UnStub(const Header& h, const fsf_fid& fid) {
    FlrJrnCommandRaw c = Start(h, FLR_JRN_UNSTUB);
    c.u.unstub.fid = fid;
    return Encode(c);
}

Bytes SetAcl(const Header& h, const fsf_fid& fid, const Bytes& data) {
    FlrJrnCommandRaw c = Start(h, FLR_JRN_SET_ACL);
    c.u.set_acl.fid = fid;
    // The length travels with the pointer because the data is binary and may contain zero bytes.
    // An empty vector gives length 0, and its pointer may then be null.
    c.u.set_acl.data_len = static_cast<uint32_t>(data.size());
    c.u.set_acl.data = data.data();
    return Encode(c);
}

Bytes SetXattr(const Header& h, const fsf_fid& fid, const std::string& name, const Bytes& value,
               uint32_t flags, bool aix) {
    // Both codes use the same setxattr body; aix changes only the code in the header.
    FlrJrnCommandRaw c = Start(h, aix ? FLR_JRN_SETXATTR_AIX : FLR_JRN_SETXATTR);
    FlrJrnSetXattrRaw& b = c.u.setxattr;
    b.fid = fid;
    b.flags = flags;
    // The name is passed without a length, so it ends at its first zero byte, unlike the value,
    // which has attr_len.
    b.attr_name = name.c_str();
    b.attr_len = static_cast<uint32_t>(value.size());
    b.attr_value = value.data();
    return Encode(c);
}

Bytes RmXattr(const Header& h, const fsf_fid& fid, const std::string& name, bool aix) {
    // As in SetXattr, the two codes share one body and differ only in the header.
    FlrJrnCommandRaw c = Start(h, aix ? FLR_JRN_RMXATTR_AIX : FLR_JRN_RMXATTR);
    c.u.rmxattr.fid = fid;
    c.u.rmxattr.attr_name = name.c_str();
    return Encode(c);
}

// Leaves the body as the zeros from Start, pointers included. The code is not checked, so a test
// can pass a value that none of the builders above uses.
Bytes HeaderOnly(const Header& h, uint32_t code) { return Encode(Start(h, code)); }

Record::Record(Bytes b) : bytes(std::move(b)) {
    std::memset(&cmd, 0, sizeof(cmd));
    // Decodes from the member, since the argument has been moved from by now. The outcome is kept
    // in ok instead of being asserted, so a test can pass malformed bytes and check that they are
    // refused.
    ok = decodeRawCmdBounded(bytes.data(), bytes.size(), &cmd) == 0;
}

std::string SwapFile(const std::vector<Bytes>& recs) {
    std::string s;
    for (const auto& b : recs) {
        int16_t len = static_cast<int16_t>(b.size());
        // The prefix is two bytes in host order and counts the record alone, not itself: records
        // of 40 and 60 bytes give 42 + 62 = 104 bytes. An empty list gives an empty string.
        s.append(reinterpret_cast<const char*>(&len), 2);
        s.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return s;
}

}  // namespace recbuild
