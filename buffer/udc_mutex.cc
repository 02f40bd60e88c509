// UDC_MUTEX, the SyncPrim gate and QzMonitor.
#include "buffer/udc_mutex.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "platform/EvDebug.h"
#include "platform/UDCException.h"

// Turns failed pthread calls into logged exceptions and builds a counting gate on top of them.
// Each change of the gate's count runs under its mutex and is followed by a broadcast, so that
// blocked threads test the count again. The monitor class takes a separate path: it forwards to an
// inner platform monitor and uses none of the pthread wrappers.
static EvDebug g_log;

namespace {

// Takes the result as rc because pthread calls return their error instead of setting errno. Being
// noreturn, it can end TryLock and TimedWait without a return statement after it.
[[noreturn]] void ThrowPthread(const char* fn, int rc, const char* message) {
    UDCException e(fn, UDCE_PTHREAD, rc, strerror(rc), message);
    g_log.Error(fn, "eRRoR -- %s", e.what());
    throw e;
}

}  // namespace

UDC_MUTEX::UDC_MUTEX() : Owner_m(pthread_self()) {}

UDC_MUTEX::~UDC_MUTEX() {}

int UDC_MUTEX::Lock(pthread_mutex_t* mutex) {
    static const char* fn = "UDC_MUTEX :: Lock";
    // Checked before the mutex is touched, so a refused call leaves its state unchanged.
    if (!pthread_equal(Owner_m, pthread_self())) {
        UDCException e(fn, UDCE_LOGIC, "UDC_MUTEX cannot be moved across threads", 0);
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw e;
    }
    int rc = pthread_mutex_lock(mutex);
    if (rc != 0) ThrowPthread(fn, rc, "Unable to lock the mutex");
    return 0;
}

int UDC_MUTEX::TryLock(pthread_mutex_t* mutex) {
    static const char* fn = "UDC_MUTEX :: TryLock";
    if (!pthread_equal(Owner_m, pthread_self())) {
        UDCException e(fn, UDCE_LOGIC, 9, "UDC_MUTEX cannot be moved across threads");
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw e;
    }
    int rc = pthread_mutex_trylock(mutex);
    if (rc == 0) return 1;
    // A busy mutex is an ordinary answer here, not a failure, so it is neither logged nor thrown.
    if (rc == EBUSY) return 0;
    ThrowPthread(fn, rc, "Unable to lock the mutex");
}

int UDC_MUTEX::UnLock(pthread_mutex_t* mutex) {
    int rc = pthread_mutex_unlock(mutex);
    if (rc != 0) ThrowPthread("UDC_MUTEX :: UnLock", rc, "Unable to unlock the mutex");
    return 0;
}

// A return of 0 does not prove that the awaited condition holds, since POSIX allows spurious
// wake-ups. Callers must test it again in a loop, as HoldSyncPrim does.
int UDC_MUTEX::WaitOn(pthread_mutex_t* mutex, pthread_cond_t* cond) {
    int rc = pthread_cond_wait(cond, mutex);
    if (rc != 0)
        ThrowPthread("UDC_MUTEX :: WaitOn", rc, "Wait on a conditional variable failed");
    return 0;
}

int UDC_MUTEX::TimedWait(pthread_mutex_t* mutex, pthread_cond_t* cond,
                         const struct timespec* deadline) {
    int rc = pthread_cond_timedwait(cond, mutex, deadline);
    if (rc == 0) return 1;
    if (rc == ETIMEDOUT) return 0;
    ThrowPthread("UDC_MUTEX :: TimedWait", rc, "Timed Wait on a conditional variable failed");
}

int UDC_MUTEX::Broadcast(pthread_cond_t* cond) {
    int rc = pthread_cond_broadcast(cond);
    if (rc != 0)
        ThrowPthread("UDC_MUTEX :: Broadcast", rc, "BroadCast on  a conditional variable failed");
    return 0;
}

int InitializeSyncPrim(SyncPrim** out) {
    static const char* fn = "InitializeSyncPrim";
    *out = nullptr;
    // malloc runs no constructors, so the count, mutex and condition variable are each set up by
    // hand below.
    SyncPrim* p = static_cast<SyncPrim*>(malloc(sizeof(SyncPrim)));
    if (!p) {
        int err = errno;
        UDCException e(fn, UDCE_SYSTEM, err, strerror(err), "Unable to allocate memory for SyncPrim");
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw e;
    }
    *out = p;
    p->holdCount = 0;
    int rc = pthread_mutex_init(&p->mutex, nullptr);
    if (rc != 0) ThrowPthread(fn, rc, "Unable to initialize the SyncPrim mutex");
    rc = pthread_cond_init(&p->condVar, nullptr);
    if (rc != 0) ThrowPthread(fn, rc, "Unable to initialize the SyncPrim CondVar");
    return 0;
}

namespace {

// Lock, change the count, unlock, broadcast: the order every gate operation
// follows. Broadcasting after the unlock lets each woken waiter test the
// count again under the mutex.
template <typename Change>
void UnderGate(const char* fn, SyncPrim* p, Change change) {
    try {
        // Built afresh in each call, so the calling thread is the owner and passes the check in
        // Lock.
        UDC_MUTEX m;
        m.Lock(&p->mutex);
        try {
            change(m);
        } catch (...) {
            // The plain pthread call cannot throw, so the exception being handled is the one that
            // reaches the caller. The broadcast is skipped on this path.
            pthread_mutex_unlock(&p->mutex);
            throw;
        }
        m.UnLock(&p->mutex);
        m.Broadcast(&p->condVar);
    } catch (UDCException& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw;
    }
}

}  // namespace

void ReInitializeSyncPrim(SyncPrim* p) {
    UnderGate("ReInitializeSyncPrim", p, [p](UDC_MUTEX&) { p->holdCount = 0; });
}

// The limit belongs to the call and is not stored in the gate. With limit 2 and holdCount 2 the
// caller waits, which releases the mutex so that another thread can enter UnHoldSyncPrim. Once the
// count drops to 1 the test 2 > 1 passes and the caller raises it back to 2.
void HoldSyncPrim(SyncPrim* p, int limit) {
    UnderGate("HoldSyncPrim", p, [p, limit](UDC_MUTEX& m) {
        while (!(limit > p->holdCount)) m.WaitOn(&p->mutex, &p->condVar);
        // Still under the mutex held for the test, so two woken threads cannot both take the last
        // free place.
        ++p->holdCount;
    });
}

// Call once per completed HoldSyncPrim; the count is lowered without being tested.
void UnHoldSyncPrim(SyncPrim* p) {
    UnderGate("UnHoldSyncPrim", p, [p](UDC_MUTEX&) { --p->holdCount; });
}

QzMonitor::QzMonitor() : Inner_m(new (std::nothrow) QzMonitorH) {
    // The nothrow form of new gives null when memory runs out. What is thrown is a C string, so a
    // handler for UDCException does not catch it.
    if (!Inner_m) throw "Not enough memory to initialize QzMonitor";
}

QzMonitor::~QzMonitor() { delete Inner_m; }

void QzMonitor::enter() { Inner_m->Enter(); }

int QzMonitor::leave() {
    Inner_m->Leave();
    return 0;
}

bool QzMonitor::wait(unsigned long timeout) { return Inner_m->Wait(static_cast<long>(timeout)); }

void QzMonitor::broadcast() { Inner_m->Broadcast(); }
