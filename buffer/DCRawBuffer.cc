// DCRawBuffer: the raw journal buffer with swap files.
#include "buffer/DCRawBuffer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "buffer/BufferIo.h"
#include "buffer/SwapFile.h"
#include "platform/EvDebug.h"
#include "platform/QZPlatformInfo.h"
#include "platform/SysUtil.h"
#include "platform/UDCException.h"

// Moves records from AddEntry to ReadEntry through fixed-size blocks, spilling a full block to a
// numbered file when it cannot stay in memory. In MODE1 SwapOrFlushBuffer and SwapOrLoadLocked
// hand blocks over through a queue and a free list, both under Monitor_m. The other modes have no
// queue: the writer counts files up in FileCounter_m and the reader follows with
// ReadFileCounter_m. The constructor prepares the folder before it allocates blocks, and the
// folder helpers at the end empty, remove and create it.
static EvDebug g_log;

namespace {

// InMemoryBufferSize_m starts from this value and is both the block size and the limit of a full
// load, so a swap file, which holds the content of one block, fits the block it is read back into.
constexpr int32_t kBlockSize = 2097152;

}  // namespace

// Writes block b (whole, emptying it, or only its unread part) to the swap
// file at path. A failed write or sync removes the file, so that no partial
// file is ever taken for saved records. After a failed write the block keeps
// its content; a sync comes after the write, so only the save at shutdown
// syncs, and it writes with FlushRemainingData, which never empties the
// block. A failed close is reported through *closeErr (the bytes went
// through write).
int WriteBlockToSwap(const char* fn, const std::string& path, int mode, InMemoryBuffer* b,
                     bool remainingOnly, int* closeErr, bool sync) {
    BufferIo& io = TheBufferIo();
    // O_TRUNC clears what a leftover file of the same number held, so old bytes cannot trail the
    // new records.
    int fd = io.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        // errno is saved at once because the logging call may change it before ThrowSystem uses
        // it.
        int err = errno;
        g_log.Error(fn, "eRRoR -- failed to open files[%s].errno[%d]", path.c_str(), err);
        ThrowSystem(fn, err, "swap file open failed");
    }
    int n;
    try {
        // Flush empties the block for reuse, while FlushRemainingData writes just the unread part
        // and leaves the block as it was.
        n = remainingOnly ? b->FlushRemainingData(fd) : b->Flush(fd);
    } catch (...) {
        io.close(fd);
        unlink(path.c_str());
        throw;
    }
    // The sync has to come before the close, while the descriptor is still open. Its errno is
    // saved first, since close and unlink can overwrite it.
    if (sync && io.fsync(fd) != 0) {
        int err = errno;
        io.close(fd);
        unlink(path.c_str());
        g_log.Error(fn, "eRRoR -- fsync failed for[%s]. errno[%d]", path.c_str(), err);
        ThrowSystem(fn, err, "swap file sync failed");
    }
    *closeErr = io.close(fd) == 0 ? 0 : errno;
    return n;
}

// Opens read-only because a folder cannot be opened for writing, so one routine serves files and
// folders. A failed open and a failed fsync both end in err and share the report below; the result
// of close is not looked at.
void SyncPath(const char* fn, const std::string& path, const char* message) {
    BufferIo& io = TheBufferIo();
    int fd = io.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        // The errno of fsync is taken before close can replace it.
        if (io.fsync(fd) != 0) err = errno;
        io.close(fd);
    }
    if (err) {
        g_log.Error(fn, "eRRoR -- fsync failed for[%s]. errno[%d]", path.c_str(), err);
        ThrowSystem(fn, err, message);
    }
}

// Starts with both file counters at 0, so writer and reader agree on the first swap file. The
// folder is set up first because that step also reads NumBuffers_m, which sizes the MODE1 ring.
DCRawBuffer::DCRawBuffer(unsigned long long id, UDCRawBufferMode mode, bool create)
    : BufferId_m(id),
      InMemoryBufferSize_m(kBlockSize),
      DcIfindContext_m(false),
      Mode_m(mode),
      NumBuffers_m(2),
      LoadBuffer_m(nullptr),
      WriteBuffer_m(nullptr),
      ReadBuffer_m(nullptr),
      ReadUntilOffset_m(0),
      ReadFileCounter_m(0),
      FileCounter_m(0),
      FileMode_m(0600),
      ReaderAborted_m(false),
      DiskCap_m(0),
      SwapBytes_m(0),
      DroppedRecords_m(0),
      Overflowed_m(false) {
    static const char* fn = "DCRawBuffer :: DCRawBuffer";
    // A constructor that throws never gets its destructor run, so the blocks made so far are
    // deleted here by hand.
    auto release = [this] {
        for (InMemoryBuffer* b : AllBuffers_m) delete b;
        AllBuffers_m.clear();
    };
    auto newBlock = [this] {
        InMemoryBuffer* b = new InMemoryBuffer(InMemoryBufferSize_m);
        // AllBuffers_m is the owning list. The free list, the queue and the three block pointers
        // merely borrow from it, so a block is deleted through this list and nowhere else.
        AllBuffers_m.push_back(b);
        return b;
    };
    try {
        ReadRegistryAndSetupFolder(create);
        if (Mode_m == MODE1) {
            // With NumBuffers_m at 2, blocks 1 and 2 form the ring and the load block gets number
            // 3. Block 1 then leaves the free list as the write block, and block 2 stays free.
            for (int i = 1; i <= NumBuffers_m; ++i) {
                InMemoryBuffer* b = newBlock();
                b->SetMode(InMemoryBuffer::MODE_SHARED);
                b->SetBlocking();
                b->SetBufferNumber(static_cast<unsigned long long>(i));
                FreeBuffers_m.push_back(b);
            }
            WriteBuffer_m = FreeBuffers_m.front();
            FreeBuffers_m.pop_front();
            LoadBuffer_m = newBlock();
            LoadBuffer_m->SetMode(InMemoryBuffer::MODE_SINGLE);
            LoadBuffer_m->SetBlocking();
            LoadBuffer_m->SetBufferNumber(static_cast<unsigned long long>(NumBuffers_m) + 1);
            // The reader starts on the block being written, so the first records reach it without
            // passing through the queue.
            ReadBuffer_m = WriteBuffer_m;
        } else if (Mode_m == MODE2) {
            // Two separate blocks: records written here become readable only after
            // SwapOrFlushBuffer has put them in a swap file that is loaded into the read block.
            WriteBuffer_m = newBlock();
            WriteBuffer_m->SetMode(InMemoryBuffer::MODE_WRITE_ONLY);
            WriteBuffer_m->SetNonBlocking();
            ReadBuffer_m = newBlock();
            ReadBuffer_m->SetMode(InMemoryBuffer::MODE_SINGLE);
            ReadBuffer_m->SetNonBlocking();
        } else {
            // A single block plays both roles. It starts write-only, and SetContextDcIfind
            // switches it to single-thread mode for reading.
            WriteBuffer_m = newBlock();
            WriteBuffer_m->SetMode(InMemoryBuffer::MODE_WRITE_ONLY);
            WriteBuffer_m->SetNonBlocking();
            ReadBuffer_m = WriteBuffer_m;
        }
    } catch (std::exception& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        release();
        throw;
    } catch (const char* s) {
        g_log.Error(fn, "eRRoR -- %s", s);
        release();
        throw;
    }
}

DCRawBuffer::~DCRawBuffer() {
    // A MODE1 folder is kept, and so is a MODE3 folder without the replay context, so its swap
    // files outlive this object and can be opened again with create false.
    if (Mode_m == MODE2 || (Mode_m == MODE3 && DcIfindContext_m)) {
        try {
            RemoveSwapDir(BufferFolder_m.c_str());
        } catch (std::exception& e) {
            g_log.Error("DCRawBuffer :: ~DCRawBuffer", "eRRoR -- %s", e.what());
        }
    }
    for (InMemoryBuffer* b : AllBuffers_m) delete b;
}

// Sets NumBuffers_m, DiskCap_m and BufferFolder_m from the settings and then prepares the folder.
// A missing folder setting is an error, whereas the two numeric settings have defaults.
void DCRawBuffer::ReadRegistryAndSetupFolder(bool create) {
    static const char* fn = "DCRawBuffer :: ReadRegistryAndSetupFolder";
    try {
        QZPlatformInfo info;
        std::string dir;
        if (!info.getString("DataClassification", "dRawBufferDir", &dir))
            throw UDCException(fn, UDCE_LOGIC, "failed to get buufer_dir from the registry", 0);
        NumBuffers_m = 2;
        if (Mode_m == MODE1) {
            unsigned long v = 0;
            // Values up to 2 leave the minimum of two blocks, so one can be written while the
            // other is read; 5000 is cut to 4096.
            if (info.getNumber("DataClassification", "nRawBufferMaxVMSize", &v) && v > 2)
                NumBuffers_m = v > 4096 ? 4096 : static_cast<int32_t>(v);
            // The setting is in MiB and is shifted to bytes: the default 2048 becomes 2147483648.
            unsigned long mib = kDefaultDiskCapMiB;
            if (!info.getNumber("DataClassification", "nRawBufferMaxDiskSize", &mib)) mib = kDefaultDiskCapMiB;
            // 0 turns the cap off; anything that would overflow is no cap either.
            DiskCap_m = mib > (~0ull >> 20) ? 0 : static_cast<unsigned long long>(mib) << 20;
        }
        BufferFolder_m = dir;
        // The id and the suffix keep spools apart: with id 7, MODE2 uses "7_mode2" and MODE3 uses
        // "7" below the configured folder.
        if (Mode_m == MODE2 || Mode_m == MODE3) {
            char id[32];
            snprintf(id, sizeof(id), "%llu", BufferId_m);
            BufferFolder_m += "/";
            BufferFolder_m += id;
            if (Mode_m == MODE2) BufferFolder_m += "_mode2";
        }
        // With create false the folder is left untouched and has only to be readable, so existing
        // swap files survive for the reader.
        if (!create) {
            if (access(BufferFolder_m.c_str(), R_OK) == 0) return;
            throw UDCException(fn, UDCE_LOGIC, "Buffer Folder does not exist", 0);
        }
        struct stat st;
        // lstat also sees a symlink whose target is gone, which RemoveSwapDir then removes. For
        // MODE1 this empties the configured folder itself, including the spool folders of MODE2
        // and MODE3 buffers below it, so such a buffer has to be created before those spools.
        if (lstat(BufferFolder_m.c_str(), &st) == 0) RemoveSwapDir(BufferFolder_m.c_str());
        g_log.DebugLvl(fn, 2, "Buffer Folder: %s", BufferFolder_m.c_str());
        MakeBufferFolder(fn, BufferFolder_m);
    } catch (UDCException& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw;
    } catch (QzException& e) {
        // Converted so that callers of the constructor deal with UDCException and need not know
        // the exception type of the settings class.
        g_log.Error(fn, "eRRoR -- %s", e.getMessage().c_str());
        throw UDCException(fn, UDCE_RETHROWN, e.getMessage().c_str(), 0);
    } catch (...) {
        g_log.Error(fn, "eRRoR -- UnHandled Exception ");
        throw UDCException(fn, UDCE_LOGIC, "UnHandled Exception", 0);
    }
}

std::string DCRawBuffer::SwapPath(const char* fn, unsigned long long n) const {
    char path[PATH_MAX];
    int w = snprintf(path, sizeof(path), "%s/swap.%llu", BufferFolder_m.c_str(), n);
    // snprintf returns the length it needed, so a result at or above the array size means the path
    // was cut. A cut path could name a different swap file, hence the refusal.
    if (w < 0 || static_cast<size_t>(w) >= sizeof(path))
        throw UDCException(fn, UDCE_LOGIC, "swap file path is longer than PATH_MAX", 0);
    return path;
}

unsigned long long DCRawBuffer::GetFileCounter() {
    // Only MODE1 has two threads changing and reading the counter; the other modes run without
    // locking.
    if (Mode_m != MODE1) return FileCounter_m;
    QzMonitorGuard g(Monitor_m);
    return FileCounter_m;
}

// Checks the length, tries the current write block, and on a full block calls SwapOrFlushBuffer
// once and tries again. The length checks come first, so a refused record leaves blocks and files
// unchanged.
void DCRawBuffer::AddEntry(unsigned char* data, int len) {
    static const char* fn = "DCRawBuffer :: AddEntry";
    try {
        // The 2 bytes held back are room for the frame's 16-bit length. A length of 40000 passes
        // this test and is stopped by the next one.
        if (len > InMemoryBufferSize_m - 2) {
            g_log.Error(fn, "eRRoR -- InMemoryBufferSize_m[%u] is smaller than Data size[%u] ",
                        static_cast<unsigned>(InMemoryBufferSize_m), static_cast<unsigned>(len));
            throw UDCException(fn, UDCE_LOGIC,
                               "Improper usage. InMemoryBufferSize_m is smaller than Data size", 0);
        }
        // The frame's length is a signed 16-bit number: anything larger would
        // be stored with a wrong length and corrupt every record after it.
        if (len > kMaxRecordLen) {
            g_log.Error(fn, "eRRoR -- Data size[%d] is larger than the record limit[%d] ", len,
                        kMaxRecordLen);
            throw UDCException(fn, UDCE_LOGIC,
                               "Improper usage. Data size exceeds the record limit of 32767 bytes", 0);
        }
        // A negative length passes both upper limits, so it needs its own test before the cast to
        // short.
        if (len < 0) {
            g_log.Error(fn, "eRRoR -- Data size[%d] is negative ", len);
            throw UDCException(fn, UDCE_LOGIC, "Improper usage. Data size is negative", 0);
        }
        if (WriteBuffer_m->Write(data, static_cast<short>(len))) return;
        unsigned long long fileNum = 0;
        int bytes = 0;
        SwapOrFlushBuffer(&fileNum, &bytes);
        // The write block is now a fresh or emptied one, so a second refusal cannot be cured by
        // another swap and is reported as an error.
        if (!WriteBuffer_m->Write(data, static_cast<short>(len)))
            throw UDCException(fn, UDCE_LOGIC, "Write failed even after the Buffers are flushed!", 0);
    } catch (std::exception& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw;
    }
}

// In MODE1 a full block takes one of three ways: dropped at the disk cap, written to a swap file
// when no block is free, or left in memory while a free block takes over. Only the swap file case
// sets *fileNum and *bytes; otherwise they keep the caller's values.
void DCRawBuffer::SwapOrFlushBuffer(unsigned long long* fileNum, int* bytes) {
    static const char* fn = "DCRawBuffer :: SwapOrFlushBuffer";
    try {
        if (Mode_m == MODE1) {
            // The monitor is held through the disk write as well, so the reader cannot move to
            // another block while this one is being saved.
            QzMonitorGuard g(Monitor_m);
            g_log.DebugLvl(fn, 5, "^^^^^^^^^^Start--WriteBuf:%llu", WriteBuffer_m->GetBufferNumber());
            g_log.DebugLvl(fn, 5, "^^^^^^^^^^Start--ReadBuf:%llu", ReadBuffer_m->GetBufferNumber());
            int closeErr = 0;
            // The cap is tested against the size the folder would reach. With a cap of 3 MiB
            // (3145728 bytes), 2000000 bytes on disk and 2000000 in the block, the sum of 4000000
            // is too much and the block is dropped.
            if (FreeBuffers_m.empty() && WriteBuffer_m != ReadBuffer_m && DiskCap_m != 0 &&
                SwapBytes_m + static_cast<unsigned long long>(WriteBuffer_m->GetWritePointer()) >
                    DiskCap_m) {
                // The folder is at its cap: the block is dropped rather than
                // spilled, so a reader that cannot keep up never fills the
                // disk. The gap makes a rescan necessary.
                unsigned long long n = 0;
                // Walks the frames in the block just to count the records about to be lost; the
                // callback returns true to go on to the next one.
                ReadSwapRecords(WriteBuffer_m->GetBuffer(),
                                static_cast<size_t>(WriteBuffer_m->GetWritePointer()),
                                [&n](const unsigned char*, int, long long) {
                                    ++n;
                                    return true;
                                },
                                nullptr);
                // exchange gives back the former value, so the message is logged for the first
                // dropped block and not again.
                if (!Overflowed_m.exchange(true))
                    g_log.Error(fn,
                                "eRRoR -- buffer folder [%s] holds %llu bytes of swap files, its cap "
                                "nRawBufferMaxDiskSize is %llu MiB: records are dropped from now on "
                                "and a rescan is needed",
                                BufferFolder_m.c_str(), SwapBytes_m, DiskCap_m >> 20);
                DroppedRecords_m.fetch_add(n);
                // The emptied block stays the write block. Nothing is queued for it, so the reader
                // passes straight over the gap.
                WriteBuffer_m->ReInitialize();
            } else if (FreeBuffers_m.empty()) {
                std::string path = SwapPath(fn, FileCounter_m);
                g_log.DebugLvl(fn, 4, "Dumping to swap [%s]", path.c_str());
                // Flush empties the block, so the writer goes on in the same one. If the write
                // throws, the counter and queue are still unchanged and the next attempt uses the
                // same file number.
                int n = WriteBlockToSwap(fn, path, FileMode_m, WriteBuffer_m, false, &closeErr);
                *fileNum = FileCounter_m;
                *bytes = n;
                SwapBytes_m += static_cast<unsigned long long>(n);
                // The null buffer tells the reader to load this file. Queueing files and blocks in
                // one list keeps the records in order.
                BufFileList_m.push_back(Buf_File_s{nullptr, FileCounter_m});
            } else {
                // A block the reader is already on must not be queued, or it would be handed out a
                // second time. With two blocks, the first swap moves the writer from block 1 to
                // block 2 and queues nothing, as the reader is still on block 1.
                if (WriteBuffer_m != ReadBuffer_m)
                    BufFileList_m.push_back(Buf_File_s{WriteBuffer_m, FileCounter_m});
                WriteBuffer_m = FreeBuffers_m.front();
                FreeBuffers_m.pop_front();
                WriteBuffer_m->ReInitialize();
            }
            // The number is used up even when no file was written, so MODE1 file numbers can have
            // gaps. If the first swap just changes blocks and the second spills, the first file is
            // swap.1.
            ++FileCounter_m;
            g_log.DebugLvl(fn, 5, "^^^^^^^^^^End--WriteBuf:%llu", WriteBuffer_m->GetBufferNumber());
            g_log.DebugLvl(fn, 5, "^^^^^^^^^^End--ReadBuf:%llu", ReadBuffer_m->GetBufferNumber());
            // Wakes a reader waiting in SwapOrLoadLocked, since there is now a block after the one
            // it has finished.
            Monitor_m.broadcast();
            // Thrown only after the file is queued and counted, so its records can still be read
            // and its number is not used again.
            if (closeErr) ThrowSystem(fn, closeErr, "swap file close failed");
            return;
        }
        // Without a queue, order rests on the file numbers alone, so they must run without gaps;
        // the counter moves on only after a successful write.
        std::string path = SwapPath(fn, FileCounter_m);
        int closeErr = 0;
        int n = WriteBlockToSwap(fn, path, FileMode_m, WriteBuffer_m, false, &closeErr);
        *fileNum = FileCounter_m;
        *bytes = n;
        g_log.DebugLvl(fn, 2, "MODE2/MODE3 Swapped to [%s]. FileCounter[%llu] Offset[%u]", path.c_str(),
                       FileCounter_m, static_cast<unsigned>(n));
        ++FileCounter_m;
        if (closeErr) ThrowSystem(fn, closeErr, "swap file close failed");
    } catch (std::exception& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Reads swap file n into b and accepts it only when the expected number of bytes arrived. On
// failure b is emptied, so no half-loaded records are handed out, and the file stays on disk.
void DCRawBuffer::LoadSwapFile(const char* fn, unsigned long long n, InMemoryBuffer* b, int len) {
    std::string path = SwapPath(fn, n);
    if (Mode_m == MODE1) g_log.DebugLvl(fn, 4, "Loading swap file[%s]", path.c_str());
    BufferIo& io = TheBufferIo();
    int fd = io.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        g_log.Error(fn, "could not open %s", path.c_str());
        ThrowSystem(fn, err, "swap file open failed");
    }
    struct stat st;
    // When fstat fails the size is unknown and the length check below accepts whatever was loaded.
    off_t size = fstat(fd, &st) == 0 ? st.st_size : -1;
    int got;
    try {
        got = b->Load(fd, len);
    } catch (...) {
        io.close(fd);
        b->ReInitialize();
        throw;
    }
    io.close(fd);
    // A load that came in short would lose the rest of the file once it is
    // deleted: refuse it and leave the file for the next attempt.
    off_t want = size < 0 ? got : (size < len ? size : len);
    // A file of 2000000 bytes with a limit of 2097152 must yield 2000000; getting 1500000 is
    // refused with EIO. When the limit is smaller, as for the last file of a MODE3 read, the limit
    // is what must arrive.
    if (got != want) {
        b->ReInitialize();
        g_log.Error(fn, "eRRoR -- swap file [%s] loaded [%d] of [%lld] bytes", path.c_str(), got,
                    static_cast<long long>(want));
        ThrowSystem(fn, EIO, "swap file was not loaded whole");
    }
    if (Mode_m == MODE1) {
        // The subtraction stops at 0, because an unsigned count that went below it would wrap to a
        // huge value and make the disk cap drop blocks.
        SwapBytes_m -= static_cast<unsigned long long>(got) < SwapBytes_m ? got : SwapBytes_m;
        if (unlink(path.c_str()) != 0)
            g_log.Error(fn, "eRRoR -- unlink failed for[%s]. errno[%d]", path.c_str(), errno);
    } else {
        // Outside MODE1 the file is deleted later, by the next SwapOrLoadBuffer call, so it stays
        // on disk while its records are being read.
        LastLoadedFile_m = path;
        g_log.DebugLvl(fn, 2, "MODE2/MODE3 Loaded [%s]. FileCounter[%llu] Offset[%u]", path.c_str(), n,
                       static_cast<unsigned>(got));
    }
}

// Moves the reader one step along: first to the oldest queue entry, then, with the queue empty, to
// the block being written. The finished block goes back to the writer.
void DCRawBuffer::SwapOrLoadLocked() {
    static const char* fn = "DCRawBuffer :: SwapOrLoadBuffer";
    // The reader has caught up with the writer, so there is no block to move to. It waits for the
    // broadcast in SwapOrFlushBuffer or for the time limit, then returns without any change and
    // the caller reads again.
    if (ReadBuffer_m == WriteBuffer_m) {
        if (!ReaderAborted_m.load()) Monitor_m.wait(60000);
        return;
    }
    g_log.DebugLvl(fn, 5, "^^^^^^^^^^Start--WriteBuf:%llu", WriteBuffer_m->GetBufferNumber());
    g_log.DebugLvl(fn, 5, "^^^^^^^^^^Start--ReadBuf:%llu", ReadBuffer_m->GetBufferNumber());
    InMemoryBuffer* old = ReadBuffer_m;
    if (!BufFileList_m.empty()) {
        Buf_File_s e = BufFileList_m.front();
        if (e.buffer == nullptr) {
            // Nothing changes before the load succeeded, so a failed load is
            // tried again by the next read.
            LoadSwapFile(fn, e.fileNum, LoadBuffer_m, InMemoryBufferSize_m);
            ReadBuffer_m = LoadBuffer_m;
        } else {
            ReadBuffer_m = e.buffer;
        }
        BufFileList_m.pop_front();
    } else {
        // With nothing queued, the write block holds the next records in order.
        ReadBuffer_m = WriteBuffer_m;
    }
    // The load block never enters the free list. If the writer got hold of it, the next swap file
    // would be loaded over unread records.
    if (old != LoadBuffer_m) FreeBuffers_m.push_back(old);
    g_log.DebugLvl(fn, 5, "^^^^^^^^^^End--WriteBuf:%llu", WriteBuffer_m->GetBufferNumber());
    g_log.DebugLvl(fn, 5, "^^^^^^^^^^End--ReadBuf:%llu", ReadBuffer_m->GetBufferNumber());
}

bool DCRawBuffer::SwapOrLoadBuffer() {
    static const char* fn = "DCRawBuffer :: SwapOrLoadBuffer";
    try {
        if (Mode_m == MODE1) {
            QzMonitorGuard g(Monitor_m);
            SwapOrLoadLocked();
            return false;
        }
        // The previous file has been used up once the reader asks for more, and it is deleted
        // before the end checks so that the last file goes too.
        if (!LastLoadedFile_m.empty()) {
            unlink(LastLoadedFile_m.c_str());
            LastLoadedFile_m.clear();
        }
        int len = InMemoryBufferSize_m;
        // MODE3 includes the file at FileCounter_m, cut to ReadUntilOffset_m. After ReadUntil(3,
        // 500) files 0 to 2 load up to the block size, file 3 gives its first 500 bytes, and the
        // next call returns false.
        if (Mode_m == MODE3) {
            if (FileCounter_m < ReadFileCounter_m) return false;
            // In MODE2 FileCounter_m is the number of the next file to be written, so with 3 the
            // files 0, 1 and 2 are readable.
            if (FileCounter_m == ReadFileCounter_m) len = ReadUntilOffset_m;
        } else if (ReadFileCounter_m >= FileCounter_m) {
            return false;
        }
        LoadSwapFile(fn, ReadFileCounter_m, ReadBuffer_m, len);
        // Counted only after the load succeeded, so a failed file is tried again by the next call.
        ++ReadFileCounter_m;
        return true;
    } catch (std::exception& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Reads from the current block and moves on only when the block reports through needNext that it
// is used up. In MODE1 the move itself makes this call return false, and the next call reads from
// the new block.
bool DCRawBuffer::ReadEntry(unsigned char** data, int* len) {
    static const char* fn = "DCRawBuffer :: ReadEntry";
    try {
        bool needNext = false;
        if (ReadBuffer_m->Read(&needNext, data, len)) return true;
        if (!needNext) return false;
        if (!SwapOrLoadBuffer()) return false;
        needNext = false;
        return ReadBuffer_m->Read(&needNext, data, len);
    } catch (std::exception& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw;
    }
}

// Takes the pair that SwapOrFlushBuffer stored for the last file wanted. It overwrites
// FileCounter_m, which also numbers new swap files, so writing afterwards would start at fileNum.
void DCRawBuffer::ReadUntil(unsigned long long fileNum, int bytes) {
    FileCounter_m = fileNum;
    ReadUntilOffset_m = bytes;
}

void DCRawBuffer::SetContextDbThreadWrite() { WriteBuffer_m->SetMode(InMemoryBuffer::MODE_WRITE_ONLY); }

// Pushes the unfinished write block out to a swap file, where the reading side can reach it. A
// failure is logged and not passed on.
void DCRawBuffer::SetContextDbThreadRead() {
    try {
        unsigned long long fileNum = 0;
        int bytes = 0;
        SwapOrFlushBuffer(&fileNum, &bytes);
    } catch (std::exception& e) {
        g_log.Error("DCRawBuffer :: SetContextDbThreadRead", "eRRoR -- %s", e.what());
    }
}

// Besides changing the block's mode, this makes the destructor of a MODE3 buffer remove the
// folder, as its records are then being replayed.
void DCRawBuffer::SetContextDcIfind() {
    DcIfindContext_m = true;
    ReadBuffer_m->SetMode(InMemoryBuffer::MODE_SINGLE);
}

// "swap." and "swap.12" pass, plain "swap" is too short. What follows the prefix is not checked.
bool DCRawBuffer::IsSwapFileName(const char* name) {
    return strlen(name) >= 5 && strncmp(name, "swap", 4) == 0;
}

bool DCRawBuffer::IsIndicatorName(const char* name) {
    return strcmp(name, "DriverThreadShutdownIndicator") == 0 ||
           strcmp(name, "DbThreadShutdownIndicator") == 0 || strcmp(name, "GracefullClosedDbs") == 0;
}

// Empties the folder open at fd (shown as path in log lines), relative to
// the descriptor: no entry is ever reached through a symlink, so nothing
// outside the folder is touched even when a link sits where a folder was.
// Sub-folders are emptied the same way and removed. Takes ownership of fd.
void DCRawBuffer::EmptyFolderAt(int fd, const std::string& path) {
    static const char* fn = "DCRawBuffer :: RemoveSwapDir";
    DIR* d = fdopendir(fd);
    // When fdopendir fails the descriptor still belongs to this method and is closed here; on
    // success the directory stream owns it.
    if (!d) {
        int err = errno;
        close(fd);
        ThrowSystem(fn, err, "Unable to Open the Dir");
    }
    DirPtr closer(d);
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        std::string full = path + "/" + name;
        struct stat st;
        // An entry that cannot be examined, for instance because it has just vanished, is skipped.
        if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW repeats the link check at the open itself, so an entry exchanged for a
            // symlink after fstatat makes the open fail and is not followed.
            int sub = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) ThrowSystem(fn, errno, "Unable to Open the Dir");
            EmptyFolderAt(sub, full);
            g_log.Debug(fn, "rmdir[%s]", full.c_str());
            if (unlinkat(dirfd(d), name, AT_REMOVEDIR) != 0)
                g_log.Error(fn, "rmdir failed on [%s] errno[%u]", full.c_str(), static_cast<unsigned>(errno));
        } else if (IsSwapFileName(name) || IsIndicatorName(name)) {
            unlinkat(dirfd(d), name, 0);
        } else {
            // An unknown name stops the cleaning, which protects a wrongly configured folder from
            // being emptied further. Entries deleted before this one are gone.
            g_log.Error(fn, "Encountered file [%s] not in swap format", full.c_str());
            throw UDCException(fn, UDCE_LOGIC, "Unexpected file encountered", 0);
        }
    }
}

void DCRawBuffer::RemoveSwapDir(const char* path) {
    static const char* fn = "DCRawBuffer :: RemoveSwapDir";
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved before lstat can change it, since the original reason is what gets reported when
        // the path is no symlink.
        int err = errno;
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
            // A symlink in place of the folder: its target is not ours to
            // empty. The link itself goes, and a real folder takes its place.
            g_log.Error(fn, "eRRoR -- buffer folder [%s] is a symbolic link: the link is removed, "
                            "its target left alone", path);
            if (unlink(path) != 0)
                g_log.Error(fn, "unlink failed on [%s] errno[%u]", path, static_cast<unsigned>(errno));
            return;
        }
        ThrowSystem(fn, err, "Unable to Open the Dir");
    }
    EmptyFolderAt(fd, path);
    g_log.Debug(fn, "rmdir[%s]", path);
    // A folder that is a mount point (EBUSY) stays, emptied: the next
    // MakeBufferFolder takes it as it is.
    if (rmdir(path) != 0)
        g_log.Error(fn, "rmdir failed on [%s] errno[%u]", path, static_cast<unsigned>(errno));
}

void DCRawBuffer::MakeBufferFolder(const char* fn, const std::string& path) {
    if (mkdir(path.c_str(), 0700) == 0) return;
    // The errno of mkdir is kept, because lstat and chmod may set their own and the exception
    // should name the first failure.
    int err = errno;
    struct stat st;
    // A folder that could not be removed (a mount point) is kept; it holds
    // swap files of root, so nobody else may write or read in it.
    if (err == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        chmod(path.c_str(), 0700) == 0)
        return;
    ThrowSystem(fn, err, "Unable to Create the Buffer Dir");
}
