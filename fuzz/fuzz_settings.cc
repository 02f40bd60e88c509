// Fuzz target for the settings parser: the input is taken as the settings
// file ("<registry root>/settings.ini") and read back through QZPlatformInfo,
// for the keys the library reads and for the first key the input names. No
// input may crash the parser or leak; a key that getNumber reports must also
// be reported by getString, with a value that is a plain number. Built as a
// libFuzzer target and as a corpus replay test with fuzz/replay_main.cc.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/QZPlatformInfo.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz_settings: %s\n", what);
        abort();
    }
}

std::string g_roots[2];

void RemoveRoots() {
    for (const std::string& root : g_roots) {
        if (root.empty()) continue;
        unlink((root + "/settings.ini").c_str());
        rmdir(root.c_str());
    }
}

void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "we");
    Check(f != nullptr, "cannot write the settings file");
    Check(fwrite(data, 1, size, f) == size, "short write of the settings file");
    Check(fclose(f) == 0, "close of the settings file failed");
}

// The first "key" of a "key = value" line of the input, if any.
std::string FirstKey(const std::string& text) {
    size_t eq = text.find('=');
    if (eq == std::string::npos) return "";
    size_t start = text.rfind('\n', eq);
    start = start == std::string::npos ? 0 : start + 1;
    std::string k = text.substr(start, eq - start);
    size_t b = k.find_first_not_of(" \t\r"), e = k.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : k.substr(b, e - b + 1);
}

void CheckKey(const char* section, const std::string& key) {
    QZPlatformInfo info;
    std::string s;
    unsigned long n = 0;
    int hasString = info.getString(section, key.c_str(), &s);
    int hasNumber = info.getNumber(section, key.c_str(), &n);
    if (hasNumber) {
        Check(hasString != 0, "getNumber found a key that getString does not");
        Check(!s.empty() && s[0] != '-', "getNumber accepted an empty or negative value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("DCCATALOG_LOG_FILE", "/dev/null", 1);
    const char* tmp = getenv("TMPDIR");
    for (std::string& root : g_roots) {
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_settings.XXXXXX";
        Check(mkdtemp(&templ[0]) != nullptr, "mkdtemp failed");
        root = templ;
    }
    atexit(RemoveRoots);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_roots[0].empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    // Two roots in turn: the settings cache reloads when the file's path
    // changes, so every input is parsed even when its size and time match
    // the previous one's.
    static int turn = 0;
    const std::string& root = g_roots[turn ^= 1];
    setenv("QZ_REGISTRY_ROOT", root.c_str(), 1);
    WriteAll(root + "/settings.ini", data, size);

    std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"dRawBufferDir", "nRawBufferMaxVMSize", "SqlitePageSize", "DB_FOLDER"})
        CheckKey("DataClassification", key);
    std::string first = FirstKey(text);
    if (!first.empty() && first.find('\0') == std::string::npos) {
        CheckKey("DataClassification", first);
        CheckKey("", first);
    }
    return 0;
}
