// The messages other threads send the database thread of a running watch or
// service: a request's pause and the reconcile (docs/watch.md, "Threads and
// messages"). Private to tools/.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace watchsvc {

// Each message goes to the reader first, which writes it into the record
// stream as a marker behind every event it has read (for a pause: behind
// every event queued in the kernel when it took it), and the database thread
// acts on it at that marker. One pause is in flight at a time: the next is
// posted once the database thread has let the one before go, so that it is
// never answered by, nor lost to, the pause of the one before.
class DbRequests {
public:
    // ---- the asking threads (control channel, the host's main thread)

    // Posts a pause for volumes (every volume's when empty) and waits until
    // the database thread holds it (true) or ending() says the watch ends
    // (false; the pause is withdrawn). ending() is looked at every 100 ms:
    // the stop is a flag set by a signal handler, which wakes no condition
    // variable. wake() is called once the pause is posted (the reader may
    // wait in poll()).
    bool Pause(const std::vector<uint64_t>& volumes, const std::function<bool()>& ending,
               const std::function<void()>& wake);
    // Lets the pause Pause() returned true for go.
    void Resume();
    // The passes due run at the next reconcile marker.
    void PostReconcile();

    // ---- the reader

    struct ToSend {
        bool reconcile = false;
        uint64_t sync = 0;  // the number of the sync marker to send (0: none)
    };
    // What to write into the record stream now; each message is taken once.
    ToSend Take();
    // sent (the sync marker written last), while the pause it was sent for
    // still waits for the database thread to reach it (a marker dropped with
    // a block at the buffer's cap is sent again); else 0.
    uint64_t Unanswered(uint64_t sent) const;

    // ---- the database thread

    // At the sync marker numbered tag: true, with the pause's volumes, when
    // it answers the pause waiting now, which is then the database thread's.
    // A marker sent again, or one of a withdrawn pause, answers nothing.
    bool TakePause(uint64_t tag, std::vector<uint64_t>* volumes);
    // The databases are closed for the pause TakePause() gave: tells its
    // asker and waits until Resume() or Close(); returns at once when the
    // asker has seen the end meanwhile.
    void Hold();
    // The database thread is being stopped: a held pause returns, and no
    // pause is taken from now on.
    void Close();

private:
    // kPosted (asked) -> kSent (its sync marker written) -> kTaken (the
    // database thread closes) -> kHeld (closed, the asker works) -> kResumed
    // -> kNone. A pause withdrawn before kTaken goes back to kNone; one
    // withdrawn in kTaken is marked withdrawn_, and Hold() does not wait.
    enum class State { kNone, kPosted, kSent, kTaken, kHeld, kResumed };
    mutable std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::kNone;
    std::vector<uint64_t> volumes_;
    uint64_t sent_ = 0;  // the number of the last sync marker the reader took
    bool withdrawn_ = false;
    bool reconcile_ = false;
    bool closed_ = false;
};

}  // namespace watchsvc
