// Tests of UDC_MUTEX, the SyncPrim gate and QzMonitor with real threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "buffer/udc_mutex.h"
#include "platform/EvDebug.h"
#include "platform/UDCException.h"
#include "tests/test_buffer_util.h"

namespace {

// Both objects are statically initialised and destroyed with the struct, so a test has to join its
// threads and leave the mutex unlocked before its PosixPair goes out of scope.
struct PosixPair {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    ~PosixPair() {
        pthread_cond_destroy(&cv);
        pthread_mutex_destroy(&mu);
    }
};

TEST(UdcMutex, LockAndTryLockRefuseAForeignThreadWithoutLocking) {
    PosixPair p;
    UDC_MUTEX m;  // owned by this thread
    struct Case {
        const char* fn;
        int code;
        bool tryLock;
    };
    for (const Case& c : {Case{"UDC_MUTEX :: Lock", 0, false}, Case{"UDC_MUTEX :: TryLock", 9, true}}) {
        // A new capture for each case, so the single log line expected below belongs to this case
        // alone.
        LogCapture log;
        bool thrown = false;
        // The exception has to be caught inside the thread, because one that leaves a thread
        // function ends the whole process through std::terminate. The outcome travels back in
        // thrown, a plain bool that is read only after the join.
        std::thread t([&] {
            try {
                if (c.tryLock)
                    m.TryLock(&p.mu);
                else
                    m.Lock(&p.mu);
            } catch (UDCException& e) {
                thrown = true;
                EXPECT_EQ(e.GetType(), UDCE_LOGIC);
                EXPECT_EQ(e.GetCode(), c.code);
                EXPECT_STREQ(e.what(), "UDC_MUTEX cannot be moved across threads");
                EXPECT_EQ(e.GetFunctions().front(), c.fn);
            }
        });
        t.join();
        EXPECT_TRUE(thrown) << c.fn;
        // Fatal on purpose: the next lines index the first log entry, which must exist.
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].function, c.fn);
        EXPECT_EQ(log.Lines()[0].message, "eRRoR -- UDC_MUTEX cannot be moved across threads");
        // The mutex was never touched: the owner takes it at once.
        EXPECT_EQ(m.TryLock(&p.mu), 1);
        // The same pair serves both cases, so the mutex has to be free again before the next
        // round.
        m.UnLock(&p.mu);
    }
}

TEST(UdcMutex, TryLockOnABusyMutexReturnsZero) {
    PosixPair p;
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        // Lock accepts only the thread that constructed the object, so the holder makes its own
        // UDC_MUTEX. The two objects meet at the same pthread mutex.
        UDC_MUTEX m;
        m.Lock(&p.mu);
        held = true;
        while (!release) std::this_thread::yield();
        m.UnLock(&p.mu);
    });
    while (!held) std::this_thread::yield();
    UDC_MUTEX mine;
    EXPECT_EQ(mine.TryLock(&p.mu), 0);
    // The holder keeps the mutex until this store, so the TryLock above is sure to find it busy.
    // After the join the same call has to succeed.
    release = true;
    holder.join();
    EXPECT_EQ(mine.TryLock(&p.mu), 1);
    mine.UnLock(&p.mu);
}

TEST(UdcMutex, UnlockWaitAndBroadcastWorkFromAnyThread) {
    // The owner check guards Lock and TryLock only: a thread that did not
    // construct the object waits, times out, broadcasts and unlocks through
    // it, and each call does what it says.
    PosixPair p;
    UDC_MUTEX owner;  // owned by this thread
    // Plain bools are enough here, since both are read and written only with p.mu held.
    bool go = false, woken = false;
    std::atomic<pid_t> waiter{0};
    std::thread other([&] {
        // Locked with the raw pthread call because owner.Lock would throw on this thread.
        pthread_mutex_lock(&p.mu);
        // Published with the mutex already held, so the next futex sleep seen for this thread is
        // the one in WaitOn and not a wait for the lock.
        waiter = buftest::ThreadId();
        while (!go) EXPECT_EQ(owner.WaitOn(&p.mu, &p.cv), 0);
        struct timespec past;
        clock_gettime(CLOCK_REALTIME, &past);
        // The deadline is an absolute time, so one second ago has already expired and TimedWait
        // reports a timeout, 0, without needing a signal.
        past.tv_sec -= 1;
        EXPECT_EQ(owner.TimedWait(&p.mu, &p.cv, &past), 0);
        woken = true;
        EXPECT_EQ(owner.Broadcast(&p.cv), 0);
        EXPECT_EQ(owner.UnLock(&p.mu), 0);
    });
    while (!waiter) std::this_thread::yield();
    buftest::WaitUntilBlocked(waiter);  // the foreign WaitOn released the mutex
    // Getting 1 here shows that the waiting thread gave the mutex up. The lock is then held while
    // go is set, and WaitOn below releases it so that the other thread can go on.
    EXPECT_EQ(owner.TryLock(&p.mu), 1);
    go = true;
    EXPECT_EQ(owner.Broadcast(&p.cv), 0);
    // Woken only by the other thread's Broadcast.
    while (!woken) EXPECT_EQ(owner.WaitOn(&p.mu, &p.cv), 0);
    EXPECT_EQ(owner.UnLock(&p.mu), 0);
    other.join();
    // The foreign UnLock really released the mutex.
    EXPECT_EQ(owner.TryLock(&p.mu), 1);
    EXPECT_EQ(owner.UnLock(&p.mu), 0);
}

TEST(UdcMutex, TimedWaitReportsTimeoutAndWakeUp) {
    PosixPair p;
    UDC_MUTEX m;
    m.Lock(&p.mu);
    struct timespec past;
    clock_gettime(CLOCK_REALTIME, &past);
    past.tv_sec -= 1;
    EXPECT_EQ(m.TimedWait(&p.mu, &p.cv, &past), 0);

    bool signalled = false;
    // The mutex is held at this point, so the waker cannot set signalled until a TimedWait below
    // lets go of it.
    std::thread waker([&] {
        pthread_mutex_lock(&p.mu);
        signalled = true;
        pthread_cond_broadcast(&p.cv);
        pthread_mutex_unlock(&p.mu);
    });
    int woken = 0;
    // The flag decides when the loop ends, not the return value, so a spurious wake-up only leads
    // to another wait. The absolute deadline is worked out afresh each round.
    while (!signalled) {
        struct timespec far;
        clock_gettime(CLOCK_REALTIME, &far);
        far.tv_sec += 30;
        woken = m.TimedWait(&p.mu, &p.cv, &far);
    }
    m.UnLock(&p.mu);
    waker.join();
    // Either the waker ran before our first wait (no wait at all) or it woke us.
    if (woken) {
        EXPECT_EQ(woken, 1);
    }
}

TEST(UdcMutex, FailedUnlockIsAPthreadError) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer reports the deliberate misuse itself";
#endif
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Only an error-checking mutex is bound to answer this unlock with EPERM; on a default mutex
    // it would be undefined behaviour.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t mu;
    pthread_mutex_init(&mu, &a);
    UDC_MUTEX m;
    LogCapture log;
    try {
        m.UnLock(&mu);  // not locked: EPERM from an error-checking mutex
        FAIL() << "no exception";
    } catch (UDCException& e) {
        EXPECT_EQ(e.GetType(), UDCE_PTHREAD);
        EXPECT_EQ(e.GetCode(), EPERM);
        EXPECT_STREQ(e.GetErrorMsg(), "Unable to unlock the mutex");
    }
    // The log line carries the system's error text after the message, while GetErrorMsg gives the
    // message alone.
    EXPECT_TRUE(log.Contains(std::string("eRRoR -- Unable to unlock the mutex: ") + strerror(EPERM)));
    pthread_mutex_destroy(&mu);
    pthread_mutexattr_destroy(&a);
}

class SyncPrimTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(InitializeSyncPrim(&p_), 0); }
    // The gate is allocated by InitializeSyncPrim and released here by hand, so each test has to
    // join its threads before it ends.
    void TearDown() override {
        pthread_cond_destroy(&p_->condVar);
        pthread_mutex_destroy(&p_->mutex);
        free(p_);
    }
    // Takes the gate's own mutex, so the count can be read while other threads are inside
    // HoldSyncPrim.
    int Count() {
        pthread_mutex_lock(&p_->mutex);
        int c = p_->holdCount;
        pthread_mutex_unlock(&p_->mutex);
        return c;
    }
    SyncPrim* p_ = nullptr;
};

TEST_F(SyncPrimTest, InitializeStartsAtZero) {
    EXPECT_NE(p_, nullptr);
    EXPECT_EQ(p_->holdCount, 0);
}

TEST_F(SyncPrimTest, ThirdHolderWaitsUntilOneOfTwoReleases) {
    std::atomic<int> holding{0};
    std::atomic<bool> thirdIn{false};
    std::vector<std::thread> first;
    for (int i = 0; i < 2; ++i)
        first.emplace_back([&] {
            HoldSyncPrim(p_, 2);
            ++holding;
        });
    // Both threads have ended, yet their holds still count: a hold belongs to the gate and not to
    // a thread, which is why this thread can release them below.
    for (auto& t : first) t.join();
    EXPECT_EQ(holding, 2);
    std::atomic<pid_t> tid{0};
    std::thread third([&] {
        tid = buftest::ThreadId();
        HoldSyncPrim(p_, 2);
        thirdIn = true;
    });
    // The third caller sleeps in the kernel inside the gate, not past it.
    while (!tid) std::this_thread::yield();
    buftest::WaitUntilBlocked(tid);
    ASSERT_FALSE(thirdIn);
    EXPECT_EQ(Count(), 2);
    // The count goes from 2 to 1, and the third caller takes the free place, so it is back at 2
    // after the join.
    UnHoldSyncPrim(p_);
    third.join();
    EXPECT_TRUE(thirdIn);
    EXPECT_EQ(Count(), 2);
    UnHoldSyncPrim(p_);
    UnHoldSyncPrim(p_);
    EXPECT_EQ(Count(), 0);
}

TEST_F(SyncPrimTest, ReInitializeReleasesEveryBlockedCaller) {
    for (int i = 0; i < 3; ++i) HoldSyncPrim(p_, 3);
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    // Sized at construction because atomics cannot be moved. The zeros mean "not started yet" to
    // the polling loop below.
    std::vector<std::atomic<pid_t>> tids(3);
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] {
            tids[i] = buftest::ThreadId();
            HoldSyncPrim(p_, 3);  // blocked: the gate is at its limit
            ++passed;
        });
    for (auto& t : tids) {
        while (!t) std::this_thread::yield();
        buftest::WaitUntilBlocked(t);
    }
    EXPECT_EQ(passed, 0);
    ReInitializeSyncPrim(p_);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(passed, 3);
    // Three holds were taken before the reset and three callers passed after it. A count of 3 and
    // not 6 shows that the reset dropped the old holds and that the released callers were counted
    // anew.
    EXPECT_EQ(Count(), 3);
}

TEST(QzMonitorTest, WaitTimesOutAndBroadcastWakes) {
    QzMonitor m;
    m.enter();
    // Nobody broadcasts yet, so the wait runs out and returns false.
    EXPECT_FALSE(m.wait(1));
    bool flag = false;
    std::thread t([&] {
        m.enter();
        // Written inside the monitor, which the main thread gives up only while it waits. The main
        // loop tests the flag again after each wait, so an early return does no harm.
        flag = true;
        m.broadcast();
        EXPECT_EQ(m.leave(), 0);
    });
    while (!flag) m.wait(60000);
    m.leave();
    t.join();
}

}  // namespace
