// Walking the records of a swap file.
#include "buffer/SwapFile.h"

#include "buffer/SwapFrame.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

// Walks the length-prefixed records of a swap file and hands each to a callback. The path version
// reads the bytes into one buffer and closes the file before passing them to the in-memory walker,
// so its descriptor is not open while the callback runs. Record pointers then point into that
// buffer and die with it.
int ReadSwapRecords(const unsigned char* bytes, size_t n, const SwapRecordFn& onRecord,
                    long long* badOffset) {
    SwapFrameReader reader(bytes, n);
    SwapFrameView f;
    for (;;) {
        switch (reader.Next(&f)) {
        case SwapFrame::kEnd:
            return SWAPFILE_OK;
        case SwapFrame::kRecord:
            // Frames after an early stop stay unchecked, yet the result is OK.
            if (!onRecord(f.data, f.len, static_cast<long long>(f.offset))) return SWAPFILE_OK;
            break;
        default:
            if (badOffset) *badOffset = static_cast<long long>(f.offset);
            return SWAPFILE_MALFORMED;
        }
    }
}

int ReadSwapFileRecords(const char* path, const SwapRecordFn& onRecord, long long* badOffset,
                        int* err) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (err) *err = errno;
        return SWAPFILE_IO_ERROR;
    }
    // One byte more than a block, to tell an over-long file from a full one;
    // a file that says it is smaller needs no more than its size plus one.
    size_t cap = static_cast<size_t>(kSwapFileMaxBytes) + 1;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<size_t>(st.st_size) < cap)
        cap = static_cast<size_t>(st.st_size) + 1;
    std::vector<unsigned char> buf(cap);
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Saved before close, which may overwrite errno.
            if (err) *err = errno;
            ::close(fd);
            return SWAPFILE_IO_ERROR;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    // With 2097153 bytes read, only the first 2097152 are walked, so a record crossing that limit
    // counts as cut.
    size_t usable = got > static_cast<size_t>(kSwapFileMaxBytes) ? kSwapFileMaxBytes : got;
    int rc = ReadSwapRecords(buf.data(), usable, onRecord, badOffset);
    // A malformed frame found by the walk keeps its own offset.
    if (rc == SWAPFILE_OK && got > usable) {
        if (badOffset) *badOffset = kSwapFileMaxBytes;
        return SWAPFILE_MALFORMED;
    }
    return rc;
}
