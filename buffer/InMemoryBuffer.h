// InMemoryBuffer: a fixed-size block of length-prefixed records, the unit of
// memory and of swap files of the journal buffers. One writer appends records
// at the end, one reader takes them from the front in the same order; the
// whole content can be written to a descriptor and loaded back. The block
// never interprets a record.
//
// Framing (the same inside a block and inside every swap file): records stand
// back to back from offset 0, each a 2-byte length in host byte order, read
// as a signed 16-bit value, followed by that many bytes. A record is 1 to
// 32767 bytes; a stored length of 0 is skipped by one Read. To walk the
// records of a swap file outside a buffer use ReadSwapFileRecords
// (buffer/SwapFile.h).
#pragma once

#include <stdint.h>

#include <atomic>

#include "buffer/udc_mutex.h"
#include "platform/dc_export.h"

class DC_EXPORT InMemoryBuffer {
public:
    // Access modes (SetMode).
    enum {
        MODE_SINGLE = 0,     // one thread only; reads never wait; no locking
        MODE_WRITE_ONLY = 1, // no locking; every read returns false
        MODE_SHARED = 2,     // one writer thread and one reader thread
    };

    // Allocates and zero-fills a block of size bytes, in shared, blocking
    // mode. MaxTrials is 10, or the setting "TolerateWriteErrors" when it is
    // greater than 10. Throws std::bad_alloc, or the monitor's C string.
    explicit InMemoryBuffer(int size);
    ~InMemoryBuffer();
    InMemoryBuffer(const InMemoryBuffer&) = delete;
    InMemoryBuffer& operator=(const InMemoryBuffer&) = delete;

    // Set once by the owner before two threads use the block; no locking.
    void SetMode(int mode);
    void SetBlocking();
    // Wakes a waiting reader, which then returns false. Never throws.
    void SetNonBlocking();
    // Empties the block (zero-filled, both pointers 0, not full).
    void ReInitialize();

    // Writer side. Appends one record of len bytes (0..32767). True when
    // stored; false when there is no room (in shared mode the block is then
    // marked full and the reader woken) or len is negative.
    bool Write(unsigned char* data, short len);

    // Reader side. Takes the next record: on true *data points at its bytes
    // inside the block (valid until the block is reinitialised, loaded or
    // flushed) and *len is its length. On false with *needNext set the block
    // is full and exhausted and the reader must move on; on false with
    // *needNext untouched nothing can be given now (empty non-blocking block,
    // aborted wait, a stored length of 0, write-only mode). In shared,
    // blocking mode spins briefly, then waits for the writer in 60-second
    // slices (the first slice 1 ms, which covers a wake-up missed while the
    // writer's publishing store was still on its way).
    bool Read(bool* needNext, unsigned char** data, int* len);
    // As Read, for the next n raw bytes.
    bool ReadData(bool* needNext, unsigned char** data, int n);

    // Load, Flush and ReInitialize change the whole block. In shared mode a
    // reader waiting inside Read sees the change when it wakes; a reader that
    // is not waiting reads without the monitor, so the caller must not run
    // them on a block that is being read (the raw journal buffers only do so
    // for blocks no reader is using, under their own monitor).
    // Replaces the content with what one read(fd, block, len) returns (len is
    // capped at the block size). Returns the count read. Throws UDCException
    // UDCE_SYSTEM "Failed to Load data" when read fails; the block is then
    // zero-filled with the old pointers.
    int Load(int fd, int len);
    // Writes offsets 0..WritePointer to fd, then empties the block. Returns
    // the bytes written. Throws UDCException UDCE_SYSTEM "Failed to Flush
    // data" when a write returns -1, "Failed to Flush data after Max Trials"
    // when MaxTrials calls each wrote only part; the content is then kept.
    int Flush(int fd);
    // Writes the unread part (ReadPointer..WritePointer) to fd and leaves the
    // block as it was. Returns the bytes written; throws as Flush. No
    // locking: only while no other thread uses the block.
    int FlushRemainingData(int fd);
    // Makes every reader stop waiting, now and later. Never throws.
    void Abort();

    int GetSize() const { return InMemoryBufferSize_m; }
    int GetWritePointer() const { return WritePointer_m.load(std::memory_order_acquire); }
    int GetReadPointer() const { return ReadPointer_m.load(std::memory_order_acquire); }
    bool IsBufferFull() const { return BufferFull_m.load(std::memory_order_acquire); }
    int GetMode() const { return Mode_m; }
    bool IsBlocking() const { return Blocking_m.load(std::memory_order_acquire); }
    int GetMaxTrials() const { return MaxTrials_m; }
    unsigned long long GetBufferNumber() const { return BufferNumber_m; }
    void SetBufferNumber(unsigned long long n) { BufferNumber_m = n; }
    const unsigned char* GetBuffer() const { return Buffer_m; }

private:
    bool Shared() const { return Mode_m == MODE_SHARED; }
    int WriteRange(const char* fn, int fd, int32_t from, int32_t to);

    unsigned char* Buffer_m;
    int32_t InMemoryBufferSize_m;
    QzMonitor Monitor_m;
    int32_t Mode_m;
    int32_t MaxTrials_m;
    unsigned long long BufferNumber_m;
    std::atomic<bool> Blocking_m;
    std::atomic<bool> Abort_m;
    // The pointers are atomics so that the reader can take a published
    // record and the writer publish one without the monitor; the monitor is
    // taken only to wait, to wake a waiter, and for the whole-block changes.
    // Writer-side and reader-side fields sit on separate cache lines, so
    // that the two threads do not bounce one line per record.
    alignas(64) std::atomic<int32_t> WritePointer_m;
    std::atomic<bool> BufferFull_m;
    // Readers inside the monitor waiting for data.
    std::atomic<int32_t> Waiting_m;
    // Set by a reader before each sleep, cleared by the one writer that
    // wakes it: a burst of records costs one broadcast, not one per record
    // until the woken reader is back.
    std::atomic<bool> WakeWanted_m;
    alignas(64) std::atomic<int32_t> ReadPointer_m;
    // The reader's last look at WritePointer_m: records below it are
    // published, so the reader touches the writer's line only past it.
    std::atomic<int32_t> ReadLimit_m;
    [[maybe_unused]] char Pad_m[64 - 2 * sizeof(std::atomic<int32_t>)];
};
