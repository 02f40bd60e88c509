// Record file reader: swap framing and plain journal files.
#include "tools/core/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "buffer/SwapFrame.h"
#include "jrn/flr_jrn.h"
#include "tools/core/cli.h"

namespace records {

bool ParseFraming(const std::string& t, Framing* out) {
    if (t == "auto") *out = Framing::kAuto;
    else if (t == "swap") *out = Framing::kSwap;
    else if (t == "raw") *out = Framing::kRaw;
    else return false;
    return true;
}

bool Reader::Load(const std::string& path, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + cli::ErrnoText(errno);
        return false;
    }
    bytes_.clear();
    // Read straight into the buffer, sized by the file when it tells (a pipe
    // or a growing file still reads to its end).
    struct stat st;
    size_t want = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? (size_t)st.st_size + 1 : 65536;
    size_t used = 0;
    for (;;) {
        if (used == bytes_.size()) bytes_.resize(std::max(want, bytes_.size() * 2));
        ssize_t n = read(fd, bytes_.data() + used, bytes_.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            bytes_.clear();
            *error = path + ": " + cli::ErrnoText(err);
            return false;
        }
        if (n == 0) break;
        used += (size_t)n;
    }
    bytes_.resize(used);
    close(fd);
    pos_ = 0;
    return true;
}

static uint32_t HeaderLen(const unsigned char* p) {
    return ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void Reader::SetFraming(Framing f) {
    if (f != Framing::kAuto) {
        framing_ = f;
        return;
    }
    size_t n = bytes_.size();
    framing_ = Framing::kSwap;
    if (n >= 2 + FLR_JRN_HDR_SIZE) {
        short len = LoadSwapFrameLength(bytes_.data());
        if (len > 0 && (uint32_t)len == HeaderLen(bytes_.data() + 2)) return;
    }
    if (n >= FLR_JRN_HDR_SIZE) {
        uint32_t len = HeaderLen(bytes_.data());
        if (len >= FLR_JRN_HDR_SIZE && len <= n) framing_ = Framing::kRaw;
    }
}

Reader::Status Reader::Next(Raw* rec, std::string* problem) {
    size_t n = bytes_.size();
    char b[200];
    if (framing_ == Framing::kSwap) {
        // The buffers' own frame parser; empty frames carry no record (a
        // zero-filled block is a long run of them).
        SwapFrameView f;
        SwapFrame s;
        while ((s = ParseSwapFrame(bytes_.data(), n, pos_, &f)) == SwapFrame::kEmpty) pos_ += kSwapFrameHeader;
        switch (s) {
        case SwapFrame::kEnd:
            return kEnd;
        case SwapFrame::kRecord:
            rec->offset = pos_;
            rec->data = f.data;
            rec->len = (size_t)f.len;
            pos_ += kSwapFrameHeader + (size_t)f.len;
            return kRecord;
        case SwapFrame::kCutLength:
            snprintf(b, sizeof b, "offset %zu: truncated length field (%zu byte left)", pos_, f.left);
            break;
        case SwapFrame::kNegativeLength:
            snprintf(b, sizeof b, "offset %zu: invalid record length %d", pos_, f.len);
            break;
        default:
            snprintf(b, sizeof b, "offset %zu: truncated record: length %d, %zu bytes left", pos_, f.len, f.left);
            break;
        }
        *problem = b;
        return kBroken;
    }
    if (pos_ >= n) return kEnd;
    size_t left = n - pos_;
    if (left < FLR_JRN_HDR_SIZE) {
        snprintf(b, sizeof b, "offset %zu: truncated record header (%zu bytes left)", pos_, left);
        *problem = b;
        return kBroken;
    }
    uint32_t len = HeaderLen(bytes_.data() + pos_);
    if (len < FLR_JRN_HDR_SIZE) {
        snprintf(b, sizeof b, "offset %zu: invalid record length %u", pos_, len);
        *problem = b;
        return kBroken;
    }
    if (len > left) {
        snprintf(b, sizeof b, "offset %zu: truncated record: length %u, %zu bytes left", pos_, len, left);
        *problem = b;
        return kBroken;
    }
    rec->offset = pos_;
    rec->data = bytes_.data() + pos_;
    rec->len = len;
    pos_ += len;
    return kRecord;
}

}  // namespace records
