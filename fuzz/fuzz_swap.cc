// Fuzz target for the readers of swap files, the files a raw journal buffer
// writes its blocks to. The input is taken as a swap file. Three readers must
// agree on it, record for record, up to the first malformed frame: the walker
// over bytes in memory (ReadSwapRecords), the file walker
// (ReadSwapFileRecords), and a buffer block that loads the file and hands the
// records out (InMemoryBuffer::Load and Read). Every record they deliver lies
// inside the input and goes through the bounded record decoder, and records
// decoded from it size to their own length. Built as a libFuzzer target and
// as a corpus replay test with fuzz/replay_main.cc.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "buffer/InMemoryBuffer.h"
#include "buffer/SwapFile.h"
#include "buffer/SwapFrame.h"
#include "jrn/flr_jrn.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz_swap: %s\n", what);
        abort();
    }
}

struct Rec {
    long long offset;
    std::string bytes;
    bool operator==(const Rec& o) const { return offset == o.offset && bytes == o.bytes; }
};

// The input as an open file with no name in any folder.
int MemFile(const uint8_t* data, size_t size) {
    int fd = memfd_create("fuzz_swap", MFD_CLOEXEC);
    Check(fd >= 0, "memfd_create failed");
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, data + done, size - done);
        Check(w > 0, "write to memfd failed");
        done += static_cast<size_t>(w);
    }
    Check(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The block reader logs a negative length; keep the fuzzer's output clean.
    setenv("DCCATALOG_LOG_FILE", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(kSwapFileMaxBytes)) return 0;
    const unsigned char* begin = data;

    // 1. The memory walker; each record is checked and decoded.
    std::vector<Rec> mem;
    long long memBad = -1;
    int memRc = ReadSwapRecords(begin, size, [&](const unsigned char* d, int len, long long off) {
        Check(len > 0 && off >= 0, "record with no bytes or a negative offset");
        Check(d == begin + off + 2, "record does not follow its length prefix");
        Check(static_cast<size_t>(off) + 2 + static_cast<size_t>(len) <= size, "record runs past the input");
        Check(mem.empty() || off > mem.back().offset, "records out of order");
        // An exact copy, so that the decoder's reads are bounded by asan.
        std::vector<unsigned char> exact(d, d + len);
        FlrJrnCommandRaw cmd;
        if (decodeRawCmdBounded(exact.data(), exact.size(), &cmd) == 0) {
            uint32_t hdrLen = (static_cast<uint32_t>(exact[1]) << 16) | (exact[2] << 8) | exact[3];
            Check(getRawCmdSize(&cmd) == hdrLen, "decoded record does not size to its len");
        }
        mem.push_back({off, std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(len))});
        return true;
    }, &memBad);
    Check(memRc == SWAPFILE_OK || memRc == SWAPFILE_MALFORMED, "memory walker: unexpected result");
    Check(memRc == SWAPFILE_OK || (memBad >= 0 && static_cast<size_t>(memBad) < size),
          "memory walker: bad offset outside the input");

    // 2. The file walker over the same bytes.
    int fd = MemFile(data, size);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::vector<Rec> file;
    long long fileBad = -1;
    int err = 0;
    int fileRc = ReadSwapFileRecords(path.c_str(), [&](const unsigned char* d, int len, long long off) {
        file.push_back({off, std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(len))});
        return true;
    }, &fileBad, &err);
    Check(fileRc == memRc, "file and memory walkers disagree on the result");
    Check(fileRc == SWAPFILE_OK || fileBad == memBad, "file and memory walkers disagree on the bad offset");
    Check(file == mem, "file and memory walkers deliver different records");

    // 3. A block loads the file and reads it the way a buffer's reader does.
    InMemoryBuffer block(size > 0 ? static_cast<int>(size) : 1);
    block.SetMode(InMemoryBuffer::MODE_SINGLE);
    Check(block.Load(fd, static_cast<int>(size)) == static_cast<int>(size), "block did not load the whole file");
    close(fd);
    std::vector<Rec> fromBlock;
    for (;;) {
        bool needNext = false;
        unsigned char* d = nullptr;
        int len = 0;
        int before = block.GetReadPointer();
        if (block.Read(&needNext, &d, &len)) {
            Check(len > 0 && d >= block.GetBuffer() && d + len <= block.GetBuffer() + size,
                  "block record outside the block");
            fromBlock.push_back({before, std::string(reinterpret_cast<const char*>(d), static_cast<size_t>(len))});
            continue;
        }
        if (needNext) break;  // the block is used up, or the rest is not a whole record
        Check(block.GetReadPointer() == before + 2, "an empty frame did not move the reader by its prefix");
    }
    Check(fromBlock == mem, "the block reader and the file walkers deliver different records");
    return 0;
}
