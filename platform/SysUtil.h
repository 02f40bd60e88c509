// Small system helpers shared inside the library, its tests and its tools:
// a descriptor owner, a directory-stream owner, the UDCE_SYSTEM exception of
// a failed call, and the FNV-1a hash. Internal (not installed, not exported); header-only; any
// thread.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/UDCException.h"

// Owns a descriptor (-1: none) and closes it on every way out. Movable, not
// copyable; Release() hands the descriptor on (to fdopendir, say).
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) close(fd);
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    int Release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Closes a directory stream; a null stream is left alone.
struct DirClose {
    void operator()(DIR* d) const {
        if (d != nullptr) closedir(d);
    }
};

// Owns one directory stream: DirPtr d(opendir(path)); closed on every way out.
using DirPtr = std::unique_ptr<DIR, DirClose>;

// Creates path and every missing folder above it with mode. Returns 0 (path
// is a folder now), or the errno of the step that failed (ENOTDIR when path
// or a folder above it is something else).
inline int MakeFolders(const std::string& path, mode_t mode = 0700) {
    if (path.empty()) return EINVAL;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), mode) == 0) continue;
        int err = errno;
        struct stat st;
        if (err != EEXIST) return err;
        if (stat(part.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return 0;
}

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
