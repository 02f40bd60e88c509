// Small owners and helpers every layer of the tool shares: a descriptor that
// closes itself, a folder-stream closer for std::unique_ptr, and the FNV-1a
// hash of bytes. Header only, so the watch's source and settle libraries,
// which do not link the core, use them too.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace tool {

// Owns a descriptor (-1: none) and closes it. Movable, not copyable.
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
};

// Deleter of a folder stream (std::unique_ptr<DIR, DirCloser>); closing the
// stream closes the descriptor it was opened on.
struct DirCloser {
    void operator()(DIR* d) const {
        if (d) closedir(d);
    }
};

// FNV-1a, 64 bits, over n bytes.
inline uint64_t Fnv1a(const void* data, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

}  // namespace tool
