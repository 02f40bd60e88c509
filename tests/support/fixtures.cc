// Shared test fixtures.
#include "tests/support/fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dctest {

// Gives tests a temporary folder and environment variables that point into it. The folder lives as
// long as its TempDir object, and the fixtures build their paths inside it. RegistryTest::SetUp
// saves the registry variable before replacing it, and its TearDown depends on what was saved.
// StateDirTest builds on that, running the base SetUp first and the base TearDown last.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dctest.XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated
    // buffer; the folder's name is read back from it.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

void RemoveTree(const std::string& path) {
    struct stat st;
    // lstat looks at a link itself, so a symlink to a folder takes the unlink branch and its
    // target is left alone.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A test may have left the folder without owner permissions, which would stop the listing
        // and the removal of its entries.
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                RemoveTree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void MakeDirs(const std::string& path) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    if (!path.empty() && path[0] == '/') cur = "";
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += "/" + part;
        mkdir(cur.c_str(), 0755);
    }
}

void RegistryTest::SetUp() {
    const char* old = std::getenv("QZ_REGISTRY_ROOT");
    hadRoot_ = old != nullptr;
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    if (old) oldRoot_ = old;
    MakeDirs(root() + "/DataClassification");
    setenv("QZ_REGISTRY_ROOT", root().c_str(), 1);
}

void RegistryTest::TearDown() {
    // An unset variable and an empty one differ, so hadRoot_ decides between restoring and
    // unsetting.
    if (hadRoot_)
        setenv("QZ_REGISTRY_ROOT", oldRoot_.c_str(), 1);
    else
        unsetenv("QZ_REGISTRY_ROOT");
}

void RegistryTest::WriteSettings(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string s = "[DataClassification]\n";
    for (const auto& kv : keys) s += kv.first + " = " + kv.second + "\n";
    WriteFile(root() + "/settings.ini", s);
}

void StateDirTest::SetUp() {
    RegistryTest::SetUp();
    state_ = tmp_.path() + "/state";
    setenv("DCCATALOG_STATE_DIR", state_.c_str(), 1);
    unsetenv("DCCATALOG_LOG_FILE");
}

void StateDirTest::TearDown() {
    unsetenv("DCCATALOG_STATE_DIR");
    RegistryTest::TearDown();
}

}  // namespace dctest
