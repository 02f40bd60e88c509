// InMemoryBuffer: the record block shared by one writer and one reader.
#include "buffer/InMemoryBuffer.h"

#include <errno.h>
#include <string.h>

#include <climits>

#include "buffer/BufferIo.h"
#include "buffer/SwapFrame.h"
#include "platform/EvDebug.h"
#include "platform/QZPlatformInfo.h"
#include "platform/UDCException.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DC_CPU_RELAX() _mm_pause()
#elif defined(__aarch64__)
#define DC_CPU_RELAX() __asm__ __volatile__("yield")
#else
#define DC_CPU_RELAX() ((void)0)
#endif

static EvDebug g_log;

namespace {

// A reader that finds no data spins this many times on the write pointer
// before it sleeps on the monitor: a writer that keeps up then hands records
// over without a wake-up system call per record.
constexpr int kReadSpins = 2000;
// A reader that is right behind the writer reads the very cache lines the
// writer is filling, and each line then crosses between the two cores for
// every record. When less than kLagBytes are published ahead of it, the
// reader lets the writer run on for a moment and takes the larger batch.
constexpr int32_t kLagBytes = 4096;
constexpr int kLagPauses = 64;

constexpr int kDefaultTrials = 10;

// The first sleep of a waiting reader, in milliseconds; later ones are the
// usual 60-second slices. See Write.
constexpr unsigned long kFirstSleepMs = 1;

}  // namespace

InMemoryBuffer::InMemoryBuffer(int size) try
    : Buffer_m(new unsigned char[size > 0 ? size : 1]()),
      InMemoryBufferSize_m(size > 0 ? size : 0),
      Mode_m(MODE_SHARED),
      MaxTrials_m(kDefaultTrials),
      BufferNumber_m(0),
      Blocking_m(true),
      Abort_m(false),
      WritePointer_m(0),
      BufferFull_m(false),
      Waiting_m(0),
      WakeWanted_m(false),
      ReadPointer_m(0),
      ReadLimit_m(0),
      Pad_m() {
    unsigned long v = 0;
    QZPlatformInfo info;
    if (info.getNumber("DataClassification", "TolerateWriteErrors", &v) && v > kDefaultTrials)
        MaxTrials_m = v > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int32_t>(v);
} catch (const char* s) {
    // Buffer_m is already gone here: members are destroyed before the handler.
    g_log.Error("InMemoryBuffer :: InMemoryBuffer", "eRRoR -- %s", s);
    throw;
}

InMemoryBuffer::~InMemoryBuffer() { delete[] Buffer_m; }

void InMemoryBuffer::SetMode(int mode) { Mode_m = mode; }

void InMemoryBuffer::SetBlocking() { Blocking_m.store(true); }

void InMemoryBuffer::SetNonBlocking() {
    try {
        QzMonitorGuard g(Monitor_m);
        Blocking_m.store(false);
        Monitor_m.broadcast();
    } catch (std::exception& e) {
        g_log.Error("InMemoryBuffer :: SetNonBlocking", "eRRoR -- %s", e.what());
    }
}

void InMemoryBuffer::Abort() {
    Abort_m.store(true);
    try {
        QzMonitorGuard g(Monitor_m);
        Monitor_m.broadcast();
    } catch (std::exception& e) {
        g_log.Error("InMemoryBuffer :: Abort", "eRRoR -- %s", e.what());
    }
}

void InMemoryBuffer::ReInitialize() {
    auto reset = [this] {
        memset(Buffer_m, 0, InMemoryBufferSize_m);
        WritePointer_m.store(0);
        ReadPointer_m.store(0);
        ReadLimit_m.store(0);
        BufferFull_m.store(false);
    };
    if (Shared()) {
        QzMonitorGuard g(Monitor_m);
        reset();
        Monitor_m.broadcast();
    } else {
        reset();
    }
}

bool InMemoryBuffer::Write(unsigned char* data, short len) {
    if (len < 0) return false;
    try {
        int32_t wp = WritePointer_m.load(std::memory_order_relaxed);
        if (wp + len + 2 > InMemoryBufferSize_m) {
            if (Shared()) {
                QzMonitorGuard g(Monitor_m);
                BufferFull_m.store(true);
                Monitor_m.broadcast();
            }
            return false;
        }
        // The copy needs no lock: the reader never looks past WritePointer_m.
        StoreSwapFrameLength(Buffer_m + wp, len);
        if (len > 0) memcpy(Buffer_m + wp + 2, data, len);
        if (!Shared()) {
            WritePointer_m.store(wp + len + 2, std::memory_order_relaxed);
            return true;
        }
        if (BufferFull_m.load(std::memory_order_relaxed)) BufferFull_m.store(false);
        // Publish, then look for a sleeping reader. The store is a plain
        // release: a full fence here would make every record wait for the
        // copy above to reach memory. Without it our look at Waiting_m may
        // pass the store, and a reader that went to sleep in that instant
        // misses this broadcast; that is why a reader's first sleep after it
        // asks to be woken is short (kFirstSleepMs), after which the store is
        // long visible. Only the writer that takes the request broadcasts.
        WritePointer_m.store(wp + len + 2, std::memory_order_release);
        if (WakeWanted_m.load(std::memory_order_relaxed) &&
            WakeWanted_m.exchange(false, std::memory_order_acq_rel)) {
            QzMonitorGuard g(Monitor_m);
            Monitor_m.broadcast();
        }
        return true;
    } catch (std::exception& e) {
        g_log.Error("InMemoryBuffer :: Write", "eRRoR -- %s", e.what());
        throw;
    }
}

bool InMemoryBuffer::ReadData(bool* needNext, unsigned char** data, int n) {
    if (Mode_m != MODE_SINGLE && Mode_m != MODE_SHARED) return false;
    int32_t rp = ReadPointer_m.load(std::memory_order_relaxed);
    auto take = [&](int32_t wp) {
        if (rp + n <= wp) {
            *data = Buffer_m + rp;
            ReadPointer_m.store(rp + n, std::memory_order_relaxed);
            *needNext = false;
            return true;
        }
        *needNext = true;
        return false;
    };
    if (Mode_m == MODE_SINGLE) return take(WritePointer_m.load(std::memory_order_relaxed));

    int32_t wp = ReadLimit_m.load(std::memory_order_relaxed);
    if (rp + n <= wp) return take(wp);
    wp = WritePointer_m.load(std::memory_order_acquire);
    if (rp + n <= wp) {
        if (wp - rp < kLagBytes && Blocking_m.load(std::memory_order_relaxed)) {
            for (int j = 0; j < kLagPauses; ++j) DC_CPU_RELAX();
            wp = WritePointer_m.load(std::memory_order_acquire);
        }
        ReadLimit_m.store(wp, std::memory_order_relaxed);
        return take(wp);
    }
    if (Blocking_m.load(std::memory_order_relaxed)) {
        for (int i = 0; i < kReadSpins; ++i) {
            DC_CPU_RELAX();
            wp = WritePointer_m.load(std::memory_order_acquire);
            if (rp + n <= wp) {
                for (int j = 0; j < kLagPauses; ++j) DC_CPU_RELAX();
                wp = WritePointer_m.load(std::memory_order_acquire);
                ReadLimit_m.store(wp, std::memory_order_relaxed);
                return take(wp);
            }
            if (BufferFull_m.load(std::memory_order_relaxed) || Abort_m.load(std::memory_order_relaxed))
                break;
        }
    }
    try {
        QzMonitorGuard g(Monitor_m);
        struct Waiter {
            std::atomic<int32_t>& w;
            explicit Waiter(std::atomic<int32_t>& c) : w(c) { w.fetch_add(1); }
            ~Waiter() { w.fetch_sub(1); }
        } waiter(Waiting_m);
        for (;;) {
            // Asked for before the look at the write pointer. A writer that
            // took the request (and broadcast) since our last sleep, or one
            // that has not seen it yet, may have published in the same
            // instant: such a sleep is short (see Write).
            bool fresh = !WakeWanted_m.exchange(true);
            // Again after every wake-up: a Load or ReInitialize done by
            // another thread while we slept moved the read position.
            rp = ReadPointer_m.load();
            wp = WritePointer_m.load();
            ReadLimit_m.store(wp, std::memory_order_relaxed);
            if (rp + n <= wp) break;
            if (BufferFull_m.load()) {
                wp = WritePointer_m.load();
                break;
            }
            if (!Blocking_m.load()) return false;
            // Checked before the wait as well, so that a reader coming back
            // after an abort does not sleep a whole slice.
            if (Abort_m.load()) return false;
            Monitor_m.wait(fresh ? kFirstSleepMs : 60000);
            if (Abort_m.load()) return false;
        }
        return take(wp);
    } catch (std::exception& e) {
        g_log.Error("InMemoryBuffer :: ReadData", "eRRoR -- %s", e.what());
        throw;
    }
}

bool InMemoryBuffer::Read(bool* needNext, unsigned char** data, int* len) {
    // The common case in one step: a whole record below what the reader
    // already knows to be published.
    if (Mode_m == MODE_SINGLE || Mode_m == MODE_SHARED) {
        int32_t rp = ReadPointer_m.load(std::memory_order_relaxed);
        int32_t lim = Mode_m == MODE_SHARED ? ReadLimit_m.load(std::memory_order_relaxed)
                                            : WritePointer_m.load(std::memory_order_relaxed);
        SwapFrameView f;
        if (rp <= lim && ParseSwapFrame(Buffer_m, static_cast<size_t>(lim), static_cast<size_t>(rp), &f) ==
                             SwapFrame::kRecord) {
            *data = const_cast<unsigned char*>(f.data);
            *len = f.len;
            ReadPointer_m.store(rp + static_cast<int32_t>(kSwapFrameHeader) + f.len, std::memory_order_relaxed);
            *needNext = false;
            return true;
        }
    }
    try {
        unsigned char* p = nullptr;
        if (!ReadData(needNext, &p, static_cast<int>(kSwapFrameHeader))) return false;
        short l = LoadSwapFrameLength(p);
        if (l == 0) return false;
        if (l < 0) {
            // Only a damaged swap file can hold this; a negative length would
            // walk the read pointer backwards. Give up on the rest of the block.
            g_log.Error("InMemoryBuffer :: Read", "eRRoR -- negative record length[%d] at offset[%d]",
                        l, ReadPointer_m.load() - 2);
            ReadPointer_m.store(WritePointer_m.load());
            *needNext = true;
            return false;
        }
        *len = l;
        return ReadData(needNext, data, l);
    } catch (std::exception& e) {
        g_log.Error("InMemoryBuffer :: Read", "eRRoR -- %s", e.what());
        throw;
    }
}

int InMemoryBuffer::Load(int fd, int len) {
    static const char* fn = "InMemoryBuffer :: Load";
    auto load = [&]() -> int {
        if (len > InMemoryBufferSize_m) len = InMemoryBufferSize_m;
        if (len < 0) len = 0;
        memset(Buffer_m, 0, InMemoryBufferSize_m);
        ssize_t r = TheBufferIo().read(fd, Buffer_m, static_cast<size_t>(len));
        if (r < 0) {
            int err = errno;
            UDCException e(fn, UDCE_SYSTEM, err, strerror(err), "Failed to Load data");
            g_log.Error(fn, "eRRoR -- %s", e.what());
            throw e;
        }
        WritePointer_m.store(static_cast<int32_t>(r));
        ReadPointer_m.store(0);
        ReadLimit_m.store(0);
        BufferFull_m.store(false);
        return static_cast<int>(r);
    };
    if (!Shared()) return load();
    QzMonitorGuard g(Monitor_m);
    int r = load();
    Monitor_m.broadcast();
    return r;
}

int InMemoryBuffer::WriteRange(const char* fn, int fd, int32_t from, int32_t to) {
    int32_t off = from;
    int trials = MaxTrials_m;
    for (;;) {
        size_t want = static_cast<size_t>(to - off);
        // So that the code of a failure after the last trial is this call's.
        errno = 0;
        ssize_t r = TheBufferIo().write(fd, Buffer_m + off, want);
        if (r == -1) {
            int err = errno;
            g_log.Error(fn, "WritePointer_m:%d, Ret:%d, errno:%d", WritePointer_m.load(),
                        static_cast<int>(r), err);
            UDCException e(fn, UDCE_SYSTEM, err, strerror(err), "Failed to Flush data");
            g_log.Error(fn, "eRRoR -- %s", e.what());
            throw e;
        }
        if (static_cast<size_t>(r) >= want) return to - from;
        off += static_cast<int32_t>(r);
        if (--trials <= 0) {
            int err = errno;
            UDCException e(fn, UDCE_SYSTEM, err, strerror(err),
                           "Failed to Flush data after Max Trials");
            g_log.Error(fn, "eRRoR -- %s", e.what());
            throw e;
        }
    }
}

int InMemoryBuffer::Flush(int fd) {
    static const char* fn = "InMemoryBuffer :: Flush";
    auto flush = [&]() -> int {
        int n = WriteRange(fn, fd, 0, WritePointer_m.load());
        memset(Buffer_m, 0, InMemoryBufferSize_m);
        WritePointer_m.store(0);
        ReadPointer_m.store(0);
        ReadLimit_m.store(0);
        BufferFull_m.store(false);
        return n;
    };
    if (!Shared()) return flush();
    QzMonitorGuard g(Monitor_m);
    int n = flush();
    Monitor_m.broadcast();
    return n;
}

int InMemoryBuffer::FlushRemainingData(int fd) {
    return WriteRange("InMemoryBuffer :: FlushRemainingData", fd, ReadPointer_m.load(),
                      WritePointer_m.load());
}
