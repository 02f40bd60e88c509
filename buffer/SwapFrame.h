// The framing of records inside a buffer block, and therefore inside every
// swap file: each record is a signed 16-bit length in host byte order, then
// that many bytes; a length of 0 carries no record. This header is the one
// place that reads and writes the framing: InMemoryBuffer, the swap-file
// walkers of buffer/SwapFile.h and the host tool's record reader use it.
// docs/swap-file-format.md has the grammar. Header-only, no state; any thread.
#pragma once

#include <stddef.h>
#include <string.h>

// Bytes of the length prefix in front of every record.
constexpr size_t kSwapFrameHeader = 2;

inline short LoadSwapFrameLength(const unsigned char* p) {
    short len;
    memcpy(&len, p, sizeof(len));
    return len;
}

inline void StoreSwapFrameLength(unsigned char* p, short len) { memcpy(p, &len, sizeof(len)); }

// What stands at one offset of a run of frames.
enum class SwapFrame {
    kRecord,          // a whole record
    kEmpty,           // a frame of length 0 (no record)
    kEnd,             // no byte left
    kCutLength,       // fewer than 2 bytes left for the length
    kNegativeLength,  // the length is negative
    kCutRecord,       // the record runs past the end
};

struct SwapFrameView {
    size_t offset = 0;                    // offset of the frame's length prefix
    const unsigned char* data = nullptr;  // kRecord: the record's bytes
    int len = 0;                          // the length read (kRecord, kEmpty, kNegativeLength, kCutRecord)
    size_t left = 0;                      // bytes after the offset (kCutLength) or after the prefix (kCutRecord)
};

// Reads the frame at offset `off` of the n bytes at `bytes` into *f.
inline SwapFrame ParseSwapFrame(const unsigned char* bytes, size_t n, size_t off, SwapFrameView* f) {
    *f = SwapFrameView();
    f->offset = off;
    if (off >= n) return SwapFrame::kEnd;
    if (n - off < kSwapFrameHeader) {
        f->left = n - off;
        return SwapFrame::kCutLength;
    }
    short len = LoadSwapFrameLength(bytes + off);
    f->len = len;
    if (len < 0) return SwapFrame::kNegativeLength;
    f->left = n - off - kSwapFrameHeader;
    if (static_cast<size_t>(len) > f->left) return SwapFrame::kCutRecord;
    if (len == 0) return SwapFrame::kEmpty;
    f->data = bytes + off + kSwapFrameHeader;
    return SwapFrame::kRecord;
}

// Walks a run of frames in memory, record by record, skipping empty frames.
// Owns nothing: the bytes must outlive the reader. One thread at a time.
class SwapFrameReader {
public:
    SwapFrameReader(const unsigned char* bytes, size_t n) : bytes_(bytes), n_(n) {}

    // kRecord with *f set and the reader past the record; kEnd; or the kind
    // of malformed frame (*f says where), at which the reader stays.
    SwapFrame Next(SwapFrameView* f) {
        for (;;) {
            SwapFrame s = ParseSwapFrame(bytes_, n_, pos_, f);
            if (s == SwapFrame::kEmpty) {
                pos_ += kSwapFrameHeader;
                continue;
            }
            if (s == SwapFrame::kRecord) pos_ += kSwapFrameHeader + static_cast<size_t>(f->len);
            return s;
        }
    }

private:
    const unsigned char* bytes_;
    size_t n_;
    size_t pos_ = 0;
};
