// Tests of InMemoryBuffer: modes, framing edge cases, a blocking reader with a
// real writer thread, flushing to descriptors that take only part of each
// write, loading, and walking swap files with ReadSwapFileRecords.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "buffer/InMemoryBuffer.h"
#include "buffer/SwapFile.h"
#include "buffer/SwapFrame.h"
#include "platform/EvDebug.h"
#include "platform/UDCException.h"
#include "tests/test_buffer_util.h"

namespace {

using buftest::BufferTest;

class InMemoryBufferTest : public BufferTest {};

// Counts the calls that reach HalfWrite. It is global because the hook is a plain function with no
// state of its own, and the flush test sets it to 0 before each flush.
std::atomic<int> g_writeCalls{0};

// Accepts only half of every write (at least 1 byte, never all of it).
ssize_t HalfWrite(int fd, const void* buf, size_t n) {
    // A request for a single byte returns 0 and writes nothing, so the last byte never goes out
    // and no flush can finish through this hook, however many trials it has.
    ++g_writeCalls;
    size_t part = n > 1 ? n / 2 : 0;
    if (part == 0) return 0;
    return ::write(fd, buf, part);
}

// The errno set here is what the load test expects to find as the exception's code.
ssize_t FailingRead(int, void*, size_t) {
    errno = EIO;
    return -1;
}

std::vector<unsigned char> Bytes(int n, unsigned char v) { return std::vector<unsigned char>(n, v); }

TEST_F(InMemoryBufferTest, ExactFitThenFullPerMode) {
    // `fullFlag` is what IsBufferFull must say after a refused write. Only mode 2 marks the block
    // full; modes 0 and 1 refuse the record and leave the flag clear.
    struct Case {
        int mode;
        bool fullFlag;
    };
    for (Case c : {Case{2, true}, Case{0, false}, Case{1, false}}) {
        InMemoryBuffer b(64);
        b.SetMode(c.mode);
        // A record takes its length plus a 2-byte prefix, so 62 bytes fill the 64-byte block
        // exactly. After that even one byte, which needs three, is refused, and the write pointer
        // stays at 64.
        auto rec = Bytes(62, 0xAB);
        EXPECT_TRUE(b.Write(rec.data(), 62)) << c.mode;
        EXPECT_EQ(b.GetWritePointer(), 64);
        unsigned char one = 1;
        EXPECT_FALSE(b.Write(&one, 1)) << c.mode;
        EXPECT_EQ(b.IsBufferFull(), c.fullFlag) << c.mode;
        EXPECT_EQ(b.GetWritePointer(), 64);
    }
}

TEST_F(InMemoryBufferTest, ReadingPerMode) {
    // Write-only mode never reads; single-thread mode reads what is there
    // and asks for the next block when exhausted.
    InMemoryBuffer w(128);
    w.SetMode(1);
    unsigned char r[3] = {1, 2, 3};
    ASSERT_TRUE(w.Write(r, 3));
    bool next = false;
    unsigned char* data = nullptr;
    int len = 0;
    // A record is waiting, yet the read fails and `next` stays false, so a caller cannot take this
    // for an exhausted block.
    EXPECT_FALSE(w.Read(&next, &data, &len));
    EXPECT_FALSE(next);

    InMemoryBuffer s(128);
    s.SetMode(0);
    ASSERT_TRUE(s.Write(r, 3));
    ASSERT_TRUE(s.Read(&next, &data, &len));
    EXPECT_EQ(len, 3);
    EXPECT_EQ(memcmp(data, r, 3), 0);
    // The data begins 2 bytes in, just past the length prefix. No copy is made, so the pointer is
    // only good while the block keeps its content.
    EXPECT_EQ(data, s.GetBuffer() + 2);  // handed out in place
    EXPECT_FALSE(s.Read(&next, &data, &len));
    EXPECT_TRUE(next);
}

TEST_F(InMemoryBufferTest, ZeroLengthRecordSkipsOneRead) {
    InMemoryBuffer b(128);
    b.SetMode(0);
    unsigned char r[2] = {7, 8};
    // The empty record still occupies its 2-byte prefix. The read that meets it returns false with
    // `next` false, which means "call again", and the following read gives the 2-byte record.
    ASSERT_TRUE(b.Write(r, 0));
    ASSERT_TRUE(b.Write(r, 2));
    bool next = false;
    unsigned char* data;
    int len = 0;
    EXPECT_FALSE(b.Read(&next, &data, &len));
    EXPECT_FALSE(next);
    ASSERT_TRUE(b.Read(&next, &data, &len));
    EXPECT_EQ(len, 2);
    EXPECT_EQ(data[1], 8);
}

TEST_F(InMemoryBufferTest, NegativeLengthIsRefused) {
    InMemoryBuffer b(128);
    unsigned char r[2] = {};
    // The refusal leaves both the pointer and the full flag alone, unlike a record that does not
    // fit in the blocking mode, so a bad length does not make the block look used up.
    EXPECT_FALSE(b.Write(r, -5));
    EXPECT_EQ(b.GetWritePointer(), 0);
    EXPECT_FALSE(b.IsBufferFull());
}

// No mode is set, so this runs in the default one, where a read on an empty block waits for a
// writer. `lens` belongs to the reader thread alone until join, which is why it needs no lock.
TEST_F(InMemoryBufferTest, BlockingReaderIsWokenByWriter) {
    InMemoryBuffer b(1024);
    std::vector<int> lens;
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
        // Publishing the thread id tells the writer whom to watch; the writer spins until it is no
        // longer zero.
        tid = buftest::ThreadId();
        for (int i = 0; i < 3; ++i) {
            bool next = false;
            unsigned char* data;
            int len = 0;
            while (!b.Read(&next, &data, &len)) ASSERT_FALSE(next);
            lens.push_back(len);
            EXPECT_EQ(data[0], static_cast<unsigned char>(len));
        }
    });
    while (!tid) std::this_thread::yield();
    for (int n = 1; n <= 3; ++n) {
        // Writing only once the reader is asleep means that each of the three records has to wake
        // it. Otherwise a record could already be there when the reader looks, and a lost wake-up
        // would go unnoticed.
        buftest::WaitUntilBlocked(tid);  // the reader waits for record n
        // Record n is n bytes of value n, so the reader can check the content against the length
        // alone.
        auto rec = Bytes(n, static_cast<unsigned char>(n));
        ASSERT_TRUE(b.Write(rec.data(), static_cast<short>(n)));
    }
    reader.join();
    EXPECT_EQ(lens, (std::vector<int>{1, 2, 3}));
}

TEST_F(InMemoryBufferTest, SetNonBlockingOrAbortEndAWaitingRead) {
    for (bool abort : {false, true}) {
        InMemoryBuffer b(1024);
        std::atomic<pid_t> tid{0};
        // Starts as true so that the false expected below must come from Read. Both variables are
        // written by the reader thread and looked at only after join.
        bool result = true;
        bool next = false;
        std::thread reader([&] {
            unsigned char* data;
            int len;
            tid = buftest::ThreadId();
            result = b.Read(&next, &data, &len);
        });
        while (!tid) std::this_thread::yield();
        buftest::WaitUntilBlocked(tid);  // inside the wait, not before it
        if (abort)
            b.Abort();
        else
            b.SetNonBlocking();
        reader.join();
        EXPECT_FALSE(result);
        EXPECT_FALSE(next) << "needNext untouched";
    }
}

TEST_F(InMemoryBufferTest, ExhaustedFullBlockAsksForTheNext) {
    // The first record takes 12 of the 16 bytes and the second would need 12 more. Its refusal
    // sets the full flag, and without that flag the last read would wait for a writer instead of
    // asking for the next block.
    InMemoryBuffer b(16);
    auto rec = Bytes(10, 1);
    ASSERT_TRUE(b.Write(rec.data(), 10));
    EXPECT_FALSE(b.Write(rec.data(), 10));  // marks it full
    bool next = false;
    unsigned char* data;
    int len;
    ASSERT_TRUE(b.Read(&next, &data, &len));
    EXPECT_FALSE(b.Read(&next, &data, &len));
    EXPECT_TRUE(next);
}

TEST_F(InMemoryBufferTest, FlushEmptiesAndFlushRemainingDataKeeps) {
    dctest::TempDir d;
    InMemoryBuffer b(256);
    b.SetMode(0);
    // The records take 2 + 4 and 2 + 3 bytes, 11 in all. After one read the read pointer is at 6,
    // so the remaining data is the 5 bytes from 6 to 11.
    unsigned char a[4] = {1, 2, 3, 4}, c[3] = {9, 9, 9};
    ASSERT_TRUE(b.Write(a, 4));
    ASSERT_TRUE(b.Write(c, 3));
    bool next;
    unsigned char* data;
    int len;
    ASSERT_TRUE(b.Read(&next, &data, &len));  // consumes the first record

    int fd = open((d / "rest").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(b.FlushRemainingData(fd), 5);
    close(fd);
    EXPECT_EQ(b.GetWritePointer(), 11);
    EXPECT_EQ(b.GetReadPointer(), 6);
    // The expected bytes are the length 3 as a little-endian short and then the data. The explicit
    // size of 5 is needed because the second byte is NUL.
    EXPECT_EQ(dctest::ReadFile(d / "rest"), std::string("\x03\x00\x09\x09\x09", 5));

    fd = open((d / "all").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Flush writes from the start of the block, the record already read included, and then sets
    // both pointers back to 0. FlushRemainingData above moved neither of them.
    EXPECT_EQ(b.Flush(fd), 11);
    close(fd);
    EXPECT_EQ(b.GetWritePointer(), 0);
    EXPECT_EQ(b.GetReadPointer(), 0);
    EXPECT_EQ(dctest::ReadFile(d / "all").size(), 11u);
    ASSERT_TRUE(b.Write(c, 3));  // reusable
    ASSERT_TRUE(b.Read(&next, &data, &len));
    EXPECT_EQ(len, 3);
}

TEST_F(InMemoryBufferTest, FlushStopsAfterMaxTrialsOfPartialWrites) {
    struct Case {
        const char* setting;  // "TolerateWriteErrors", or null
        int trials;
    };
    dctest::TempDir d;
    // An unset value and "5" both give 10 trials, while "15" gives 15: the setting can raise the
    // number, but a smaller value does not lower it below 10.
    for (Case c : {Case{nullptr, 10}, Case{"5", 10}, Case{"15", 15}}) {
        if (c.setting)
            Settings({{"TolerateWriteErrors", c.setting}});
        else
            Settings({});
        // Nothing has been read yet, so both flush functions have the same 4002 bytes to write and
        // must fail in the same way.
        for (bool whole : {true, false}) {
            InMemoryBuffer b(4096);
            EXPECT_EQ(b.GetMaxTrials(), c.trials);
            auto rec = Bytes(4000, 5);
            ASSERT_TRUE(b.Write(rec.data(), 4000));
            int fd = open((d / "f").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Halving 4002 bytes leaves 4 after ten calls and 1 after twelve, and from then on the
            // hook returns 0. Neither 10 nor 15 trials can therefore finish the job.
            TheBufferIo().write = HalfWrite;
            g_writeCalls = 0;
            LogCapture log;
            try {
                if (whole)
                    b.Flush(fd);
                else
                    b.FlushRemainingData(fd);
                // ADD_FAILURE lets the test go on, whereas FAIL would return at once, with the
                // hook still installed and the descriptor open.
                ADD_FAILURE() << "no exception";
            } catch (UDCException& e) {
                EXPECT_EQ(e.GetType(), UDCE_SYSTEM);
                EXPECT_STREQ(e.GetErrorMsg(), "Failed to Flush data after Max Trials");
                // The first entry of the function list names the method that gave up, which is how
                // the two flush paths are told apart.
                EXPECT_EQ(e.GetFunctions().front(),
                          whole ? "InMemoryBuffer :: Flush" : "InMemoryBuffer :: FlushRemainingData");
            }
            ResetBufferIo();
            close(fd);
            EXPECT_EQ(g_writeCalls, c.trials);
            // Content and pointers are kept.
            EXPECT_EQ(b.GetWritePointer(), 4002);
            // Index 2 is the first data byte after the length prefix.
            EXPECT_EQ(b.GetBuffer()[2], 5);
        }
    }
}

TEST_F(InMemoryBufferTest, FlushToAFullPipeFailsAtOnce) {
    // A non-blocking pipe takes its capacity, then refuses with EAGAIN.
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    InMemoryBuffer b(1 << 20);
    auto rec = Bytes(30000, 3);
    // Thirty records of 30002 bytes make 900060, which fits the 1 MiB block but is far more than a
    // pipe holds by default. Each length also stays below the 32767 that a short can carry.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(b.Write(rec.data(), 30000));
    LogCapture log;
    try {
        b.Flush(p[1]);
        FAIL() << "no exception";
    } catch (UDCException& e) {
        EXPECT_EQ(e.GetCode(), EAGAIN);
        // The message lacks "after Max Trials": a write that returns -1 ends the flush
        // immediately, while short writes are tried again. The content is kept here too, as the
        // write pointer shows.
        EXPECT_STREQ(e.GetErrorMsg(), "Failed to Flush data");
    }
    EXPECT_TRUE(log.Contains("WritePointer_m:900060, Ret:-1, errno:" + std::to_string(EAGAIN)));
    EXPECT_EQ(b.GetWritePointer(), 900060);
    close(p[0]);
    close(p[1]);
}

TEST_F(InMemoryBufferTest, LoadOfAShortFileAndAFailedRead) {
    // 100 bytes of records: lengths 10, 20, 64.
    std::string file;
    // With their prefixes the records take 12, 22 and 66 bytes. Each is filled with its own
    // length, so the reads below can check the first byte against it.
    for (int n : {10, 20, 64}) {
        short l = static_cast<short>(n);
        file.append(reinterpret_cast<const char*>(&l), 2);
        file.append(n, static_cast<char>(n));
    }
    ASSERT_EQ(file.size(), 100u);
    dctest::WriteFile(tmp_ / "swap.1", file);
    InMemoryBuffer b(2097152);
    b.SetMode(0);
    int fd = open((tmp_ / "swap.1").c_str(), O_RDONLY);
    // Asking for 2 MiB from a 100-byte file is no error: Load returns what was there and sets the
    // write pointer to it, with the read pointer at 0.
    EXPECT_EQ(b.Load(fd, 2097152), 100);
    close(fd);
    EXPECT_EQ(b.GetWritePointer(), 100);
    EXPECT_EQ(b.GetReadPointer(), 0);
    bool next;
    unsigned char* data;
    int len;
    for (int n : {10, 20, 64}) {
        ASSERT_TRUE(b.Read(&next, &data, &len));
        EXPECT_EQ(len, n);
        EXPECT_EQ(data[0], n);
    }
    EXPECT_FALSE(b.Read(&next, &data, &len));
    EXPECT_TRUE(next);

    TheBufferIo().read = FailingRead;
    try {
        // Descriptor 0 is never really read, because the hook fails before any system call is
        // made.
        b.Load(0, 10);
        FAIL() << "no exception";
    } catch (UDCException& e) {
        EXPECT_EQ(e.GetCode(), EIO);
        EXPECT_STREQ(e.GetErrorMsg(), "Failed to Load data");
    }
    EXPECT_EQ(b.GetWritePointer(), 100);  // old pointers, zero-filled block
    EXPECT_EQ(b.GetBuffer()[0], 0);
}

TEST_F(InMemoryBufferTest, SwapFileRecordsAtEveryTruncation) {
    std::string file;
    // The offsets at which a whole number of records ends: 0, 7, 10, 312 and 316. A file cut at
    // one of these is well formed, and a cut at any other length is not.
    std::vector<size_t> boundaries = {0};
    for (int n : {5, 1, 300, 2}) {
        // The length 300 needs both bytes of the prefix, so a reader that used only the low byte
        // would go wrong here.
        short l = static_cast<short>(n);
        file.append(reinterpret_cast<const char*>(&l), 2);
        file.append(n, static_cast<char>('a' + n % 26));
        boundaries.push_back(file.size());
    }
    std::string path = tmp_ / "swap.7";
    // Runs from the full size down to 0 inclusive. The test happens before the decrement, so the
    // unsigned counter ends the loop without wrapping inside it.
    for (size_t cut = file.size() + 1; cut-- > 0;) {
        dctest::WriteFile(path, file.substr(0, cut));
        std::vector<int> got;
        long long bad = -1;
        int rc = ReadSwapFileRecords(
            path.c_str(),
            [&](const unsigned char* d, int len, long long) {
                EXPECT_EQ(d[0], static_cast<unsigned char>('a' + len % 26));
                got.push_back(len);
                return true;
            },
            &bad, nullptr);
        // Counts the records that fit entirely before the cut. A cut at 100 gives 2, since 10 <=
        // 100 < 312; those two are still delivered, and the malformed offset is 10, where the
        // third one starts.
        size_t whole = 0;
        while (whole + 1 < boundaries.size() && boundaries[whole + 1] <= cut) ++whole;
        EXPECT_EQ(got.size(), whole) << cut;
        if (boundaries[whole] == cut) {
            EXPECT_EQ(rc, SWAPFILE_OK) << cut;
        } else {
            EXPECT_EQ(rc, SWAPFILE_MALFORMED) << cut;
            EXPECT_EQ(bad, static_cast<long long>(boundaries[whole])) << cut;
        }
    }
    // A negative length and a missing file.
    short neg = -3;
    // The file starts with the bad length, so the reported offset is 0 and not the initial -1.
    dctest::WriteFile(path, std::string(reinterpret_cast<const char*>(&neg), 2) + "xyz");
    long long bad = -1;
    EXPECT_EQ(ReadSwapFileRecords(path.c_str(), [](const unsigned char*, int, long long) { return true; },
                                  &bad, nullptr),
              SWAPFILE_MALFORMED);
    EXPECT_EQ(bad, 0);
    int err = 0;
    EXPECT_EQ(ReadSwapFileRecords((tmp_ / "none").c_str(),
                                  [](const unsigned char*, int, long long) { return true; }, nullptr, &err),
              SWAPFILE_IO_ERROR);
    EXPECT_EQ(err, ENOENT);
}

// The frame kinds the tool reports: each case is a run of frames and what
// the reader gives at the first frame that is not a record.
TEST(SwapFrameTest, ReaderNamesEveryMalformedFrame) {
    // The length is given separately from the body, so a frame can claim more bytes than follow
    // it, or a negative number.
    auto frame = [](short len, const std::string& body) {
        return std::string(reinterpret_cast<const char*>(&len), 2) + body;
    };
    struct Case {
        std::string bytes;
        int records;
        SwapFrame stop;
        size_t offset;
        int len;
        size_t left;
    };
    // Empty frames are stepped over and not counted, but they do move the offset: 5 + 2 + 3 bytes
    // give two records and an end at 10. For a cut record `len` is the claimed 9 and `left` the 3
    // bytes present; for a cut prefix `left` is the single byte there; for a negative length it is
    // 0.
    const std::vector<Case> cases = {
        {"", 0, SwapFrame::kEnd, 0, 0, 0},
        {frame(0, "") + frame(0, ""), 0, SwapFrame::kEnd, 4, 0, 0},
        {frame(3, "abc") + frame(0, "") + frame(1, "d"), 2, SwapFrame::kEnd, 10, 0, 0},
        {frame(3, "abc") + "x", 1, SwapFrame::kCutLength, 5, 0, 1},
        {frame(3, "abc") + frame(-2, "xy"), 1, SwapFrame::kNegativeLength, 5, -2, 0},
        {frame(0, "") + frame(9, "abc"), 0, SwapFrame::kCutRecord, 2, 9, 3},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SwapFrameReader r(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
        SwapFrameView f;
        int records = 0;
        SwapFrame s;
        while ((s = r.Next(&f)) == SwapFrame::kRecord) ++records;
        EXPECT_EQ(records, c.records) << i;
        EXPECT_EQ(s, c.stop) << i;
        EXPECT_EQ(f.offset, c.offset) << i;
        // At a normal end only the offset is checked, and it equals the size of the input; `len`
        // and `left` are compared for malformed frames alone.
        if (s != SwapFrame::kEnd) {
            EXPECT_EQ(f.len, c.len) << i;
            EXPECT_EQ(f.left, c.left) << i;
            EXPECT_EQ(r.Next(&f), s) << i << ": the reader stays at a malformed frame";
        }
    }
}

}  // namespace
