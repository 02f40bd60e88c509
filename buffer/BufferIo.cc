// The file-call table of the journal buffers, filled with the POSIX calls.
#include "buffer/BufferIo.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Wraps the POSIX file calls in plain functions and keeps their addresses in one shared table,
// which callers reach by reference and can restore to these entries.
int PosixOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t PosixRead(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t PosixWrite(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int PosixClose(int fd) { return ::close(fd); }
int PosixFsync(int fd) { return ::fsync(fd); }

BufferIo g_io = {PosixOpen, PosixRead, PosixWrite, PosixClose, PosixFsync};

}  // namespace

BufferIo& TheBufferIo() { return g_io; }

// Assigns into the same object, so references obtained earlier from TheBufferIo stay valid.
void ResetBufferIo() { g_io = BufferIo{PosixOpen, PosixRead, PosixWrite, PosixClose, PosixFsync}; }
