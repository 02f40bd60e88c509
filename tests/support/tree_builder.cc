// Tree builder, real scan and row readers for database tests.
#include "tests/support/tree_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "dc/db_access.h"
#include "platform/FlrDriver.h"
#include "tests/support/fixtures.h"

namespace dctest {

namespace {
// Lays out a real directory tree, loads it into an open DCSqliteDB as a full scan would, and reads
// table rows back as plain structs that tests can compare. Build recurses through the folders,
// while ScanTree and ListTree use a queue and lstat, so symbolic links are recorded but not
// followed. ScanTree depends on order: a folder's row must exist before its entries are inserted,
// because their parent key is the row id that insert produced. File system failures end in Fail,
// which adds the strerror text; SQLite failures to open or prepare throw the same exception type.
[[noreturn]] void Fail(const char* what, const std::string& path) {
    throw std::runtime_error(std::string(what) + " " + path + ": " + strerror(errno));
}

// Counts the entries below dir but not dir itself; the caller counts a sub-folder just before
// recursing. With depth 1, two sub-folders, three files and hard links, the root adds 4 names, the
// sub-folders 2, and their contents 2 * 4, so count ends at 14.
void Build(const std::string& dir, const TreeShape& s, int level, size_t* count) {
    // An existing folder is accepted, so root may already have been made by the caller.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir", dir);
    for (int i = 0; i < s.filesPerFolder; ++i) {
        WriteFile(dir + "/f" + std::to_string(i), std::string(static_cast<size_t>(i), 'x'));
        ++*count;
    }
    if (s.hardLinks && s.filesPerFolder > 0) {
        std::string a = dir + "/f0", b = dir + "/link0";
        if (link(a.c_str(), b.c_str()) != 0) Fail("link", b);
        ++*count;
    }
    // The root is level 0, so depth 2 creates folders on levels 1 and 2, and depth 0 creates none.
    if (level < s.depth) {
        for (int i = 0; i < s.foldersPerFolder; ++i) {
            ++*count;
            Build(dir + "/d" + std::to_string(i), s, level + 1, count);
        }
    }
}
}  // namespace

size_t BuildTree(const std::string& root, const TreeShape& shape) {
    size_t count = 0;
    Build(root, shape, 0, &count);
    if (shape.symlink) {
        std::string p = root + "/sym";
        // The target is stored as relative text and resolves to f0 beside the link. symlink does
        // not check it, so the call also works when the shape has no files.
        if (symlink("f0", p.c_str()) != 0) Fail("symlink", p);
        ++count;
    }
    if (shape.fifo) {
        std::string p = root + "/fifo";
        if (mkfifo(p.c_str(), 0644) != 0) Fail("mkfifo", p);
        ++count;
    }
    return count;
}

ScanStats ScanTree(DCSqliteDB* db, const std::string& root) {
    FlrDriver driver;
    ScanStats stats;
    StatFidName_s rec;
    if (lstat(root.c_str(), &rec.stat) != 0) Fail("lstat", root);
    rec.fid = driver.getFID(root.c_str(), false);
    rec.name = root;
    db->Insert(&rec, 0, 1);
    ++stats.folders;
    std::deque<std::pair<std::string, unsigned long long>> queue;
    // The row id must be read straight after the folder's own insert, before another insert
    // replaces it. It travels with the path and becomes the parent key of that folder's entries.
    queue.emplace_back(root, db->FilesHandle()->LastInsertRowId());
    while (!queue.empty()) {
        auto [dir, inode] = queue.front();
        queue.pop_front();
        DIR* d = opendir(dir.c_str());
        if (!d) Fail("opendir", dir);
        // Names are collected first so that the directory handle is closed before any lstat can
        // throw, and only one handle is open at a time.
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        }
        closedir(d);
        for (const std::string& n : names) {
            std::string path = dir + "/" + n;
            if (lstat(path.c_str(), &rec.stat) != 0) Fail("lstat", path);
            rec.fid = driver.getFID(path.c_str(), false);
            rec.name = n;
            // rec.stat comes from lstat, so a link to a folder takes the other branch and cannot
            // lead the walk into a loop.
            if (S_ISDIR(rec.stat.st_mode)) {
                db->Insert(&rec, inode, 1);
                ++stats.folders;
                queue.emplace_back(path, db->FilesHandle()->LastInsertRowId());
            } else {
                db->Insert(&rec, inode, 7);
                ++stats.others;
            }
        }
    }
    return stats;
}

// Compares all fifteen columns, so rows that differ only in a time are unequal.
bool FilesRow::operator==(const FilesRow& o) const {
    return inode == o.inode && fidRowId == o.fidRowId && pinode == o.pinode && mode == o.mode &&
           nlink == o.nlink && uid == o.uid && gid == o.gid && size == o.size &&
           blocks == o.blocks && atime == o.atime && mtime == o.mtime && ctime == o.ctime &&
           time == o.time && fileType == o.fileType && name == o.name;
}

namespace {
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db));
    return s;
}

sqlite3* OpenReadOnly(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must still be
        // closed.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path);
    }
    return db;
}
}  // namespace

std::vector<FilesRow> ReadFilesRows(sqlite3* db) {
    sqlite3_stmt* s = Prepare(db,
                              "SELECT INODE,FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,"
                              "ATIME,MTIME,CTIME,TIME,FILE_TYPE,NAME FROM FILES ORDER BY INODE");
    std::vector<FilesRow> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
        FilesRow r;
        // The pointers follow the order of the SELECT list: columns 0 to 13 are integers and
        // column 14 is NAME. A change to either list must be made in both.
        long long* f[] = {&r.inode, &r.fidRowId, &r.pinode, &r.mode,  &r.nlink,
                          &r.uid,   &r.gid,      &r.size,   &r.blocks, &r.atime,
                          &r.mtime, &r.ctime,    &r.time,   &r.fileType};
        for (int i = 0; i < 14; ++i) *f[i] = sqlite3_column_int64(s, i);
        const unsigned char* t = sqlite3_column_text(s, 14);
        if (t) r.name.assign(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, 14));
        rows.push_back(r);
    }
    sqlite3_finalize(s);
    return rows;
}

std::vector<FidsRow> ReadFidsRows(sqlite3* db) {
    sqlite3_stmt* s = Prepare(db,
                              "SELECT FIDS_ROWID,FILES_ROWID,SEQNUM,RESCAN,FID1,FID2,FID3,FID4 "
                              "FROM FIDS ORDER BY FIDS_ROWID");
    std::vector<FidsRow> rows;
    while (sqlite3_step(s) == SQLITE_ROW) {
        FidsRow r;
        r.fidsRowId = sqlite3_column_int64(s, 0);
        r.filesRowId = sqlite3_column_int64(s, 1);
        r.seqNum = sqlite3_column_int64(s, 2);
        r.rescan = sqlite3_column_int64(s, 3);
        unsigned long long ints[4];
        // The cast keeps the 64 bits as they are, so a column stored as -1 becomes the value with
        // all bits set.
        for (int i = 0; i < 4; ++i) ints[i] = static_cast<unsigned long long>(sqlite3_column_int64(s, 4 + i));
        GetBlobForInt(ints, &r.fid);
        rows.push_back(r);
    }
    sqlite3_finalize(s);
    return rows;
}

std::vector<FilesRow> ReadFilesRows(const std::string& dbPath) {
    sqlite3* db = OpenReadOnly(dbPath);
    auto rows = ReadFilesRows(db);
    sqlite3_close(db);
    return rows;
}

std::vector<FidsRow> ReadFidsRows(const std::string& fidDbPath) {
    sqlite3* db = OpenReadOnly(fidDbPath);
    auto rows = ReadFidsRows(db);
    sqlite3_close(db);
    return rows;
}

long long QueryInt(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = Prepare(db, sql.c_str());
    long long v = -1;
    if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
}

// The map sorts by path, so the result does not depend on the order in which readdir returns
// names.
std::map<std::string, struct stat> ListTree(const std::string& root) {
    std::map<std::string, struct stat> out;
    std::deque<std::string> queue{root};
    while (!queue.empty()) {
        std::string p = queue.front();
        queue.pop_front();
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) Fail("lstat", p);
        out[p] = st;
        if (!S_ISDIR(st.st_mode)) continue;
        DIR* d = opendir(p.c_str());
        if (!d) Fail("opendir", p);
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                queue.push_back(p + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

}  // namespace dctest
