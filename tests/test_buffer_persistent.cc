// Tests of PersistentDCRawBuffer: orderly restarts with real threads (records
// come back once, in order), disorderly ends (one thread, SIGKILL, create
// true), the replay order of saved files, left-over spool folders, foreign
// files, the list of cleanly closed databases, concurrent shutdowns, failed
// saves, and Abort.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "buffer/PersistentDCRawBuffer.h"
#include "buffer/SwapFile.h"
#include "platform/EvDebug.h"
#include "platform/UDCException.h"
#include "tests/test_buffer_util.h"

namespace {

using buftest::BufferTest;
using buftest::IsRecord;
using buftest::MakeRecord;
using buftest::SwapNumbers;

// The orderly-restart case: a million records, fewer under sanitizers.
constexpr unsigned long long kBigRun = buftest::kSanitized ? 200000 : 1000000;

// Compared as a whole string, including the blanks at both ends, so a change to the logged text
// must be made here as well. ConcurrentShutdownsSaveExactlyOnce counts it to tell how often a save
// completed, and FailedSaveLeavesNoPromise requires that it is absent.
const char* kSaved =
    " ****************************************** SAVED JOURNALS TO DISK "
    "******************************** ";

// Records are numbered: MakeRecord(s) builds the record for s and IsRecord checks one against it.
// The helpers can therefore work on half-open ranges [from, to), and a lost, repeated or reordered
// record shows up as a wrong number. raw_ is the buffer folder and cache_ the cache folder.
class PersistentTest : public BufferTest {
protected:
    std::string Ind(const char* name) { return raw_ + "/" + name; }
    bool Exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

    // Adds on the calling thread, so the caller decides which thread plays the driver. An empty
    // range (from == to) adds nothing, which SaveOrderly(0, 0) relies on.
    void Add(DCRawBuffer& b, unsigned long long from, unsigned long long to) {
        for (unsigned long long s = from; s < to; ++s) {
            auto r = MakeRecord(s);
            b.AddEntry(r.data(), static_cast<int>(r.size()));
        }
    }
    // Reads on the calling thread and retries as long as ReadEntry gives false, so a record that
    // never arrives hangs the test instead of failing it. The ASSERT leaves only this helper at
    // the first wrong record; the calling test goes on.
    void Expect(DCRawBuffer& b, unsigned long long from, unsigned long long to) {
        for (unsigned long long s = from; s < to; ++s) {
            unsigned char* d = nullptr;
            int len = 0;
            while (!b.ReadEntry(&d, &len)) {
            }
            ASSERT_TRUE(IsRecord(d, len, s)) << "want " << s << " got " << buftest::SeqOf(d);
        }
    }
    // Four ring blocks (the reader's block, two queued blocks and the write
    // block) hold 50000 records, 3 of them read. The first save runs with
    // the fault inject sets up and must fail; the host shuts down again,
    // which saves; the next start reads every record not read before.
    void SaveFailsOnceThenKeepsEveryRecord(const std::function<void()>& inject) {
        // Has to come before the buffer is constructed. With fewer blocks in memory some of the
        // 50000 records would go to swap files during the run, and the check for an empty folder
        // below would fail.
        Settings({{"nRawBufferMaxVMSize", "4"}});
        {
            PersistentDCRawBuffer b(true);
            b.DriverThreadStarted();
            b.DbThreadStarted();
            Add(b, 0, 50000);
            ASSERT_TRUE(SwapNumbers(raw_).empty()) << "everything still in memory";
            Expect(b, 0, 3);
            b.DriverThreadShutDown();
            // The fault is set up after the driver's shutdown, so that call runs with the real
            // file functions. Only the save made by the database thread's shutdown meets the
            // fault, which also keeps the write and fsync counts of the injected functions
            // predictable.
            inject();
            b.DbThreadShutDown();
            // The real file functions must be back before the second DbThreadShutDown, otherwise
            // the retry would meet the same fault. The first call must have left the buffer in a
            // state from which a complete save is still possible.
            ResetBufferIo();
            ASSERT_FALSE(b.AreJournalsSavedToDisk());
            b.DbThreadShutDown();
            ASSERT_TRUE(b.AreJournalsSavedToDisk());
        }
        PersistentDCRawBuffer b(false);
        ASSERT_FALSE(b.IsRescanNeeded(nullptr));
        // Starts at 3 because records 0 to 2 were read before the shutdown. A record written by
        // both save attempts would appear twice here, and one dropped by the failed attempt would
        // be missing; either gives a wrong number.
        Expect(b, 3, 50000);
    }

    // One run of the host's two threads: the driver thread adds
    // [addFrom, addTo), the database thread reads `reads` records that must
    // be readFrom, readFrom+1, ...; then each thread shuts down.
    void Session(PersistentDCRawBuffer& b, unsigned long long addFrom, unsigned long long addTo,
                 unsigned long long readFrom, unsigned long long reads) {
        // Each thread makes its own Started and ShutDown calls, as in the host. Which of the two
        // shuts down last is left to the scheduler, so callers must not depend on that order.
        std::thread driver([&] {
            b.DriverThreadStarted();
            Add(b, addFrom, addTo);
            b.DriverThreadShutDown();
        });
        std::thread db([&] {
            b.DbThreadStarted();
            // With reads == 0 the range is empty and ReadEntry is not called at all, so the
            // database thread ends without having touched the saved files.
            Expect(b, readFrom, readFrom + reads);
            b.DbThreadShutDown();
        });
        // Both joins come before the return: the lambdas hold references to this function's
        // parameters, and callers inspect the folder or destroy the buffer right afterwards.
        driver.join();
        db.join();
    }
    // An orderly run that leaves records [from, to) saved.
    void SaveOrderly(unsigned long long from, unsigned long long to) {
        // Create true discards whatever an earlier round left behind, so the folder afterwards
        // holds just this run. The buffer is destroyed on return, and the next one can be
        // constructed on the folder.
        PersistentDCRawBuffer b(true);
        Session(b, from, to, from, 0);
        ASSERT_TRUE(b.AreJournalsSavedToDisk());
    }
};

TEST_F(PersistentTest, FirstStartNeedsARescan) {
    // Create is false and the folder holds nothing yet, so there are no indicators of an orderly
    // end. That alone has to ask for a rescan; no spool folder exists, hence the empty list of
    // names.
    PersistentDCRawBuffer b(false);
    std::list<std::string> names;
    EXPECT_TRUE(b.IsRescanNeeded(&names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(b.WasShutdownGraceful());
}

TEST_F(PersistentTest, ThreeUnreadRecordsGoToSwapZeroAndComeBackFirst) {
    {
        PersistentDCRawBuffer b(true);
        // Ten records are added and 0 to 6 read, which leaves 7, 8 and 9 for the save.
        Session(b, 0, 10, 0, 7);
        EXPECT_TRUE(b.AreJournalsSavedToDisk());
    }
    // Compares the complete folder content, so a stray temporary file or a second swap file would
    // fail too.
    EXPECT_EQ(buftest::List(raw_), (std::set<std::string>{"swap.0", "DriverThreadShutdownIndicator",
                                                            "DbThreadShutdownIndicator"}));
    std::vector<int> lens;
    // Parses the file without going through the buffer, so an error in saving cannot be hidden by
    // a matching error in replaying. The check runs before push_back, so lens.size() is 0, 1, 2
    // and the expected numbers are 7, 8, 9.
    EXPECT_EQ(ReadSwapFileRecords((raw_ + "/swap.0").c_str(),
                                  [&](const unsigned char* d, int len, long long) {
                                      EXPECT_TRUE(IsRecord(d, len, 7 + lens.size()));
                                      lens.push_back(len);
                                      return true;
                                  },
                                  nullptr, nullptr),
              SWAPFILE_OK);
    EXPECT_EQ(lens.size(), 3u);

    PersistentDCRawBuffer b(false);
    EXPECT_FALSE(b.IsRescanNeeded(nullptr));
    unsigned char* d;
    int len;
    ASSERT_TRUE(b.ReadEntry(&d, &len));
    EXPECT_TRUE(IsRecord(d, len, 7));
    // One read is enough to remove the file: it was loaded as a whole, and records 8 and 9 now
    // exist only in memory until they are read or saved again.
    EXPECT_FALSE(Exists(raw_ + "/swap.0"));
    Expect(b, 8, 10);
}

TEST_F(PersistentTest, MillionRecordsSurviveAnOrderlyRestart) {
    // In the full run n / 20 is 50000 reads, under sanitizers 10000. The first run thus ends with
    // most records unread and spread over many swap files.
    const unsigned long long n = kBigRun, firstReads = n / 20, more = 5000;
    {
        PersistentDCRawBuffer b(true);
        Session(b, 0, n, 0, firstReads);
        ASSERT_TRUE(b.AreJournalsSavedToDisk());
    }
    std::set<unsigned long long> files = SwapNumbers(raw_);
    // Guards the test itself: with only a few files the replay order across files would hardly be
    // exercised. swap.0 must be among them because the rest of the reader's block is saved under
    // that number.
    ASSERT_GE(files.size(), 10u);
    EXPECT_TRUE(files.count(0));
    PersistentDCRawBuffer b(false);
    EXPECT_FALSE(b.IsRescanNeeded(nullptr));
    // Numbering goes on after the highest saved file. A lower start could reuse the name of a file
    // not yet replayed, or place new records before old ones.
    EXPECT_EQ(b.GetFileCounter(), *files.rbegin() + 1);
    // New records during the replay come after every saved one.
    Session(b, n, n + more, firstReads, n + more - firstReads);
    // The second run reads all that is left, in the full run 1005000 - 50000 = 955000 records. A
    // shutdown with nothing unread must still count as a save.
    EXPECT_TRUE(b.AreJournalsSavedToDisk());
}

TEST_F(PersistentTest, DisorderlyEndsEmptyTheFolderAndNeedARescan) {
    enum Kind { kOneThread, kKilled, kCreateTrue };
    // Each round begins with the leftovers of a good run, both indicators included. In the first
    // two rounds the Started calls must withdraw those indicators; in the third they are still
    // there and create true has to override them.
    for (Kind kind : {kOneThread, kKilled, kCreateTrue}) {
        SaveOrderly(0, 30000);  // indicators and swap files of a good run
        ASSERT_FALSE(SwapNumbers(raw_).empty());
        if (kind == kOneThread) {
            PersistentDCRawBuffer b(false);
            b.DriverThreadStarted();
            b.DbThreadStarted();
            Add(b, 30000, 31000);
            b.DriverThreadShutDown();
            // Only the driver has shut down. One of the two shutdowns is not enough for a save,
            // even though DbThreadStarted was called on this same thread.
            EXPECT_FALSE(b.AreJournalsSavedToDisk());
        } else if (kind == kKilled) {
            int p[2];
            // The pipe is the handshake with the child: a byte arrives once the child has added
            // its first 30000 records, so the kill does not hit a process that has not yet written
            // anything.
            ASSERT_EQ(pipe(p), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // From here the child runs until it is killed. The loop below has no end, so the
                // child cannot return into the test framework, and no destructor or shutdown call
                // tidies the folder.
                close(p[0]);
                PersistentDCRawBuffer b(false);
                b.DriverThreadStarted();
                b.DbThreadStarted();
                Add(b, 30000, 60000);
                char c = 'x';
                // _exit instead of return or exit keeps the child from running the parent's test
                // code and exit handlers. The parent would then read end-of-file and fail its
                // check for one byte.
                if (write(p[1], &c, 1) != 1) _exit(2);
                for (unsigned long long s = 60000;; ++s) Add(b, s, s + 1);
            }
            // The parent must drop its own copy of the write end. If the child died early, read
            // would otherwise wait for a writer that is the parent itself.
            close(p[1]);
            char c;
            ASSERT_EQ(read(p[0], &c, 1), 1);
            kill(pid, SIGKILL);
            int status = 0;
            // Waits until the child is really gone; only then may another buffer be constructed on
            // the same folder.
            waitpid(pid, &status, 0);
            close(p[0]);
            EXPECT_TRUE(WIFSIGNALED(status));
            // Swap files must still be there, otherwise the check for an empty folder below would
            // prove nothing about the constructor.
            EXPECT_FALSE(SwapNumbers(raw_).empty());
        }
        // Create is false for the first two kinds, so there the rebuild follows from the missing
        // indicators alone.
        PersistentDCRawBuffer b(kind == kCreateTrue);
        EXPECT_TRUE(b.IsRescanNeeded(nullptr)) << kind;
        EXPECT_TRUE(buftest::List(raw_).empty()) << kind;
        // A rebuilt folder numbers its files from 1, since 0 is kept for the rest of the reader's
        // block at shutdown.
        EXPECT_EQ(b.GetFileCounter(), 1u);
    }
}

TEST_F(PersistentTest, SavedFilesReplayInNumberOrderAndNumberingGoesOn) {
    SaveOrderly(0, 0);  // indicators only (and an empty swap.0)
    // Hand-made files 0, 2 and 5 of 10 records each.
    for (unsigned long long f : {0ull, 2ull, 5ull}) {
        // The spool buffer writes into a folder named after its number, here 100, 102 and 105. Its
        // single swap.0 is then renamed into the buffer folder, so real swap files get the wanted
        // numbers.
        DCRawBuffer spool(100 + f, MODE3, true);
        Add(spool, f * 10, f * 10 + 10);
        unsigned long long num;
        int bytes;
        spool.SwapOrFlushBuffer(&num, &bytes);
        // For f = 0 the rename replaces the empty swap.0 that SaveOrderly left. Source and target
        // lie under the same folder, so no copying is needed.
        ASSERT_EQ(rename((raw_ + "/" + std::to_string(100 + f) + "/swap.0").c_str(),
                         (raw_ + "/swap." + std::to_string(f)).c_str()),
                  0);
        spool.SetContextDcIfind();  // its folder goes on destruction
    }
    PersistentDCRawBuffer b(false);
    ASSERT_FALSE(b.IsRescanNeeded(nullptr));
    // Highest number 5 plus one. The gaps at 1, 3 and 4 must neither be filled nor stop the
    // replay: the reads below jump from record 9 to 20 and from 29 to 50.
    EXPECT_EQ(b.GetFileCounter(), 6u);
    Expect(b, 0, 10);
    Expect(b, 20, 30);
    Expect(b, 50, 60);
}

TEST_F(PersistentTest, LeftOverSpoolFoldersAreNamedAndRemoved) {
    SaveOrderly(0, 10);
    // Three shapes of name: digits with a suffix, digits alone, and a leading underscore. The
    // expected list shows that "42_mode2" is reported as "42" while "_x" stays whole.
    for (const char* f : {"42_mode2", "7", "_x"}) {
        dctest::MakeDirs(raw_ + "/" + f);
        dctest::WriteFile(raw_ + "/" + f + "/swap.0", "ab");
    }
    PersistentDCRawBuffer b(false);
    std::list<std::string> names;
    // Left-over folders are reported but do not spoil the orderly end, so no rescan is asked for.
    // The constructor only names them; the removal is a separate call.
    EXPECT_FALSE(b.IsRescanNeeded(&names));
    // The order in which a directory is listed is not defined, so the names are sorted before the
    // comparison.
    names.sort();
    EXPECT_EQ(names, (std::list<std::string>{"42", "7", "_x"}));
    b.RemoveStrayFolders();
    for (const char* f : {"42_mode2", "7", "_x"}) EXPECT_FALSE(Exists(raw_ + "/" + f));
    // The removal must take only the sub-folders: swap.0 directly in the buffer folder is still
    // needed for this replay.
    Expect(b, 0, 10);
}

TEST_F(PersistentTest, ForeignFileFailsTheConstruction) {
    for (bool orderly : {true, false}) {
        // The other branch constructs a buffer and destroys it at once without any shutdown call,
        // which leaves a folder without indicators. The foreign file must be refused on both
        // paths, replay and rebuild.
        if (orderly)
            SaveOrderly(0, 10);
        else
            PersistentDCRawBuffer b(true);
        dctest::WriteFile(raw_ + "/notes.txt", "x");
        LogCapture log;
        try {
            // The exception leaves the constructor, so there is no object whose destructor could
            // run. The exception text is general; the path of the offending file is found only in
            // the log line checked below.
            PersistentDCRawBuffer b(false);
            ADD_FAILURE() << orderly;
        } catch (UDCException& e) {
            EXPECT_EQ(e.GetType(), UDCE_LOGIC);
            EXPECT_STREQ(e.what(), "Unexpected file encountered");
        }
        EXPECT_TRUE(log.Contains("Encountered file [" + raw_ + "/notes.txt] not in swap format"));
        unlink((raw_ + "/notes.txt").c_str());
    }
}

TEST_F(PersistentTest, GracefullyClosedDatabaseList) {
    {
        PersistentDCRawBuffer b(true);
        EXPECT_EQ(b.GetGracefullClosedDbsFile(), cache_ + "/GracefullClosedDbs");
        // The same number is closed twice on purpose: each call appends one line, duplicates are
        // kept, and the list read back has both.
        b.DbShutDown(2049);
        b.DbShutDown(2049);
        EXPECT_EQ(dctest::ReadFile(cache_ + "/GracefullClosedDbs"), "2049\n2049\n");
        std::list<std::string> names;
        b.GetListOfDBsGracefullyClosed(&names);
        EXPECT_EQ(names, (std::list<std::string>{"2049", "2049"}));
        b.FinishedHandlingCorruptDbs();
        EXPECT_FALSE(Exists(cache_ + "/GracefullClosedDbs"));
        names.clear();
        // After the file is gone an empty list is the right answer, not an error. names is cleared
        // first so that old entries cannot be mistaken for new ones.
        b.GetListOfDBsGracefullyClosed(&names);
        EXPECT_TRUE(names.empty());
        LogCapture log;
        // A second call finds no file. It must log the ENOENT and return, since an exception here
        // would end the test.
        b.FinishedHandlingCorruptDbs();
        EXPECT_TRUE(log.Contains("unlink failed on [" + cache_ + "/GracefullClosedDbs] errno[" +
                                 std::to_string(ENOENT) + "]"));
    }
    // A list left in the buffer folder moves to the cache folder.
    SaveOrderly(0, 0);
    // This name is accepted inside the buffer folder, unlike notes.txt in
    // ForeignFileFailsTheConstruction, so the constructor moves it and does not throw.
    dctest::WriteFile(raw_ + "/GracefullClosedDbs", "7\n");
    {
        PersistentDCRawBuffer b(false);
        EXPECT_EQ(dctest::ReadFile(cache_ + "/GracefullClosedDbs"), "7\n");
        EXPECT_FALSE(Exists(raw_ + "/GracefullClosedDbs"));
    }
    // Without "dCacheRootDir" the list lives below the install folder.
    WriteSettings({{"dRawBufferDir", raw_}});
    // The variable only has to be set while the constructor runs. It is unset right after, and the
    // checks that follow show that the path was fixed at construction.
    setenv("QZ_MERIDIAN_DIR", (tmp_ / "meridian").c_str(), 1);
    LogCapture log;
    PersistentDCRawBuffer b(true);
    unsetenv("QZ_MERIDIAN_DIR");
    EXPECT_TRUE(log.Contains("failed to get buffer_dir from the registry"));
    EXPECT_EQ(b.GetGracefullClosedDbsFile(), tmp_ / "meridian/Workhub/jobResults/qzdccache/GracefullClosedDbs");
    // The cache folder did not exist: it is made, so the device is not lost.
    b.DbShutDown(1);
    std::list<std::string> names;
    b.GetListOfDBsGracefullyClosed(&names);
    EXPECT_EQ(names, (std::list<std::string>{"1"}));
}

TEST_F(PersistentTest, DbThreadEndingBeforeItsFirstReadKeepsEverything) {
    // Saved: 0..99 in swap.0 (the rest of the read block of the first run).
    {
        PersistentDCRawBuffer b(true);
        Session(b, 0, 100, 0, 0);
    }
    // A hundred records fit in the reader's block, so there is one file. The second run must not
    // overwrite it when its own save also has records to write.
    ASSERT_EQ(SwapNumbers(raw_), (std::set<unsigned long long>{0}));
    // Second run: more than two blocks of new records, not one read.
    const unsigned long long extra = 30000;
    {
        PersistentDCRawBuffer b(false);
        Session(b, 100, 100 + extra, 100, 0);
        ASSERT_TRUE(b.AreJournalsSavedToDisk());
    }
    PersistentDCRawBuffer b(false);
    ASSERT_FALSE(b.IsRescanNeeded(nullptr));
    // Reads 100 + 30000 = 30100 records: 0 to 99 from the first run, then 100 to 30099 from the
    // second. The driver thread adds nothing, so each of them must come from a saved file.
    Session(b, 0, 0, 0, 100 + extra);
}

TEST_F(PersistentTest, RecordsAddedBeforeTheFirstReadAreNotSkipped) {
    SaveOrderly(0, 50);
    PersistentDCRawBuffer b(false);
    // Three blocks' worth before the database thread reads anything.
    b.DriverThreadStarted();
    Add(b, 50, 30000);
    // The reader starts only after 30000 - 50 = 29950 new records are in the buffer. Its first
    // reads must still be the saved 0 to 49, although newer blocks are already waiting.
    std::thread db([&] {
        b.DbThreadStarted();
        Expect(b, 0, 30000);
    });
    db.join();
}

TEST_F(PersistentTest, ConcurrentShutdownsSaveExactlyOnce) {
    // The outcome depends on how the two threads interleave, so the race is run several times,
    // with fewer rounds under the slower sanitizers.
    for (int round = 0; round < (buftest::kSanitized ? 3 : 8); ++round) {
        {
            PersistentDCRawBuffer b(true);
            b.DriverThreadStarted();
            b.DbThreadStarted();
            Add(b, 0, 20000);
            Expect(b, 0, 5);
            // Capturing starts after the buffer is filled, so the messages counted below come from
            // the shutdown phase.
            LogCapture log;
            // A starting gate: each thread raises the count and spins until it reads 2, so both
            // enter their shutdown call at nearly the same moment. Without it the first thread
            // could be done before the second begins.
            std::atomic<int> ready{0};
            auto both = [&](bool driver) {
                ++ready;
                while (ready.load() < 2) {
                }
                if (driver)
                    b.DriverThreadShutDown();
                else
                    b.DbThreadShutDown();
            };
            std::thread t1(both, true), t2(both, false);
            t1.join();
            t2.join();
            int saved = 0;
            for (const std::string& m : log.Messages('D'))
                if (m == kSaved) ++saved;
            // A count of 0 would mean that each thread left the save to the other, and 2 that both
            // took it on.
            EXPECT_EQ(saved, 1) << round;
            EXPECT_TRUE(b.AreJournalsSavedToDisk());
            // A repeated shutdown call saves nothing again.
            b.DbThreadShutDown();
        }
        PersistentDCRawBuffer b(false);
        ASSERT_FALSE(b.IsRescanNeeded(nullptr)) << round;
        // The five records read before the shutdown are not replayed. A doubled or interleaved
        // save would break the sequence somewhere up to 19999.
        Expect(b, 5, 20000);
    }
}

// Shared by SecondFails and ThirdFails, which count their calls in it. Whoever installs one of
// them must set it to 0 first, since it keeps its value from one test to the next.
int g_writes = 0;
// Sets errno as the real call would; the expected log lines end with its text, "No space left on
// device".
ssize_t NoSpace(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}
// Writes half of what is asked and nothing for a single byte, so a request is never completed. A
// writer that keeps offering the rest of 8 bytes gets 4, 2, 1 and then 0 each time. errno is not
// set, which is why the expected log line ends in "Success".
ssize_t Short(int fd, const void* buf, size_t n) { return ::write(fd, buf, n > 1 ? n / 2 : 0); }
int NoOpen(const char*, int, mode_t) {
    errno = EACCES;
    return -1;
}
// Succeeds for the first write, then fails: the save breaks half-way.
ssize_t SecondFails(int fd, const void* buf, size_t n) {
    if (++g_writes >= 2) return NoSpace(fd, buf, n);
    return ::write(fd, buf, n);
}

TEST_F(PersistentTest, FailedSaveLeavesNoPromise) {
    // install is a plain function pointer, so the lambdas in the table cannot capture anything;
    // that is why the write counter is a global.
    struct Case {
        const char* name;
        void (*install)();
        const char* logLine;
    };
    // Each expected line is a prefix, the text of the failed step and the errno text. The full
    // disk and half-way cases share a line because both end in ENOSPC; they differ in whether one
    // write went through first.
    const Case cases[] = {
        {"full disk", [] { TheBufferIo().write = NoSpace; },
         "eRRoR -- Failed to Flush data: No space left on device"},
        {"short writes", [] { TheBufferIo().write = Short; },
         "eRRoR -- Failed to Flush data after Max Trials: Success"},
        {"open refused", [] { TheBufferIo().open = NoOpen; },
         "eRRoR -- swap file open failed: Permission denied"},
        {"half-way", [] { g_writes = 0; TheBufferIo().write = SecondFails; },
         "eRRoR -- Failed to Flush data: No space left on device"},
    };
    for (const Case& c : cases) {
        {
            PersistentDCRawBuffer b(true);
            b.DriverThreadStarted();
            b.DbThreadStarted();
            Add(b, 0, 20000);  // queued blocks and a swap file
            Expect(b, 0, 3);
            // The driver's shutdown comes before the fault is installed, so its own indicator can
            // be created. The failure then belongs to the save alone.
            b.DriverThreadShutDown();
            c.install();
            LogCapture log;
            b.DbThreadShutDown();  // the save fails: logged, not thrown
            ResetBufferIo();
            EXPECT_FALSE(b.AreJournalsSavedToDisk()) << c.name;
            // The database thread's indicator stands for saved records, so it may only be created
            // after the save has succeeded.
            EXPECT_FALSE(Exists(Ind("DbThreadShutdownIndicator"))) << c.name;
            EXPECT_FALSE(b.WasShutdownGraceful()) << c.name;
            // One line per level: the save, then the shutdown call.
            bool saveLine = false, found = false;
            // The same message is expected under two function names, so message and function are
            // compared together. Looking for the text alone could not tell the two lines apart.
            for (const LogLine& l : log.Lines()) {
                if (l.function == "PersistentDCRawBuffer :: FlushJournalsToDisk" && l.message == c.logLine)
                    saveLine = true;
                if (l.function == "PersistentDCRawBuffer :: DbThreadShutDown" && l.message == c.logLine)
                    found = true;
            }
            EXPECT_TRUE(saveLine) << c.name;
            EXPECT_TRUE(found) << c.name;
            EXPECT_FALSE(log.Contains(kSaved)) << c.name;
        }
        PersistentDCRawBuffer b(false);
        // The driver's indicator by itself must not pass for an orderly end: the next start
        // rebuilds and also removes the partly written swap files.
        EXPECT_TRUE(b.IsRescanNeeded(nullptr)) << c.name;
        EXPECT_TRUE(buftest::List(raw_).empty()) << c.name;
    }
}

// Succeeds for the first two writes, then fails.
ssize_t ThirdFails(int fd, const void* buf, size_t n) {
    // With the counter at 0 the first two calls reach the disk, and the third and all later ones
    // get ENOSPC until the real functions are restored.
    if (++g_writes >= 3) return NoSpace(fd, buf, n);
    return ::write(fd, buf, n);
}

TEST_F(PersistentTest, SaveRetriedAfterAFailureKeepsEveryRecord) {
    // The first save writes swap.0 and the first queued block, then fails;
    // the host tries the shutdown again once the disk has room.
    SaveFailsOnceThenKeepsEveryRecord([] {
        // Set to 0 here, at the moment of injection, because FailedSaveLeavesNoPromise may have
        // left a count from its half-way case.
        g_writes = 0;
        TheBufferIo().write = ThirdFails;
    });
    // Exactly 3 shows that the failing save stopped at the first refused write. The retry is not
    // counted, as ResetBufferIo had removed the hook by then.
    EXPECT_EQ(g_writes, 3);
}

ssize_t EioRead(int, void*, size_t) {
    errno = EIO;
    return -1;
}

TEST_F(PersistentTest, FailedReplayLoadIsRetriedAndLosesNothing) {
    // After the failed load the database thread either reads on, or the host
    // shuts down at once: the still unread swap.0 must then survive the save.
    for (bool shutDown : {false, true}) {
        SaveOrderly(0, 40000);  // swap.0 and later files
        // Held by pointer because one of the two variants replaces the buffer in the middle of the
        // round.
        std::unique_ptr<PersistentDCRawBuffer> b(new PersistentDCRawBuffer(false));
        ASSERT_FALSE(b->IsRescanNeeded(nullptr));
        b->DriverThreadStarted();
        b->DbThreadStarted();
        std::set<unsigned long long> files = SwapNumbers(raw_);
        // Installed after construction, so only the loading of a saved file fails, not the start.
        // The first ReadEntry has to load swap.0 and meets the error.
        TheBufferIo().read = EioRead;
        unsigned char* d;
        int len;
        try {
            b->ReadEntry(&d, &len);
            ADD_FAILURE() << "no exception";
        } catch (UDCException& e) {
            EXPECT_STREQ(e.GetErrorMsg(), "Failed to Load data");
        }
        // The set of files must be the same as before the attempt: a swap file may be deleted only
        // after it was loaded completely.
        EXPECT_EQ(SwapNumbers(raw_), files) << "nothing deleted";
        ResetBufferIo();
        if (shutDown) {
            b->DriverThreadShutDown();
            b->DbThreadShutDown();
            ASSERT_TRUE(b->AreJournalsSavedToDisk());
            // The new buffer is constructed before reset destroys the old one, so for a moment
            // both exist on the same folder. The old one's destructor runs last, and the reads
            // below need the saved files to survive it.
            b.reset(new PersistentDCRawBuffer(false));
            ASSERT_FALSE(b->IsRescanNeeded(nullptr));
        }
        // Starts at 0 in both variants: the failed read consumed no record, whether it is retried
        // in the same buffer or after a restart.
        Expect(*b, 0, 40000);
    }
}

TEST_F(PersistentTest, SwapNamedFileThatNamesNoSwapFileDoesNotStallTheReplay) {
    // Such a name is not "swap.<n>": it must not be queued under a number
    // whose file does not exist (GetFileNum gives 0 for "swapfoo", 4 for
    // "swap.04").
    for (const char* odd : {"swapfoo", "swap.04"}) {
        SaveOrderly(0, 10);
        // The real file moves to number 5, so no file stands behind 0 or 4. If the odd name were
        // queued under such a number, the replay would try to load a file that is not there.
        ASSERT_EQ(rename((raw_ + "/swap.0").c_str(), (raw_ + "/swap.5").c_str()), 0);
        dctest::WriteFile(raw_ + "/" + odd, "zz");
        LogCapture log;
        PersistentDCRawBuffer b(false);
        ASSERT_FALSE(b.IsRescanNeeded(nullptr)) << odd;
        // A name that begins like a swap file is logged and passed over, whereas notes.txt makes
        // the constructor throw.
        EXPECT_TRUE(log.Contains("Encountered file [" + raw_ + "/" + odd + "] not in swap format")) << odd;
        // Comes from swap.5 alone, 5 + 1 = 6; the odd name has no influence on the numbering.
        EXPECT_EQ(b.GetFileCounter(), 6u) << odd;
        Expect(b, 0, 10);
        unlink((raw_ + "/" + odd).c_str());
    }
}

TEST_F(PersistentTest, AbortEndsABlockedReadAndLaterReadsDoNotSleep) {
    PersistentDCRawBuffer b(true);
    std::atomic<pid_t> tid{0};
    // Starts as true so that the false expected below can only come from ReadEntry.
    bool got = true;
    std::thread db([&] {
        b.DbThreadStarted();
        unsigned char* d;
        int len;
        // Published just before the read, so the main thread knows which thread to watch. 0 means
        // not yet set, and the main thread yields until that changes.
        tid = buftest::ThreadId();
        got = b.ReadEntry(&d, &len);
    });
    while (!tid) std::this_thread::yield();
    buftest::WaitUntilBlocked(tid);  // the read sleeps in its wait
    b.Abort();
    // The join also makes reading got from this thread well defined, as it is a plain bool written
    // by the other one.
    db.join();
    EXPECT_FALSE(got);
    unsigned char* d;
    int len;
    EXPECT_FALSE(b.ReadEntry(&d, &len));  // returns at once
    // Abort ends the waiting, not the buffer: records can still be added and read afterwards.
    Add(b, 0, 2);
    Expect(b, 0, 2);  // records that are there still come out
}

TEST_F(PersistentTest, StartedFailsWhenTheIndicatorCannotBeDeleted) {
    PersistentDCRawBuffer b(true);
    // The member function pointer lets the same steps run for both threads' start calls. One
    // buffer serves both cases, so a failed start must leave it usable.
    struct Case {
        const char* indicator;
        void (PersistentDCRawBuffer::*started)();
        const char* fn;
        const char* message;
    };
    const Case cases[] = {
        {"DriverThreadShutdownIndicator", &PersistentDCRawBuffer::DriverThreadStarted,
         "PersistentDCRawBuffer :: DriverThreadStarted", "delete failed for DriverThreadShutdownIndicator_m"},
        {"DbThreadShutdownIndicator", &PersistentDCRawBuffer::DbThreadStarted,
         "PersistentDCRawBuffer :: DbThreadStarted", "delete failed for DbThreadShutdownIndicator"},
    };
    for (const Case& c : cases) {
        std::string p = Ind(c.indicator);
        // A folder of that name makes unlink fail even for root, which a removed write permission
        // would not. The errno can differ between systems, so the log check below takes it from
        // the exception and not from a constant.
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);  // unlink of a folder fails
        LogCapture log;
        try {
            (b.*c.started)();
            ADD_FAILURE() << c.fn;
        } catch (UDCException& e) {
            EXPECT_EQ(e.GetType(), UDCE_SYSTEM);
            EXPECT_STREQ(e.GetErrorMsg(), c.message);
            // The first entry of the function list is the method that reported the error, so this
            // pins where it was raised.
            EXPECT_EQ(e.GetFunctions().front(), c.fn);
            EXPECT_TRUE(log.Contains("eRRoR -- unlink failed for[" + p + "]. errno[" +
                                     std::to_string(e.GetCode()) + "]"));
        }
        // With the folder gone there is nothing to delete at all. The repeated start call must
        // accept that, since a first start has no indicator either.
        rmdir(p.c_str());
        (b.*c.started)();  // a missing file is fine
    }
}


// Every file call of a save, in order, with the path of its descriptor.
struct IoEvent {
    std::string op, path;
};
// Refused calls return before they are recorded, so an event means that the call was passed on to
// the system. The position in the vector is what the ordering checks compare.
std::vector<IoEvent> g_events;
// fsync is given only a descriptor, so the open hook notes which path it belongs to. When the
// system reuses a number, the later open overwrites the entry.
std::map<int, std::string> g_fdPath;
std::string g_failOp, g_failSuffix;  // one call to refuse: op and path ending

// The length is tested first because the subtraction would wrap around for a path shorter than the
// suffix. "/raw" matches the buffer folder but not a file in it, and "/swap.2" does not match
// ".../swap.12". With an empty g_failOp nothing is refused.
bool Refused(const char* op, const std::string& path) {
    return g_failOp == op && path.size() >= g_failSuffix.size() &&
           path.compare(path.size() - g_failSuffix.size(), std::string::npos, g_failSuffix) == 0;
}
int RecOpen(const char* path, int flags, mode_t mode) {
    if (Refused("open", path)) {
        errno = EACCES;
        return -1;
    }
    int fd = ::open(path, flags, mode);
    if (fd >= 0) g_fdPath[fd] = path;
    g_events.push_back({"open", path});
    return fd;
}
int RecFsync(int fd) {
    // A descriptor opened before the hooks were installed is not in the map; the lookup then
    // yields an empty path, which matches none of the paths the tests ask for.
    std::string path = g_fdPath[fd];
    if (Refused("fsync", path)) {
        errno = EIO;
        return -1;
    }
    g_events.push_back({"fsync", path});
    return ::fsync(fd);
}
// Clears the old record, then installs both hooks; without arguments it records and refuses
// nothing. ResetBufferIo takes the hooks out again, while the tests read g_events after that call.
void RecordIo(const std::string& failOp = "", const std::string& failSuffix = "") {
    g_events.clear();
    g_fdPath.clear();
    g_failOp = failOp;
    g_failSuffix = failSuffix;
    TheBufferIo().open = RecOpen;
    TheBufferIo().fsync = RecFsync;
}

TEST_F(PersistentTest, SaveSyncsEverySwapFileAndTheFolderBeforeTheIndicators) {
    // Three blocks are too few for 60000 records, so part of them is already in swap files when
    // the shutdown begins.
    Settings({{"nRawBufferMaxVMSize", "3"}});
    PersistentDCRawBuffer b(true);
    b.DriverThreadStarted();
    b.DbThreadStarted();
    Add(b, 0, 60000);  // queued blocks and swap files spilled without a sync
    Expect(b, 0, 3);
    ASSERT_FALSE(SwapNumbers(raw_).empty());
    // Recording starts only now. A file spilled earlier therefore shows up under its path only if
    // the save opens it again to sync it, and that is what the checks below ask for.
    RecordIo();
    b.DriverThreadShutDown();
    b.DbThreadShutDown();
    ResetBufferIo();
    ASSERT_TRUE(b.AreJournalsSavedToDisk());
    // Gives the position of the last matching event, or -1 for none. Together with first below it
    // turns "comes before" into a comparison of two indexes.
    auto last = [&](const std::string& op, const std::string& path) {
        int at = -1;
        for (size_t i = 0; i < g_events.size(); ++i)
            if (g_events[i].op == op && g_events[i].path == path) at = static_cast<int>(i);
        return at;
    };
    auto first = [&](const std::string& op, const std::string& path) {
        for (size_t i = 0; i < g_events.size(); ++i)
            if (g_events[i].op == op && g_events[i].path == path) return static_cast<int>(i);
        return -1;
    };
    // For each indicator the order is create, sync the file, sync the folder. A missing sync gives
    // -1, which is not greater than created, so it fails as well.
    for (const char* ind : {"DriverThreadShutdownIndicator", "DbThreadShutdownIndicator"}) {
        int created = first("open", Ind(ind));
        ASSERT_GE(created, 0) << ind;
        int synced = first("fsync", Ind(ind));
        EXPECT_GT(synced, created) << ind;
        EXPECT_GT(last("fsync", raw_), synced) << ind << ": the folder after the indicator";
    }
    // The second indicator, the one that promises the records, comes after
    // every swap file and the folder are on disk.
    int promise = first("open", Ind("DbThreadShutdownIndicator"));
    // The last sync of each file is compared, so a file synced again after the promise would also
    // fail. -1 would pass the second check, hence the separate test for >= 0.
    for (unsigned long long n : SwapNumbers(raw_)) {
        std::string f = raw_ + "/swap." + std::to_string(n);
        int synced = last("fsync", f);
        EXPECT_GE(synced, 0) << f;
        EXPECT_LT(synced, promise) << f;
    }
    // Syncing a file does not secure its name; that takes a sync of the folder. The loop finds the
    // last folder sync before the promise, and it must come after the sync of swap.0.
    int folderBefore = -1;
    for (int i = 0; i < promise; ++i)
        if (g_events[i].op == "fsync" && g_events[i].path == raw_) folderBefore = i;
    EXPECT_GT(folderBefore, last("fsync", raw_ + "/swap.0"));
}

TEST_F(PersistentTest, IndicatorOrSyncFailureIsNoSave) {
    struct Case {
        const char* name;
        const char* op;
        const char* suffix;  // of the path whose call fails
        const char* fn;      // the shutdown call that logs it
        const char* message;
    };
    // The function column shows which shutdown call meets the fault. The folder case fails already
    // in the driver's call, because that call syncs the folder after creating its own indicator.
    const Case cases[] = {
        {"first indicator not created", "open", "/DriverThreadShutdownIndicator",
         "PersistentDCRawBuffer :: DriverThreadShutDown", "eRRoR -- shutdown indicator create failed: Permission denied"},
        {"second indicator not created", "open", "/DbThreadShutdownIndicator",
         "PersistentDCRawBuffer :: DbThreadShutDown", "eRRoR -- shutdown indicator create failed: Permission denied"},
        {"indicator not synced", "fsync", "/DbThreadShutdownIndicator",
         "PersistentDCRawBuffer :: DbThreadShutDown", "eRRoR -- shutdown indicator sync failed: Input/output error"},
        {"swap file not synced", "fsync", "/swap.0", "PersistentDCRawBuffer :: DbThreadShutDown",
         "eRRoR -- swap file sync failed: Input/output error"},
        {"spilled swap file not synced", "fsync", "/swap.2", "PersistentDCRawBuffer :: DbThreadShutDown",
         "eRRoR -- swap file sync failed: Input/output error"},
        {"folder not synced", "fsync", "/raw", "PersistentDCRawBuffer :: DriverThreadShutDown",
         "eRRoR -- buffer folder sync failed: Input/output error"},
    };
    for (const Case& c : cases) {
        {
            PersistentDCRawBuffer b(true);
            b.DriverThreadStarted();
            b.DbThreadStarted();
            Add(b, 0, 40000);  // swap.2 is spilled during the run
            Expect(b, 0, 3);
            // Makes sure swap.2 exists before the shutdown. Otherwise the spilled-file case would
            // test a file written by the save itself.
            ASSERT_TRUE(SwapNumbers(raw_).count(2)) << c.name;
            LogCapture log;
            // Installed before both shutdown calls, unlike in FailedSaveLeavesNoPromise, because
            // two of the cases have to fail in the driver's call.
            RecordIo(c.op, c.suffix);
            b.DriverThreadShutDown();
            b.DbThreadShutDown();
            ResetBufferIo();
            EXPECT_FALSE(b.AreJournalsSavedToDisk()) << c.name;
            EXPECT_FALSE(b.WasShutdownGraceful()) << c.name;
            bool found = false;
            for (const LogLine& l : log.Lines())
                if (l.function == c.fn && l.message == c.message) found = true;
            EXPECT_TRUE(found) << c.name;
        }
        PersistentDCRawBuffer b(false);
        // A failed driver indicator counts as much as a failed save: the next start asks for a
        // rescan in all six cases.
        EXPECT_TRUE(b.IsRescanNeeded(nullptr)) << c.name;
    }
}

// A start deletes the indicator of the previous orderly end and puts the
// folder on disk before the thread works: after a power loss the name must
// not come back and make a crash of this run look like an orderly end.
TEST_F(PersistentTest, StartedSyncsTheFolderAfterDeletingTheIndicator) {
    struct Case {
        const char* indicator;
        void (PersistentDCRawBuffer::*started)();
        const char* fn;
    };
    const Case cases[] = {
        {"DriverThreadShutdownIndicator", &PersistentDCRawBuffer::DriverThreadStarted,
         "PersistentDCRawBuffer :: DriverThreadStarted"},
        {"DbThreadShutdownIndicator", &PersistentDCRawBuffer::DbThreadStarted,
         "PersistentDCRawBuffer :: DbThreadStarted"},
    };
    // The first round checks that the sync takes place, the second that its failure reaches the
    // caller as an exception and is also logged.
    for (bool failing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.indicator) + (failing ? ", the folder sync fails" : ""));
            PersistentDCRawBuffer b(true);
            // Puts an indicator in place, since the fresh folder has none and the start call would
            // have nothing to delete.
            dctest::WriteFile(Ind(c.indicator), "");
            LogCapture log;
            RecordIo(failing ? "fsync" : "", failing ? "/raw" : "");
            bool threw = false;
            try {
                (b.*c.started)();
            } catch (UDCException& e) {
                threw = true;
                EXPECT_EQ(e.GetType(), UDCE_SYSTEM);
                EXPECT_EQ(e.GetCode(), EIO);
                EXPECT_STREQ(e.GetErrorMsg(), "buffer folder sync failed");
                EXPECT_EQ(e.GetFunctions().front(), c.fn);
            }
            std::vector<IoEvent> events = g_events;
            ResetBufferIo();
            EXPECT_EQ(failing, threw);
            // Holds in both rounds: the indicator is deleted before the folder is synced, so a
            // failed sync does not bring it back.
            EXPECT_NE(0, access(Ind(c.indicator).c_str(), F_OK));
            if (failing) {
                EXPECT_TRUE(log.Contains("eRRoR -- fsync failed for[" + raw_ + "]. errno[" + std::to_string(EIO) +
                                         "]"));
            } else {
                bool synced = false;
                for (const IoEvent& e : events) synced = synced || (e.op == "fsync" && e.path == raw_);
                EXPECT_TRUE(synced);
            }
        }
    }
}

// Here the block's file is written in full and only its fsync fails. The block must not be given
// up at that point, because the retry has to be able to put its records on disk once more.
TEST_F(PersistentTest, SyncFailureOfAQueuedBlockLosesNothingOnRetry) {
    // swap.2 and swap.3 are written from queued blocks by the save. The sync
    // of swap.2 fails; the host shuts down again.
    SaveFailsOnceThenKeepsEveryRecord([] { RecordIo("fsync", "/swap.2"); });
}

TEST_F(PersistentTest, BufferFolderThatIsASymlinkLeavesItsTargetAlone) {
    std::string target = tmp_ / "elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    // The names are those a buffer folder would hold after an orderly end. Following the link
    // would therefore either replay these files or delete them.
    const std::set<std::string> planted = {"swap.1", "swap.7", "DbThreadShutdownIndicator",
                                           "DriverThreadShutdownIndicator"};
    for (const std::string& n : planted) dctest::WriteFile(target + "/" + n, "keep");
    for (bool create : {true, false}) {
        // In the second round raw_ is the real folder made in the first one, so it has to go
        // before the link can be put in its place.
        dctest::RemoveTree(raw_);
        ASSERT_EQ(symlink(target.c_str(), raw_.c_str()), 0);
        {
            // Both indicators are in the target, yet a link is never
            // trusted: create true and false both rebuild.
            PersistentDCRawBuffer b(create);
            EXPECT_TRUE(b.IsRescanNeeded(nullptr));
            struct stat st;
            // lstat looks at the name itself. stat would follow a link and report a folder even if
            // the link were still there.
            ASSERT_EQ(lstat(raw_.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a real folder replaces the link";
            Session(b, 0, 30000, 0, 10);
            EXPECT_TRUE(b.AreJournalsSavedToDisk());
        }
        // Checked after a complete run with a save, so neither the rebuild nor the new swap files
        // and indicators went into the target.
        EXPECT_EQ(buftest::List(target), planted) << create;
        // The folder that replaced the link works like any other: its indicators are accepted and
        // the replay starts after the ten records read.
        PersistentDCRawBuffer b(false);
        EXPECT_FALSE(b.IsRescanNeeded(nullptr));
        Expect(b, 10, 30000);
    }
}

// The buffer folder is a tmpfs mount (a child in a private mount namespace);
// the child's exit code tells the line of a failed check, 0 when all held.
TEST_F(PersistentTest, BufferFolderThatIsAMountPointIsEmptiedAndKept) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // The mount is made in a child so that the test process keeps its own view of the file system.
    // The namespace, and the mount with it, goes away when the child ends.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
// A failed gtest check in the child would not reach the parent, so the result travels in the exit
// code. That has only 8 bits: the line number is folded to 1 to 250, which leaves 0 for success
// and 252 for an exception.
#define CHILD_CHECK(cond) \
    do {                  \
        if (!(cond)) _exit(__LINE__ % 250 + 1); \
    } while (0)
        CHILD_CHECK(unshare(CLONE_NEWNS) == 0);
        // A new namespace can still share mount events with its origin. Making the whole tree
        // private keeps the tmpfs below from showing up outside the child.
        CHILD_CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        // Mode 1777 is deliberately wider than the 0700 checked later, so that check proves the
        // buffer sets the permissions of a folder it did not create.
        CHILD_CHECK(mount("tmpfs", raw_.c_str(), "tmpfs", 0, "size=64m,mode=1777") == 0);
        struct stat root;
        // Device and inode identify the mounted root. If the buffer removed the folder and made a
        // new one, as it does for a link, these numbers would differ.
        CHILD_CHECK(stat(raw_.c_str(), &root) == 0);
        // Left-overs of a crashed run, a spool folder among them.
        dctest::WriteFile(raw_ + "/swap.3", "old");
        dctest::WriteFile(raw_ + "/DriverThreadShutdownIndicator", "");
        mkdir((raw_ + "/9_mode2").c_str(), 0700);
        dctest::WriteFile(raw_ + "/9_mode2/swap.0", "old");
        try {
            // The first round meets the planted leftovers with create true, the second the files
            // of the first round with create false and one indicator removed. Both must empty the
            // folder.
            for (bool create : {true, false}) {
                PersistentDCRawBuffer b(create);
                CHILD_CHECK(b.IsRescanNeeded(nullptr));
                struct stat st;
                CHILD_CHECK(stat(raw_.c_str(), &st) == 0);
                CHILD_CHECK(st.st_dev == root.st_dev && st.st_ino == root.st_ino);  // still the mount
                CHILD_CHECK((st.st_mode & 07777) == 0700);
                CHILD_CHECK(buftest::List(raw_).empty());
                unsigned char* d;
                int len;
                b.DriverThreadStarted();
                b.DbThreadStarted();
                // The loops are written out because Expect reports through ASSERT, which would not
                // end the child; CHILD_CHECK does.
                for (unsigned long long s = 0; s < 30000; ++s) {
                    auto r = MakeRecord(s);
                    b.AddEntry(r.data(), static_cast<int>(r.size()));
                }
                for (unsigned long long s = 0; s < 10; ++s) {
                    while (!b.ReadEntry(&d, &len)) {
                    }
                    CHILD_CHECK(IsRecord(d, len, s));
                }
                b.DriverThreadShutDown();
                b.DbThreadShutDown();
                CHILD_CHECK(b.AreJournalsSavedToDisk());
                // As after a crash: the next start must rebuild in the mount.
                if (create) unlink((raw_ + "/DbThreadShutdownIndicator").c_str());
            }
            // This time the saved files of the last round come with both indicators, so only
            // create true can cause the rebuild.
            PersistentDCRawBuffer b(true);  // rebuild once more over saved files
            CHILD_CHECK(buftest::List(raw_).empty());
            b.DriverThreadStarted();
            b.DbThreadStarted();
            b.DriverThreadShutDown();
            b.DbThreadShutDown();
            PersistentDCRawBuffer again(false);
            // Started and shut down without a single record: the two indicators alone must be
            // enough for the next start to go without a rescan.
            CHILD_CHECK(!again.IsRescanNeeded(nullptr));
        } catch (...) {
            // An exception must not leave the child's block, or the child would carry on as a
            // second copy of the test program.
            _exit(252);
        }
        _exit(0);
#undef CHILD_CHECK
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Tested before the exit code, which has a meaning only if the child ended by itself and not
    // by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check near line (mod 250) " << WEXITSTATUS(status) - 1;
}

TEST_F(PersistentTest, SizeCapDropsRecordsCountsThemAndNeedsARescan) {
    // A 4 MiB cap holds two swap files of about 2 MiB; a reader that does
    // not read makes the writer go past it.
    Settings({{"nRawBufferMaxDiskSize", "4"}});
    const unsigned long long n = 200000;  // about 30 MiB of records
    {
        PersistentDCRawBuffer b(true);
        EXPECT_EQ(b.GetDiskCap(), 4ull << 20);
        b.DriverThreadStarted();
        b.DbThreadStarted();
        LogCapture log;
        // The single thread adds all records without reading, so the blocks can only go to disk
        // until the cap is reached; after that records are dropped.
        Add(b, 0, n);
        unsigned long long bytes = 0;
        for (unsigned long long f : SwapNumbers(raw_)) {
            struct stat st;
            ASSERT_EQ(stat((raw_ + "/swap." + std::to_string(f)).c_str(), &st), 0);
            bytes += static_cast<unsigned long long>(st.st_size);
        }
        EXPECT_LE(bytes, 4ull << 20);
        EXPECT_GT(bytes, 0u);
        EXPECT_TRUE(b.HasDroppedRecords());
        // The answer changes while the buffer is running: it was created fresh, and the loss of
        // records is by itself a reason for a rescan.
        EXPECT_TRUE(b.IsRescanNeeded(nullptr));
        std::vector<std::string> capLines;
        for (const std::string& m : log.Messages('E'))
            if (m.find("nRawBufferMaxDiskSize") != std::string::npos) capLines.push_back(m);
        // Far more than one block is dropped, yet the line may appear only once, so a full buffer
        // does not flood the log.
        ASSERT_EQ(capLines.size(), 1u);
        // The cap is 4 * 1048576 = 4194304 bytes and the files hold 4194140, just 164 below it.
        // The number depends on record and block sizes, so a change to either alters this text.
        EXPECT_EQ(capLines[0], "eRRoR -- buffer folder [" + raw_ +
                                   "] holds 4194140 bytes of swap files, its cap nRawBufferMaxDiskSize is 4 "
                                   "MiB: records are dropped from now on and a rescan is needed");
        // Every record is delivered in order or counted as dropped; none is
        // invented or repeated.
        unsigned long long got = 0, next = 0;
        // Without this the loop below would sleep in ReadEntry once the buffer is drained; after
        // Abort an empty buffer gives false at once.
        b.Abort();
        unsigned char* d;
        int len;
        // Three misses in a row count as drained; a delivered record sets the count back to 0.
        for (int idle = 0; idle < 3;) {
            if (!b.ReadEntry(&d, &len)) {
                ++idle;
                continue;
            }
            idle = 0;
            unsigned long long s = buftest::SeqOf(d);
            // Gaps are allowed, steps back are not: after record 4 next is 5, so 5 or 900 passes,
            // while 4 would be a repeat.
            ASSERT_GE(s, next);
            ASSERT_TRUE(IsRecord(d, len, s));
            next = s + 1;
            ++got;
        }
        // The last record added is still delivered, so the dropped ones lie in between and not at
        // the end.
        EXPECT_EQ(next, n);
        // Delivered plus dropped must give exactly n. A record lost without being counted makes
        // the sum too small.
        EXPECT_EQ(got + b.GetDroppedRecords(), n);
        EXPECT_GT(b.GetDroppedRecords(), 0u);
        b.DriverThreadShutDown();
        b.DbThreadShutDown();
        // With records missing, a shutdown must not claim a complete save, even though both
        // threads ended in order.
        EXPECT_FALSE(b.AreJournalsSavedToDisk());
    }
    PersistentDCRawBuffer b(false);
    EXPECT_TRUE(b.IsRescanNeeded(nullptr));
    // The drop count belongs to the run that lost the records; the rebuilt buffer starts with
    // none.
    EXPECT_FALSE(b.HasDroppedRecords());
}

TEST_F(PersistentTest, SizeCapSetting) {
    struct Case {
        const char* value;  // nullptr: not set
        unsigned long long cap;
    };
    // The setting is in MiB and shifted to bytes: "16" gives 16 * 1048576 = 16777216. "0" is taken
    // as given, while a missing value and one that is not a number both fall back to the default.
    const Case cases[] = {{nullptr, DCRawBuffer::kDefaultDiskCapMiB << 20}, {"0", 0}, {"16", 16ull << 20},
                          {"many", DCRawBuffer::kDefaultDiskCapMiB << 20}};
    for (const Case& c : cases) {
        // The settings are written anew for each case; the empty set keeps the value of an earlier
        // case from leaking into the unset one.
        if (c.value)
            Settings({{"nRawBufferMaxDiskSize", c.value}});
        else
            Settings({});
        PersistentDCRawBuffer b(true);
        EXPECT_EQ(b.GetDiskCap(), c.cap) << (c.value ? c.value : "unset");
    }
}

}  // namespace
