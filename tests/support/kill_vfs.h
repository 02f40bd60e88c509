// A SQLite VFS for crash tests: it wraps the default VFS, counts the calls
// that change files (xWrite, xTruncate, xSync, xDelete, and xOpen of a file
// that does not exist yet) once armed, and ends the process with _exit
// before the Nth of them. Meant for a forked child only: the parent's
// SQLite keeps its own default VFS.
#pragma once

namespace dctest {

// Exit status of a process that the VFS ended.
constexpr int kKilledByVfs = 77;

// Registers the counting VFS as the default. Call once, in the child,
// before any database is opened. Returns false when SQLite refused it.
bool InstallKillVfs();
// Starts counting from zero; the process ends just before the nth
// file-changing call (n >= 1). 0 disarms.
void ArmKillVfs(int n);
// File-changing calls counted since the last ArmKillVfs.
int KillVfsCount();

}  // namespace dctest
