// A served command run in a child process of the watch or the service: the
// host starts this program again (`watch --verify-only`, watchvol::SpawnSelf,
// as it starts its full scans and reconcile passes) and relays the child's
// answer to the client's connection as it comes. Whatever the command
// allocates (the pass's marks, SQLite's page caches, the collected lines)
// goes with the child, so a long-running host stays the size it was.
//
// The child gets two descriptors and nothing else of its host: its end of a
// socket pair (kChildAnswerFd), on which it writes its answer in the frames
// of the control channel ('o' output, 'e' message line, 's' exit status last;
// tools/watch/watch_control.h), and the client's working folder
// (kChildDirFd), against which relative paths of the request are resolved.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tools/core/cmdio.h"

namespace watchsvc {

// The longest frame either side of the control channel sends (a message
// line is cut there).
constexpr size_t kMaxFrame = 1 << 20;

// An answer sent as frames (a type byte, a 4-byte big-endian length, the
// bytes): data in 'o' frames of at most 64 KiB, message lines in 'e' frames.
// Frame sends one; false with errno when it cannot.
class FramingIo : public cmdio::Io {
public:
    bool Out(const char* data, size_t len) override {
        while (len > 0) {
            size_t n = len < 65536 ? len : 65536;
            if (!Frame('o', data, n)) return false;
            data += n;
            len -= n;
        }
        return true;
    }
    void Message(const std::string& line) override {
        Frame('e', line.data(), line.size() < kMaxFrame ? line.size() : kMaxFrame);
    }
    bool Served() const override { return true; }
    virtual bool Frame(char type, const char* data, size_t len) = 0;
};

constexpr int kChildAnswerFd = 3;
constexpr int kChildDirFd = 4;

// The host's end. Runs request (the command's argv, command name first) in
// a child, with hostArgs (the host's --log and -v, to be passed on) and
// writes its output and messages to io as the child sends them; clientFd is
// the client's connection, watched for the client going away. Returns the
// child's exit status; kExitError with a message on io when the child
// cannot be started or ends without its status (killed, crashed). The child
// is killed and reaped at once when the client goes away or ending() turns
// true (the host stops: the client is then told so), so no child outlives
// the request. The request's thread.
int RunInChild(const std::vector<std::string>& request, cmdio::Io& io, int clientFd,
               const std::vector<std::string>& hostArgs, const std::function<bool()>& ending);

// The child's end (`watch --verify-only ... -- REQUEST`): runs run with the
// request, its answer written as frames to kChildAnswerFd, relative paths
// resolved against kChildDirFd, ownerLocks (the host's owner locks,
// dbloc::OwnedLockFiles) counted as this process's own. Returns the exit
// status for main (kExitOk once the status frame went out).
int ServeAsChild(int (*run)(int argc, char** argv, cmdio::Io& io), const std::vector<std::string>& request,
                 const std::vector<std::string>& ownerLocks);

}  // namespace watchsvc
