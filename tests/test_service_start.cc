// The service's one start decision per volume (service::DecideVolumeStart):
// trusted only after an orderly end that recorded the device's clean close,
// with databases that IsDbGood accepts; every other case is rebuilt, with a
// reason a user can act on. Real databases from a real scan; no root needed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "tools/service/service.h"

namespace {

struct Case {
    const char* name;
    bool firstStart, rescanNeeded, listed, force, databases;
    service::StartAction action;
    const char* reason;  // a piece of the reason ("" for kTrust)
};

class StartDecisionTest : public ::testing::TestWithParam<Case> {};

TEST_P(StartDecisionTest, DecidesTrustOrRebuild) {
    const Case& c = GetParam();
    dctest::TempDir tmp;
    std::string root = tmp / "vol", db = tmp / "db";
    dctest::MakeDirs(root + "/sub");
    dctest::WriteFile(root + "/sub/f", "x");
    if (c.databases) {
        std::string cmd = std::string("DCCATALOG_STATE_DIR='") + (tmp / "state") + "' QZ_REGISTRY_ROOT='" +
                          (tmp / "registry") + "' " + DCCATALOG_BIN + " scan --db '" + db + "' '" + root +
                          "' >/dev/null 2>&1";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    struct stat st;
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    service::StartFacts f;
    f.firstStart = c.firstStart;
    f.rescanNeeded = c.rescanNeeded;
    f.force = c.force;
    f.gracefullyClosed = {"12345"};
    if (c.listed) f.gracefullyClosed.push_back(std::to_string(st.st_dev));
    service::StartDecision d = service::DecideVolumeStart(root, db, st.st_dev, f);
    EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(c.action));
    if (c.action == service::StartAction::kTrust)
        EXPECT_EQ(d.reason, "");
    else
        EXPECT_NE(d.reason.find(c.reason), std::string::npos) << d.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartDecisionTest,
    ::testing::Values(
        Case{"Trusted", false, false, true, false, true, service::StartAction::kTrust, ""},
        Case{"FirstStart", true, true, false, false, true, service::StartAction::kRebuild, "first start"},
        Case{"RecordsLost", false, true, true, false, true, service::StartAction::kRebuild, "did not end in order"},
        Case{"NotClosedInOrder", false, false, false, false, true, service::StartAction::kRebuild,
             "were not closed in order"},
        Case{"NoDatabases", false, false, true, false, false, service::StartAction::kRebuild, "are not usable"},
        Case{"Forced", false, false, true, true, true, service::StartAction::kRebuild, "--rescan"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
