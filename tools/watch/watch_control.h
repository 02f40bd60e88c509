// The control channel of a running watch: other processes (`changed`,
// `verify`) ask the watch that owns their database folder to run their
// command for them.
//
// The socket is a file in "<state folder>/run", a folder of root's with mode
// 0700 (checked on its descriptor, never through a symbolic link), so only
// root can take the name or reach the watch. Its name is
// "watch-<FNV-1a of the database folder, 16 hex digits>.sock"; a lock file of
// the same stem (".lock") is held while the watch runs, so a socket file left
// by a dead watch is removed at the next start and never mistaken for a live
// one.
//
// request  = { argument NUL }   the command's argv, command name first; the
//            first message carries the client's working folder (SCM_RIGHTS);
//            the client then shuts down its sending side
// answer   = { frame } status-frame
// frame    = type:1 length:4 (big-endian) payload:length
//            type 'o' standard output bytes, 'e' one message line for the
//            caller's stderr, 'k' keep-alive (empty), 's' the decimal exit
//            status (last)
// Both ends check the other: the watch answers only root or its own user,
// and the client accepts an answer only from a peer of root or its own user.
//
// The readers' socket: a watch of root's also listens on a socket of the
// same name in "<state folder>/readers" (root's, mode 0711; the socket 0666),
// for a user who may read the databases but is not root (a backup agent's
// own user). Such a peer is answered only when it is in the readers' group:
// the group the setting sWatchReadersGroup names, else the database folder's
// group when the folder lets its group read and search it. It may send only
//   reader-request = "changed" { "--since=" TIME | "--null" | "--json" |
//                    "--all" | "--relative" | "--names-only" } "--" ROOT
// (no --db, no --log, no other command) about a ROOT answered from this
// socket's own databases; at most nWatchReaderConnections (4) connections
// of one user are served at once, and 64 of all readers, apart from root's.
// Everything else gets a message, exit status 1 (2 for a request of another
// form), and the connection closes. A client of root's never uses it; the
// client of another user uses it for `changed` when no watch of its own
// answers, and accepts only a peer of root's there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "tools/core/cmdio.h"

enum class AskResult {
    kNoWatch,   // no watch runs for the folder (or this is a served command)
    kAnswered,  // *status holds the exit status; output went to io
};

// Client. Asks the watch that owns dbFolder to run `request` (see above);
// its output and messages are written to io, its exit status to *status. A
// peer that is not root nor this user, a run folder that is not root's own,
// or a watch silent for longer than the setting nWatchAnswerSeconds (30)
// gives kAnswered with kExitError and a message on io. Main thread only.
AskResult AskRunningWatch(const std::string& dbFolder, const std::string& request, cmdio::Io& io,
                          int* status);

namespace watchsvc {

struct Watch;

// The watch's end of the channel: the run folder, the held lock and the
// listening socket.
struct Endpoint {
    int dirFd = -1, lockFd = -1, listenFd = -1;
    std::string name;  // "watch-<hash>" in the run folder
    // The readers' socket (of the same name, in the readers' folder); -1
    // for a watch that does not run as root.
    int readersDirFd = -1, readersFd = -1;
};

// Takes dbFolder's channel: creates the run folder when missing, takes the
// lock, removes a stale socket file, binds and listens; as root, the
// readers' socket too. 0, or an errno value
// with *error set (EADDRINUSE: another watch holds dbFolder). Main thread.
int Listen(const std::string& dbFolder, Endpoint* ep, std::string* error);

// Removes the socket file and drops the lock. Main thread.
void CloseEndpoint(Endpoint* ep);

// The watch's end of the channel, for many clients at once: each
// connection is served on a thread of its own, so a client that sends
// nothing, or stops reading its answer, holds no one else's. A request must
// arrive within 2 s of the connection. The requests waiting at the same time,
// one per volume, are answered in one pause of the database thread, side by
// side, with only their volumes' databases closed; each answer is spooled
// while its command runs (in memory, past 4 MiB in an unnamed file of the
// run folder) and sent after the pause, at the client's own pace. At most
// 256 connections are served at once; more are told to ask again.
class Server {
public:
    // w (not owned) outlives the server.
    explicit Server(Watch& w);
    // Stop().
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves client, a connection about the volume devt (owned from here).
    // The thread that accepts.
    void Take(int client, uint64_t devt);
    // Serves client, a connection of the readers' socket of the databases in
    // dbFolder, of the volume devt (owned from here), by the readers' rules
    // above. The thread that accepts.
    void TakeReader(int client, uint64_t devt, const std::string& dbFolder);
    // Has the database thread pause with every event so far applied and the
    // databases of devts closed (every volume's when empty), once no batch
    // of requests holds it; false when the watch ends first. Resume() ends
    // the pause. For the host's own work (the service's mount changes).
    bool Pause(const std::vector<uint64_t>& devts);
    void Resume();
    // The end: a batch that runs finishes, waiting requests are told that
    // the watch ends, answers still being sent get a second, then every
    // connection is closed. The thread that accepts; before the database
    // thread is stopped.
    void Stop();

private:
    struct Member {
        uint64_t devt = 0;
        bool taken = false;  // into a batch, whose leader sets the rest
        bool admitted = false, ok = false;
    };
    struct Conn {
        int fd;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread t;
        bool reader = false;  // of the readers' socket, by user uid
        uid_t uid = 0;
    };
    void Handle(int client, uint64_t devt);
    void HandleReader(int client, uint64_t devt, const std::string& dbFolder);
    // Runs args (a served command) in a batch of the volume devt, with its
    // output to io; its exit status, or 1 with a message when the watch ends
    // first.
    int RunInBatch(std::vector<std::string>& args, uint64_t devt, cmdio::Io& io, int client);
    // Waits until m is in a batch whose pause holds (true), or the watch
    // ends (false).
    bool Join(Member* m);
    void Leave();
    void Reap(bool all);

    Watch& w_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;     // a batch (or the host) holds the pause
    size_t running_ = 0;    // commands of the batch still running
    bool stopping_ = false;
    std::list<Member*> waiting_;
    std::list<Conn> conns_;  // the accepting thread's
};

// While the watch ends (after its request loop, until its databases are
// closed): every client that connects to one of listenFds gets exit status 1
// and "the running watch is ending" instead of finding the databases still
// locked, on a thread of its own, until destroyed. The sockets stay the
// caller's.
// Clients of readerFds (readers' sockets) get the same answer without their
// request being read.
class EndingAnswers {
public:
    explicit EndingAnswers(std::vector<int> listenFds, std::vector<int> readerFds = {});
    ~EndingAnswers();
    EndingAnswers(const EndingAnswers&) = delete;
    EndingAnswers& operator=(const EndingAnswers&) = delete;

private:
    std::vector<int> fds_, readerFds_;
    std::atomic<bool> done_{false};
    std::thread t_;
};

}  // namespace watchsvc
