// Shared test fixtures: a temporary folder removed afterwards, a registry
// root pointed at a temporary folder (with settings helpers), and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dctest {

// Creates a fresh folder under $TMPDIR (or /tmp); removes it recursively.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Removes a tree (no symlinks followed). Ignores errors.
void RemoveTree(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);

// Test fixture: a temporary folder, and QZ_REGISTRY_ROOT pointed at
// "<tmp>/registry" (with its DataClassification subfolder) for the test.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Writes "<root>/settings.ini" with [DataClassification] and these lines.
    void WriteSettings(const std::vector<std::pair<std::string, std::string>>& keys);
    std::string root() const { return tmp_.path() + "/registry"; }

    TempDir tmp_;

private:
    std::string oldRoot_;
    bool hadRoot_ = false;
};

// RegistryTest with DCCATALOG_STATE_DIR pointed at "<tmp>/state" (state_)
// and DCCATALOG_LOG_FILE unset for the test, so that the tools it runs keep
// their state there and log to stderr.
class StateDirTest : public RegistryTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string state_;
};

}  // namespace dctest
