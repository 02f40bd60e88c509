// File identifier operations: the common ground of the databases, the journal
// records and the verification pass.
#include "dc/fid_ops.h"

#include <cctype>
#include <cstring>

#include "platform/UDCException.h"

namespace {
// Reads eight bytes with the lowest address as the least significant: bytes 01 02 followed by
// zeros give 0x0201. Valid for i from 0 to 2.
unsigned long long Word(const fsf_fid& f, int i) {
    unsigned long long w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | f.bytes[8 * i + b];
    return w;
}

int DigitValue(char c) {
    int v = std::tolower(static_cast<unsigned char>(c));
    // 87 is 'a' minus 10 and 48 is '0', so 'c' (99) gives 12 and '7' (55) gives 7.
    return (v >= 'a' && v <= 'f') ? v - 87 : v - 48;
}
}  // namespace

bool operator==(const fsf_fid& a, const fsf_fid& b) {
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

bool operator<(const fsf_fid& a, const fsf_fid& b) {
    for (int i = 0; i < 3; ++i) {
        // Byte order would sort differently: 02 00 gives 2 and 01 01 gives 257, so the first is
        // smaller here although memcmp would call it larger.
        unsigned long long x = Word(a, i), y = Word(b, i);
        if (x != y) return x < y;
    }
    return false;
}

std::string fid2str(const fsf_fid& fid) {
    char buf[64];
    // The returned string copies the text before buf goes out of scope; 64 bytes hold the 48
    // digits and the terminator.
    return fid2hex(&fid, buf);
}

fsf_fid str2fid(const char* text) {
    fsf_fid fid;
    const char* p = text;
    for (int i = 0; i < 24; ++i) {
        if (*p == '\0') {
            throw QzException("str2fid", std::string("Invalid FID \"") + text + "\": too short.",
                              "db_access", __LINE__, -1);
        }
        int hi = DigitValue(*p++);
        if (*p == '\0') {
            fid.bytes[i] = static_cast<unsigned char>(hi);
            continue;
        }
        int lo = DigitValue(*p++);
        fid.bytes[i] = static_cast<unsigned char>(
            ((static_cast<unsigned int>(hi) << 4) | static_cast<unsigned int>(lo)) & 0xffu);
    }
    if (*p != '\0') {
        throw QzException("str2fid", std::string("Invalid FID \"") + text + "\": too long.",
                          "db_access", __LINE__, -1);
    }
    return fid;
}

void GetIntForBlob(const fsf_fid* fid, unsigned long long** ints) {
    for (int k = 0; k < 4; ++k) {
        unsigned long long v = 0;
        // Six bytes per integer, lowest first, keep each value below 2^48, so it also fits a
        // signed 64-bit column without turning negative.
        for (int b = 5; b >= 0; --b) v = (v << 8) | fid->bytes[6 * k + b];
        (*ints)[k] = v;
    }
}

void GetBlobForInt(unsigned long long* ints, fsf_fid* fid) {
    for (int k = 0; k < 4; ++k) {
        unsigned long long v = ints[k];
        for (int b = 0; b < 6; ++b) {
            // Writes the lowest byte first, mirroring GetIntForBlob: 0x0102 becomes 02 01 00 00 00
            // 00. Bits above 48 are dropped.
            fid->bytes[6 * k + b] = static_cast<unsigned char>(v & 0xff);
            v >>= 8;
        }
    }
}
