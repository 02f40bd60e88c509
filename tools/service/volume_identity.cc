#include "tools/service/volume_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "tools/core/cli.h"
#include "tools/core/dblocation.h"

// The kernel's generic file-system UUID query (Linux 6.5), not yet in every
// libc's headers.
#ifndef FS_IOC_GETFSUUID
struct fsuuid2 {
    uint8_t len;
    uint8_t uuid[16];
};
#define FS_IOC_GETFSUUID _IOR(0x15, 0, struct fsuuid2)
#endif

namespace volid {
namespace {

// A record: "<creation> <ino>\n<V|A><folder>" (V: relative to the volume's
// root; A: absolute). The folder is the rest of the file, any bytes.
struct Rec {
    long long creation = 0;
    uint64_t ino = 0;
    bool onVolume = false;
    std::string where;
};

std::string RecordPath(const std::string& uuid) { return RecordFolder() + "/" + uuid; }

bool ValidUuid(const std::string& u) {
    if (u.size() != 32) return false;
    for (char c : u)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool ReadRec(const std::string& uuid, Rec* r) {
    int fd = open(RecordPath(uuid).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t nl = text.find('\n');
    if (nl == std::string::npos || nl + 1 >= text.size()) return false;
    unsigned long long ino = 0;
    if (sscanf(text.substr(0, nl).c_str(), "%lld %llu", &r->creation, &ino) != 2) return false;
    r->ino = ino;
    char kind = text[nl + 1];
    if (kind != 'V' && kind != 'A') return false;
    r->onVolume = kind == 'V';
    r->where = text.substr(nl + 2);
    return !r->where.empty();
}

bool WriteRec(const std::string& uuid, const Rec& r, std::string* why) {
    std::string dir = RecordFolder();
    std::string parent = dir.substr(0, dir.find_last_of('/'));
    mkdir(parent.c_str(), 0700);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = dir + ": " + cli::ErrnoText(errno);
        return false;
    }
    std::string path = RecordPath(uuid), tmp = path + ".tmp";
    std::string text = std::to_string(r.creation) + " " + std::to_string(r.ino) + "\n" + (r.onVolume ? "V" : "A") +
                       r.where;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = tmp + ": " + cli::ErrnoText(errno);
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    int err = errno;
    close(fd);
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *why = path + ": " + cli::ErrnoText(ok ? errno : err);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Where a record's folder is for a volume mounted at mountPoint now.
std::string Resolve(const Rec& r, const std::string& mountPoint) {
    if (!r.onVolume) return r.where;
    return (mountPoint == "/" ? "" : mountPoint) + "/" + r.where;
}

// Every record, by UUID.
std::vector<std::pair<std::string, Rec>> AllRecs() {
    std::vector<std::pair<std::string, Rec>> all;
    DIR* d = opendir(RecordFolder().c_str());
    if (!d) return all;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        Rec r;
        if (ValidUuid(name) && ReadRec(name, &r)) all.emplace_back(name, r);
    }
    closedir(d);
    return all;
}

// A free name beside folder for databases moved aside.
std::string AsideName(const std::string& folder, const std::string& tag) {
    size_t slash = folder.find_last_of('/');
    std::string base = (slash == std::string::npos ? std::string(".") : folder.substr(0, slash)) +
                       "/.dccatalog-aside-" + tag + "-" + std::to_string(time(nullptr));
    std::string name = base;
    struct stat sb;
    for (int i = 1; lstat(name.c_str(), &sb) == 0; ++i) name = base + "." + std::to_string(i);
    return name;
}

}  // namespace

std::string RecordFolder() { return dbloc::StateDir() + "/service/volumes"; }

std::string FsUuid(const std::string& mountPoint) {
    int fd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "";
    struct fsuuid2 u;
    memset(&u, 0, sizeof u);
    int rc = ioctl(fd, FS_IOC_GETFSUUID, &u);
    close(fd);
    if (rc != 0 || u.len == 0 || u.len > sizeof u.uuid) return "";
    static const char* const hex = "0123456789abcdef";
    std::string s;
    bool zero = true;
    for (unsigned i = 0; i < u.len; ++i) {
        s += hex[u.uuid[i] >> 4];
        s += hex[u.uuid[i] & 15];
        if (u.uuid[i]) zero = false;
    }
    // Only a 16-byte UUID names a file system; an all-zero one names none.
    if (zero || s.size() != 32) return "";
    return s;
}

bool ReadStamp(const std::string& folder, int busyMs, Stamp* st, std::string* why) {
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        *why = folder + ": " + cli::ErrnoText(errno);
        return false;
    }
    struct stat ds, fs;
    int ffd = -1;
    bool ok = fstat(dfd, &ds) == 0;
    if (ok && (ds.st_uid != 0 || (ds.st_mode & 022) != 0)) {
        *why = folder + " is not root's alone (owner " + std::to_string(ds.st_uid) + ", mode " +
               std::to_string(ds.st_mode & 07777) + ")";
        ok = false;
    }
    if (ok) {
        ffd = openat(dfd, ".db.qz", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (ffd < 0 || fstat(ffd, &fs) != 0) {
            *why = folder + "/.db.qz: " + cli::ErrnoText(errno);
            ok = false;
        } else if (!S_ISREG(fs.st_mode) || fs.st_uid != 0 || (fs.st_mode & 022) != 0) {
            *why = folder + "/.db.qz is not a file of root's alone";
            ok = false;
        }
    }
    close(dfd);
    if (!ok) {
        if (ffd >= 0) close(ffd);
        return false;
    }
    // The checks were made on the descriptor; SQLite opens by name, so the
    // name must still lead to that file once the row is read.
    std::string path = folder + "/.db.qz";
    sqlite3* db = nullptr;
    sqlite3_stmt* q = nullptr;
    long long full = 0;
    // Read-write (never created): a transaction that a killed run left is
    // rolled back here, as any later open would.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, busyMs);
        rc = sqlite3_prepare_v2(db, "SELECT FULL_SCAN, DB_CREATION_TIME FROM TIME", -1, &q, nullptr);
    }
    if (rc == SQLITE_OK && (rc = sqlite3_step(q)) == SQLITE_ROW) {
        full = sqlite3_column_int64(q, 0);
        st->creation = sqlite3_column_int64(q, 1);
        rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
        rc = SQLITE_CORRUPT;
    }
    if (rc != SQLITE_OK) *why = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_finalize(q);
    sqlite3_close(db);
    struct stat again;
    if (rc == SQLITE_OK && (lstat(path.c_str(), &again) != 0 || again.st_ino != fs.st_ino || again.st_dev != fs.st_dev)) {
        *why = path + " was replaced while it was read";
        rc = SQLITE_ERROR;
    }
    close(ffd);
    if (rc != SQLITE_OK) return false;
    if (full != 1 || st->creation <= 0) {
        *why = path + ": no full scan was completed";
        return false;
    }
    st->ino = fs.st_ino;
    st->dev = ds.st_dev;
    return true;
}

bool Record(const std::string& uuid, const std::string& mountPoint, const std::string& folder, int busyMs,
            std::string* why) {
    if (!ValidUuid(uuid)) {
        *why = "no file-system UUID";
        return false;
    }
    Stamp st;
    if (!ReadStamp(folder, busyMs, &st, why)) return false;
    Rec r, old;
    r.creation = st.creation;
    r.ino = st.ino;
    std::string prefix = mountPoint == "/" ? "/" : mountPoint + "/";
    r.onVolume = folder.compare(0, prefix.size(), prefix) == 0 && folder.size() > prefix.size();
    r.where = r.onVolume ? folder.substr(prefix.size()) : folder;
    if (ReadRec(uuid, &old) && old.creation == r.creation && old.ino == r.ino && old.onVolume == r.onVolume &&
        old.where == r.where)
        return true;
    return WriteRec(uuid, r, why);
}

Prepared Prepare(const std::string& mountPoint, uint64_t devt, const std::string& folder, bool rowIsNew) {
    Prepared p;
    std::string uuid = FsUuid(mountPoint);
    if (uuid.empty()) return p;
    Rec own;
    bool hasOwn = ReadRec(uuid, &own);
    struct stat sb;
    bool folderThere = lstat(folder.c_str(), &sb) == 0;

    if (hasOwn) {
        std::string from = Resolve(own, mountPoint);
        Stamp st;
        std::string why;
        bool match = ReadStamp(from, 0, &st, &why);
        if (match && (st.creation != own.creation || st.ino != own.ino)) {
            why = from + " holds other databases than the ones built for this file system";
            match = false;
        }
        // Databases on the volume itself must be on this very file system.
        if (match && own.onVolume && st.dev != devt) {
            why = from + " is not on the volume";
            match = false;
        }
        if (match && from == folder) {
            p.outcome = Outcome::kOwn;
            return p;
        }
        // Already where the row names them (a run killed between the move
        // and its record, or moved there by hand): its own all the same.
        Stamp here;
        std::string ignored;
        if (!match && from != folder && ReadStamp(folder, 0, &here, &ignored) && here.creation == own.creation &&
            here.ino == own.ino && (!own.onVolume || here.dev == devt)) {
            Record(uuid, mountPoint, folder, 0, &ignored);
            p.outcome = Outcome::kOwn;
            p.note = "its databases are in " + folder;
            return p;
        }
        if (match) {
            // The folder the new row names: whatever is there is moved aside
            // first (never deleted: it may be another volume's).
            // An empty folder (made ready for a full scan) simply goes.
            if (folderThere && S_ISDIR(sb.st_mode) && rmdir(folder.c_str()) == 0) folderThere = false;
            if (folderThere) {
                std::string aside = AsideName(folder, "unknown");
                if (rename(folder.c_str(), aside.c_str()) != 0) {
                    p.outcome = Outcome::kGone;
                    p.note = "its databases in " + from + " cannot be moved to " + folder + " (" + folder +
                             " is in the way and cannot be moved aside: " + cli::ErrnoText(errno) + ")";
                    return p;
                }
                for (auto& o : AllRecs())
                    if (!o.second.onVolume && o.second.where == folder) {
                        o.second.where = aside;
                        std::string ignored;
                        WriteRec(o.first, o.second, &ignored);
                    }
            }
            if (rename(from.c_str(), folder.c_str()) != 0) {
                p.outcome = Outcome::kGone;
                p.note = "its databases in " + from + " cannot be moved to " + folder + ": " + cli::ErrnoText(errno);
                return p;
            }
            // What arrived must be what was checked (the old place's parent
            // may be writable by others).
            Stamp moved;
            if (!ReadStamp(folder, 0, &moved, &why) || moved.ino != own.ino || moved.creation != own.creation) {
                std::string aside = AsideName(folder, "unknown");
                rename(folder.c_str(), aside.c_str());
                p.outcome = Outcome::kRefused;
                p.note = "the databases moved from " + from + " changed on the way; moved aside to " + aside;
                return p;
            }
            std::string ignored;
            Record(uuid, mountPoint, folder, 0, &ignored);
            p.outcome = Outcome::kOwn;
            p.note = "its databases are moved from " + from + " to " + folder;
            return p;
        }
        p.outcome = Outcome::kGone;
        p.note = "the databases built for this file system are gone (" + why + ")";
    }

    if (!folderThere) return p;
    Stamp st;
    std::string why;
    bool readable = ReadStamp(folder, 0, &st, &why);
    if (readable && !hasOwn) {
        // Another file system's by their creation time (a copy keeps it), or
        // recorded as another's in this very folder: not this one's. (An
        // inode number alone says nothing across file systems.)
        std::string owner;
        for (const auto& o : AllRecs())
            if (o.first != uuid &&
                (o.second.creation == st.creation || (!o.second.onVolume && o.second.where == folder)))
                owner = o.first;
        if (owner.empty() && !rowIsNew) {
            p.outcome = Outcome::kLegacy;
            return p;
        }
        why = owner.empty() ? "they are older than the volume's catalogue row"
                            : "they are those of the file system " + owner;
    }
    // A symbolic link, or a folder that is not root's alone, is the
    // database-folder check's to refuse: nothing in it is taken or moved.
    if (!S_ISDIR(sb.st_mode) || S_ISLNK(sb.st_mode) || sb.st_uid != 0 || (sb.st_mode & 022) != 0) return p;
    // Not this file system's: out of the way (renamed, never followed nor
    // deleted), so that the full scan builds new ones in a folder of its
    // own, and kept, so that their own volume can still take them back.
    if (!readable && faccessat(AT_FDCWD, (folder + "/.db.qz").c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0 &&
        faccessat(AT_FDCWD, (folder + "/.fid.qz").c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
        return p;  // no databases: nothing to keep
    std::string aside = AsideName(folder, readable ? std::to_string(st.creation) : "unknown");
    if (rename(folder.c_str(), aside.c_str()) != 0) {
        if (p.outcome != Outcome::kGone) p.outcome = Outcome::kRefused;
        p.note += std::string(p.note.empty() ? "" : "; ") + "the databases in " + folder + " are not taken (" + why +
                  ") and cannot be moved aside: " + cli::ErrnoText(errno);
        return p;
    }
    for (auto& o : AllRecs()) {
        std::string at = o.second.onVolume ? "" : o.second.where;
        if (at == folder) {
            o.second.where = aside;
            std::string ignored;
            WriteRec(o.first, o.second, &ignored);
        }
    }
    if (p.outcome != Outcome::kGone) p.outcome = Outcome::kRefused;
    p.note += std::string(p.note.empty() ? "" : "; ") + "the databases in " + folder + " are not taken (" + why +
              "); they are moved aside to " + aside;
    return p;
}

}  // namespace volid
