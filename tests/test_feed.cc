// The change feed end to end: a real nats-server with JetStream on a free
// loopback port and a store folder of the test's own, a real `dccatalog
// watch --publish` and `dccatalog follow`. A consumer's copy of the tree,
// built from the feed alone by the documented steps (docs/feed.md), equals
// the tree after a seeded random workload with folder moves and hard links,
// across a SIGKILL of the server mid-stream and its restart and a SIGKILL of
// the watch. Also the connection options that must be refused. Needs root,
// fanotify and nats-server; skipped otherwise.
#include <arpa/inet.h>
#include <nats/nats.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/random_workload.h"
#include "tests/support/service_volumes.h"
#include "tests/support/tool_runner.h"
#include "tests/support/watch_process.h"

namespace {

using Result = dctest::ToolResult;

// A free loopback port: one the kernel just gave out.
int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool Accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

bool Until(const std::function<bool()>& ok, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ok();
}

// A nats-server of the test's own: JetStream, file store in dir.
class NatsServer {
public:
    NatsServer(std::string dir, std::string log) : dir_(std::move(dir)), log_(std::move(log)), port_(FreePort()) {}
    ~NatsServer() { Kill(SIGTERM); }
    bool Start() {
        pid_ = dctest::StartProcess({"nats-server", "-js", "-sd", dir_, "-a", "127.0.0.1", "-p", std::to_string(port_)},
                                    log_, log_);
        return pid_ > 0 && Until([&] { return Accepts(port_); }, 20);
    }
    void Kill(int sig) {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

private:
    std::string dir_, log_;
    int port_;
    pid_t pid_ = -1;
};

bool HaveNatsServer() { return system("command -v nats-server > /dev/null 2>&1") == 0; }

// What the consumer keeps of an entry: all the feed tells.
struct Meta {
    std::string type;
    long long size = 0, mtime = 0;
    bool operator==(const Meta& o) const {
        // A folder's size and times follow its content: only its being there counts.
        return type == o.type && (type == "folder" || (size == o.size && mtime == o.mtime));
    }
};
using Copy = std::map<std::string, Meta>;

std::string Member(const std::string& line, const std::string& key) {
    std::string k = "\"" + key + "\":";
    size_t p = line.find(k);
    if (p == std::string::npos) return "";
    p += k.size();
    if (line[p] != '"') return line.substr(p, line.find_first_of(",}", p) - p);
    std::string v;
    for (size_t i = p + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
        v.push_back(line[i]);
    }
    return v;
}

// The copy the feed builds: follow's batches, each by the documented steps
// (take the entries of every R line from their old paths, remove every D
// path and every R old path, put the R entries at their new paths, then
// store every A and M path). False at a resync after the start.
bool ApplyFeed(const std::string& text, Copy* copy, int* batches) {
    std::vector<std::string> batch;
    *batches = 0;
    bool started = false;
    for (const std::string& line : dctest::SplitText(text, '\n')) {
        if (line.find("\"resync\":true") != std::string::npos) {
            if (started) return false;
            started = true;
            continue;
        }
        if (line.compare(0, 9, "{\"host\":\"") == 0 && line.find("\"cursor\":") != std::string::npos &&
            line.find("\"status\":") == std::string::npos) {
            std::map<std::string, Meta> taken;
            for (const std::string& l : batch)
                if (Member(l, "status") == "R") taken[Member(l, "from")] = (*copy)[Member(l, "from")];
            for (const std::string& l : batch) {
                std::string s = Member(l, "status");
                if (s == "D") copy->erase(Member(l, "path"));
                if (s == "R") copy->erase(Member(l, "from"));
            }
            for (const std::string& l : batch) {
                std::string s = Member(l, "status");
                if (s == "R" || s == "A" || s == "M") {
                    Meta m{Member(l, "type"), atoll(Member(l, "size").c_str()), atoll(Member(l, "mtime").c_str())};
                    (*copy)[Member(l, "path")] = m;
                }
            }
            batch.clear();
            ++*batches;
            continue;
        }
        batch.push_back(line);
    }
    return started;
}

// The tree as the feed tells it; skip: a top-level folder left out (the
// catalogue's own, which it does not hold).
Copy CopyOfTree(const std::string& root, const std::string& skip = "") {
    Copy c;
    for (const auto& [rel, e] : dcwork::ReadTree(root, false)) {
        if (!skip.empty() && (rel == skip || rel.compare(0, skip.size() + 1, skip + "/") == 0)) continue;
        Meta m;
        m.type = S_ISDIR(e.mode) ? "folder" : S_ISLNK(e.mode) ? "symlink" : S_ISREG(e.mode) ? "file" : "other";
        struct stat st;
        if (lstat(dcwork::Join(root, rel).c_str(), &st) == 0) m.size = st.st_size;
        m.mtime = e.mtime.tv_sec;
        c[rel.empty() ? "." : rel] = m;
    }
    return c;
}

std::string Diff(const Copy& a, const Copy& b) {
    std::string d;
    for (const auto& [p, m] : a)
        if (!b.count(p) || !(b.at(p) == m)) d += "copy has " + p + " " + m.type + "\n";
    for (const auto& [p, m] : b)
        if (!a.count(p)) d += "tree has " + p + " " + m.type + "\n";
    return d.size() > 4000 ? d.substr(0, 4000) : d;
}

// Until the copy built from start by what follow() gives equals tree
// (bounded by seconds); *published: the batches applied, *last: why not.
bool CopyReaches(const std::function<std::string()>& follow, const Copy& start, const Copy& tree, int* published,
                 std::string* last, int seconds) {
    return Until(
        [&] {
            const std::string out = follow();
            Copy built = start;
            if (!ApplyFeed(out, &built, published)) {
                *last = "a resync after the start:\n";
                for (const std::string& l : dctest::SplitText(out, '\n'))
                    if (l.find("\"resync\":true") != std::string::npos) *last += l + "\n";
                return false;
            }
            *last = Diff(built, tree);
            return last->empty();
        },
        seconds);
}

class FeedTest : public dctest::ToolProcessTest {
protected:
    FeedTest() : ToolProcessTest(dctest::ToolBinary()) {}
    void SetUp() override {
        const std::string why = WatchUnsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        if (!HaveNatsServer()) GTEST_SKIP() << "nats-server is not installed (scripts/packages.sh)";
        root_ = tmp_ / "tree";
        dctest::MakeDirs(root_);
        dctest::MakeDirs(tmp_ / "js");
        server_.reset(new NatsServer(tmp_ / "js", tmp_ / "nats.log"));
        ASSERT_TRUE(server_->Start()) << dctest::ReadFile(tmp_ / "nats.log");
    }
    void StartWatch() {
        ASSERT_TRUE(Launch({"--stats-interval", "0", "--publish", server_->Url(), "--feed-host", "build.host *>", root_}))
            << Log();
    }
    Result Follow(double wait) {
        return RunTool({"follow", "--json", "--all", "--wait", std::to_string(wait), server_->Url()});
    }
    std::string root_;
    std::unique_ptr<NatsServer> server_;
};

TEST_F(FeedTest, AConsumersCopyFromTheFeedEqualsTheTreeAcrossKills) {
    dcwork::Workload w(root_, 7);
    w.Steps(40);
    StartWatch();
    // The feed starts with a resync: the consumer copies the tree once.
    ASSERT_TRUE(Until([&] { return Follow(0.3).out.find("\"resync\":true") != std::string::npos; }, 30)) << Log();
    Copy copy = CopyOfTree(root_);
    auto batches = [&] {
        Copy c = copy;
        int n = 0;
        ApplyFeed(Follow(0.3).out, &c, &n);
        return n;
    };
    w.Steps(150);
    ASSERT_TRUE(Until([&] { return batches() >= 1; }, 30)) << Log();
    // The server killed while changes come, and changes while it is away:
    // the publisher meets the outage.
    w.Steps(150);
    server_->Kill(SIGKILL);
    w.Steps(150);
    ASSERT_TRUE(WaitForLog("publishing to the feed failed")) << Log();
    // Started again on its store: what the store kept meanwhile follows.
    ASSERT_TRUE(server_->Start());
    w.Steps(150);
    ASSERT_TRUE(Until([&] { return batches() >= 3; }, 30)) << Log();
    // The watch killed; changes while nothing watches; a new watch.
    EXPECT_EQ(137, Stop(SIGKILL));
    w.Steps(100);
    StartWatch();
    w.Steps(100);
    const Copy tree = CopyOfTree(root_);
    int published = 0;
    std::string last;
    bool same = CopyReaches([&] { return Follow(0.5).out; }, copy, tree, &published, &last, 60);
    EXPECT_TRUE(same) << last << Log();
    EXPECT_GT(published, 3);
    // The subject's host token: no dot, blank or wildcard of the name.
    Result hostOnly = RunTool({"follow", "--json", "--all", "--wait", "0.3", "--host", "build.host *>", server_->Url()});
    EXPECT_NE(std::string::npos, hostOnly.out.find("\"host\":\"build.host *>\"")) << hostOnly.err;
    Result other = RunTool({"follow", "--json", "--all", "--wait", "0.3", "--host", "build", server_->Url()});
    EXPECT_EQ("", other.out);
    ASSERT_EQ(0, Stop());
}

// Two hosts (two watches with their own host names) on one stream: each
// consumer's copy, built from its host's subject alone, equals its tree.
TEST_F(FeedTest, TwoHostsOnOneStreamEachCopyFollowsItsOwn) {
    const std::string other = tmp_ / "other";
    dctest::MakeDirs(other);
    StartWatch();
    const std::string otherLog = tmp_ / "other-watch.err";
    pid_t second = dctest::StartProcess({bin_, "watch", "--stats-interval", "0", "--publish", server_->Url(),
                                         "--feed-host", "second", other},
                                        "", otherLog, StateEnv());
    ASSERT_GT(second, 0);
    struct Host {
        std::string name, root;
    };
    const std::vector<Host> hosts = {{"build.host *>", root_}, {"second", other}};
    auto follow = [&](const std::string& host) {
        return RunTool({"follow", "--json", "--all", "--wait", "0.4", "--host", host, server_->Url()}).out;
    };
    std::vector<Copy> copies;
    for (const Host& h : hosts) {
        ASSERT_TRUE(Until([&] { return follow(h.name).find("\"resync\":true") != std::string::npos; }, 30))
            << h.name << "\n" << dctest::ReadFile(otherLog);
        copies.push_back(CopyOfTree(h.root));
    }
    for (size_t i = 0; i < hosts.size(); ++i) dcwork::Workload(hosts[i].root, 21 + i).Steps(200);
    for (size_t i = 0; i < hosts.size(); ++i) {
        SCOPED_TRACE(hosts[i].name);
        const Copy tree = CopyOfTree(hosts[i].root);
        std::string last;
        EXPECT_TRUE(Until(
            [&] {
                Copy built = copies[i];
                int n = 0;
                std::string text = follow(hosts[i].name);
                if (!ApplyFeed(text, &built, &n)) return false;
                // Nothing of the other host in this host's subject.
                if (text.find("\"host\":\"" + hosts[1 - i].name) != std::string::npos) {
                    last = "the other host's changes are in this one's subject";
                    return false;
                }
                last = Diff(built, tree);
                return last.empty();
            },
            60))
            << last;
    }
    kill(second, SIGTERM);
    int st = 0;
    waitpid(second, &st, 0);
    EXPECT_EQ(0, dctest::ExitStatus(st)) << dctest::ReadFile(otherLog);
    ASSERT_EQ(0, Stop());
}

// When the store cannot answer from where the stream stands (here: a new
// generation, as a rebuild gives), the feed says so with a resync from the
// new cursor, and goes on from there.
TEST_F(FeedTest, ARebuiltCatalogueIsAResync) {
    StartWatch();
    ASSERT_TRUE(Until([&] { return Follow(0.3).out.find("\"resync\":true") != std::string::npos; }, 30)) << Log();
    dctest::WriteFile(root_ + "/before", "x");
    ASSERT_TRUE(Until([&] { return Follow(0.3).out.find("\"path\":\"before\"") != std::string::npos; }, 30)) << Log();
    ASSERT_EQ(0, Stop());
    std::string db;
    for (size_t i = 1; i < root_.size(); ++i) db += root_[i] == '/' ? '-' : root_[i];
    const std::string store = tmp_ / ("state/db/" + db + "/changes.dcq");
    ASSERT_EQ(0, system(("sqlite3 '" + store + "' 'UPDATE DC_CURSOR SET GENERATION=GENERATION+1'").c_str()));
    StartWatch();
    dctest::WriteFile(root_ + "/after", "x");
    std::string out;
    ASSERT_TRUE(Until(
        [&] {
            out = Follow(0.3).out;
            return out.find("\"path\":\"after\"") != std::string::npos;
        },
        30))
        << out << Log();
    size_t resyncs = 0;
    for (const std::string& l : dctest::SplitText(out, '\n'))
        if (l.find("\"resync\":true") != std::string::npos) {
            ++resyncs;
            if (resyncs == 2) {
                EXPECT_NE(std::string::npos, l.find("another generation")) << l;
            }
        }
    EXPECT_EQ(2u, resyncs) << out;
    ASSERT_EQ(0, Stop());
}

// No secret on the command line and none readable by others: a URL with a
// user or a token, and a credentials file others can read, are refused
// before anything connects (the secret is not echoed).
TEST_F(FeedTest, SecretsOutsideARootOnlyFileAreRefused) {
    const std::string creds = tmp_ / "creds";
    dctest::WriteFile(creds, "user=agent\npassword=s3cret-word\n");
    ASSERT_EQ(0, chmod(creds.c_str(), 0644));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    const std::string url = server_->Url();
    const std::vector<Case> cases = {
        {"user info in the URL", {"follow", "--wait", "0", "nats://agent:s3cret-word@127.0.0.1:1"}, "credentials file"},
        {"a file others may read", {"follow", "--wait", "0", "--creds", creds, url}, "chmod 600"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Result r = RunTool(k.args);
        EXPECT_EQ(1, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(k.says)) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("s3cret-word")) << r.err;
    }
    ASSERT_EQ(0, chmod(creds.c_str(), 0600));
    // Taken now (the server has no stream yet, which is said).
    Result ok = RunTool({"follow", "--wait", "0", "--creds", creds, url});
    EXPECT_EQ(std::string::npos, ok.err.find("chmod 600")) << ok.err;
    EXPECT_EQ(std::string::npos, ok.err.find("s3cret-word")) << ok.err;
}

// What follow reads is not trusted: a batch with a path that is absolute,
// climbs with "..", or has an empty component is refused whole (said on
// stderr); a good batch after it is printed, with its path quoted in the
// line form when it holds a control character.
TEST_F(FeedTest, FollowRefusesPathsThatLeaveTheVolume) {
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    ASSERT_EQ(NATS_OK, natsConnection_ConnectTo(&nc, server_->Url().c_str()));
    ASSERT_EQ(NATS_OK, natsConnection_JetStream(&js, nc, nullptr));
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = "DCCATALOG";
    const char* subjects[] = {"dccatalog.>"};
    cfg.Subjects = subjects;
    cfg.SubjectsLen = 1;
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(NATS_OK, js_AddStream(&si, js, &cfg, nullptr, nullptr));
    jsStreamInfo_Destroy(si);
    auto batch = [&](const std::string& from, const std::string& cursor, const std::string& path) {
        std::string body = "{\"v\":1,\"type\":\"change\",\"host\":\"evil\",\"volume\":\"v\",\"from\":\"" + from +
                           "\",\"cursor\":\"" + cursor + "\",\"n\":0,\"of\":1,\"change\":{\"path\":\"" + path +
                           "\",\"status\":\"A\",\"type\":\"file\",\"size\":1,\"mtime\":1,\"ctime\":1,\"time\":1}}";
        jsPubAck* pa = nullptr;
        ASSERT_EQ(NATS_OK, js_Publish(&pa, js, "dccatalog.evil.v", body.data(), static_cast<int>(body.size()), nullptr,
                                      nullptr));
        jsPubAck_Destroy(pa);
    };
    const std::vector<std::string> bad = {"/etc/passwd", "../../etc/passwd", "a/../../b", "a//b", "", "./a"};
    std::string c = "c0";
    for (size_t i = 0; i < bad.size(); ++i) {
        std::string next = "c" + std::to_string(i + 1);
        batch(c, next, bad[i]);
        c = next;
    }
    batch(c, "good", "fine/\\u0007bell");
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    Result r = RunTool({"follow", "--all", "--wait", "0.5", server_->Url()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("A\t\"fine/\\abell\"\n", r.out);
    size_t refused = 0;
    for (size_t at = 0; (at = r.err.find("refused", at)) != std::string::npos; ++at) ++refused;
    EXPECT_EQ(bad.size(), refused) << r.err;
}

// ---- the service ------------------------------------------------------------

class ServiceFeedTest : public dctest::ServiceVolumesTest {
protected:
    ServiceFeedTest() : ServiceVolumesTest(dctest::ToolBinary()) {}
    void SetUp() override {
        ServiceVolumesTest::SetUp();
        if (IsSkipped()) return;
        if (!HaveNatsServer()) GTEST_SKIP() << "nats-server is not installed (scripts/packages.sh)";
        dctest::MakeDirs(tmp_ / "js");
        server_.reset(new NatsServer(tmp_ / "js", tmp_ / "nats.log"));
        ASSERT_TRUE(server_->Start()) << dctest::ReadFile(tmp_ / "nats.log");
    }
    // The volume id the feed gives mp: its file system's UUID, hex digits.
    std::string VolumeId(const std::string& mp) {
        Result r = dctest::RunArgv({"blkid", "-s", "UUID", "-o", "value", Image(mp)}, {}, tmp_ / "blkid.out");
        std::string id;
        for (char c : r.out)
            if (isxdigit(static_cast<unsigned char>(c))) id.push_back(static_cast<char>(tolower(c)));
        return id;
    }
    std::unique_ptr<NatsServer> server_;
};

// Every served volume under its own subject (its file system's UUID), and a
// consumer's copy of each, built from that volume's feed alone, equals it
// after a random workload on both.
TEST_F(ServiceFeedTest, EveryServedVolumeHasItsSubjectAndItsCopyFollows) {

    const std::vector<std::string> mps = {tmp_ / "v1", tmp_ / "v2"};
    for (const std::string& mp : mps) ASSERT_NO_FATAL_FAILURE(Mount(mp));
    ASSERT_NO_FATAL_FAILURE(Start({"--publish", server_->Url(), "--feed-host", "svc.host"}));
    ASSERT_TRUE(WaitFor([&] { return AllWatched(mps); })) << Log();
    auto follow = [&](const std::string& id) {
        return RunTool({"follow", "--json", "--all", "--wait", "0.5", "--host", "svc.host", "--volume", id,
                        server_->Url()})
            .out;
    };
    std::vector<std::string> ids, dbFolders;
    std::vector<Copy> copies;
    for (const std::string& mp : mps) {
        // The service keeps a volume's databases in a folder on it, which
        // the catalogue leaves out.
        std::string dbFolder;
        for (const auto& [rel, e] : dcwork::ReadTree(mp, false))
            if (rel.compare(0, 10, ".DATACLASS") == 0 && rel.find('/') == std::string::npos) dbFolder = rel;
        ASSERT_FALSE(dbFolder.empty()) << mp;
        dbFolders.push_back(dbFolder);
        ids.push_back(VolumeId(mp));
        ASSERT_EQ(32u, ids.back().size()) << mp;
        ASSERT_TRUE(Until([&] { return follow(ids.back()).find("\"resync\":true") != std::string::npos; }, 60))
            << Log();
        copies.push_back(CopyOfTree(mp, dbFolder));
    }
    for (size_t i = 0; i < mps.size(); ++i) {
        dcwork::Workload w(mps[i], 11 + i);
        w.Skip(dbFolders[i]);
        w.Steps(200);
    }
    for (size_t i = 0; i < mps.size(); ++i) {
        SCOPED_TRACE(mps[i]);
        const Copy tree = CopyOfTree(mps[i], dbFolders[i]);
        std::string last;
        int n = 0;
        bool same = CopyReaches([&] { return follow(ids[i]); }, copies[i], tree, &n, &last, 60);
        EXPECT_TRUE(same) << last << Log();
    }
    ASSERT_EQ(0, Stop());
}

// A cluster of three servers on loopback, the stream kept on all three
// (nFeedReplicas 3): the server that leads the stream killed while changes
// come; the consumer's copy, built from the feed alone, equals the tree,
// with nothing lost or twice (a batch is skipped by its cursor).
class ClusterFeedTest : public dctest::ToolProcessTest {
protected:
    ClusterFeedTest() : ToolProcessTest(dctest::ToolBinary()) {}
    void SetUp() override {
        const std::string why = WatchUnsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        if (!HaveNatsServer()) GTEST_SKIP() << "nats-server is not installed (scripts/packages.sh)";
        root_ = tmp_ / "tree";
        dctest::MakeDirs(root_);
        dctest::WriteFile(tmp_ / "registry/settings.ini", "[DataClassification]\nnFeedReplicas = 3\n");
        for (int i = 0; i < 3; ++i) ports_[i] = FreePort(), routes_[i] = FreePort();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(StartServer(i)) << dctest::ReadFile(ServerLog(i));
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) KillServer(i);
    }
    std::string ServerLog(int i) { return tmp_ / ("nats" + std::to_string(i) + ".log"); }
    bool StartServer(int i) {
        std::string dir = tmp_ / ("js" + std::to_string(i)), routes;
        dctest::MakeDirs(dir);
        for (int k = 0; k < 3; ++k)
            if (k != i) routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(routes_[k]);
        pids_[i] = dctest::StartProcess({"nats-server", "-js", "-sd", dir, "-a", "127.0.0.1", "-p", std::to_string(ports_[i]),
                                         "-n", "s" + std::to_string(i), "--cluster_name", "dccatalog-test", "--cluster",
                                         "nats://127.0.0.1:" + std::to_string(routes_[i]), "--routes", routes},
                                        ServerLog(i), ServerLog(i));
        return pids_[i] > 0 && Until([&] { return Accepts(ports_[i]); }, 20);
    }
    void KillServer(int i) {
        if (pids_[i] <= 0) return;
        kill(pids_[i], SIGKILL);
        int st;
        waitpid(pids_[i], &st, 0);
        pids_[i] = -1;
    }
    std::string Urls() const {
        std::string u;
        for (int i = 0; i < 3; ++i) u += (i ? "," : "") + std::string("nats://127.0.0.1:") + std::to_string(ports_[i]);
        return u;
    }
    Result Follow(double wait) { return RunTool({"follow", "--json", "--all", "--wait", std::to_string(wait), Urls()}); }
    // The server that leads the stream, as its own log says it became
    // leader of it; -1 when none said so.
    int Leader() {
        for (int i = 0; i < 3; ++i)
            if (pids_[i] > 0 && dctest::ReadFile(ServerLog(i)).find("new stream leader for") != std::string::npos) return i;
        return -1;
    }
    std::string root_;
    int ports_[3] = {}, routes_[3] = {};
    pid_t pids_[3] = {-1, -1, -1};
};

TEST_F(ClusterFeedTest, AStreamLeaderKilledMidStreamLosesAndDoublesNothing) {
    dcwork::Workload w(root_, 5);
    w.Steps(40);
    ASSERT_TRUE(Launch({"--stats-interval", "0", "--publish", Urls(), "--feed-host", "h", root_})) << Log();
    ASSERT_TRUE(Until([&] { return Follow(0.5).out.find("\"resync\":true") != std::string::npos; }, 60))
        << Log() << dctest::ReadFile(ServerLog(0));
    Copy copy = CopyOfTree(root_);
    w.Steps(150);
    auto batches = [&] {
        Copy c = copy;
        int n = 0;
        ApplyFeed(Follow(0.5).out, &c, &n);
        return n;
    };
    ASSERT_TRUE(Until([&] { return batches() >= 1; }, 30)) << Log();
    int leader = -1;
    ASSERT_TRUE(Until([&] { return (leader = Leader()) >= 0; }, 30)) << "no server said it leads the stream";
    w.Steps(100);
    KillServer(leader);
    w.Steps(200);
    const Copy tree = CopyOfTree(root_);
    int published = 0;
    std::string last;
    bool same = CopyReaches([&] { return Follow(0.5).out; }, copy, tree, &published, &last, 90);
    EXPECT_TRUE(same) << "leader s" << leader << " killed:\n" << last << Log();
    EXPECT_GT(published, 1);
    ASSERT_EQ(0, Stop());
}

}  // namespace
