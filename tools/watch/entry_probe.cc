// The kernel's side of the entry probe: every question is answered through
// the entry's file handle, so it reaches the entry wherever it now lives.
#include "tools/watch/entry_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/FlrDriver.h"
#include "tools/core/handles.h"

namespace {

int ReadLinkAt(int dirfd, const char* name, std::string* target) {
    char buf[4096];
    ssize_t n = readlinkat(dirfd, name, buf, sizeof buf);
    if (n < 0) return errno;
    // A target that fills the buffer may have been cut: refuse it.
    if (static_cast<size_t>(n) >= sizeof buf) return ENAMETOOLONG;
    // readlinkat writes no terminating zero, so the length comes from its result.
    target->assign(buf, static_cast<size_t>(n));
    return 0;
}

}  // namespace

int KernelProbe::Open(const fsf_fid& fid, int flags) const {
    // The union aligns the raw bytes for file_handle and leaves 24 bytes behind its header for the
    // handle itself.
    union {
        struct file_handle fh;
        unsigned char raw[sizeof(struct file_handle) + 24];
    } buf;
    if (!UnpackFileHandle(fid, &buf, sizeof buf)) {
        // Callers return errno as their result; a stale 0 here would pass for success.
        errno = EINVAL;
        return -1;
    }
    return open_by_handle_at(MountFd(), &buf.fh, flags | O_CLOEXEC);
}

int KernelProbe::Stat(const fsf_fid& fid, struct stat* st) const {
    // O_PATH lets a symbolic link be opened itself, and a device or FIFO without side effects.
    tool::Fd fd(Open(fid, O_PATH));
    if (fd.fd < 0) return errno;
    return fstat(fd.fd, st) == 0 ? 0 : errno;
}

int KernelProbe::ReadLink(const fsf_fid& fid, std::string* target) const {
    tool::Fd fd(Open(fid, O_PATH));
    if (fd.fd < 0) return errno;
    // With an empty name readlinkat reads the link the descriptor itself refers to.
    return ReadLinkAt(fd.fd, "", target);
}

int KernelProbe::Lookup(const fsf_fid& dir, const char* name, fsf_fid* fid) const {
    tool::Fd fd(Open(dir, O_PATH | O_DIRECTORY));
    if (fd.fd < 0) return errno;
    return FidAt(fd.fd, name, fid);
}

int KernelProbe::ReadFolder(const fsf_fid& dirFid, const ChildVisitor& visit) const {
    // Reading entries needs a real read descriptor; O_PATH would not do.
    int dfd = Open(dirFid, O_RDONLY | O_DIRECTORY);
    if (dfd < 0) return errno;
    // On success the stream owns dfd, which stays usable for the lookups below; only a failed
    // fdopendir leaves it to be closed here.
    std::unique_ptr<DIR, tool::DirCloser> dir(fdopendir(dfd));
    if (!dir) {
        int e = errno;
        close(dfd);
        return e;
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and the calls below may change
        // errno, so it is cleared each round.
        errno = 0;
        struct dirent* de = readdir(dir.get());
        if (!de) return errno;
        const char* n = de->d_name;
        if (!std::strcmp(n, ".") || !std::strcmp(n, "..")) continue;
        Child c;
        c.name = n;
        // A failed lookup is passed on in the child and does not end the read: the entry may have
        // vanished since readdir named it.
        c.statErr = fstatat(dfd, n, &c.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        c.fidErr = FidAt(dfd, n, &c.fid);
        if (c.statErr == 0 && S_ISLNK(c.st.st_mode) && ReadLinkAt(dfd, n, &c.target) != 0)
            c.target.clear();
        if (!visit(c)) return 0;
    }
}
