// Trees as tests see them (every entry's type, mode, owner, times and
// content, by relative path) and a seeded random workload that changes a
// tree at kernel speed: creates, writes, same-size rewrites, folder moves
// over several levels, hard links, renames over names, names exchanged,
// deletions of folders with content, symlinks, chmod, chown. Shared by the answer's oracle and
// the change feed's tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace dcwork {

struct Entry {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    struct timespec mtime {};
    time_t ctime = 0;
    ino_t ino = 0;
    std::string data;  // a file's content or a symlink's target
};

// Relative path ("" the root itself) to entry.
using Tree = std::map<std::string, Entry>;

std::string Join(const std::string& root, const std::string& rel);
std::string Parent(const std::string& rel);
// The whole file at path (no symbolic link followed); false when it cannot be read.
bool ReadAll(const std::string& path, std::string* out);
// Every entry below root (and root itself); contents: read file contents
// and symlink targets too.
void ReadTreeInto(const std::string& root, const std::string& rel, bool contents, Tree* t);
Tree ReadTree(const std::string& root, bool contents);

// Seeded random changes of a tree at kernel speed: creates, writes,
// same-size rewrites, folder moves over several levels, hard links, renames
// over names, names exchanged, deletions of folders with content, symlinks,
// chmod, chown.
class Workload {
public:
    Workload(std::string root, uint64_t seed) : root_(std::move(root)), rng_(seed) {}

    std::mt19937_64& rng() { return rng_; }
    // Leaves the top-level entry name (and all below it) alone, as it does
    // lost+found: a folder the workload must not touch (the catalogue's own).
    void Skip(const std::string& name) { skip_.push_back(name); }

    void Steps(int n) {
        for (int i = 0; i < n; ++i) Step();
    }
    // Steps until stop is set (at least min).
    void StepsUntil(const std::atomic<bool>& stop, int min = 0) {
        for (int i = 0; i < min || !stop.load(); ++i) Step();
    }

    void Step() {
        if (sinceRefresh_++ % 8 == 0) Refresh();
        std::string P = root_;
        const time_t began = time(nullptr);
        struct Noted {  // every path the step names, with the seconds it ran in
            Workload& w;
            time_t began;
            std::vector<std::string> paths;
            ~Noted() {
                const time_t ended = time(nullptr);
                for (std::string& p : paths) w.log_.push_back({began, ended, std::move(p)});
            }
        } noted{*this, began, {}};
        auto path = [&](const std::string& rel) {
            noted.paths.push_back(rel);
            return Join(P, rel);
        };
        const size_t count = files_.size() + folders_.size();
        unsigned op = rng_() % (count < 60 ? 6 : count > 300 ? 21 : 18);
        if (count > 300 && op >= 18) op = rng_() % 2 ? 14 : 11;  // shrink
        switch (op) {
            case 0:
            case 1:
                WriteNew(path(NewName(Folder(), "f")));
                break;
            case 2:
                mkdir(path(NewName(Folder(), "d")).c_str(), 0755);
                break;
            case 3: {  // a folder with content, several levels
                std::string d = NewName(Folder(), "d");
                if (mkdir(path(d).c_str(), 0755) != 0) break;
                std::string e = d + "/d" + std::to_string(rng_() % 3);
                mkdir(path(e).c_str(), 0755);
                for (int k = 0; k < 3; ++k) WriteNew(path(NewName(k % 2 ? d : e, "f")));
                break;
            }
            case 4: {  // rewrite with another size
                if (files_.empty()) break;
                int fd = open(path(File()).c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) break;
                std::string data = Data();
                if (write(fd, data.data(), data.size()) < 0) {}
                close(fd);
                break;
            }
            case 5: {  // same-size rewrite
                if (files_.empty()) break;
                int fd = open(path(File()).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) break;
                struct stat st;
                if (fstat(fd, &st) == 0 && st.st_size > 0) {
                    std::string data(static_cast<size_t>(st.st_size), static_cast<char>('a' + rng_() % 26));
                    if (pwrite(fd, data.data(), data.size(), 0) < 0) {}
                }
                close(fd);
                break;
            }
            case 6:
            case 7: {  // a folder moved, possibly to another level or over an empty folder
                if (folders_.empty()) break;
                std::string from = Folder(false), dest = Folder();
                if (from.empty()) break;
                std::string to = rng_() % 4 == 0 && !folders_.empty() ? Folder(false) : NewName(dest, "d");
                if (!to.empty()) rename(path(from).c_str(), path(to).c_str());
                break;
            }
            case 8:  // hard link
                if (!files_.empty()) link(path(File()).c_str(), path(NewName(Folder(), "f")).c_str());
                break;
            case 9:
            case 10: {  // a file renamed, often over another name
                if (files_.empty()) break;
                std::string to = rng_() % 2 && files_.size() > 1 ? File() : NewName(Folder(), "f");
                rename(path(File()).c_str(), path(to).c_str());
                break;
            }
            case 11:  // unlink
                if (!files_.empty()) unlink(path(File()).c_str());
                break;
            case 12:  // symlink
                symlink(("t" + std::to_string(rng_() % 100)).c_str(), path(NewName(Folder(), "f")).c_str());
                break;
            case 13: {  // chmod
                static const mode_t fileModes[] = {0600, 0644, 0640, 0755, 0700};
                static const mode_t folderModes[] = {0755, 0700, 0750, 0711};
                if (rng_() % 2 && !files_.empty()) {
                    std::string f = File();
                    struct stat st;
                    if (lstat(path(f).c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
                        chmod(path(f).c_str(), fileModes[rng_() % 5]);
                } else if (!folders_.empty()) {
                    chmod(path(Folder()).c_str(), folderModes[rng_() % 4]);
                }
                break;
            }
            case 14: {  // a folder removed with its content
                std::string d = Folder(false);
                if (!d.empty() && d != "lost+found") dctest::RemoveTree(path(d));
                break;
            }
            case 15: {  // chown
                std::string e = rng_() % 2 && !files_.empty() ? File() : Folder();
                if (lchown(path(e).c_str(), 1000 + rng_() % 3, 1000 + rng_() % 3) != 0) {}
                break;
            }
            case 16: {  // two names exchanged (RENAME_EXCHANGE): files, folders, or one of each
                auto any = [&] { return rng_() % 2 && !files_.empty() ? File() : Folder(false); };
                std::string a = any(), b = any();
                // A folder and one inside it: the kernel refuses.
                if (!a.empty() && !b.empty() && a != b)
                    syscall(SYS_renameat2, AT_FDCWD, path(a).c_str(), AT_FDCWD, path(b).c_str(), 2 /* RENAME_EXCHANGE */);
                break;
            }
            default: {  // a rename in the same folder
                if (files_.empty()) break;
                std::string f = File();
                rename(path(f).c_str(), path(NewName(Parent(f), "f")).c_str());
                break;
            }
        }
    }

    // True when a step that ran in second t, or in the second before it,
    // named p or a folder above it. The answer may then name p either way:
    // its letters within the second of T cannot be told, and the catalogue
    // stamps a change with the second it applied it, up to the watch's lag
    // after it was made.
    bool NamedInSecond(time_t t, const std::string& p) const {
        for (const Named& s : log_)
            if (s.began <= t && t - 1 <= s.ended &&
                (s.path == p || (p.size() > s.path.size() && p.compare(0, s.path.size(), s.path) == 0 &&
                                 p[s.path.size()] == '/')))
                return true;
        return false;
    }

private:
    struct Named {
        time_t began, ended;
        std::string path;
    };
    std::vector<Named> log_;

    void Refresh() {
        files_.clear();
        folders_ = {""};
        Tree t = ReadTree(root_, false);
        for (const auto& [p, e] : t) {
            if (p.empty() || p == "lost+found" || p.compare(0, 10, "lost+found") == 0) continue;
            bool skipped = false;
            for (const std::string& n : skip_)
                skipped = skipped || p == n || p.compare(0, n.size() + 1, n + "/") == 0;
            if (skipped) continue;
            (S_ISDIR(e.mode) ? folders_ : files_).push_back(p);
        }
    }
    // A folder (the root too unless root is false: "" when none).
    std::string Folder(bool root = true) {
        if (root) return folders_[rng_() % folders_.size()];
        if (folders_.size() < 2) return "";
        return folders_[1 + rng_() % (folders_.size() - 1)];
    }
    std::string File() { return files_[rng_() % files_.size()]; }
    // A name in folder from a small pool, so names are often taken.
    std::string NewName(const std::string& folder, const char* prefix) {
        std::string n = prefix + std::to_string(rng_() % 8);
        return folder.empty() ? n : folder + "/" + n;
    }
    std::string Data() { return std::string(rng_() % 200, static_cast<char>('a' + rng_() % 26)); }
    void WriteNew(const std::string& p) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return;
        std::string data = Data();
        if (write(fd, data.data(), data.size()) < 0) {}
        close(fd);
    }

    std::string root_;
    std::mt19937_64 rng_;
    std::vector<std::string> files_, folders_{""};
    std::vector<std::string> skip_;
    unsigned sinceRefresh_ = 0;
};


}  // namespace dcwork
