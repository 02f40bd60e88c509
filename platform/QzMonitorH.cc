// The platform monitor over std::mutex and std::condition_variable.
#include "platform/QzMonitorH.h"

#include <chrono>

void QzMonitorH::Enter() { mu_.lock(); }
void QzMonitorH::Leave() { mu_.unlock(); }

bool QzMonitorH::Wait(long ms) {
    std::unique_lock<std::mutex> lk(mu_, std::adopt_lock);
    bool woken = cv_.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms)) ==
                 std::cv_status::no_timeout;
    lk.release();  // the caller still holds the monitor
    return woken;
}

void QzMonitorH::Broadcast() { cv_.notify_all(); }
