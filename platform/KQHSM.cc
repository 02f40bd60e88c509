// HSM stand-ins with answers that tests can replace.
#include "platform/KQHSM.h"

#include <atomic>
#include <mutex>

namespace {
// Keeps two process-wide answers, a replaceable stub callback guarded by the mutex and an atomic
// driver flag. With no callback installed, isStub returns 0.
std::mutex g_mu;
std::function<int(unsigned long long, const fsf_fid&)>& StubAnswer() {
    static auto* f = new std::function<int(unsigned long long, const fsf_fid&)>;
    return *f;
}
std::atomic<bool> g_driverLoaded{false};
}  // namespace

int KQHSMLowLevelKQFS::isStub(unsigned long long device, const fsf_fid& fid) {
    std::function<int(unsigned long long, const fsf_fid&)> f;
    {
        std::lock_guard<std::mutex> g(g_mu);
        // The callback is copied under the lock and called after it is released, so it may call
        // SetStubAnswer without deadlock.
        f = StubAnswer();
    }
    return f ? f(device, fid) : 0;
}

void KQHSMLowLevelKQFS::SetStubAnswer(std::function<int(unsigned long long, const fsf_fid&)> answer) {
    std::lock_guard<std::mutex> g(g_mu);
    StubAnswer() = std::move(answer);
}

bool KQHSMServiceHelper::IsFSFDriverLoaded() { return g_driverLoaded.load(); }
void KQHSMServiceHelper::SetDriverLoaded(bool loaded) { g_driverLoaded.store(loaded); }
