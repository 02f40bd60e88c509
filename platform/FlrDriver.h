// Filter-driver client: gives the fsf_fid of a path. Here the identifier is
// the entry's kernel file handle (name_to_handle_at, final symlink not
// followed) packed with its type and length (docs/identifiers.md), so it can
// be reopened with open_by_handle_at and agrees with what fanotify reports.
#pragma once

#include <sys/types.h>

#include "base/fsf_fid.h"
#include "platform/dc_export.h"

// Packs a kernel file handle; false when it does not fit in 24 bytes.
DC_EXPORT bool PackFileHandle(int handleType, const unsigned char* handle, unsigned int handleBytes,
                              fsf_fid* out);
// Unpacks into a struct file_handle buffer of at least 8 + 24 bytes;
// false when the identifier does not hold a packed handle.
DC_EXPORT bool UnpackFileHandle(const fsf_fid& fid, void* fileHandleBuf, unsigned int bufSize);
// Identifier of the entry `name` relative to directory descriptor dirfd
// (AT_FDCWD for a path). 0 on success, else an errno value (EOVERFLOW when the
// handle does not fit).
DC_EXPORT int FidAt(int dirfd, const char* name, fsf_fid* out);

class DC_EXPORT FlrDriver {
public:
    // Throws QzException (code: errno) when the path has no handle or the
    // handle does not fit; the message names the path and the cause.
    fsf_fid getFID(const char* path, bool followLink);
};
