// The counting VFS of kill_vfs.h: every method forwards to the wrapped
// default VFS and its files; the file-changing ones count first.
#include "tests/support/kill_vfs.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

namespace dctest {
namespace {

// Puts a shim between SQLite and its default VFS so that a process can die at a chosen file
// change. InstallKillVfs saves the default in g_base and registers g_vfs in front of it; Open then
// pairs each SQLite file handle with a real one, which the file methods reach through Real. Write,
// Truncate, Sync, Delete and opens that create a file pass through Count before they are
// forwarded. The counters are process-wide, so changes to databases and journals add up in one
// sequence.
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;
int g_armedAt = 0;
int g_count = 0;

// SQLite allocates szOsFile bytes per handle and knows only the leading sqlite3_file. The wrapped
// VFS's handle occupies the bytes after this struct, so one allocation holds both and Close has no
// memory to free.
struct ShimFile {
    sqlite3_file base;     // first: SQLite sees this
    sqlite3_file* real;    // the wrapped file, right after this struct
};

void Count() {
    if (g_armedAt <= 0) return;
    // With g_armedAt at 3, two changes are forwarded and the third ends the process before it
    // reaches the real file. _exit runs no atexit handlers or destructors, so SQLite gets no
    // chance to roll back or close its files.
    if (++g_count >= g_armedAt) _exit(kKilledByVfs);
}

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int Close(sqlite3_file* f) {
    sqlite3_file* r = Real(f);
    int rc = r->pMethods ? r->pMethods->xClose(r) : SQLITE_OK;
    return rc;
}
int Read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), p, n, o); }
int Write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    Count();
    return Real(f)->pMethods->xWrite(Real(f), p, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    Count();
    return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
    Count();
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); }
int Lock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int Unlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
    return Real(f)->pMethods->xShmMap(Real(f), pg, sz, extend, pp);
}
int ShmLock(sqlite3_file* f, int off, int n, int flags) { return Real(f)->pMethods->xShmLock(Real(f), off, n, flags); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** pp) { return Real(f)->pMethods->xFetch(Real(f), o, n, pp); }
int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); }

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    ShimFile* s = reinterpret_cast<ShimFile*>(f);
    s->real = reinterpret_cast<sqlite3_file*>(s + 1);
    // SQLite calls xClose after a failed open only when pMethods is set, so it starts null and is
    // filled in once the real handle has methods.
    s->base.pMethods = nullptr;
    // Checked before the real open, which would create the file and hide that it was missing.
    // Temporary files with a null name are not counted here.
    if (name && (flags & SQLITE_OPEN_CREATE) && access(name, F_OK) != 0) Count();
    int rc = g_base->xOpen(g_base, name, s->real, flags, outFlags);
    if (s->real->pMethods) {
        const sqlite3_io_methods* m = s->real->pMethods;
        // The table is filled up to xUnfetch, which belongs to version 3, so a higher version is
        // not passed on; a lower one keeps SQLite from calling methods the real file lacks.
        g_methods.iVersion = m->iVersion < 3 ? m->iVersion : 3;
        s->base.pMethods = &g_methods;
    }
    return rc;
}
int Delete(sqlite3_vfs*, const char* name, int syncDir) {
    Count();
    return g_base->xDelete(g_base, name, syncDir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_base->xFullPathname(g_base, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void DlError(sqlite3_vfs*, int n, char* msg) { g_base->xDlError(g_base, n, msg); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_base->xDlSym(g_base, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int CurrentTime(sqlite3_vfs*, double* t) { return g_base->xCurrentTime(g_base, t); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return g_base->xCurrentTimeInt64(g_base, t); }

}  // namespace

bool InstallKillVfs() {
    if (g_base) return true;
    // Looked up before registering: afterwards the default would be this shim, and forwarding
    // would recurse without end.
    g_base = sqlite3_vfs_find(nullptr);
    if (!g_base) return false;
    memset(&g_vfs, 0, sizeof g_vfs);
    // Version 2 ends with xCurrentTimeInt64; the system call hooks of version 3 are not offered.
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = "dctest-kill";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    memset(&g_methods, 0, sizeof g_methods);
    g_methods.xClose = Close;
    g_methods.xRead = Read;
    g_methods.xWrite = Write;
    g_methods.xTruncate = Truncate;
    g_methods.xSync = Sync;
    g_methods.xFileSize = FileSize;
    g_methods.xLock = Lock;
    g_methods.xUnlock = Unlock;
    g_methods.xCheckReservedLock = CheckReservedLock;
    g_methods.xFileControl = FileControl;
    g_methods.xSectorSize = SectorSize;
    g_methods.xDeviceCharacteristics = DeviceCharacteristics;
    g_methods.xShmMap = ShmMap;
    g_methods.xShmLock = ShmLock;
    g_methods.xShmBarrier = ShmBarrier;
    g_methods.xShmUnmap = ShmUnmap;
    g_methods.xFetch = Fetch;
    g_methods.xUnfetch = Unfetch;
    // The 1 makes it the default, so databases opened without a VFS name go through it.
    return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

// The count restarts on each call, so setup work done earlier does not use up n.
void ArmKillVfs(int n) {
    g_count = 0;
    g_armedAt = n;
}

// Stays at zero while disarmed; to measure how many changes a run makes, arm with an n larger than
// that total.
int KillVfsCount() { return g_count; }

}  // namespace dctest
