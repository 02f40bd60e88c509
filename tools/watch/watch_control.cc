// The control channel of a running watch (tools/watch/watch_control.h): the
// server the watch's main thread runs, and the client the commands use.
#include "tools/watch/watch_control.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/core/handles.h"
#include "platform/QZPlatformInfo.h"
#include "tools/core/cli.h"
#include "tools/core/dblocation.h"
#include "tools/core/exit_codes.h"
#include "tools/watch/served_child.h"
#include "tools/watch/watch_service.h"

namespace watchsvc {
namespace {

// A client sends its whole request at once, right after it connects.
const std::chrono::milliseconds kRequestDeadline(2000);
// Connections served at once; more are told to ask again.
const size_t kMaxConnections = 256;
// Frames of an answer held in memory before the rest goes to a file.
const size_t kSpoolInMemory = 4 << 20;
const char* const kEnding = "the running watch is ending: no answer; ask again once it is gone";
// Readers' connections served at once, of all users together.
const size_t kMaxReaderConnections = 64;
const char* const kSection = "DataClassification";

// The peer is root or this process's user.
bool PeerTrusted(int fd) {
    struct ucred cred;
    socklen_t cl = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && (cred.uid == 0 || cred.uid == geteuid());
}

std::string RunDirPath() { return dbloc::StateDir() + "/run"; }

// Root's, whoever asks: the readers' sockets are only of root's watches.
std::string ReadersDirPath() { return dbloc::RootStateDir() + "/readers"; }

std::string ModeText(mode_t m) {
    char b[8];
    snprintf(b, sizeof b, "%04o", static_cast<unsigned>(m & 07777));
    return b;
}

std::string StemFor(const std::string& dbFolder) { return dbloc::ChannelStem(dbFolder); }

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
// passed; any other is closed), all of it before deadline. False on a
// timeout, an error or a request too long.
bool ReadRequest(int fd, std::string* req, int* dirFd, std::chrono::steady_clock::time_point deadline) {
    char b[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        int pr = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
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

// The answer of a served command, framed. While the command runs its frames
// are spooled (in memory, past kSpoolInMemory in an unnamed file of the run
// folder), so a client that does not read holds nothing but its own
// connection; Send() writes them out afterwards. Keep-alives go straight to
// the connection meanwhile, never waiting: a client whose socket is full is
// not reading them anyway.
class FramedIo : public FramingIo {
public:
    FramedIo(int fd, int dirFd) : fd_(fd), dirFd_(dirFd) {}
    ~FramedIo() override {
        if (file_ >= 0) close(file_);
    }
    int DirFd() const override { return dirFd_; }
    bool Frame(char type, const char* data, size_t len) override {
        std::lock_guard<std::mutex> g(mu_);
        if (broken_ || finished_) {
            errno = EPIPE;
            return false;
        }
        unsigned char h[5] = {static_cast<unsigned char>(type), static_cast<unsigned char>(len >> 24),
                              static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 8),
                              static_cast<unsigned char>(len)};
        if (!Spool(reinterpret_cast<const char*>(h), sizeof h) || !Spool(data, len)) {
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
    // An empty 'k' frame straight to the connection, unless it would wait
    // (or a part of one went: the connection is then given up).
    void KeepAliveNow() {
        std::lock_guard<std::mutex> g(mu_);
        if (broken_ || sending_) return;
        const unsigned char k[5] = {'k', 0, 0, 0, 0};
        ssize_t n = send(fd_, k, sizeof k, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0 && n < static_cast<ssize_t>(sizeof k)) broken_ = true;
    }
    // Writes what was spooled to the connection, waiting for the client as
    // long as it takes (only this connection waits). False when it broke.
    bool Send() {
        std::lock_guard<std::mutex> g(mu_);
        sending_ = true;
        if (broken_) return false;
        if (!SendAll(fd_, mem_.data(), mem_.size())) return false;
        if (file_ < 0) return true;
        char b[65536];
        off_t at = 0;
        for (;;) {
            ssize_t n = pread(file_, b, sizeof b, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0;
            if (!SendAll(fd_, b, static_cast<size_t>(n))) return false;
            at += n;
        }
    }

private:
    bool Spool(const char* p, size_t n) {
        if (n == 0) return true;
        if (file_ < 0 && mem_.size() + n > kSpoolInMemory)
            file_ = open(RunDirPath().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        // No file to be had (a full disk): memory it is.
        if (file_ < 0) {
            mem_.append(p, n);
            return true;
        }
        while (n > 0) {
            ssize_t w = write(file_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    int fd_, dirFd_;
    std::mutex mu_;
    bool broken_ = false, finished_ = false, sending_ = false;
    std::string mem_;
    int file_ = -1;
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
                  io.KeepAliveNow();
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

// The host's log options, for a child that runs a request: its library
// lines go where the host's go.
std::vector<std::string> HostLogArgs(const Watch& w) {
    std::vector<std::string> out;
    if (w.args.Has("log")) out.insert(out.end(), {"--log", w.args.Get("log")});
    if (w.args.Has("verbose"))
        for (size_t i = 0; i < w.args.values.at("verbose").size(); ++i) out.push_back("-v");
    return out;
}

// The group whose members may read the databases in dbFolder: the one the
// setting sWatchReadersGroup names (a name or a number), else the folder's
// own group when the folder lets its group read and search it. False with
// *why when there is none.
bool ReadersGroup(const std::string& dbFolder, gid_t* gid, std::string* why) {
    std::string name;
    QZPlatformInfo().getString(kSection, "sWatchReadersGroup", &name);
    if (!name.empty()) {
        std::vector<char> buf(16384);
        struct group g, *found = nullptr;
        if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found) {
            *gid = found->gr_gid;
            return true;
        }
        char* end = nullptr;
        errno = 0;
        unsigned long v = strtoul(name.c_str(), &end, 10);
        if (name[0] >= '0' && name[0] <= '9' && end && *end == '\0' && errno == 0 && v < 0xffffffffUL) {
            *gid = static_cast<gid_t>(v);
            return true;
        }
        *why = "the readers' group " + name + " (setting sWatchReadersGroup) does not exist: no reader is answered";
        return false;
    }
    struct stat st;
    if (lstat(dbFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = dbFolder + ": not a folder now: no reader is answered";
        return false;
    }
    if ((st.st_mode & 0050) != 0050) {
        *why = dbFolder + ": its group may not read it (mode " + ModeText(st.st_mode) +
               "), and no readers' group is set (sWatchReadersGroup): only root is answered";
        return false;
    }
    *gid = st.st_gid;
    return true;
}

std::string GroupText(gid_t gid) {
    std::vector<char> buf(16384);
    struct group g, *found = nullptr;
    if (getgrgid_r(gid, &g, buf.data(), buf.size(), &found) == 0 && found)
        return std::string(found->gr_name) + " (" + std::to_string(gid) + ")";
    return std::to_string(gid);
}

// The peer of a readers' connection may read the databases in dbFolder: it
// is root, or its group or one of its supplementary groups is the readers'
// group. The groups are the socket's own record of the peer's credentials
// at connect() (SO_PEERGROUPS, as SO_PEERCRED for the user), so neither a
// process that has ended nor a group list of the user's (which the process
// may have dropped) is asked.
bool MayRead(int fd, const std::string& dbFolder, std::string* why) {
    struct ucred cred;
    socklen_t cl = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) {
        *why = "cannot tell who asks: " + cli::ErrnoText(errno);
        return false;
    }
    if (cred.uid == 0) return true;
    gid_t gid;
    if (!ReadersGroup(dbFolder, &gid, why)) return false;
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE || len / sizeof(gid_t) <= groups.size()) {
            *why = "cannot tell the groups of user " + std::to_string(cred.uid) + ": " + cli::ErrnoText(errno);
            return false;
        }
        groups.resize(len / sizeof(gid_t));
    }
    if (cred.gid == gid || std::find(groups.begin(), groups.end(), gid) != groups.end()) return true;
    *why = "user " + std::to_string(cred.uid) + " is not in the readers' group " + GroupText(gid) + " of " + dbFolder +
           ": no answer";
    return false;
}

// A reader's request is "changed", options of the short list in their one
// spelling, "--" and ROOT: nothing that names other databases (--db), writes
// a file (--log) or runs something else. False with *why otherwise.
bool ReaderRequest(const std::vector<std::string>& args, std::string* why) {
    if (args.empty() || args[0] != "changed") {
        *why = "a reader may ask only 'changed', not '" + (args.empty() ? std::string() : args[0].substr(0, 64)) + "'";
        return false;
    }
    static const char* const kFlags[] = {"--null", "--json", "--all", "--relative", "--names-only"};
    size_t i = 1;
    for (; i < args.size() && args[i] != "--"; ++i) {
        const std::string& a = args[i];
        if (a.empty() || a[0] != '-') break;
        if (a.compare(0, 8, "--since=") == 0 && a.size() > 8) continue;
        if (std::find(std::begin(kFlags), std::end(kFlags), a) != std::end(kFlags)) continue;
        *why = "a reader's request may not hold '" + a.substr(0, 64) +
               "': only --since, -0, --json, --all, --relative and --names-only are answered here";
        return false;
    }
    if (i + 2 != args.size() || args[i + 1].empty()) {
        *why = "a reader's request must end with -- and one ROOT";
        return false;
    }
    return true;
}

// The command's I/O for a reader: what it says before its ROOT is admitted
// (the resolution of ROOT, done as root) is held back, so a reader cannot
// learn whether a path it may not search exists; ROOT is admitted only when
// it is answered from this socket's own databases.
class ReaderIo : public cmdio::Io {
public:
    ReaderIo(FramedIo& io, std::string dbFolder, uint64_t devt, std::string root)
        : io_(io), dbFolder_(std::move(dbFolder)), devt_(devt), root_(std::move(root)) {}
    bool Out(const char* data, size_t len) override { return io_.Out(data, len); }
    void Message(const std::string& line) override {
        if (admitted_) io_.Message(line);
        else held_.push_back(line);
    }
    int DirFd() const override { return io_.DirFd(); }
    bool Served() const override { return true; }
    int Admit(const char* command, const dbloc::Location& loc) override {
        held_.clear();
        if (loc.dbFolder != dbFolder_ || loc.devt != devt_) {
            io_.Error(command, NotHere());
            return kExitError;
        }
        admitted_ = true;
        return kExitOk;
    }
    // After the command, with its exit status: a usage message is said as
    // it is; any other said before ROOT was admitted becomes one that tells
    // nothing of the path.
    void Finish(int status) {
        if (admitted_ || held_.empty()) return;
        if (status == kExitUsage) {
            for (const auto& l : held_) io_.Message(l);
        } else {
            io_.Error("changed", NotHere());
        }
    }

private:
    std::string NotHere() const {
        return root_.substr(0, 4096) + ": not answered here: a reader is answered only about folders of the tree whose "
               "databases are " + dbFolder_;
    }
    FramedIo& io_;
    const std::string dbFolder_;
    const uint64_t devt_;
    const std::string root_;
    bool admitted_ = false;
    std::vector<std::string> held_;
};

// A refusal of a few bytes, sent at once (the socket of a new connection
// takes them without waiting), and the connection closed.
void RefuseNow(int client, const std::string& why) {
    FramedIo io(client, -1);
    io.Error("changed", why);
    io.Status(kExitError);
    io.Send();
    close(client);
}

bool Ending(const Watch& w) { return w.fatal.load() || w.dbDone.load() || w.stopDb.load() || cli::g_stop.load(); }

// The handshake with the database thread: it applies every event so far,
// closes the databases of devts (every volume's when empty) and waits. The
// wait also watches the stop: the flag is set by a signal handler, which
// wakes no condition variable, so it is looked at every 100 ms. False when
// the watch ends first.
bool PauseDbThread(Watch& w, const std::vector<uint64_t>& devts) {
    return w.requests.Pause(devts, [&w] { return Ending(w); }, [&w] { w.src->Wake(); });
}

void ResumeDbThread(Watch& w) { w.requests.Resume(); }

}  // namespace

namespace {

// The readers' socket sock in the readers' folder, which is root's and that
// no one else may write (created mode 0711: anyone may reach a socket in it
// by its name, no one may list or plant names). The socket takes anyone's
// connect() (mode 0666); who is answered is decided by the peer's
// credentials. 0, or an errno value with *error set. The caller holds the
// folder's lock in the run folder, so a socket file there is a dead watch's.
int ListenReaders(Endpoint* ep, const std::string& sock, std::string* error) {
    const std::string path = ReadersDirPath();
    const bool made = mkdir(path.c_str(), 0711) == 0;
    if (!made && errno != EEXIST) {
        int e = errno;
        *error = path + ": cannot create the folder: " + cli::ErrnoText(e);
        return e;
    }
    ep->readersDirFd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (ep->readersDirFd < 0) {
        int e = errno;
        *error = e == ELOOP || e == ENOTDIR ? path + ": not a folder (a symbolic link or another file): remove it"
                                            : path + ": " + cli::ErrnoText(e);
        return e == ELOOP || e == ENOTDIR ? EPERM : e;
    }
    struct stat st;
    if (fstat(ep->readersDirFd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
        *error = path + ": not a folder of root's own that only root may write (owner " + std::to_string(st.st_uid) +
                 ", mode " + ModeText(st.st_mode) + "): remove it";
        return EPERM;
    }
    // Made under a umask such as the unit's 0077: searchable it must be.
    if (made && fchmod(ep->readersDirFd, 0711) != 0) {
        int e = errno;
        *error = path + ": " + cli::ErrnoText(e);
        return e;
    }
    if (unlinkat(ep->readersDirFd, sock.c_str(), 0) != 0 && errno != ENOENT) {
        int e = errno;
        *error = path + "/" + sock + ": cannot remove the stale socket: " + cli::ErrnoText(e);
        return e;
    }
    struct sockaddr_un addr;
    socklen_t alen = AddressIn(ep->readersDirFd, sock, &addr);
    ep->readersFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ep->readersFd < 0 || bind(ep->readersFd, reinterpret_cast<struct sockaddr*>(&addr), alen) != 0 ||
        fchmodat(ep->readersDirFd, sock.c_str(), 0666, 0) != 0 || listen(ep->readersFd, SOMAXCONN) != 0 ||
        fcntl(ep->readersFd, F_SETFL, O_NONBLOCK) != 0) {
        int e = errno;
        *error = "cannot create the readers' socket " + path + "/" + sock + ": " + cli::ErrnoText(e);
        return e;
    }
    return 0;
}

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
        listen(ep->listenFd, SOMAXCONN) != 0 || fcntl(ep->listenFd, F_SETFL, O_NONBLOCK) != 0) {
        int e = errno;
        *error = "cannot create the request socket " + RunDirPath() + "/" + sock + ": " + cli::ErrnoText(e);
        CloseEndpoint(ep);
        return e;
    }
    if (geteuid() == 0) {
        int e = ListenReaders(ep, sock, error);
        if (e != 0) {
            CloseEndpoint(ep);
            return e;
        }
    }
    return 0;
}

void CloseEndpoint(Endpoint* ep) {
    if (ep->readersFd >= 0) {
        close(ep->readersFd);
        if (ep->lockFd >= 0) unlinkat(ep->readersDirFd, (ep->name + ".sock").c_str(), 0);
    }
    if (ep->readersDirFd >= 0) close(ep->readersDirFd);
    ep->readersFd = ep->readersDirFd = -1;
    if (ep->listenFd >= 0) {
        close(ep->listenFd);
        // Only the lock's holder removes the file: it is this watch's.
        if (ep->lockFd >= 0) unlinkat(ep->dirFd, (ep->name + ".sock").c_str(), 0);
    }
    if (ep->lockFd >= 0) close(ep->lockFd);
    if (ep->dirFd >= 0) close(ep->dirFd);
    ep->listenFd = ep->lockFd = ep->dirFd = -1;
}

Server::Server(Watch& w) : w_(w) {}

Server::~Server() { Stop(); }

void Server::Reap(bool all) {
    for (auto it = conns_.begin(); it != conns_.end();) {
        if (!all && !it->done->load()) {
            ++it;
            continue;
        }
        it->t.join();
        close(it->fd);
        it = conns_.erase(it);
    }
}

void Server::Take(int client, uint64_t devt) {
    Reap(false);
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_) {
            close(client);
            return;
        }
    }
    if (static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.reader; })) >=
        kMaxConnections) {
        // Told at once, without a thread: the socket takes these few bytes.
        FramedIo io(client, -1);
        if (PeerTrusted(client)) {
            io.Error(kCmd, "the running watch has " + std::to_string(kMaxConnections) +
                               " requests at once: no answer; ask again");
            io.Status(kExitError);
            io.Send();
        }
        close(client);
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({client, done, std::thread([this, client, devt, done] {
                          Handle(client, devt);
                          done->store(true);
                      })});
}

void Server::TakeReader(int client, uint64_t devt, const std::string& dbFolder) {
    Reap(false);
    {
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_) {
            close(client);
            return;
        }
    }
    struct ucred cred;
    socklen_t cl = sizeof cred;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) {
        close(client);
        return;
    }
    // Counted by user before anything else is looked at: whoever the peer
    // is, it holds at most its share of threads.
    unsigned long perUser = 4;
    QZPlatformInfo().getNumber(kSection, "nWatchReaderConnections", &perUser);
    size_t all = 0, mine = 0;
    for (const Conn& c : conns_) {
        if (!c.reader) continue;
        ++all;
        if (c.uid == cred.uid) ++mine;
    }
    if (mine >= perUser) {
        RefuseNow(client, "user " + std::to_string(cred.uid) + " has " + std::to_string(mine) +
                              " requests open at once on the readers' socket of " + dbFolder +
                              " (setting nWatchReaderConnections " + std::to_string(perUser) +
                              "): no answer; ask again once one is answered");
        return;
    }
    if (all >= kMaxReaderConnections) {
        RefuseNow(client, "the readers' socket of " + dbFolder + " has " + std::to_string(all) +
                              " requests at once: no answer; ask again");
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({client, done, std::thread([this, client, devt, dbFolder, done] {
                          HandleReader(client, devt, dbFolder);
                          done->store(true);
                      }),
                      true, cred.uid});
}

bool Server::Pause(const std::vector<uint64_t>& devts) {
    {
        std::unique_lock<std::mutex> lk(mu_);
        while (held_ && !Ending(w_)) cv_.wait_for(lk, std::chrono::milliseconds(100));
        if (held_) return false;
        held_ = true;
    }
    if (PauseDbThread(w_, devts)) return true;
    std::lock_guard<std::mutex> g(mu_);
    held_ = false;
    cv_.notify_all();
    return false;
}

void Server::Resume() {
    ResumeDbThread(w_);
    std::lock_guard<std::mutex> g(mu_);
    held_ = false;
    cv_.notify_all();
}

bool Server::Join(Member* m) {
    std::unique_lock<std::mutex> lk(mu_);
    waiting_.push_back(m);
    for (;;) {
        if (m->admitted) return m->ok;
        // One taken into a batch waits for its leader, who says soon.
        if (!m->taken && (stopping_ || Ending(w_))) {
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), m));
            return false;
        }
        if (!held_) {
            // This one leads a batch: every waiting request about a volume
            // not yet in it, in the order they came.
            held_ = true;
            std::vector<Member*> batch;
            std::vector<uint64_t> devts;
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (std::find(devts.begin(), devts.end(), (*it)->devt) != devts.end()) {
                    ++it;
                    continue;
                }
                devts.push_back((*it)->devt);
                (*it)->taken = true;
                batch.push_back(*it);
                it = waiting_.erase(it);
            }
            lk.unlock();
            bool ok = PauseDbThread(w_, devts);
            lk.lock();
            for (Member* b : batch) {
                b->admitted = true;
                b->ok = ok;
            }
            running_ = ok ? batch.size() : 0;
            if (!ok) held_ = false;
            cv_.notify_all();
            continue;
        }
        cv_.wait_for(lk, std::chrono::milliseconds(100));
    }
}

void Server::Leave() {
    bool last;
    {
        std::lock_guard<std::mutex> g(mu_);
        last = --running_ == 0;
    }
    // The last answer of the batch: the database thread goes on.
    if (last) Resume();
}

void Server::Handle(int client, uint64_t devt) {
    if (!PeerTrusted(client)) {
        // No answer: the caller goes on by itself, as with no watch.
        return;
    }
    std::string req;
    int dirFd = -1;
    bool read = ReadRequest(client, &req, &dirFd, std::chrono::steady_clock::now() + kRequestDeadline);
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
    const bool release = !args.empty() && args[0] == "release" && w_.served.release;
    if (args.empty() || (args[0] != "changed" && args[0] != "verify" && !release) || dirFd < 0 ||
        fstat(dirFd, &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        io.Error(kCmd, "a request must name changed or verify and carry its working folder");
        io.Status(kExitUsage);
        io.Send();
        return;
    }
    {
        KeepAlive alive(io);
        if (release) {
            // The host lets the volume go by its own pause (it changes what
            // is served): never inside a batch, whose pause it would wait for.
            io.Status(w_.served.release(devt, io));
        } else {
            io.Status(RunInBatch(args, devt, io, client));
        }
    }
    io.Send();
}

int Server::RunInBatch(std::vector<std::string>& args, uint64_t devt, cmdio::Io& io, int client) {
    Member m;
    m.devt = devt;
    if (!Join(&m)) {
        io.Error(args[0].c_str(), kEnding);
        return kExitError;
    }
    int status;
    if (args[0] == "verify") {
        // A pass allocates with the tree's size (its marks, page caches, the
        // lines it collects): run in a child, it leaves this long-running
        // process the size it was.
        status = RunInChild(args, io, client, HostLogArgs(w_), [this] {
            std::lock_guard<std::mutex> g(mu_);
            return stopping_ || Ending(w_);
        });
    } else {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        status = w_.served.changed(static_cast<int>(args.size()), argv.data(), io);
    }
    Leave();
    return status;
}

void Server::HandleReader(int client, uint64_t devt, const std::string& dbFolder) {
    std::string req;
    int dirFd = -1;
    // Read first, so the refusal below reaches a client that has sent all.
    bool read = ReadRequest(client, &req, &dirFd, std::chrono::steady_clock::now() + kRequestDeadline);
    tool::Fd dirCloser(dirFd);
    if (!read) return;
    FramedIo io(client, dirFd);
    auto refuse = [&](int status, const std::string& why) {
        io.Error("changed", why);
        io.Status(status);
        io.Send();
    };
    std::string why;
    if (!MayRead(client, dbFolder, &why)) return refuse(kExitError, why);
    std::vector<std::string> args;
    for (size_t i = 0; i < req.size();) {
        size_t z = req.find('\0', i);
        if (z == std::string::npos) z = req.size();
        args.push_back(req.substr(i, z - i));
        i = z + 1;
    }
    if (!ReaderRequest(args, &why)) return refuse(kExitUsage, why);
    struct stat st;
    if (dirFd < 0 || fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode))
        return refuse(kExitUsage, "a request must carry its working folder");
    {
        KeepAlive alive(io);
        ReaderIo rio(io, dbFolder, devt, args.back());
        int status = RunInBatch(args, devt, rio, client);
        rio.Finish(status);
        io.Status(status);
    }
    io.Send();
}

void Server::Stop() {
    {
        std::unique_lock<std::mutex> lk(mu_);
        stopping_ = true;
        cv_.notify_all();
        // A batch that runs finishes its commands (the database thread
        // waits for it); waiting requests are told that the watch ends.
        while (held_) cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
    // Answers still on their way get a moment; a client that does not read
    // loses its connection then.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until &&
           std::any_of(conns_.begin(), conns_.end(), [](const Conn& c) { return !c.done->load(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const Conn& c : conns_)
        if (!c.done->load()) shutdown(c.fd, SHUT_RDWR);
    Reap(true);
}

EndingAnswers::EndingAnswers(std::vector<int> listenFds, std::vector<int> readerFds)
    : fds_(std::move(listenFds)), readerFds_(std::move(readerFds)), t_([this] {
          while (!done_.load()) {
              std::vector<struct pollfd> p;
              for (int fd : fds_) p.push_back({fd, POLLIN, 0});
              for (int fd : readerFds_) p.push_back({fd, POLLIN, 0});
              if (poll(p.data(), p.size(), 50) <= 0) continue;
              for (size_t i = 0; i < p.size(); ++i) {
                  const auto& one = p[i];
                  if (!(one.revents & POLLIN)) continue;
                  int c = accept4(one.fd, nullptr, nullptr, SOCK_CLOEXEC);
                  if (c < 0) continue;
                  if (i >= fds_.size()) {
                      // A reader is told without a wait for its request.
                      RefuseNow(c, kEnding);
                      continue;
                  }
                  tool::Fd client(c);
                  if (!PeerTrusted(c)) continue;
                  std::string req;
                  int dirFd = -1;
                  // Short: the end must not wait for a silent client.
                  bool read = ReadRequest(c, &req, &dirFd, std::chrono::steady_clock::now() +
                                                               std::chrono::milliseconds(500));
                  tool::Fd dirCloser(dirFd);
                  std::string cmd = read ? req.substr(0, req.find('\0')) : "";
                  if (cmd != "changed" && cmd != "verify") cmd = kCmd;
                  // The answer is a few bytes: the socket takes them even
                  // from a client that does not read.
                  FramedIo io(c, -1);
                  io.Error(cmd.c_str(), kEnding);
                  io.Status(kExitError);
                  io.Send();
              }
          }
      }) {}

EndingAnswers::~EndingAnswers() {
    done_.store(true);
    t_.join();
}

}  // namespace watchsvc

namespace {

// A connection to the socket name in the folder dirFd (closed here); -1
// when nothing listens there.
int ConnectIn(int dirFd, const std::string& name) {
    struct sockaddr_un addr;
    socklen_t alen = watchsvc::AddressIn(dirFd, name, &addr);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&addr), alen) == 0;
    close(dirFd);
    if (!connected && fd >= 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The peer of fd is root, or (ownUser) this process's user; otherwise
// false with *why.
bool PeerIsRoot(int fd, const std::string& dbFolder, bool ownUser, std::string* why) {
    struct ucred cred;
    socklen_t cl = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0) {
        *why = "cannot tell who listens for " + dbFolder + ": " + cli::ErrnoText(errno);
        return false;
    }
    if (cred.uid != 0 && !(ownUser && cred.uid == geteuid())) {
        *why = "the process listening for " + dbFolder + " runs as user " + std::to_string(cred.uid) +
               ", not root: its answer is refused";
        return false;
    }
    return true;
}

// A `changed` request in the form the readers' socket takes (see
// watch_control.h): the options the watch answers for a reader in their one
// spelling, "--" and ROOT. --db (which only chose the socket), --log and -v
// (this process's own) are left out. False for another command, or one
// that does not parse (the command has parsed it already: not expected).
bool ReaderForm(const std::string& request, std::string* out) {
    std::vector<std::string> args;
    for (size_t i = 0; i < request.size();) {
        size_t z = request.find('\0', i);
        if (z == std::string::npos) z = request.size();
        args.push_back(request.substr(i, z - i));
        i = z + 1;
    }
    if (args.empty() || args[0] != "changed") return false;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    cli::Parsed p;
    // The options of `changed` (tools/cmd_changed.cc).
    if (!cli::Parse("changed", static_cast<int>(argv.size()), argv.data(),
                    {{"db", 'd', true},
                     {"since", 's', true},
                     {"null", '0', false},
                     {"json", 'j', false},
                     {"all", 0, false},
                     {"relative", 0, false},
                     {"names-only", 0, false}},
                    &p) ||
        p.positional.size() != 1)
        return false;
    std::vector<std::string> form = {"changed"};
    if (p.Has("since")) form.push_back("--since=" + p.Get("since"));
    for (const char* f : {"null", "json", "all", "relative", "names-only"})
        if (p.Has(f)) form.push_back(std::string("--") + f);
    form.push_back("--");
    form.push_back(p.positional[0]);
    out->clear();
    for (const auto& a : form) {
        *out += a;
        out->push_back('\0');
    }
    return true;
}

// Sends request on fd (connected, its peer checked) and copies the answer
// to io; closes fd. afterRefusal: a peer that may have answered and closed
// before the request was sent (the readers' socket refuses at once) is
// still read.
AskResult Exchange(int fd, const std::string& dbFolder, const std::string& request, cmdio::Io& io, int* status,
                   bool afterRefusal);

// The readers' socket of root's watch for dbFolder, for a `changed` of a
// user who is not root; kNoWatch when there is none.
AskResult AskAsReader(const std::string& dbFolder, const std::string& request, cmdio::Io& io, int* status) {
    const char* cmd = request.c_str();
    std::string form;
    if (geteuid() == 0 || !ReaderForm(request, &form)) return AskResult::kNoWatch;
    // O_PATH: the folder may be searched, not read.
    const std::string path = watchsvc::ReadersDirPath();
    int dirFd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return AskResult::kNoWatch;
    struct stat st;
    if (fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        close(dirFd);
        io.Error(cmd, path + ": not a folder of root's own that only root may write (owner " +
                          std::to_string(st.st_uid) + ", mode " + watchsvc::ModeText(st.st_mode) +
                          "); the running watch, if any, was not asked");
        *status = kExitError;
        return AskResult::kAnswered;
    }
    int fd = ConnectIn(dirFd, watchsvc::StemFor(dbFolder) + ".sock");
    if (fd < 0) return AskResult::kNoWatch;
    std::string why;
    if (!PeerIsRoot(fd, dbFolder, false, &why)) {
        close(fd);
        io.Error(cmd, why);
        *status = kExitError;
        return AskResult::kAnswered;
    }
    return Exchange(fd, dbFolder, form, io, status, true);
}

}  // namespace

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
    // No watch of this user's (or a run folder of root's it may not enter):
    // root's watch may still answer it as a reader.
    if (dirFd < 0) return AskAsReader(dbFolder, request, io, status);
    int fd = ConnectIn(dirFd, watchsvc::StemFor(dbFolder) + ".sock");
    if (fd < 0) return AskAsReader(dbFolder, request, io, status);
    // Only root's watch (or one of this user's) may answer.
    if (!PeerIsRoot(fd, dbFolder, true, &error)) {
        io.Error(cmd, error);
        close(fd);
        *status = kExitError;
        return AskResult::kAnswered;
    }
    return Exchange(fd, dbFolder, request, io, status, false);
}

namespace {

AskResult Exchange(int fd, const std::string& dbFolder, const std::string& request, cmdio::Io& io, int* status,
                   bool afterRefusal) {
    const char* cmd = request.c_str();
    auto refuse = [&](const std::string& why) {
        io.Error(cmd, why);
        close(fd);
        *status = kExitError;
        return AskResult::kAnswered;
    };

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
    bool sentAll = sent >= 0;
    if (sentAll) {
        size_t rest = request.size() - static_cast<size_t>(sent);
        sentAll = (rest == 0 || watchsvc::SendAll(fd, request.data() + sent, rest)) && shutdown(fd, SHUT_WR) == 0;
    }
    if (!sentAll && !afterRefusal) {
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

}  // namespace
