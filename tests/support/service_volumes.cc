/*
 * Prepares an isolated set of ext4 loop volumes, runs the service over them and reads back what it
 * reports. SetUp must come first, because it moves the process into its own mount namespace, where
 * later mounts stay. Mount records an image per mount point, which MountAgain reuses, and Start
 * launches the service with env_ added. State and AllWatched poll the service's status file, while
 * VolumeRows and DbFolder look in its registry database, so these answers mean something only once
 * the service has written them.
 */
#include "tests/support/service_volumes.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "tests/test_volumes_common.h"

namespace dctest {

namespace {

bool SupportedType(const std::string& t) {
    for (const char* s : {"ext2", "ext3", "ext4", "xfs", "btrfs", "jfs", "reiserfs", "f2fs", "vfat", "exfat"})
        if (t == s) return true;
    return false;
}

// Decodes the octal escapes of /proc/self/mounts.
std::string Unescape(const std::string& s) {
    // A backslash and three octal digits become one byte, so /mnt/a\040b gives "/mnt/a b". The
    // kernel writes a real backslash as \134, so a backslash here starts an escape.
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            o += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            o += s[i];
        }
    }
    return o;
}

}  // namespace

ChildEnv EnvOf(const std::vector<std::string>& env) {
    ChildEnv e;
    for (const auto& kv : env) {
        // Splits at the first '=', so A=b=c sets A to "b=c"; an entry without one sets an empty
        // value.
        size_t eq = kv.find('=');
        e.set.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
    }
    return e;
}

ToolResult RunArgv(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outFile) {
    ToolResult r;
    r.status = RunProcess(argv, outFile, outFile, EnvOf(env));
    r.out = ReadFile(outFile);
    return r;
}

void Put(const std::string& p, const std::string& content) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    if (write(fd, content.data(), content.size()) < 0) {
    }
    close(fd);
}

ServiceVolumesTest::ServiceVolumesTest(std::string bin) : ToolProcessTest(std::move(bin), "service", "serving ") {}

void ServiceVolumesTest::SetUp() {
    if (geteuid() != 0) GTEST_SKIP() << "the service needs root (fanotify marks, mounts)";
    if (system("command -v mkfs.ext4 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mkfs.ext4";
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
    // The copied mounts may still share events with the outside namespace. Without this recursive
    // switch to private, the detaching below could reach the host's own volumes.
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    // Only this test's volumes are candidates: the namespace's other
    // local volumes (other users' work) are detached here, not outside.
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    std::vector<std::string> others;
    while (std::getline(mounts, line)) {
        std::istringstream ls(line);
        std::string dev, mp, type;
        ls >> dev >> mp >> type;
        if (SupportedType(type) && mp != "/") others.push_back(Unescape(mp));
    }
    // Goes backwards because a volume mounted inside another is normally listed after it and has
    // to go first. MNT_DETACH also works on volumes that are in use.
    for (auto it = others.rbegin(); it != others.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY);
    if (fd < 0) GTEST_SKIP() << "fanotify cannot report names and target identifiers here";
    close(fd);
}

void ServiceVolumesTest::Mount(const std::string& mp, const char* size) {
    std::string img = tmp_ / ("img" + std::to_string(++images_));
    // Must be set before MountAgain below, which finds the image through Image(mp).
    imageOf_[mp] = img;
    ASSERT_EQ(RunArgv({"truncate", "-s", size, img}, {}, tmp_ / "cmd.out").status, 0);
    ToolResult m = RunArgv({"mkfs.ext4", "-q", "-F", img}, {}, tmp_ / "cmd.out");
    ASSERT_EQ(m.status, 0) << m.out;
    mkdir(mp.c_str(), 0755);
    ToolResult r = MountAgain(mp);
    if (r.status != 0) GTEST_SKIP() << "cannot mount a loop volume: " << r.out;
}

ToolResult ServiceVolumesTest::MountAgain(const std::string& mp) {
    return RunArgv({"mount", "-o", "loop,noatime", Image(mp), mp}, {}, tmp_ / "cmd.out");
}

std::string ServiceVolumesTest::Image(const std::string& mp) const {
    auto it = imageOf_.find(mp);
    return it == imageOf_.end() ? "" : it->second;
}

void ServiceVolumesTest::Start(const std::vector<std::string>& extra) {
    ChildEnv env = StateEnv();
    // These follow StateEnv's entries; StartProcess sets variables in list order with overwriting,
    // so in such a list a later value for the same name wins.
    for (auto& kv : EnvOf(env_).set) env.set.push_back(kv);
    std::vector<std::string> args = {"--stats-interval", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(Launch(args, env)) << Log();
}

void ServiceVolumesTest::MountAndServe(const std::vector<std::string>& mps, bool mounted) {
    if (!mounted) {
        for (const std::string& mp : mps) ASSERT_NO_FATAL_FAILURE(Mount(mp));
    }
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitFor([&] { return AllWatched(mps); })) << Log();
}

// Gives the device of whatever mp shows at the moment: after an umount that is the file system
// holding the bare directory. 0 means stat failed.
uint64_t ServiceVolumesTest::Devt(const std::string& mp) {
    struct stat st;
    return stat(mp.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Reads the file anew on each call, so a waiting loop sees changes. A line counts when its first
// word is mp's device number in decimal; the second word is the state.
std::string ServiceVolumesTest::State(const std::string& mp) {
    std::istringstream in(ReadFile(tmp_ / "state/service/status"));
    std::string devt, state, line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        ls >> devt >> state;
        if (devt == std::to_string(Devt(mp))) return state;
    }
    return "";
}

bool ServiceVolumesTest::AllWatched(const std::vector<std::string>& mps) {
    for (const std::string& mp : mps)
        if (State(mp) != "watched") return false;
    return true;
}

std::vector<std::vector<std::string>> ServiceVolumesTest::VolumeRows(const std::string& mp) {
    return voltest::Query(tmp_ / "registry/DataClassification/volume_db.qz",
                          "SELECT PATH_TO_DB FROM VOLUME WHERE MOUNT_POINT=" + voltest::Lit(mp));
}

std::string ServiceVolumesTest::DbFolder(const std::string& mp) {
    auto rows = VolumeRows(mp);
    // Several rows for one mount point give "" as well, so a duplicate is not mistaken for the
    // volume's folder.
    return rows.size() == 1 ? rows[0][0] : "";
}

bool ServiceVolumesTest::Closed(const std::string& dbFolder) {
    int fd = open((dbFolder + "/.db.qz.lock").c_str(), O_RDONLY | O_CLOEXEC);
    // A lock file that cannot be opened counts as closed.
    if (fd < 0) return true;
    bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
    close(fd);
    return free;
}

}  // namespace dctest
