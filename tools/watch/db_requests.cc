// The messages to the database thread (tools/watch/db_requests.h).
#include "tools/watch/db_requests.h"

#include <chrono>

namespace watchsvc {

// Waits twice: first until an earlier pause has gone back to kNone, so that its state and volumes
// are not overwritten, then until Hold() reports kHeld.
bool DbRequests::Pause(const std::vector<uint64_t>& volumes, const std::function<bool()>& ending,
                       const std::function<void()>& wake) {
    const auto busy = [&] { return state_ != State::kNone; };
    std::unique_lock<std::mutex> lk(mu_);
    while (busy() && !closed_ && !ending()) cv_.wait_for(lk, std::chrono::milliseconds(100));
    if (closed_ || ending()) return false;
    volumes_ = volumes;
    state_ = State::kPosted;
    // Called with mu_ held, as ending() is: neither may call back into this object, or it would
    // deadlock.
    wake();
    while (state_ != State::kHeld && !closed_ && !ending()) cv_.wait_for(lk, std::chrono::milliseconds(100));
    if (state_ == State::kHeld) return true;
    // Taken already: the database thread lets it go as soon as it holds, as
    // no one is left to resume it.
    if (state_ == State::kTaken) withdrawn_ = true;
    else state_ = State::kNone;
    return false;
}

void DbRequests::Resume() {
    {
        std::lock_guard<std::mutex> g(mu_);
        // After Close(), Hold() may have reset the state already; setting kResumed then would
        // leave it busy with no one to clear it.
        if (state_ == State::kHeld) state_ = State::kResumed;
    }
    cv_.notify_all();
}

void DbRequests::PostReconcile() {
    std::lock_guard<std::mutex> g(mu_);
    // Posts made before the next Take() merge into one reconcile.
    reconcile_ = true;
}

DbRequests::ToSend DbRequests::Take() {
    std::lock_guard<std::mutex> g(mu_);
    ToSend t;
    t.reconcile = reconcile_;
    reconcile_ = false;
    if (state_ == State::kPosted) {
        state_ = State::kSent;
        // Counted up before use, so the first marker is 1 and 0 can mean none.
        t.sync = ++sent_;
    }
    return t;
}

uint64_t DbRequests::Unanswered(uint64_t sent) const {
    std::lock_guard<std::mutex> g(mu_);
    return state_ == State::kSent && sent != 0 && sent_ == sent ? sent : 0;
}

bool DbRequests::TakePause(uint64_t tag, std::vector<uint64_t>* volumes) {
    std::lock_guard<std::mutex> g(mu_);
    // If pause 3 is withdrawn and the next is sent as 4, a late marker 3 fails on the number; a
    // second marker 4 fails on the state, by then kTaken or later.
    if (state_ != State::kSent || sent_ != tag) return false;
    state_ = State::kTaken;
    *volumes = volumes_;
    return true;
}

void DbRequests::Hold() {
    std::unique_lock<std::mutex> lk(mu_);
    state_ = State::kHeld;
    cv_.notify_all();
    cv_.wait(lk, [&] { return state_ == State::kResumed || withdrawn_ || closed_; });
    // Cleared so that the next pause is not let go at once.
    withdrawn_ = false;
    state_ = State::kNone;
    lk.unlock();
    // Wakes askers in Pause() waiting for kNone.
    cv_.notify_all();
}

void DbRequests::Close() {
    {
        std::lock_guard<std::mutex> g(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

}  // namespace watchsvc
