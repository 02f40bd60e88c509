// Identifiers from kernel file handles. Packing (docs/identifiers.md):
//   byte 0      handle_bytes (1..22)
//   byte 1      handle_type, low 8 bits
//   bytes 2..   f_handle, handle_bytes bytes
//   rest        zero
// Handle types above 255 and handles over 22 bytes do not fit and are refused.
#include "platform/FlrDriver.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/UDCException.h"

namespace {
// Fetches kernel file handles and converts them to and from 24-byte identifiers. FidAt and
// FlrDriver::getFID both go through HandleAt, which asks the kernel and passes the result to
// PackFileHandle; the first returns an errno value, the second throws. UnpackFileHandle goes the
// other way under the same limit, which is the 24 bytes less the two header bytes.
constexpr unsigned int kMaxHandleBytes = 22;
}

bool PackFileHandle(int handleType, const unsigned char* handle, unsigned int handleBytes,
                    fsf_fid* out) {
    if (handleBytes == 0 || handleBytes > kMaxHandleBytes || handleType < 0 || handleType > 255)
        return false;
    // Clearing the tail makes equal handles give byte-equal identifiers: an 8-byte handle fills
    // bytes 0 to 9, and 10 to 23 stay zero.
    std::memset(out->bytes, 0, sizeof out->bytes);
    out->bytes[0] = static_cast<unsigned char>(handleBytes);
    out->bytes[1] = static_cast<unsigned char>(handleType);
    std::memcpy(out->bytes + 2, handle, handleBytes);
    return true;
}

bool UnpackFileHandle(const fsf_fid& fid, void* fileHandleBuf, unsigned int bufSize) {
    unsigned int n = fid.bytes[0];
    // The length comes from the identifier itself, so it is checked before it serves as a copy
    // size. An all-zero identifier has length 0 and is refused.
    if (n == 0 || n > kMaxHandleBytes || bufSize < sizeof(struct file_handle) + n) return false;
    auto* fh = static_cast<struct file_handle*>(fileHandleBuf);
    fh->handle_bytes = n;
    fh->handle_type = fid.bytes[1];
    std::memcpy(fh->f_handle, fid.bytes + 2, n);
    return true;
}

namespace {
// name_to_handle_at into a packed identifier; 0 or an errno value.
int HandleAt(int dirfd, const char* name, int flags, fsf_fid* out) {
    // The raw member reserves room for the handle bytes that follow the struct, with the struct's
    // alignment.
    union {
        struct file_handle fh;
        unsigned char raw[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } buf;
    // In: the room available. Out: the real length of the handle.
    buf.fh.handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    // Without a name the handle is that of dirfd itself, which the kernel allows only with this
    // flag.
    if (name == nullptr || *name == '\0') flags |= AT_EMPTY_PATH;
    if (name_to_handle_at(dirfd, name ? name : "", &buf.fh, &mountId, flags) != 0) return errno;
    if (!PackFileHandle(buf.fh.handle_type, buf.fh.f_handle, buf.fh.handle_bytes, out))
        return EOVERFLOW;
    return 0;
}
}  // namespace

int FidAt(int dirfd, const char* name, fsf_fid* out) { return HandleAt(dirfd, name, 0, out); }

fsf_fid FlrDriver::getFID(const char* path, bool followLink) {
    fsf_fid fid;
    int rc = HandleAt(AT_FDCWD, path, followLink ? AT_SYMLINK_FOLLOW : 0, &fid);
    if (rc != 0) {
        std::string msg = std::string("cannot get the file identifier of ") + path + ": " +
                          (rc == EOVERFLOW ? "the file handle does not fit in 24 bytes"
                                           : strerror(rc));
        throw QzException("FlrDriver :: getFID", msg, "FlrDriver", __LINE__, rc);
    }
    return fid;
}
