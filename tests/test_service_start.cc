// The service's one start decision per volume (service::DecideVolumeStart),
// the watch's rule: structurally sound databases are reconciled with the
// disk however the previous run ended (the reason says how it ended); missing
// or damaged ones, or --rescan, are rebuilt. Each with a reason a user can
// act on. Real databases from a real scan; no root needed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "tools/service/service.h"

namespace {

struct Case {
    const char* name;
    bool firstStart, rescanNeeded, listed, force, databases;
    // 1: the files database's header overwritten after the scan; 2: an
    // index of the identifier database whose text no longer matches it,
    // which only the integrity check finds (the pass runs it, beside its
    // walk: the decision does not wait for it).
    int damaged;
    service::StartAction action;
    const char* reason;  // a piece of the reason
};

class StartDecisionTest : public ::testing::TestWithParam<Case> {};

TEST_P(StartDecisionTest, DecidesReconcileOrRebuild) {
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
    if (c.damaged == 2) {
        std::string cmd = "sqlite3 '" + db + "/.fid.qz' \"PRAGMA writable_schema=ON; UPDATE sqlite_master SET "
                          "sql='CREATE INDEX IN_FID ON FIDS (FID2,FID1,FID3,FID4)' WHERE name='IN_FID'\"";
        if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sqlite3 shell";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    } else if (c.damaged) {
        FILE* f = fopen((db + "/.db.qz").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite("not a database, not at all", 1, 26, f), 26u);
        fclose(f);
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
    EXPECT_NE(d.reason.find(c.reason), std::string::npos) << d.reason;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartDecisionTest,
    ::testing::Values(
        Case{"OrderlyEnd", false, false, true, false, true, 0, service::StartAction::kReconcile,
             "ended in order"},
        Case{"FirstStartOnDatabases", true, true, false, false, true, 0, service::StartAction::kReconcile,
             "first start of the service on existing databases"},
        Case{"FirstStart", true, true, false, false, false, 0, service::StartAction::kRebuild,
             "first start of the service"},
        Case{"RecordsLost", false, true, true, false, true, 0, service::StartAction::kReconcile,
             "did not end in order"},
        Case{"NotClosedInOrder", false, false, false, false, true, 0, service::StartAction::kReconcile,
             "were not closed in order"},
        Case{"NoDatabases", false, false, true, false, false, 0, service::StartAction::kRebuild, "are missing"},
        Case{"Damaged", false, false, true, false, true, 1, service::StartAction::kRebuild,
             "cannot be trusted"},
        Case{"IndexDamaged", false, false, true, false, true, 2, service::StartAction::kReconcile,
             "ended in order"},
        Case{"Forced", false, false, true, true, true, 0, service::StartAction::kRebuild, "--rescan"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
