// The control channel of a running watch (tools/watch/watch_control.h): the
// server the watch's main thread runs, and the client the commands use.
#include "tools/watch/watch_control.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tools/core/handles.h"
#include "tools/watch/watch_service.h"

namespace watchsvc {
namespace {

// Set while this process serves a request itself, so the command it runs
// does not ask the running watch (itself) again.
std::atomic<bool> g_serving{false};

uint64_t Fnv(const std::string& s) { return tool::Fnv1a(s.data(), s.size()); }

// The watch of a database folder listens on an abstract local socket named
// after the folder: no file to clean up, no path-length limit.
socklen_t SocketAddress(const std::string& dbFolder, struct sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    char name[64];
    int n = snprintf(name, sizeof name, "dccatalog-watch-%016llx",
                     static_cast<unsigned long long>(Fnv(dbFolder)));
    std::memcpy(addr->sun_path + 1, name, static_cast<size_t>(n));
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);
}

// Writes all of p to a connected socket. A peer that has gone away gives
// false, never SIGPIPE: neither a watch nor its client dies of the other.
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

bool ReadRequest(int fd, std::string* req) {
    char b[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = read(fd, b, sizeof b);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        req->append(b, static_cast<size_t>(n));
        if (req->size() > 65536) return false;
    }
}

// Runs one command as this process would, its standard output captured.
std::string RunCaptured(Watch& w, std::vector<std::string>& argvText, pid_t peer) {
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int (*run)(int, char**) = argvText[0] == "changed" ? w.served.changed : w.served.verify;

    // Relative paths in the request are the client's: run in its folder.
    char cwdLink[64];
    snprintf(cwdLink, sizeof cwdLink, "/proc/%d/cwd", static_cast<int>(peer));
    bool moved = chdir(cwdLink) == 0;

    int cap = memfd_create("dccatalog-watch-answer", MFD_CLOEXEC);
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    if (cap >= 0 && saved >= 0) dup2(cap, STDOUT_FILENO);
    g_serving.store(true);
    int status = run(static_cast<int>(argvText.size()), argv.data());
    g_serving.store(false);
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    if (moved && chdir("/") != 0) {
    }
    SetWatchLog(w);

    std::string answer = std::to_string(status) + "\n";
    if (cap >= 0) {
        off_t size = lseek(cap, 0, SEEK_END);
        if (size > 0) {
            size_t base = answer.size();
            answer.resize(base + static_cast<size_t>(size));
            ssize_t got = pread(cap, &answer[base], static_cast<size_t>(size), 0);
            answer.resize(base + (got > 0 ? static_cast<size_t>(got) : 0));
        }
        close(cap);
    }
    return answer;
}

}  // namespace

int Listen(const std::string& dbFolder) {
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    socklen_t alen = SocketAddress(dbFolder, &addr);
    if (lfd < 0 || bind(lfd, reinterpret_cast<struct sockaddr*>(&addr), alen) != 0 ||
        listen(lfd, 8) != 0) {
        int e = errno;
        if (lfd >= 0) close(lfd);
        errno = e;
        return -1;
    }
    return lfd;
}

void Serve(Watch& w, int client) {
    struct ucred cred;
    socklen_t cl = sizeof cred;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 ||
        (cred.uid != 0 && cred.uid != geteuid())) {
        // No answer: the caller goes on by itself, as with no watch.
        return;
    }
    std::string req;
    if (!ReadRequest(client, &req)) return;
    std::vector<std::string> args;
    for (size_t i = 0; i < req.size();) {
        size_t z = req.find('\0', i);
        if (z == std::string::npos) z = req.size();
        args.push_back(req.substr(i, z - i));
        i = z + 1;
    }
    if (args.empty() || (args[0] != "changed" && args[0] != "verify")) {
        std::string a = "2\n";
        WriteAll(client, a.data(), a.size());
        return;
    }
    // Have every event so far applied and the databases closed.
    {
        std::unique_lock<std::mutex> lk(w.mu);
        auto ending = [&] { return w.fatal.load() || w.dbDone.load(); };
        w.cv.wait(lk, [&] { return !w.paused || ending(); });
        bool paused = false;
        if (!ending()) {
            w.pauseWanted = true;
            w.syncWanted = true;
            w.cv.wait(lk, [&] { return w.paused || ending(); });
            paused = w.paused;
        }
        if (!paused) {
            w.pauseWanted = false;
            std::string a = "1\n";
            lk.unlock();
            WriteAll(client, a.data(), a.size());
            return;
        }
    }
    std::string answer = RunCaptured(w, args, cred.pid);
    {
        std::lock_guard<std::mutex> g(w.mu);
        w.resume = true;
    }
    w.cv.notify_all();
    WriteAll(client, answer.data(), answer.size());
}

}  // namespace watchsvc

bool AskRunningWatch(const std::string& dbFolder, const std::string& request, std::string* answer) {
    if (watchsvc::g_serving.load()) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_un addr;
    socklen_t alen = watchsvc::SocketAddress(dbFolder, &addr);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), alen) != 0 ||
        !watchsvc::WriteAll(fd, request.data(), request.size()) || shutdown(fd, SHUT_WR) != 0) {
        close(fd);
        return false;
    }
    answer->clear();
    char b[65536];
    for (;;) {
        ssize_t n = read(fd, b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer->append(b, static_cast<size_t>(n));
    }
    close(fd);
    return !answer->empty();
}
