// Synthetic identifiers and scan records for database tests.
#include "tests/support/db_fixture.h"

#include <cstring>
#include <functional>

namespace dctest {

// Makes up identifiers and scan records from plain values; MakeRecord derives its fid from the
// name through MakeFid, so equal names get equal identifiers within a run.
fsf_fid MakeFid(unsigned long long n) {
    fsf_fid f;
    // The eight bytes of n are used three times over; the XOR makes the copies differ, so n = 0
    // gives 0, 37, 74 and so on.
    for (int i = 0; i < 24; ++i)
        f.bytes[i] = static_cast<unsigned char>((n >> (8 * (i % 8))) ^ (i * 37));
    return f;
}

StatFidName_s MakeRecord(const std::string& name, unsigned int mode, long long size, long long t) {
    StatFidName_s r;
    std::memset(&r.stat, 0, sizeof r.stat);
    r.stat.st_mode = mode;
    r.stat.st_nlink = 1;
    r.stat.st_uid = 1000;
    r.stat.st_gid = 100;
    r.stat.st_size = size;
    // Rounds up to 512-byte blocks: 0 bytes give 0, 513 give 2.
    r.stat.st_blocks = (size + 511) / 512;
    r.stat.st_atim.tv_sec = t;
    r.stat.st_mtim.tv_sec = t;
    r.stat.st_ctim.tv_sec = t;
    r.fid = MakeFid(static_cast<unsigned long long>(std::hash<std::string>()(name)));
    r.name = name;
    return r;
}

}  // namespace dctest
