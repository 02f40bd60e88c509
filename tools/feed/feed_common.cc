// The parts of the change feed that need no NATS client (feed.h): names,
// the checks of the connection options, the volume's identity.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tools/core/cli.h"
#include "tools/feed/feed.h"

// The kernel's generic file-system UUID query (Linux 6.5), as the service
// asks it (tools/service/volume_identity.cc), not yet in every libc.
#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
    uint8_t len;
    uint8_t uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

namespace feed {

std::string HostToken(const std::string& host) {
    static const char* const hex = "0123456789abcdef";
    std::string t;
    for (unsigned char c : host) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            t.push_back(static_cast<char>(c));
        } else {
            t.push_back('~');
            t.push_back(hex[c >> 4]);
            t.push_back(hex[c & 15]);
        }
    }
    return t.empty() ? "~" : t;
}

bool CheckConnection(const Connection& c, std::string* why) {
    const std::string& u = c.url;
    size_t scheme = u.find("://");
    if (u.empty() || scheme == std::string::npos) {
        *why = "not a server URL (nats://HOST:PORT or tls://HOST:PORT): " + std::string(u.size() > 64 ? "..." : u);
        return false;
    }
    std::string rest = u.substr(scheme + 3);
    if (rest.find('@') != std::string::npos) {
        // Never echo it: it holds a secret.
        *why = "the server URL holds a user or token: put them in a credentials file (--creds FILE) instead";
        return false;
    }
    if (!c.credsFile.empty()) {
        int fd = open(c.credsFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            *why = c.credsFile + ": " + cli::ErrnoText(errno);
            if (fd >= 0) close(fd);
            return false;
        }
        close(fd);
        if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
            *why = c.credsFile + ": a credentials file must be a regular file owned by root that no one else may "
                                 "read or write (chmod 600)";
            return false;
        }
    }
    return true;
}

std::string VolumeIdOf(const std::string& root, unsigned long long devt) {
    // The UUID of the file system, as the service names volumes; a file
    // system without one (tmpfs) by its device number.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        struct fsuuid2 u;
        memset(&u, 0, sizeof u);
        int rc = ioctl(fd, FS_IOC_GETFSUUID, &u);
        close(fd);
        if (rc == 0 && u.len == 16) {
            static const char* const hex = "0123456789abcdef";
            std::string s;
            bool zero = true;
            for (unsigned i = 0; i < u.len; ++i) {
                s += hex[u.uuid[i] >> 4];
                s += hex[u.uuid[i] & 15];
                zero = zero && u.uuid[i] == 0;
            }
            if (!zero) return s;
        }
    }
    char b[40];
    snprintf(b, sizeof b, "dev-%llx", devt);
    return b;
}

}  // namespace feed
