// Tests of DCRawBuffer: record order across ring blocks and swap files with
// a real producer and reader thread, swap-file numbering, record size limits,
// the settings and folder set-up, MODE2/MODE3 spools, RemoveSwapDir, and
// failed swap writes and loads.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "buffer/DCRawBuffer.h"
#include "platform/EvDebug.h"
#include "platform/UDCException.h"
#include "tests/test_buffer_util.h"

namespace {

using buftest::BufferTest;
using buftest::IsRecord;
using buftest::MakeRecord;
using buftest::SwapNumbers;

// Works on numbered records: a record's bytes follow from its sequence number and length range, so
// a lost, repeated or reordered one shows up as a mismatch. Add writes the half-open range
// from..to and Expect reads it back, so both calls need the same minLen and maxLen for a given
// range. A failed check inside Expect returns from Expect but not from the test that called it.
class RawBufferTest : public BufferTest {
protected:
    void Add(DCRawBuffer& b, unsigned long long from, unsigned long long to, int minLen = 8,
             int maxLen = 300) {
        for (unsigned long long s = from; s < to; ++s) {
            auto r = MakeRecord(s, minLen, maxLen);
            b.AddEntry(r.data(), static_cast<int>(r.size()));
        }
    }
    // Reads records from..to-1 and checks each byte for byte.
    void Expect(DCRawBuffer& b, unsigned long long from, unsigned long long to, int minLen = 8,
                int maxLen = 300) {
        for (unsigned long long s = from; s < to; ++s) {
            unsigned char* d = nullptr;
            int len = 0;
            // A false return means nothing is ready yet, so this spins. Without a second thread
            // adding records, ask just for records that were already added, or the loop never
            // ends.
            while (!b.ReadEntry(&d, &len)) {
            }
            ASSERT_TRUE(IsRecord(d, len, s, minLen, maxLen)) << "record " << s << " got seq "
                                                             << buftest::SeqOf(d);
        }
    }
};

TEST_F(RawBufferTest, SwapNumberingWithAReaderThatDoesNotRead) {
    DCRawBuffer b(0, MODE1, true);
    ASSERT_EQ(b.GetNumBuffers(), 2);
    // 1000-byte records: 2092 fill a block.
    const unsigned long long perBlock = 2097152 / 1002;
    // 2092 * 4 + 10 = 8378 records, which is four full blocks and a fifth holding ten records. One
    // block stays with the reader and the fifth is still in memory, which leaves three blocks to
    // be swapped out.
    const unsigned long long n = perBlock * 4 + 10;
    Add(b, 0, n, 1000, 1000);
    // Block 1 stays the reader's, block 2 then went to swap.1 and swap.2;
    // number 0 was used up by the first change of block.
    EXPECT_EQ(SwapNumbers(raw_), (std::set<unsigned long long>{1, 2, 3}));
    // The counter holds the next number to hand out, one past the highest file, swap.3.
    EXPECT_EQ(b.GetFileCounter(), 4u);
    Expect(b, 0, n, 1000, 1000);
    EXPECT_TRUE(SwapNumbers(raw_).empty()) << "each swap file is deleted once loaded";
}

TEST_F(RawBufferTest, ProducerAndPausedThenSlowReaderKeepOrder) {
    for (const char* blocks : {"2", "5"}) {
        // The ring size is read during construction, so the setting must be written before the
        // buffer is made.
        Settings({{"nRawBufferMaxVMSize", blocks}});
        DCRawBuffer b(0, MODE1, true);
        ASSERT_EQ(b.GetNumBuffers(), atoi(blocks));
        // About 40 MB (24 MB under sanitizers), records of 8 to 2000 bytes.
        const unsigned long long n = buftest::kSanitized ? 24000 : 40000;
        std::atomic<unsigned long long> produced{0};
        std::thread producer([&] {
            for (unsigned long long s = 0; s < n; ++s) {
                auto r = MakeRecord(s, 8, 2000);
                b.AddEntry(r.data(), static_cast<int>(r.size()));
                // Stored after AddEntry returns, so the count covers completed records and the
                // waiting thread never sees one that is still being added.
                produced.store(s + 1);
            }
        });
        // Paused until most of the stream is out, so that many swap files exist.
        while (produced.load() < n * 9 / 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The producer may still be running, but no reader exists yet to load and delete files, so
        // this count is a lower bound on what the reader will have to go through.
        size_t swapFiles = SwapNumbers(raw_).size();
        EXPECT_GE(swapFiles, 5u) << blocks;
        std::thread reader([&] {
            for (unsigned long long s = 0; s < n; ++s) {
                unsigned char* d = nullptr;
                int len = 0;
                while (!b.ReadEntry(&d, &len)) {
                }
                // A fatal assertion in a lambda ends that lambda alone. The reader thread stops
                // here while the producer still runs to its end, so both joins complete.
                ASSERT_TRUE(IsRecord(d, len, s, 8, 2000)) << "record " << s;
                // Short pauses let the producer get ahead again, so the reader switches between
                // blocks in memory and swap files while both threads are active.
                if (s % 4000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        producer.join();
        reader.join();
        EXPECT_TRUE(SwapNumbers(raw_).empty());
    }
}

TEST_F(RawBufferTest, RecordSizeLimits) {
    // Each rejected length must give both a UDCException and two log lines, one with the numbers
    // and one repeating the exception text.
    struct Case {
        int len;
        const char* message;
        const char* logLine;
    };
    // The order of the checks shows in the first case: 2097151 is also above 32767, yet the block
    // size message is expected. It is below the block size of 2097152, but the two bytes of
    // framing per record bring it to 2097153, which no longer fits.
    const Case cases[] = {
        {2097151, "Improper usage. InMemoryBufferSize_m is smaller than Data size",
         "eRRoR -- InMemoryBufferSize_m[2097152] is smaller than Data size[2097151] "},
        {32768, "Improper usage. Data size exceeds the record limit of 32767 bytes",
         "eRRoR -- Data size[32768] is larger than the record limit[32767] "},
        {-1, "Improper usage. Data size is negative", "eRRoR -- Data size[-1] is negative "},
    };
    DCRawBuffer b(0, MODE1, true);
    std::vector<unsigned char> big(2097152, 0x5A);
    for (const Case& c : cases) {
        LogCapture log;
        try {
            b.AddEntry(big.data(), c.len);
            ADD_FAILURE() << c.len;
        } catch (UDCException& e) {
            EXPECT_EQ(e.GetType(), UDCE_LOGIC);
            EXPECT_EQ(e.GetCode(), 0);
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_TRUE(log.Contains(c.logLine)) << c.len;
        EXPECT_TRUE(log.Contains(std::string("eRRoR -- ") + c.message));
    }
    // Nothing was stored: the largest record that frames is the first out.
    b.AddEntry(big.data(), 32767);
    unsigned char* d;
    int len;
    // A single call is enough, because in MODE1 the reader can take records from a block that is
    // still being filled.
    ASSERT_TRUE(b.ReadEntry(&d, &len));
    EXPECT_EQ(len, 32767);
    EXPECT_EQ(d[32766], 0x5A);
}

TEST_F(RawBufferTest, RingSizeSetting) {
    struct Case {
        const char* value;
        int blocks;
    };
    // A missing value gives two blocks and "1" is raised to two, so two is both the default and
    // the minimum. The value 5 is the case that tells MODE1 from MODE2, which stays at two.
    for (Case c : {Case{nullptr, 2}, Case{"1", 2}, Case{"2", 2}, Case{"5", 5}}) {
        if (c.value)
            Settings({{"nRawBufferMaxVMSize", c.value}});
        else
            Settings({});
        DCRawBuffer b(0, MODE1, true);
        EXPECT_EQ(b.GetNumBuffers(), c.blocks);
        // The setting is read only in MODE1.
        DCRawBuffer s(3, MODE2, true);
        EXPECT_EQ(s.GetNumBuffers(), 2);
    }
}

TEST_F(RawBufferTest, FolderSetUp) {
    // create true empties an existing folder.
    dctest::WriteFile(raw_ + "/swap.9", "xx");
    dctest::WriteFile(raw_ + "/DbThreadShutdownIndicator", "");
    { DCRawBuffer b(0, MODE1, true); }
    EXPECT_TRUE(buftest::List(raw_).empty());
    { DCRawBuffer b(0, MODE1, false); }  // exists: fine

    struct Case {
        std::vector<std::pair<std::string, std::string>> keys;
        UDCRawBufferMode mode;
        bool create;
        UDCExceptionTypes type;
        int code;
        const char* message;
    };
    // The first case lacks the folder key. In the second raw_ exists, but MODE3 uses a subfolder
    // named after the id, here 5, and create is false. In the third the parent folder is missing
    // too, so creation fails with ENOENT.
    const Case cases[] = {
        {{{"dCacheRootDir", "x"}}, MODE1, true, UDCE_LOGIC, 0, "failed to get buufer_dir from the registry"},
        {{{"dRawBufferDir", raw_}}, MODE3, false, UDCE_LOGIC, 0, "Buffer Folder does not exist"},
        {{{"dRawBufferDir", raw_ + "/no/such"}}, MODE1, true, UDCE_SYSTEM, ENOENT,
         "Unable to Create the Buffer Dir"},
    };
    for (const Case& c : cases) {
        WriteSettings(c.keys);
        LogCapture log;
        try {
            DCRawBuffer b(5, c.mode, c.create);
            ADD_FAILURE() << c.message;
        } catch (UDCException& e) {
            EXPECT_EQ(e.GetType(), c.type);
            EXPECT_EQ(e.GetCode(), c.code);
            EXPECT_STREQ(e.GetErrorMsg(), c.message);
        }
        bool constructorLine = false;
        for (const LogLine& l : log.Lines())
            if (l.function == "DCRawBuffer :: DCRawBuffer") constructorLine = true;
        EXPECT_TRUE(constructorLine) << c.message;
    }
}

TEST_F(RawBufferTest, Mode2SpoolReplaysEveryFileAndRemovesItsFolder) {
    std::string folder = raw_ + "/7_mode2";
    {
        DCRawBuffer b(7, MODE2, true);
        EXPECT_EQ(b.GetBufferFolder(), folder);
        b.SetContextDbThreadWrite();
        Add(b, 0, 12000, 8, 600);  // several full blocks
        // Switching to the read context writes out the partly filled block, without which the
        // final records would not be in any file.
        b.SetContextDbThreadRead();  // the last partial block
        std::set<unsigned long long> files = SwapNumbers(folder);
        ASSERT_GE(files.size(), 2u);
        Expect(b, 0, 12000, 8, 600);
        // The last loaded file goes only at the next request for a file.
        EXPECT_EQ(SwapNumbers(folder).size(), 1u);
        unsigned char* d;
        int len;
        // This call finds no further file, and asking for one is what deletes the file loaded
        // last.
        EXPECT_FALSE(b.ReadEntry(&d, &len));
        EXPECT_TRUE(SwapNumbers(folder).empty());
    }
    // Checked after the inner scope, because the folder is removed when the buffer is destroyed.
    EXPECT_NE(access(folder.c_str(), F_OK), 0);
}

TEST_F(RawBufferTest, Mode3ReadUntilStopsInsideTheLastFile) {
    std::string folder = raw_ + "/11";
    {
        DCRawBuffer b(11, MODE3, true);
        for (int f = 0; f < 5; ++f) {
            Add(b, f * 10, f * 10 + 10, 48, 48);
            // Preset to a value no pass expects, so a call that leaves num untouched fails the
            // check.
            unsigned long long num = 99;
            int bytes = 0;
            b.SwapOrFlushBuffer(&num, &bytes);
            EXPECT_EQ(num, static_cast<unsigned long long>(f));
            // Ten records of 48 bytes, each with two bytes of framing: 10 * 50 = 500.
            EXPECT_EQ(bytes, 500);
        }
        // The limit is file 3 up to byte 100. Files 0 to 2 give 30 records and 100 / 50 gives two
        // more, so records 0 to 31 are readable and the remaining eight of file 3 and all of file
        // 4 are not.
        b.ReadUntil(3, 100);
        b.SetContextDcIfind();
        Expect(b, 0, 32, 48, 48);
        unsigned char* d;
        int len;
        EXPECT_FALSE(b.ReadEntry(&d, &len));
        // Asked twice to show that the end is lasting and that a further call does not move on to
        // file 4.
        EXPECT_FALSE(b.ReadEntry(&d, &len));
    }
    EXPECT_NE(access(folder.c_str(), F_OK), 0) << "removed after the DcIfind context";
    {
        DCRawBuffer b(12, MODE3, true);
    }
    EXPECT_EQ(access((raw_ + "/12").c_str(), F_OK), 0) << "kept without it";
}

TEST_F(RawBufferTest, RemoveSwapDirNames) {
    struct Case {
        const char* name;
        bool ok;
    };
    // The name needs the prefix "swap" and at least one more character, so "swapx" passes and
    // "swap" alone does not. GracefullClosedDbs is accepted as a whole name.
    for (Case c : {Case{"swap.3", true}, Case{"swapx", true}, Case{"GracefullClosedDbs", true},
                   Case{"swap", false}, Case{"other", false}}) {
        std::string dir = tmp_ / "rm";
        // The subfolder with its own swap file makes a successful removal depend on descending
        // into folders.
        dctest::MakeDirs(dir + "/sub");
        dctest::WriteFile(dir + "/sub/swap.1", "a");
        dctest::WriteFile(dir + "/" + c.name, "a");
        LogCapture log;
        try {
            DCRawBuffer::RemoveSwapDir(dir.c_str());
            EXPECT_TRUE(c.ok) << c.name;
            EXPECT_NE(access(dir.c_str(), F_OK), 0);
            EXPECT_TRUE(log.Contains("rmdir[" + dir + "]"));
        } catch (UDCException& e) {
            EXPECT_FALSE(c.ok) << c.name;
            EXPECT_EQ(e.GetType(), UDCE_LOGIC);
            EXPECT_STREQ(e.what(), "Unexpected file encountered");
            EXPECT_TRUE(log.Contains("Encountered file [" + dir + "/" + c.name + "] not in swap format"));
        }
        // A rejected name leaves the folder behind, so it is cleared here to keep one case's file
        // out of the next.
        dctest::RemoveTree(dir);
    }
    try {
        DCRawBuffer::RemoveSwapDir((tmp_ / "missing").c_str());
        FAIL();
    } catch (UDCException& e) {
        EXPECT_EQ(e.GetType(), UDCE_SYSTEM);
        EXPECT_EQ(e.GetCode(), ENOENT);
        EXPECT_STREQ(e.GetErrorMsg(), "Unable to Open the Dir");
    }
}

// Stands in for write on a full disk. errno is set because the exception code is expected to carry
// it.
ssize_t NoSpaceWrite(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}
ssize_t FailRead(int, void*, size_t) {
    errno = EIO;
    return -1;
}
// Reads real data but half of what was asked, so the load fails by a short count and not by an
// error return.
ssize_t HalfRead(int fd, void* buf, size_t n) { return ::read(fd, buf, n / 2); }

TEST_F(RawBufferTest, FailedSwapWriteAddsNothingAndLeavesNoFile) {
    DCRawBuffer b(0, MODE1, true);
    const unsigned long long perBlock = 2097152 / 1002;
    // Fills both blocks exactly, 4184 records, with no swap file needed so far. The next record
    // needs a free block, which forces the second one out to disk.
    Add(b, 0, perBlock * 2, 1000, 1000);  // both ring blocks full
    TheBufferIo().write = NoSpaceWrite;
    auto r = MakeRecord(perBlock * 2, 1000, 1000);
    try {
        b.AddEntry(r.data(), static_cast<int>(r.size()));
        FAIL() << "no exception";
    } catch (UDCException& e) {
        EXPECT_EQ(e.GetCode(), ENOSPC);
        EXPECT_STREQ(e.GetErrorMsg(), "Failed to Flush data");
    }
    EXPECT_TRUE(SwapNumbers(raw_).empty());
    ResetBufferIo();
    // Starts again with the record that just failed. Had the failed call stored it, it would come
    // out twice and the final Expect would stop at the duplicate.
    Add(b, perBlock * 2, perBlock * 3, 1000, 1000);
    // The number is still 1, so the failed attempt did not use one up.
    EXPECT_EQ(SwapNumbers(raw_), (std::set<unsigned long long>{1}));
    Expect(b, 0, perBlock * 3, 1000, 1000);
}

TEST_F(RawBufferTest, FailedLoadLosesNothing) {
    for (auto bad : {FailRead, HalfRead}) {
        DCRawBuffer b(0, MODE1, true);
        const unsigned long long perBlock = 2097152 / 1002;
        const unsigned long long n = perBlock * 3 + 5;
        Add(b, 0, n, 1000, 1000);
        ASSERT_EQ(SwapNumbers(raw_), (std::set<unsigned long long>{1, 2}));
        // Emptying the first block makes the next read load swap.1, the point where the failing
        // read takes effect.
        Expect(b, 0, perBlock, 1000, 1000);  // the first block
        TheBufferIo().read = bad;
        unsigned char* d;
        int len;
        // The second pass shows that a failed load is retried on the same file and does not skip
        // to swap.2.
        for (int i = 0; i < 2; ++i) {
            try {
                b.ReadEntry(&d, &len);
                ADD_FAILURE() << "no exception";
            } catch (UDCException& e) {
                // The code is left unchecked because HalfRead sets no errno of its own.
                EXPECT_EQ(e.GetType(), UDCE_SYSTEM);
            }
            EXPECT_EQ(SwapNumbers(raw_), (std::set<unsigned long long>{1, 2})) << "file kept";
        }
        ResetBufferIo();
        // Resumes at record 2092, the first one in swap.1, so any record dropped by the two failed
        // loads would show here.
        Expect(b, perBlock, n, 1000, 1000);
    }
}

}  // namespace
