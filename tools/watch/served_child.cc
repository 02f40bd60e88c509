// A served command in a child process (tools/watch/served_child.h): the
// host's relay and the child's frame writer.
#include "tools/watch/served_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/core/exit_codes.h"
#include "tools/core/handles.h"
#include "tools/watch/watch_volume.h"

namespace watchsvc {
namespace {


bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The child's answer: every frame goes out at once; the host spools it.
class ChildIo : public FramingIo {
public:
    int DirFd() const override { return kChildDirFd; }
    bool Frame(char type, const char* data, size_t len) override {
        unsigned char h[5] = {static_cast<unsigned char>(type), static_cast<unsigned char>(len >> 24),
                              static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 8),
                              static_cast<unsigned char>(len)};
        if (!WriteAll(kChildAnswerFd, reinterpret_cast<const char*>(h), sizeof h) ||
            !WriteAll(kChildAnswerFd, data, len)) {
            errno = EPIPE;
            return false;
        }
        return true;
    }
};

// How a child that sent no status ended, for the client.
std::string HowItEnded(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = strsignal(sig);
        return "killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
    }
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "ended";
}

// Waits for pid's end; after grace it is killed first. Its exit status.
int Reap(pid_t pid, std::chrono::milliseconds grace) {
    const auto until = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return status;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

int RunInChild(const std::vector<std::string>& request, cmdio::Io& io, int clientFd,
               const std::vector<std::string>& hostArgs, const std::function<bool()>& ending) {
    const char* cmd = request.empty() ? "watch" : request[0].c_str();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        io.Error(cmd, "cannot start the " + std::string(cmd) + " child: " + cli::ErrnoText(errno));
        return kExitError;
    }
    tool::Fd mine(sv[0]), theirs(sv[1]);
    std::vector<std::string> args = {"dccatalog", "watch", "--verify-only", "--parent", std::to_string(getpid())};
    for (const std::string& f : dbloc::OwnedLockFiles()) args.insert(args.end(), {"--owned-lock", f});
    args.insert(args.end(), hostArgs.begin(), hostArgs.end());
    args.push_back("--");
    args.insert(args.end(), request.begin(), request.end());
    int err = 0;
    pid_t pid = watchvol::SpawnSelf(args, {{theirs.fd, kChildAnswerFd}, {io.DirFd(), kChildDirFd}}, &err);
    if (pid < 0) {
        io.Error(cmd, "cannot start the " + std::string(cmd) + " child: " + cli::ErrnoText(err));
        return kExitError;
    }
    // Only the child holds its end now: its death ends the stream.
    theirs = tool::Fd();

    std::string in;
    size_t used = 0;
    int status = -1;
    bool clientGone = false, stopped = false, malformed = false;
    char b[65536];
    for (;;) {
        while (in.size() - used >= 5 && status < 0 && !malformed) {
            const unsigned char* h = reinterpret_cast<const unsigned char*>(in.data() + used);
            size_t len = (size_t(h[1]) << 24) | (size_t(h[2]) << 16) | (size_t(h[3]) << 8) | h[4];
            if (len > kMaxFrame) {
                malformed = true;
                break;
            }
            if (in.size() - used < 5 + len) break;
            const char* payload = in.data() + used + 5;
            char type = static_cast<char>(h[0]);
            used += 5 + len;
            if (type == 'o') {
                io.Out(payload, len);
            } else if (type == 'e') {
                io.Message(std::string(payload, len));
            } else if (type == 's') {
                status = atoi(std::string(payload, len).c_str());
            } else {
                malformed = true;
            }
        }
        in.erase(0, used);
        used = 0;
        if (status >= 0 || malformed) break;
        // The client's connection reports POLLHUP once the client has closed
        // it (its shutdown of the request side alone gives no POLLHUP).
        struct pollfd p[2] = {{mine.fd, POLLIN, 0}, {clientFd, 0, 0}};
        int pr = poll(p, clientFd >= 0 ? 2 : 1, 100);
        if (pr < 0 && errno != EINTR) break;
        if (clientFd >= 0 && (p[1].revents & (POLLHUP | POLLERR))) {
            clientGone = true;
            break;
        }
        if (ending && ending()) {
            stopped = true;
            break;
        }
        if (pr <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(mine.fd, b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(b, static_cast<size_t>(n));
    }
    if (clientGone || stopped || malformed) kill(pid, SIGKILL);
    mine = tool::Fd();
    // A child that sent its status ends right after; one told nothing more
    // ends when its stream does. Either way it is gone before the host's
    // database thread opens the databases again.
    int how = Reap(pid, std::chrono::milliseconds(2000));
    if (stopped) {
        io.Error(cmd, "the running watch is ending: no answer; ask again once it is gone");
        return kExitError;
    }
    if (clientGone) return kExitError;
    if (status >= 0 && !malformed) return status;
    io.Error(cmd, "the " + std::string(cmd) + " child ended before its answer was complete (" +
                      (malformed ? "a malformed answer" : HowItEnded(how)) + "); nothing of it was kept");
    return kExitError;
}

int ServeAsChild(int (*run)(int argc, char** argv, cmdio::Io& io), const std::vector<std::string>& request,
                 const std::vector<std::string>& ownerLocks) {
    // It works for its host, which may own the databases while they are
    // closed (dbloc::OwnerLock).
    dbloc::OwnLockFiles(ownerLocks);
    ChildIo io;
    std::vector<std::string> copy = request;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int status = copy.empty() ? kExitUsage : run(static_cast<int>(copy.size()), argv.data(), io);
    std::string s = std::to_string(status);
    return io.Frame('s', s.data(), s.size()) ? kExitOk : kExitError;
}

}  // namespace watchsvc
