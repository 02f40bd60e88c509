// Helpers shared by the journal buffer suites: a registry fixture with the
// buffer settings, deterministic records, and swap-file listing.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "buffer/BufferIo.h"
#include "tests/support/fixtures.h"

namespace buftest {

// True in sanitizer builds, where the big cases run at a smaller size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Record number seq: 8 bytes of seq, then a filler that depends on seq, of a
// length between minLen and maxLen chosen from seq.
inline std::vector<unsigned char> MakeRecord(unsigned long long seq, int minLen = 8,
                                             int maxLen = 300) {
    int span = maxLen - minLen + 1;
    int len = minLen + static_cast<int>((seq * 2654435761ull) % static_cast<unsigned>(span));
    if (len < 8) len = 8;
    std::vector<unsigned char> r(len);
    memcpy(r.data(), &seq, 8);
    for (int i = 8; i < len; ++i) r[i] = static_cast<unsigned char>(seq * 31 + i);
    return r;
}

inline bool IsRecord(const unsigned char* data, int len, unsigned long long seq, int minLen = 8,
                     int maxLen = 300) {
    std::vector<unsigned char> want = MakeRecord(seq, minLen, maxLen);
    return len == static_cast<int>(want.size()) && memcmp(data, want.data(), len) == 0;
}

inline unsigned long long SeqOf(const unsigned char* data) {
    unsigned long long s;
    memcpy(&s, data, 8);
    return s;
}

// Names in a folder (not "." and "..").
inline std::set<std::string> List(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.insert(n);
        }
        closedir(d);
    }
    return out;
}

inline std::set<unsigned long long> SwapNumbers(const std::string& dir) {
    std::set<unsigned long long> out;
    for (const std::string& n : List(dir))
        if (n.compare(0, 5, "swap.") == 0) out.insert(std::stoull(n.substr(5)));
    return out;
}

// The calling thread's kernel thread id.
inline pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Returns once thread tid (of this process) sleeps in the kernel in a futex
// wait, which is where a mutex or condition-variable wait blocks: then it is
// really inside the wait, not merely about to call it.
inline void WaitUntilBlocked(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const std::string futex = std::to_string(SYS_futex) + " ";
    for (;;) {
        std::ifstream sc(task + "/syscall");
        std::string call;
        std::getline(sc, call);
        std::ifstream st(task + "/stat");
        std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        size_t paren = stat.rfind(')');
        char state = paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
        if (call.compare(0, futex.size(), futex) == 0 && state == 'S') return;
        std::this_thread::yield();
    }
}

// A registry with "dRawBufferDir" = <tmp>/raw and "dCacheRootDir" = <tmp>/cache
// (both created), plus any extra keys. Restores the file calls afterwards.
class BufferTest : public dctest::RegistryTest {
protected:
    void SetUp() override {
        dctest::RegistryTest::SetUp();
        raw_ = tmp_ / "raw";
        cache_ = tmp_ / "cache";
        mkdir(raw_.c_str(), 0700);
        mkdir(cache_.c_str(), 0700);
        Settings({});
    }
    void TearDown() override {
        ResetBufferIo();
        dctest::RegistryTest::TearDown();
    }
    void Settings(std::vector<std::pair<std::string, std::string>> extra) {
        extra.emplace_back("dRawBufferDir", raw_);
        extra.emplace_back("dCacheRootDir", cache_);
        WriteSettings(extra);
    }
    std::string raw_, cache_;
};

}  // namespace buftest
