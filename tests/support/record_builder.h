// Builds raw journal records for tests from plain arguments, through the
// library's own encoder (encodeRawCmd), and decodes them back. A test that
// uses this links dc_jrn (and dc_platform) beside dc_test_support.
//
//   recbuild::Header h{/*devt=*/0x801, /*seq=*/7, /*timestamp=*/1700000000};
//   recbuild::Record r(recbuild::Create(h, parFid, fid, "a.txt", 0100644));
//   ApplyJournal(db, r.cmd);
//
// Every function returns the complete wire bytes (header len filled in).
// Single-threaded test code only; nothing here is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jrn/flr_jrn.h"

namespace recbuild {

using Bytes = std::vector<unsigned char>;

// Header fields of a record; the command code comes from the builder.
struct Header {
    uint64_t devt = 0;
    uint64_t seq = 0;
    int32_t timestamp = 0;
    uint32_t mask = 0;
};

// An identifier with n in bytes 0..7 (little-endian) and zeros elsewhere:
// distinct n give distinct identifiers.
fsf_fid MakeFid(uint64_t n);

// Encodes any filled-in record (text fields must not be null); the result
// is getRawCmdSize(&cmd) bytes long, 26 for codes without a body.
Bytes Encode(const FlrJrnCommandRaw& cmd);

// Times are seconds; the sub-second parts are 0.
Bytes Create(const Header& h, const fsf_fid& parFid, const fsf_fid& fid, const std::string& name,
             uint32_t mode = 0100644, uint64_t uid = 0, uint64_t gid = 0, uint64_t atime = 0,
             uint64_t mtime = 0, uint64_t rdev = 0);
Bytes MkDir(const Header& h, const fsf_fid& parFid, const fsf_fid& fid, const std::string& name,
            uint32_t mode = 040755, uint64_t uid = 0, uint64_t gid = 0, uint64_t atime = 0,
            uint64_t mtime = 0);
Bytes Remove(const Header& h, const fsf_fid& parFid, const std::string& name, const fsf_fid& fileFid,
             uint32_t nlink = 0);
Bytes RmDir(const Header& h, const fsf_fid& dirFid, const fsf_fid& parFid, const std::string& name);
Bytes Link(const Header& h, const fsf_fid& srcFid, const fsf_fid& dstParFid, const std::string& dstName);
Bytes SymLink(const Header& h, const std::string& target, const fsf_fid& dstParFid,
              const std::string& dstName, const fsf_fid& dstFid, uint64_t uid = 0, uint64_t gid = 0);
// dstFid null: dst_fid_valid 0 and zero dst_fid bytes (no entry replaced).
Bytes Rename(const Header& h, const fsf_fid& srcFid, const fsf_fid& srcParFid, const std::string& srcName,
             const fsf_fid& dstParFid, const std::string& dstName, const fsf_fid* dstFid = nullptr);

// SETATTR: each attribute that is set is written with its _valid flag 1;
// the others are 0 with a zero value.
struct SetAttrArgs {
    fsf_fid fid{};
    std::optional<uint32_t> mode;
    std::optional<uint64_t> uid, gid;
    std::optional<uint64_t> atime, mtime, ctime;  // seconds
    std::optional<uint64_t> size, blocks;
};
Bytes SetAttr(const Header& h, const SetAttrArgs& a);

Bytes Stub(const Header& h, const fsf_fid& fid, const std::string& meta = "");
Bytes UnStub(const Header& h, const fsf_fid& fid);
Bytes SetAcl(const Header& h, const fsf_fid& fid, const Bytes& data);
// aix: FLR_JRN_SETXATTR_AIX / FLR_JRN_RMXATTR_AIX instead.
Bytes SetXattr(const Header& h, const fsf_fid& fid, const std::string& name, const Bytes& value,
               uint32_t flags = 0, bool aix = false);
Bytes RmXattr(const Header& h, const fsf_fid& fid, const std::string& name, bool aix = false);
// A header-only record with any code (NOOP, or an unknown code such as 3).
Bytes HeaderOnly(const Header& h, uint32_t code);

// Records framed as the journal buffers' swap files hold them: each after
// its length in two bytes.
std::string SwapFile(const std::vector<Bytes>& recs);

// Owns a record's bytes and its decoded form, whose text fields point into
// those bytes. Movable (a vector's storage moves with it), not copyable.
// ok is false when decodeRawCmdBounded refused the bytes.
struct Record {
    explicit Record(Bytes b);
    Record(Record&&) = default;
    Record& operator=(Record&&) = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    Bytes bytes;
    FlrJrnCommandRaw cmd{};
    bool ok = false;
};

}  // namespace recbuild
