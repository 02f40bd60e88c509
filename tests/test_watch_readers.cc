// Readers of a running watch and service: a user who is not root but may
// read a tree's databases (a backup agent's own user, in the database
// folder's group or the group of sWatchReadersGroup) asks `changed` while
// the databases are held, through the readers' socket, and gets root's
// answer; anything else it sends is refused, as is a user outside the group,
// and one user's connections are limited. The users are the test's own:
// forked children that take ids no account or group of this machine uses
// (setgroups, setresgid, setresuid), so no system file changes. Needs root
// and fanotify file-system marks (the service: also loop volumes); skipped
// otherwise.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/service_volumes.h"
#include "support/watch_process.h"

namespace {

using dctest::ReadFile;
using Result = dctest::ToolResult;

// Who a child process becomes.
struct Ids {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;  // supplementary
};

uid_t FreeUid(uid_t from) {
    while (getpwuid(from)) ++from;
    return from;
}

gid_t FreeGid(gid_t from) {
    while (getgrgid(from)) ++from;
    return from;
}

// For good: a child process only.
void Become(const Ids& id) {
    if (setgroups(id.groups.size(), id.groups.data()) != 0 || setresgid(id.gid, id.gid, id.gid) != 0 ||
        setresuid(id.uid, id.uid, id.uid) != 0)
        _exit(120);
}

void Touch(const std::string& p) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

uint64_t Fnv(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// What a socket of the watch answered: its frames.
struct Answer {
    int status = -1;  // -1: no status frame
    std::string out, err;
};

Answer ParseFrames(const std::string& in) {
    Answer a;
    for (size_t at = 0; at + 5 <= in.size();) {
        const unsigned char* h = reinterpret_cast<const unsigned char*>(in.data() + at);
        size_t len = (size_t(h[1]) << 24) | (size_t(h[2]) << 16) | (size_t(h[3]) << 8) | h[4];
        if (at + 5 + len > in.size()) break;
        std::string p = in.substr(at + 5, len);
        if (h[0] == 'o') a.out += p;
        if (h[0] == 'e') a.err += p + "\n";
        if (h[0] == 's') a.status = atoi(p.c_str());
        at += 5 + len;
    }
    return a;
}

// The watch's and the service's shared part: the state folder, the users,
// the tool run as one of them and a raw request to a readers' socket.
class ReaderHelpers {
protected:
    // tmp: the test's folder (its state folder and registry are inside);
    // bin: the tool.
    ReaderHelpers(std::string tmp, std::string bin) : tmpDir_(std::move(tmp)), tool_(std::move(bin)) {}

    void MakeUsers() {
        readers_ = FreeGid(61000);
        others_ = FreeGid(readers_ + 1);
        const uid_t u1 = FreeUid(61000), u2 = FreeUid(u1 + 1), u3 = FreeUid(u2 + 1);
        // In the group as a supplementary group, by its own group, and not.
        member_ = {u1, others_, {readers_}};
        primary_ = {u2, readers_, {}};
        stranger_ = {u3, others_, {others_}};
    }

    // The database folder given to the readers' group, as an administrator
    // does (the folder's group may read and search it).
    static void OpenToGroup(const std::string& dbFolder, gid_t gid, mode_t mode = 0750) {
        ASSERT_EQ(chown(dbFolder.c_str(), 0, gid), 0) << dbFolder;
        ASSERT_EQ(chmod(dbFolder.c_str(), mode), 0) << dbFolder;
    }

    // The tool run as id, in folder cwd (default: the test's folder), with
    // the test's state folder and settings.
    Result RunAs(const Ids& id, const std::vector<std::string>& args, const std::string& cwd = "") {
        const std::string out = tmpDir_ + "/as" + std::to_string(++runs_) + ".out", err = out + ".err";
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t pid = fork();
        if (pid == 0) {
            if (dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(121);
            if (chdir(cwd.empty() ? tmpDir_.c_str() : cwd.c_str()) != 0) _exit(122);
            setenv("DCCATALOG_STATE_DIR", (tmpDir_ + "/state").c_str(), 1);
            setenv("QZ_REGISTRY_ROOT", (tmpDir_ + "/registry").c_str(), 1);
            unsetenv("DCCATALOG_LOG_FILE");
            Become(id);
            std::vector<char*> argv = {const_cast<char*>(tool_.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(tool_.c_str(), argv.data());
            _exit(127);
        }
        close(o);
        close(e);
        int ws = 0;
        waitpid(pid, &ws, 0);
        Result r;
        r.status = dctest::ExitStatus(ws);
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    std::string ReadersSocket(const std::string& dbFolder) const {
        char h[24];
        snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(Fnv(dbFolder)));
        return tmpDir_ + "/state/readers/watch-" + std::string(h) + ".sock";
    }

    // Connects to sock as id, sends args (NUL-terminated each, with the
    // test's folder as the working folder) and reads the answer, in a child;
    // connected (when given) is written once the connection is made.
    Answer AskRaw(const Ids& id, const std::string& sock, const std::vector<std::string>& args,
                  int connected = -1) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return {};
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            Become(id);
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un a;
            std::memset(&a, 0, sizeof a);
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&a),
                        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sock.size() + 1)) != 0) {
                if (connected >= 0 && write(connected, "x", 1) != 1) _exit(124);
                _exit(123);
            }
            if (connected >= 0 && write(connected, "c", 1) != 1) _exit(124);
            std::string req;
            for (const auto& s : args) req += s + std::string(1, '\0');
            int cwd = open(tmpDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            union {
                struct cmsghdr h;
                char space[CMSG_SPACE(sizeof(int))];
            } ctl;
            std::memset(&ctl, 0, sizeof ctl);
            struct iovec iov = {&req[0], req.size()};
            struct msghdr m;
            std::memset(&m, 0, sizeof m);
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = ctl.space;
            m.msg_controllen = sizeof ctl.space;
            struct cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &cwd, sizeof cwd);
            // A refusal may come before the request is taken: read it anyway.
            if (sendmsg(fd, &m, MSG_NOSIGNAL) >= 0) shutdown(fd, SHUT_WR);
            // Up to the status frame: the watch closes a connection it has
            // answered only at its next accept.
            std::string got;
            char b[65536];
            ssize_t n;
            while (ParseFrames(got).status < 0 && (n = read(fd, b, sizeof b)) > 0) got.append(b, static_cast<size_t>(n));
            if (write(p[1], got.data(), got.size()) != static_cast<ssize_t>(got.size())) _exit(125);
            _exit(0);
        }
        close(p[1]);
        std::string in;
        char b[65536];
        ssize_t n;
        while ((n = read(p[0], b, sizeof b)) > 0) in.append(b, static_cast<size_t>(n));
        close(p[0]);
        int ws = 0;
        waitpid(pid, &ws, 0);
        Answer a = ParseFrames(in);
        if (dctest::ExitStatus(ws) != 0) a.err += "(the asking child exited " + std::to_string(dctest::ExitStatus(ws)) + ")";
        return a;
    }

    void WriteSettings(const std::string& lines) {
        dctest::WriteFile(tmpDir_ + "/registry/settings.ini", "[DataClassification]\n" + lines);
    }

    const std::string tmpDir_, tool_;
    gid_t readers_ = 0, others_ = 0;
    Ids member_{0, 0, {}}, primary_{0, 0, {}}, stranger_{0, 0, {}};
    int runs_ = 0;
};

class WatchReadersTest : public dctest::ToolProcessTest, public ReaderHelpers {
protected:
    WatchReadersTest() : ToolProcessTest(dctest::ToolBinary()), ReaderHelpers(tmp_.path(), bin_) {}
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the watch and users of the test's own need root";
        const std::string why = WatchUnsupported(false);
        if (!why.empty()) GTEST_SKIP() << why;
        MakeUsers();
        // The other users may look around (as in /var/lib) but not write.
        chmod(tmp_.path().c_str(), 0755);
        chmod((tmp_ / "state").c_str(), 0755);
        chmod((tmp_ / "registry").c_str(), 0755);
        root_ = tmp_ / "tree";
        dctest::MakeDirs(root_ + "/sub");
        for (int i = 0; i < 5; ++i) Touch(root_ + "/sub/f" + std::to_string(i));
        Touch(root_ + "/gone");
        Touch(root_ + "/moved");
        made_ = time(nullptr);
    }

    bool Start(const std::vector<std::string>& extra = {}, const dctest::ChildEnv* env = nullptr) {
        std::vector<std::string> args = {"--stats-interval", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(root_);
        // The units' umask: what the watch makes is closed to others unless
        // it opens it itself.
        const mode_t old = umask(077);
        const bool launched = env ? Launch(args, *env) : Launch(args);
        umask(old);
        if (!launched) return false;
        db_ = DbFolder();
        return !db_.empty();
    }

    // Changes the watch applies, so that every form has deletions and
    // moves to say.
    void Change() {
        // A time the change store reaches back to (it begins about when the
        // watch does), after the second the tree was made in (an entry made
        // in the second of T may be new since T).
        ASSERT_TRUE(WaitFor([&] {
            const time_t now = time(nullptr);
            since_ = std::to_string(now);
            return now > made_ && RunTool({"changed", "--all", "--since", since_, root_}).status == 0;
        }));
        unlink((root_ + "/gone").c_str());
        rename((root_ + "/moved").c_str(), (root_ + "/sub/moved").c_str());
        Touch(root_ + "/new");
    }

    std::string root_, db_, since_;
    time_t made_ = 0;
};

// While the watch runs (it holds the databases), a member of the database
// folder's group, by a supplementary group or its own, gets root's answer in
// every form; a user outside the group is told so. Without the readers'
// socket the member's `changed` fails on the held databases.
TEST_F(WatchReadersTest, AMemberOfTheFoldersGroupGetsRootsAnswerInEveryForm) {
    ASSERT_TRUE(Start()) << Log();
    ASSERT_NO_FATAL_FAILURE(OpenToGroup(db_, readers_));
    ASSERT_NO_FATAL_FAILURE(Change());
    const std::vector<std::vector<std::string>> forms = {
        {"--since", "0"},
        {"--since", since_, "--all"},
        {"--since=" + since_, "--all", "--json"},
        {"-0", "--since", since_, "--all"},
        {"--all", "--names-only", "-s", since_},
        {"--relative", "--since", "0"},
        {},  // the databases' reference time
    };
    for (const auto& form : forms) {
        for (const std::string& root : {root_, root_ + "/sub", std::string("tree")}) {
            std::vector<std::string> args = {"changed"};
            args.insert(args.end(), form.begin(), form.end());
            args.push_back(root);
            std::string shown;
            for (const auto& a : args) shown += a + " ";
            Result asRoot = RunTool(args, false, tmp_.path());
            ASSERT_EQ(asRoot.status, 0) << shown << asRoot.err;
            for (const Ids* id : {&member_, &primary_}) {
                Result r = RunAs(*id, args);
                EXPECT_EQ(r.status, asRoot.status) << shown << r.err;
                EXPECT_EQ(r.out, asRoot.out) << shown << r.err;
                EXPECT_EQ(r.err, asRoot.err) << shown;
            }
            // --db chooses the socket; it is not sent.
            std::vector<std::string> withDb = args;
            withDb.insert(withDb.begin() + 1, {"--db", db_});
            Result r = RunAs(member_, withDb);
            EXPECT_EQ(r.status, asRoot.status) << shown << r.err;
            EXPECT_EQ(r.out, asRoot.out) << shown << r.err;
        }
    }
    EXPECT_NE(RunTool({"changed", "--since", "0", root_}).out.find(root_ + "/new\n"), std::string::npos);

    Result s = RunAs(stranger_, {"changed", "--since", "0", root_});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "dccatalog: changed: user " + std::to_string(stranger_.uid) +
                         " is not in the readers' group " + std::to_string(readers_) + " of " + db_ +
                         ": no answer\n");
    // The folder's group may not read it: no one but root is answered.
    ASSERT_NO_FATAL_FAILURE(OpenToGroup(db_, readers_, 0700));
    Result closed = RunAs(member_, {"changed", "--since", "0", root_});
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "dccatalog: changed: " + db_ +
                              ": its group may not read it (mode 0700), and no readers' group is set "
                              "(sWatchReadersGroup): only root is answered\n");
    EXPECT_EQ(Stop(), 0) << Log();
}

// sWatchReadersGroup names the group instead of the folder's: its members
// are answered, the folder's group is not.
TEST_F(WatchReadersTest, TheSettingNamesTheReadersGroupInsteadOfTheFolders) {
    WriteSettings("sWatchReadersGroup = " + std::to_string(others_) + "\n");
    ASSERT_TRUE(Start()) << Log();
    ASSERT_NO_FATAL_FAILURE(OpenToGroup(db_, readers_));
    Result asRoot = RunTool({"changed", "--since", "0", root_});
    ASSERT_EQ(asRoot.status, 0) << asRoot.err;
    Result r = RunAs(stranger_, {"changed", "--since", "0", root_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, asRoot.out);
    Result p = RunAs(primary_, {"changed", "--since", "0", root_});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("is not in the readers' group " + std::to_string(others_) + " of "), std::string::npos)
        << p.err;
    WriteSettings("sWatchReadersGroup = no-such-group-of-this-test\n");
    Result none = RunAs(stranger_, {"changed", "--since", "0", root_});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err,
              "dccatalog: changed: the readers' group no-such-group-of-this-test (setting sWatchReadersGroup) does "
              "not exist: no reader is answered\n");
    EXPECT_EQ(Stop(), 0) << Log();
}

// What a member may send, sent as a hostile member would: only `changed`,
// only the short list of options in their one spelling, only about a ROOT
// of the socket's own tree. A ROOT elsewhere is refused in words that do not
// tell whether it exists. Nothing of a refused request is done.
TEST_F(WatchReadersTest, AMemberIsAnsweredOnlyChangedAboutItsOwnTree) {
    ASSERT_TRUE(Start()) << Log();
    ASSERT_NO_FATAL_FAILURE(OpenToGroup(db_, readers_));
    const std::string sock = ReadersSocket(db_), logFile = tmp_ / "planted.log";
    struct stat st;
    ASSERT_EQ(lstat(sock.c_str(), &st), 0) << sock;
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    ASSERT_EQ(lstat((tmp_ / "state/readers").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(st.st_uid, 0u);

    Answer ok = AskRaw(member_, sock, {"changed", "--since=0", "--", root_});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, RunTool({"changed", "--since", "0", root_}).out);

    const std::string only = "': only --since, -0, --json, --all, --relative and --names-only are answered here\n";
    const std::string notHere = ": not answered here: a reader is answered only about folders of the tree whose "
                                "databases are " + db_ + "\n";
    struct Case {
        std::vector<std::string> request;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"changed", "--db=" + db_, "--", root_}, 2, "dccatalog: changed: a reader's request may not hold '--db=" + db_ + only},
        {{"changed", "--db", db_, "--", root_}, 2, "dccatalog: changed: a reader's request may not hold '--db" + only},
        {{"changed", "-d" + db_, "--", root_}, 2, "dccatalog: changed: a reader's request may not hold '-d" + db_ + only},
        {{"changed", "--log=" + logFile, "--", root_}, 2,
         "dccatalog: changed: a reader's request may not hold '--log=" + logFile + only},
        {{"changed", "-v", "--", root_}, 2, "dccatalog: changed: a reader's request may not hold '-v" + only},
        {{"changed", "-0j", "--", root_}, 2, "dccatalog: changed: a reader's request may not hold '-0j" + only},
        {{"changed", "--since", "0", "--", root_}, 2, "dccatalog: changed: a reader's request may not hold '--since" + only},
        {{"changed", root_}, 2, "dccatalog: changed: a reader's request must end with -- and one ROOT\n"},
        {{"changed", "--", root_, root_}, 2, "dccatalog: changed: a reader's request must end with -- and one ROOT\n"},
        {{"verify", root_}, 2, "dccatalog: changed: a reader may ask only 'changed', not 'verify'\n"},
        {{"release"}, 2, "dccatalog: changed: a reader may ask only 'changed', not 'release'\n"},
        {{"stop"}, 2, "dccatalog: changed: a reader may ask only 'changed', not 'stop'\n"},
        {{"sync", root_}, 2, "dccatalog: changed: a reader may ask only 'changed', not 'sync'\n"},
        {{}, 2, "dccatalog: changed: a reader may ask only 'changed', not ''\n"},
        // Another tree of the same file system, another volume, a path that
        // is not there, and one the member may not search: the same words.
        {{"changed", "--", tmp_ / "state"}, 1, "dccatalog: changed: " + (tmp_ / "state") + notHere},
        {{"changed", "--", "/proc"}, 1, "dccatalog: changed: /proc" + notHere},
        {{"changed", "--", "/root/no-such-folder-of-this-test"}, 1,
         "dccatalog: changed: /root/no-such-folder-of-this-test" + notHere},
        {{"changed", "--", db_}, 1, "dccatalog: changed: " + db_ + notHere},
        {{"changed", "--json", "--", "tree/../state"}, 1, "dccatalog: changed: tree/../state" + notHere},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.request) shown += a + " ";
        Answer a = AskRaw(member_, sock, c.request);
        EXPECT_EQ(a.status, c.status) << shown << a.err;
        EXPECT_EQ(a.out, "") << shown;
        EXPECT_EQ(a.err, c.err) << shown;
    }
    EXPECT_NE(lstat(logFile.c_str(), &st), 0) << "a refused --log made its file";
    // The watch still answers root and the member.
    EXPECT_EQ(RunAs(member_, {"changed", "--since", "0", root_}).status, 0);
    EXPECT_EQ(Stop(), 0) << Log();
}

// One user holds at most nWatchReaderConnections connections at once; the
// next is refused at once, while another member and root are still served
// (counted apart). Requests held by the database thread's stall seam keep
// their connections open.
TEST_F(WatchReadersTest, OneUsersConnectionsAreLimitedApartFromOthers) {
    WriteSettings("nWatchReaderConnections = 2\n");
    const std::string stall = tmp_ / "stall";
    dctest::ChildEnv env = SeamEnv(stall);
    ASSERT_TRUE(Start({}, &env)) << Log();
    ASSERT_NO_FATAL_FAILURE(OpenToGroup(db_, readers_));
    const std::string sock = ReadersSocket(db_);
    Touch(stall);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::vector<Answer> held(2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < held.size(); ++i)
        threads.emplace_back([&, i] { held[i] = AskRaw(member_, sock, {"changed", "--since=0", "--", root_}, p[1]); });
    // Both connected (in the backlog before the next one): taken first.
    char b[2] = {0, 0};
    bool both = read(p[0], b, 1) == 1 && b[0] == 'c' && read(p[0], b + 1, 1) == 1 && b[1] == 'c';
    close(p[0]);
    close(p[1]);
    if (!both) {
        unlink(stall.c_str());
        for (auto& t : threads) t.join();
        FAIL() << "cannot connect to " << sock;
    }
    // Refused at once; one that is not is answered after the stall.
    Answer third;
    std::atomic<bool> thirdDone{false};
    threads.emplace_back([&] {
        third = AskRaw(member_, sock, {"changed", "--since=0", "--", root_});
        thirdDone = true;
    });
    EXPECT_TRUE(WaitFor([&] { return thirdDone.load(); })) << "the third connection was not refused";
    Answer other;
    Result asRoot;
    threads.emplace_back([&] { other = AskRaw(primary_, sock, {"changed", "--since=0", "--", root_}); });
    threads.emplace_back([&] { asRoot = RunTool({"changed", "--since", "0", root_}); });
    unlink(stall.c_str());
    for (auto& t : threads) t.join();
    EXPECT_EQ(third.status, 1);
    EXPECT_EQ(third.err, "dccatalog: changed: user " + std::to_string(member_.uid) +
                             " has 2 requests open at once on the readers' socket of " + db_ +
                             " (setting nWatchReaderConnections 2): no answer; ask again once one is answered\n");
    ASSERT_EQ(asRoot.status, 0) << asRoot.err;
    for (const Answer& a : held) {
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(a.out, asRoot.out);
    }
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, asRoot.out);
    // The slots are free again.
    EXPECT_EQ(AskRaw(member_, sock, {"changed", "--since=0", "--", root_}).status, 0);
    EXPECT_EQ(Stop(), 0) << Log();
}

// The readers' folder must be root's and closed to others' writes: a
// planted one stops the watch's start, and the client refuses to ask
// through it.
TEST_F(WatchReadersTest, APlantedReadersFolderIsRefusedByBothEnds) {
    const std::string dir = tmp_ / "state/readers";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_FALSE(Start()) << Log();
    EXPECT_NE(Log().find(dir + ": not a folder of root's own that only root may write (owner 0, mode 0777): remove it"),
              std::string::npos)
        << Log();
    // With the watch running (on a sound folder), a folder swapped in later
    // is not asked through.
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ASSERT_TRUE(Start()) << Log();
    ASSERT_NO_FATAL_FAILURE(OpenToGroup(db_, readers_));
    ASSERT_EQ(rename(dir.c_str(), (dir + ".real").c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chown(dir.c_str(), member_.uid, member_.gid), 0);
    Result r = RunAs(member_, {"changed", "--since", "0", root_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dccatalog: changed: " + dir + ": not a folder of root's own that only root may write (owner " +
                         std::to_string(member_.uid) +
                         ", mode 0777); the running watch, if any, was not asked\n");
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    ASSERT_EQ(rename((dir + ".real").c_str(), dir.c_str()), 0);
    EXPECT_EQ(RunAs(member_, {"changed", "--since", "0", root_}).status, 0);
    EXPECT_EQ(Stop(), 0) << Log();
}

class ServiceReadersTest : public dctest::ServiceVolumesTest, public ReaderHelpers {
protected:
    ServiceReadersTest() : ServiceVolumesTest(dctest::ToolBinary()), ReaderHelpers(tmp_.path(), bin_) {}
    void SetUp() override {
        ServiceVolumesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        MakeUsers();
        chmod(tmp_.path().c_str(), 0755);
        chmod((tmp_ / "state").c_str(), 0755);
        chmod((tmp_ / "registry").c_str(), 0755);
    }
};

// The service answers a member about each volume through that volume's own
// readers' socket: root's answer, and a ROOT of the other volume refused.
TEST_F(ServiceReadersTest, AMemberGetsRootsAnswerForEachVolumeFromItsOwnSocketOnly) {
    const std::string a = tmp_ / "va", b = tmp_ / "vb";
    ASSERT_NO_FATAL_FAILURE(MountAndServe({a, b}));
    for (const std::string& mp : {a, b}) {
        dctest::MakeDirs(mp + "/d");
        dctest::Put(mp + "/d/f");
    }
    const time_t made = time(nullptr);
    std::string since;
    ASSERT_TRUE(WaitFor([&] {
        const time_t now = time(nullptr);
        since = std::to_string(now);
        return now > made && RunTool({"changed", "--all", "--since", since, a}).status == 0 &&
               RunTool({"changed", "--all", "--since", since, b}).status == 0;
    }));
    for (const std::string& mp : {a, b}) {
        dctest::Put(mp + "/d/g");
        unlink((mp + "/d/f").c_str());
    }
    const std::string dbA = DbFolder(a), dbB = DbFolder(b);
    ASSERT_FALSE(dbA.empty());
    ASSERT_FALSE(dbB.empty());
    ASSERT_NO_FATAL_FAILURE(OpenToGroup(dbA, readers_));
    ASSERT_NO_FATAL_FAILURE(OpenToGroup(dbB, readers_));
    for (const auto& v : {std::make_pair(a, dbA), std::make_pair(b, dbB)}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"changed", "--since", "0", v.first},
              std::vector<std::string>{"changed", "--since", since, "--all", "--json", v.first + "/d"}}) {
            Result asRoot = RunTool(args);
            ASSERT_EQ(asRoot.status, 0) << asRoot.err;
            ASSERT_NE(asRoot.out.find("/d/g"), std::string::npos) << asRoot.out;
            std::vector<std::string> withDb = args;
            withDb.insert(withDb.begin() + 1, {"--db", v.second});
            for (const auto& form : {args, withDb}) {
                Result r = RunAs(member_, form);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, asRoot.out) << r.err;
            }
        }
    }
    // A's socket about B's volume.
    Result cross = RunAs(member_, {"changed", "--db", dbA, "--since", "0", b});
    EXPECT_EQ(cross.status, 1);
    EXPECT_EQ(cross.err, "dccatalog: changed: " + b +
                             ": not answered here: a reader is answered only about folders of the tree whose "
                             "databases are " + dbA + "\n");
    Answer raw = AskRaw(member_, ReadersSocket(dbA), {"changed", "--", b + "/d"});
    EXPECT_EQ(raw.status, 1) << raw.err;
    Answer verify = AskRaw(member_, ReadersSocket(dbB), {"verify", b});
    EXPECT_EQ(verify.status, 2) << verify.err;
    Result s = RunAs(stranger_, {"changed", "--db", dbA, "--since", "0", a});
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.err.find("is not in the readers' group"), std::string::npos) << s.err;
    EXPECT_EQ(Stop(), 0) << Log();
}

}  // namespace
