// Trees and the random workload (random_workload.h).
#include "tests/support/random_workload.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace dcwork {

// Takes a snapshot of a folder tree as a map from relative path to entry. ReadTree starts
// ReadTreeInto at the empty path, which stands for the root, and each folder recurses with its
// children's relative paths; Join turns these back into paths that can be opened.
std::string Join(const std::string& root, const std::string& rel) { return rel.empty() ? root : root + "/" + rel; }

// "a/b/c" gives "a/b", and a top-level "a" gives the empty path of the root.
std::string Parent(const std::string& rel) {
    size_t s = rel.rfind('/');
    return s == std::string::npos ? std::string() : rel.substr(0, s);
}

bool ReadAll(const std::string& path, std::string* out) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, n);
    close(fd);
    // Zero is end of file; a read error leaves n at -1, and out may then hold the part read so
    // far.
    return n == 0;
}

// Every entry below root (and root itself); contents: read file contents
// and symlink targets too.
void ReadTreeInto(const std::string& root, const std::string& rel, bool contents, Tree* t) {
    std::string path = Join(root, rel);
    struct stat st;
    // An entry that vanished after its folder was listed is left out.
    if (lstat(path.c_str(), &st) != 0) return;
    Entry& e = (*t)[rel];
    e.mode = st.st_mode;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.mtime = st.st_mtim;
    e.ctime = st.st_ctime;
    e.ino = st.st_ino;
    if (contents && S_ISREG(st.st_mode)) ReadAll(path, &e.data);
    if (contents && S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        if (n >= 0) e.data.assign(buf, n);
    }
    if (!S_ISDIR(st.st_mode)) return;
    DIR* d = opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (struct dirent* de = readdir(d))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
    // Closed before recursing, so a deep tree holds one folder descriptor open at a time.
    closedir(d);
    for (const std::string& n : names) ReadTreeInto(root, rel.empty() ? n : rel + "/" + n, contents, t);
}

Tree ReadTree(const std::string& root, bool contents) {
    Tree t;
    ReadTreeInto(root, "", contents, &t);
    return t;
}

}  // namespace dcwork
