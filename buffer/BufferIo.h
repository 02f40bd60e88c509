// The file calls of the journal buffers, reached through one table so that a
// test can make a write short or fail, or a read fail, the way a full disk or
// a broken device would. Internal to the library (not exported); the table
// holds the plain POSIX calls unless a test swaps an entry, which it does
// only while no buffer is in use by other threads.
#pragma once

#include <sys/types.h>

#include <string>

class InMemoryBuffer;

struct BufferIo {
    int (*open)(const char* path, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* buf, size_t n);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    int (*close)(int fd);
    int (*fsync)(int fd);
};

// The table in use. Never null.
BufferIo& TheBufferIo();
// Puts the POSIX calls back.
void ResetBufferIo();

// Writes block b (whole, emptying it, or only its unread part when
// remainingOnly) to the swap file at path, created with the given permission
// bits. Throws UDCException "swap file open failed" (logged as "eRRoR --
// failed to open files[%s].errno[%d]" under fn) or the block's flush
// failure; a failed write removes the file. A failed close is returned
// through *closeErr (errno, 0 when closed). With sync the file is fsynced
// before it is closed; a failed sync removes the file as well and throws
// UDCException "swap file sync failed". Returns the bytes written.
int WriteBlockToSwap(const char* fn, const std::string& path, int mode, InMemoryBuffer* b,
                     bool remainingOnly, int* closeErr, bool sync = false);

// Makes the file or folder at path durable: opens it read-only (never
// following a final symlink) and fsyncs it. Throws UDCException UDCE_SYSTEM
// with message (logged as "eRRoR -- fsync failed for[%s]. errno[%d]" under
// fn) when either call fails.
void SyncPath(const char* fn, const std::string& path, const char* message);
