// The small owners and the hash of platform/SysUtil.h under the names the
// tool's layers use. Header only, so the watch's source and settle
// libraries, which do not link the core, use them too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/SysUtil.h"

namespace tool {

using Fd = ::Fd;
// Deleter of a folder stream (std::unique_ptr<DIR, DirCloser>); closing the
// stream closes the descriptor it was opened on.
using DirCloser = ::DirClose;

// FNV-1a, 64 bits, over n bytes.
inline uint64_t Fnv1a(const void* data, size_t n) { return Fnv1a64(data, n); }

}  // namespace tool
