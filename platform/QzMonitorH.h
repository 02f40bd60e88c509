// The platform monitor: a mutex and a condition variable with a timed wait.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/dc_export.h"

class DC_EXPORT QzMonitorH {
public:
    QzMonitorH() = default;
    virtual ~QzMonitorH() = default;
    QzMonitorH(const QzMonitorH&) = delete;
    QzMonitorH& operator=(const QzMonitorH&) = delete;

    void Enter();
    void Leave();
    // Releases the monitor, waits up to ms milliseconds for a broadcast, takes
    // it again. True when woken, false on timeout. Must hold the monitor.
    bool Wait(long ms);
    void Broadcast();

private:
    std::mutex mu_;
    std::condition_variable cv_;
};
