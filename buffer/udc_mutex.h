// Synchronisation primitives of the journal buffers and the host: UDC_MUTEX,
// a checked wrapper over POSIX mutex and condition-variable calls; SyncPrim,
// a counting gate the host uses to bound how many of its threads hold a
// shared resource; and QzMonitor, the enter/leave/wait/broadcast monitor every
// journal buffer owns. The library creates no threads: these coordinate the
// host's threads.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "platform/QzMonitorH.h"
#include "platform/dc_export.h"

// Checked calls on POSIX mutexes and condition variables. Owns nothing: each
// operation receives the object it acts on. Create it on the stack of the
// thread that uses it; Lock and TryLock refuse any other thread.
// Every failure is logged under the operation's name ("UDC_MUTEX :: Lock"
// ...) with "eRRoR -- %s" and thrown as a UDCException: UDCE_LOGIC for a
// call from a foreign thread, UDCE_PTHREAD with the pthread result otherwise.
class DC_EXPORT UDC_MUTEX {
public:
    // Records the calling thread as the owner.
    UDC_MUTEX();
    ~UDC_MUTEX();
    UDC_MUTEX(const UDC_MUTEX&) = delete;
    UDC_MUTEX& operator=(const UDC_MUTEX&) = delete;

    // Owner thread only. Returns 0 with the mutex locked.
    int Lock(pthread_mutex_t* mutex);
    // Owner thread only. 1 when the mutex was taken, 0 when it was busy.
    int TryLock(pthread_mutex_t* mutex);
    // Any thread. Returns 0.
    int UnLock(pthread_mutex_t* mutex);
    // Any thread holding mutex. Returns 0 after a wake-up, mutex held again.
    int WaitOn(pthread_mutex_t* mutex, pthread_cond_t* cond);
    // Any thread holding mutex; deadline is absolute (CLOCK_REALTIME).
    // 1 when woken, 0 when the deadline passed; the mutex is held again.
    int TimedWait(pthread_mutex_t* mutex, pthread_cond_t* cond, const struct timespec* deadline);
    // Any thread. Wakes every waiter; returns 0.
    int Broadcast(pthread_cond_t* cond);

private:
    pthread_t Owner_m;
};

// The counting gate. Created only by InitializeSyncPrim (C heap); the
// library never destroys one: the host destroys mutex and condVar and frees
// the record when it is done with it.
struct SyncPrim {
    pthread_mutex_t mutex;
    pthread_cond_t condVar;
    int32_t holdCount;
};

// Sets *out to null, then allocates and initialises a gate with holdCount 0
// and stores it in *out. Returns 0. Throws UDCException (logged under
// "InitializeSyncPrim"): UDCE_SYSTEM when allocation fails (*out stays null),
// UDCE_PTHREAD when the mutex or the condition variable cannot be set up.
DC_EXPORT int InitializeSyncPrim(SyncPrim** out);
// Sets holdCount to 0 and wakes every waiter. Any thread.
DC_EXPORT void ReInitializeSyncPrim(SyncPrim* p);
// Blocks until fewer than limit threads hold the gate, then holds it. Any
// thread; limit must be 1 or more. A UDC_MUTEX failure is logged once more
// under the function's name and passed on (the mutex is released first).
DC_EXPORT void HoldSyncPrim(SyncPrim* p, int limit);
// Releases one hold taken by HoldSyncPrim and wakes every waiter.
DC_EXPORT void UnHoldSyncPrim(SyncPrim* p);

// A monitor over the platform's QzMonitorH. Not recursive: a thread never
// enters twice without leaving. wait and broadcast only between enter and
// leave. Exceptions of the inner monitor pass through unchanged.
class DC_EXPORT QzMonitor {
public:
    // Throws the C string "Not enough memory to initialize QzMonitor" when
    // the inner monitor cannot be created.
    QzMonitor();
    virtual ~QzMonitor();
    QzMonitor(const QzMonitor&) = delete;
    QzMonitor& operator=(const QzMonitor&) = delete;

    void enter();
    // Returns 0 (the inner monitor reports nothing).
    int leave();
    // Releases the monitor, sleeps until a broadcast or timeout milliseconds,
    // takes it again. True when woken by a broadcast, false on timeout.
    bool wait(unsigned long timeout);
    void broadcast();

private:
    QzMonitorH* Inner_m;
};

// Holds a QzMonitor for a scope; leaves it on every way out, so no
// exception leaves a buffer operation with its monitor held.
class QzMonitorGuard {
public:
    explicit QzMonitorGuard(QzMonitor& m) : m_(m) { m_.enter(); }
    ~QzMonitorGuard() { m_.leave(); }
    QzMonitorGuard(const QzMonitorGuard&) = delete;
    QzMonitorGuard& operator=(const QzMonitorGuard&) = delete;

private:
    QzMonitor& m_;
};
