// Small system helpers shared inside the library, its tests and its tools:
// a directory-stream owner, the UDCE_SYSTEM exception of a failed call, and
// the FNV-1a hash. Internal (not installed, not exported); header-only; any
// thread.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "platform/UDCException.h"

// Closes a directory stream; a null stream is left alone.
struct DirClose {
    void operator()(DIR* d) const {
        if (d != nullptr) closedir(d);
    }
};

// Owns one directory stream: DirPtr d(opendir(path)); closed on every way out.
using DirPtr = std::unique_ptr<DIR, DirClose>;

// Throws the UDCE_SYSTEM UDCException of a failed system call: fn is the
// caller's name ("DCRawBuffer :: AddEntry"), err the errno, message the text.
[[noreturn]] inline void ThrowSystem(const char* fn, int err, const char* message) {
    throw UDCException(fn, UDCE_SYSTEM, err, strerror(err), message);
}

// 64-bit FNV-1a of n bytes; seed chains a hash over several pieces.
constexpr uint64_t kFnv1aOffset = 1469598103934665603ull;
inline uint64_t Fnv1a64(const void* data, size_t n, uint64_t seed = kFnv1aOffset) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t h = seed;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}
inline uint64_t Fnv1a64(const std::string& s) { return Fnv1a64(s.data(), s.size()); }
