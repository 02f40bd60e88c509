// The control channel of a running watch (tools/watch/watch_control.h): the
// server the watch's main thread runs, and the client the commands use.
#include "tools/watch/watch_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/core/handles.h"
#include "platform/QZPlatformInfo.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/core/exit_codes.h"
#include "tools/watch/watch_service.h"

namespace watchsvc {
namespace {

const size_t kMaxFrame = 1 << 20;

uint64_t Fnv(const std::string& s) { return tool::Fnv1a(s.data(), s.size()); }

std::string RunDirPath() { return dbloc::StateDir() + "/run"; }

std::string StemFor(const std::string& dbFolder) {
    char name[64];
    snprintf(name, sizeof name, "watch-%016llx", static_cast<unsigned long long>(Fnv(dbFolder)));
    return name;
}

// Opens the run folder without following a symbolic link and checks it on
// its descriptor: a folder owned by one of owners, no access for group or
// others. -1 with errno (ENOENT, ELOOP, ...) when it cannot be opened; -2
// with *error when it is there but not such a folder.
int OpenRunDir(bool create, uid_t owner1, uid_t owner2, std::string* error) {
    std::string path = RunDirPath();
    if (create) {
        int e = dbloc::MakeDirs(dbloc::StateDir());
        if (e != 0) {
            errno = e;
            return -1;
        }
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            *error = path + ": not a folder (a symbolic link or another file): remove it";
            return -2;
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != owner1 && st.st_uid != owner2) ||
        (st.st_mode & 077) != 0) {
        *error = path + ": not a folder of " + (owner1 == 0 ? std::string("root") : "this user") +
                 "'s own with mode 0700 (owner " + std::to_string(st.st_uid) + ", mode " +
                 [&] {
                     char b[8];
                     snprintf(b, sizeof b, "%04o", static_cast<unsigned>(st.st_mode & 07777));
                     return std::string(b);
                 }() +
                 "): remove it";
        close(fd);
        return -2;
    }
    return fd;
}

// The address of name inside the folder dirFd: the descriptor's /proc link
// keeps the path short and free of any symbolic link on the way.
socklen_t AddressIn(int dirFd, const std::string& name, struct sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    int n = snprintf(addr->sun_path, sizeof addr->sun_path, "/proc/self/fd/%d/%s", dirFd, name.c_str());
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
}

// Writes all of p to a connected socket. A peer that has gone away gives
// false, never SIGPIPE: neither a watch nor its client dies of the other.
bool SendAll(int fd, const char* p, size_t n) {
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

// A message of one data buffer and a control buffer (for passed descriptors).
struct msghdr OneBufferMessage(struct iovec* iov, char* control, size_t controlLen) {
    struct msghdr m;
    std::memset(&m, 0, sizeof m);
    m.msg_iov = iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = controlLen;
    return m;
}

// Reads the request and the working folder it carries (the first descriptor
// passed; any other is closed). False on a timeout, an error or a request
// too long.
bool ReadRequest(int fd, std::string* req, int* dirFd) {
    char b[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        union {
            struct cmsghdr h;
            char space[CMSG_SPACE(sizeof(int) * 4)];
        } ctl;
        struct iovec iov = {b, sizeof b};
        struct msghdr m = OneBufferMessage(&iov, ctl.space, sizeof ctl.space);
        ssize_t n = recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int got;
                std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
                if (*dirFd < 0) *dirFd = got;
                else close(got);
            }
        }
        if (n == 0) return true;
        req->append(b, static_cast<size_t>(n));
        if (req->size() > 65536) return false;
    }
}

// The answer of a served command, framed into the client's connection. The
// keep-alive thread and the command share the connection under a mutex.
class FramedIo : public cmdio::Io {
public:
    FramedIo(int fd, int dirFd) : fd_(fd), dirFd_(dirFd) {}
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
    int DirFd() const override { return dirFd_; }
    bool Served() const override { return true; }
    bool Frame(char type, const char* data, size_t len) {
        std::lock_guard<std::mutex> g(mu_);
        if (broken_ || finished_) {
            errno = EPIPE;
            return false;
        }
        unsigned char h[5] = {static_cast<unsigned char>(type), static_cast<unsigned char>(len >> 24),
                              static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 8),
                              static_cast<unsigned char>(len)};
        if (!SendAll(fd_, reinterpret_cast<const char*>(h), sizeof h) || !SendAll(fd_, data, len)) {
            broken_ = true;
            return false;
        }
        return true;
    }
    // The last frame: nothing (no keep-alive) follows it.
    void Status(int status) {
        std::string s = std::to_string(status);
        Frame('s', s.data(), s.size());
        std::lock_guard<std::mutex> g(mu_);
        finished_ = true;
    }

private:
    int fd_, dirFd_;
    std::mutex mu_;
    bool broken_ = false, finished_ = false;
};

// Sends a keep-alive frame every half second while it lives, so the client
// can tell a watch that works (a rebuild, a long verify) from one that hangs.
class KeepAlive {
public:
    explicit KeepAlive(FramedIo& io)
        : t_([this, &io] {
              std::unique_lock<std::mutex> lk(mu_);
              while (!done_) {
                  if (cv_.wait_for(lk, std::chrono::milliseconds(500), [&] { return done_; })) break;
                  lk.unlock();
                  io.Frame('k', nullptr, 0);
                  lk.lock();
              }
          }) {}
    ~KeepAlive() {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
        t_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread t_;
};

}  // namespace

int Listen(const std::string& dbFolder, Endpoint* ep, std::string* error) {
    ep->dirFd = OpenRunDir(true, geteuid(), geteuid(), error);
    if (ep->dirFd < 0) {
        int e = ep->dirFd == -2 ? EPERM : errno;
        if (ep->dirFd == -1) *error = RunDirPath() + ": cannot create the folder: " + cli::ErrnoText(e);
        ep->dirFd = -1;
        return e;
    }
    ep->name = StemFor(dbFolder);
    ep->lockFd = openat(ep->dirFd, (ep->name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (ep->lockFd < 0) {
        int e = errno;
        *error = RunDirPath() + "/" + ep->name + ".lock: " + cli::ErrnoText(e);
        CloseEndpoint(ep);
        return e;
    }
    if (flock(ep->lockFd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno == EWOULDBLOCK ? EADDRINUSE : errno;
        *error = e == EADDRINUSE ? "another dccatalog watch is already running for " + dbFolder
                                 : RunDirPath() + "/" + ep->name + ".lock: " + cli::ErrnoText(e);
        close(ep->lockFd);
        ep->lockFd = -1;
        CloseEndpoint(ep);
        return e;
    }
    // The lock is ours, so a socket file here was left by a watch that died.
    std::string sock = ep->name + ".sock";
    if (unlinkat(ep->dirFd, sock.c_str(), 0) != 0 && errno != ENOENT) {
        int e = errno;
        *error = RunDirPath() + "/" + sock + ": cannot remove the stale socket: " + cli::ErrnoText(e);
        CloseEndpoint(ep);
        return e;
    }
    struct sockaddr_un addr;
    socklen_t alen = AddressIn(ep->dirFd, sock, &addr);
    ep->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ep->listenFd < 0 || bind(ep->listenFd, reinterpret_cast<struct sockaddr*>(&addr), alen) != 0 ||
        listen(ep->listenFd, 8) != 0) {
        int e = errno;
        *error = "cannot create the request socket " + RunDirPath() + "/" + sock + ": " + cli::ErrnoText(e);
        CloseEndpoint(ep);
        return e;
    }
    return 0;
}

void CloseEndpoint(Endpoint* ep) {
    if (ep->listenFd >= 0) {
        close(ep->listenFd);
        // Only the lock's holder removes the file: it is this watch's.
        if (ep->lockFd >= 0) unlinkat(ep->dirFd, (ep->name + ".sock").c_str(), 0);
    }
    if (ep->lockFd >= 0) close(ep->lockFd);
    if (ep->dirFd >= 0) close(ep->dirFd);
    ep->listenFd = ep->lockFd = ep->dirFd = -1;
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
    int dirFd = -1;
    bool read = ReadRequest(client, &req, &dirFd);
    tool::Fd dirCloser(dirFd);
    if (!read) return;
    FramedIo io(client, dirFd);
    std::vector<std::string> args;
    for (size_t i = 0; i < req.size();) {
        size_t z = req.find('\0', i);
        if (z == std::string::npos) z = req.size();
        args.push_back(req.substr(i, z - i));
        i = z + 1;
    }
    struct stat st;
    const bool release = !args.empty() && args[0] == "release" && w.served.release;
    if (args.empty() || (args[0] != "changed" && args[0] != "verify" && !release) || dirFd < 0 ||
        fstat(dirFd, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        io.Error(kCmd, "a request must name changed or verify and carry its working folder");
        io.Status(kExitUsage);
        return;
    }
    KeepAlive alive(io);
    // Have every event so far applied and the databases closed. The wait
    // also watches the stop: the flag is set by a signal handler, which
    // wakes no condition variable, so it is looked at every 100 ms.
    {
        std::unique_lock<std::mutex> lk(w.mu);
        auto ending = [&] { return w.fatal.load() || w.dbDone.load() || w.stopDb || cli::g_stop.load(); };
        while (w.paused && !ending()) w.cv.wait_for(lk, std::chrono::milliseconds(100));
        bool paused = false;
        if (!ending()) {
            w.pauseWanted = true;
            w.syncWanted = true;
            w.src->Wake();
            while (!w.paused && !ending()) w.cv.wait_for(lk, std::chrono::milliseconds(100));
            paused = w.paused;
        }
        if (!paused) {
            w.pauseWanted = false;
            lk.unlock();
            io.Error(args[0].c_str(), "the running watch is ending: no answer; ask again once it is gone");
            io.Status(kExitError);
            return;
        }
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    auto run = release ? w.served.release : args[0] == "changed" ? w.served.changed : w.served.verify;
    int status = run(static_cast<int>(args.size()), argv.data(), io);
    {
        std::lock_guard<std::mutex> g(w.mu);
        w.resume = true;
    }
    w.cv.notify_all();
    io.Status(status);
}

}  // namespace watchsvc

AskResult AskRunningWatch(const std::string& dbFolder, const std::string& request, cmdio::Io& io, int* status) {
    const char* cmd = request.c_str();  // the command's name ends at the first NUL
    if (io.Served()) return AskResult::kNoWatch;
    std::string error;
    int dirFd = watchsvc::OpenRunDir(false, 0, geteuid(), &error);
    if (dirFd == -2) {
        io.Error(cmd, error + "; the running watch, if any, was not asked");
        *status = kExitError;
        return AskResult::kAnswered;
    }
    if (dirFd < 0) return AskResult::kNoWatch;
    struct sockaddr_un addr;
    socklen_t alen = watchsvc::AddressIn(dirFd, watchsvc::StemFor(dbFolder) + ".sock", &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&addr), alen) == 0;
    close(dirFd);
    if (!connected) {
        if (fd >= 0) close(fd);
        return AskResult::kNoWatch;
    }
    auto refuse = [&](const std::string& why) {
        io.Error(cmd, why);
        close(fd);
        *status = kExitError;
        return AskResult::kAnswered;
    };
    // Only root's watch (or one of this user's) may answer.
    struct ucred cred;
    socklen_t cl = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0)
        return refuse("cannot tell who listens for " + dbFolder + ": " + cli::ErrnoText(errno));
    if (cred.uid != 0 && cred.uid != geteuid())
        return refuse("the process listening for " + dbFolder + " runs as user " + std::to_string(cred.uid) +
                      ", not root: its answer is refused");

    // The request, with this process's working folder for relative paths.
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0) return refuse("cannot open the working folder: " + cli::ErrnoText(errno));
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(sizeof(int))];
    } ctl;
    std::memset(&ctl, 0, sizeof ctl);
    struct iovec iov = {const_cast<char*>(request.data()), request.size()};
    struct msghdr m = watchsvc::OneBufferMessage(&iov, ctl.space, sizeof ctl.space);
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &cwd, sizeof cwd);
    ssize_t sent;
    do sent = sendmsg(fd, &m, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    close(cwd);
    if (sent < 0) {
        close(fd);
        return AskResult::kNoWatch;
    }
    size_t rest = request.size() - static_cast<size_t>(sent);
    if ((rest > 0 && !watchsvc::SendAll(fd, request.data() + sent, rest)) || shutdown(fd, SHUT_WR) != 0) {
        close(fd);
        return AskResult::kNoWatch;
    }

    unsigned long limit = 30;
    QZPlatformInfo().getNumber("DataClassification", "nWatchAnswerSeconds", &limit);
    if (limit == 0) limit = 1;
    std::string in;
    size_t used = 0;
    bool any = false;
    char b[65536];
    for (;;) {
        // Whole frames first.
        while (in.size() - used >= 5) {
            const unsigned char* h = reinterpret_cast<const unsigned char*>(in.data() + used);
            size_t len = (size_t(h[1]) << 24) | (size_t(h[2]) << 16) | (size_t(h[3]) << 8) | h[4];
            if (len > watchsvc::kMaxFrame) return refuse("the running watch sent a malformed answer");
            if (in.size() - used < 5 + len) break;
            std::string payload = in.substr(used + 5, len);
            char type = static_cast<char>(h[0]);
            used += 5 + len;
            any = true;
            if (type == 'o') {
                if (!io.Out(payload.data(), payload.size()))
                    return refuse(std::string("cannot write the output: ") + cli::ErrnoText(errno));
            } else if (type == 'e') {
                io.Message(payload);
            } else if (type == 's') {
                *status = atoi(payload.c_str());
                close(fd);
                return AskResult::kAnswered;
            } else if (type != 'k') {
                return refuse("the running watch sent a malformed answer");
            }
        }
        in.erase(0, used);
        used = 0;
        struct pollfd p = {fd, POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(limit * 1000));
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0)
            return refuse("the running watch for " + dbFolder + " sent nothing for " + std::to_string(limit) +
                          " s: no answer");
        ssize_t n = read(fd, b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(b, static_cast<size_t>(n));
    }
    close(fd);
    // A watch that refused this caller closes without a word: go on alone.
    if (!any) return AskResult::kNoWatch;
    *status = kExitError;
    io.Error(cmd, "the running watch for " + dbFolder + " ended before its answer was complete");
    return AskResult::kAnswered;
}
