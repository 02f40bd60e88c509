// A fixture for the host service over real ext4 loop volumes: each test in a
// private mount namespace of its own process, the namespace's other local
// volumes detached (only the test's volumes are candidates), fresh loop
// volumes mounted, the service started and waited for until it watches them,
// and what it shows of a volume (its status line, its database folder, its
// database locks). Skips without root, mkfs.ext4, mount namespaces or
// fanotify marks that report names and target identifiers.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/watch_process.h"

namespace dctest {

// "NAME=value" entries as a child's environment.
ChildEnv EnvOf(const std::vector<std::string>& env);

// Runs argv (no shell: names may hold any byte) with env ("NAME=value")
// added; stdout and stderr together in out.
ToolResult RunArgv(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outFile);

// Writes content to p (created or truncated); nothing when it cannot.
void Put(const std::string& p, const std::string& content = "data");

class ServiceVolumesTest : public ToolProcessTest {
protected:
    // bin: the tool (dctest::ToolBinary() of the test).
    explicit ServiceVolumesTest(std::string bin);
    void SetUp() override;

    // A fresh ext4 loop volume of size (its image: Image(mp)) mounted at mp
    // (created). noatime: reading is no change and raises no event, so a read
    // would move a folder's access time behind the catalogue's back (and the
    // comparison scans read).
    void Mount(const std::string& mp, const char* size = "24M");
    // Mounts mp's image at mp again (after an umount).
    ToolResult MountAgain(const std::string& mp);
    // The image Mount made for mp: tmp_/img<n>, n counting Mount's calls.
    std::string Image(const std::string& mp) const;

    // Starts the service with env_ added and waits (bounded) until it
    // serves.
    void Start(const std::vector<std::string>& extra = {});

    // A fresh volume at each of mps (unless mounted: they are already), and
    // the service started and watching every one.
    void MountAndServe(const std::vector<std::string>& mps, bool mounted = false);

    static uint64_t Devt(const std::string& mp);
    // The state the running service shows for mp ("" when not listed).
    std::string State(const std::string& mp);
    bool AllWatched(const std::vector<std::string>& mps);

    std::vector<std::vector<std::string>> VolumeRows(const std::string& mp);
    std::string DbFolder(const std::string& mp);

    // The service holds no lock of the databases in dbFolder (closed while
    // the volume is idle). The probe's shared lock is enough to see the
    // exclusive one, and is dropped at once (a reopen that meets it is
    // retried).
    static bool Closed(const std::string& dbFolder);

    // What the service gets beyond StateEnv ("NAME=value").
    std::vector<std::string> env_;
    int images_ = 0;
    std::map<std::string, std::string> imageOf_;
};

}  // namespace dctest
