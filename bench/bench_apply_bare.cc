// The anchor of bench/apply_bench.sh: applies the records of a swap file to a
// volume's two databases with bare prepared SQLite statements, one
// transaction per database, making the row changes `dccatalog apply` makes
// (the same columns and values; TIME where the library writes the current
// time gets the current time here too). No logging, no statistics, no error
// texts: the least work SQLite needs for the same rows.
//
// usage: bench_apply_bare DBFOLDER FILE    prints "applied N records"
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "dc/db_access.h"
#include "dc/fid_ops.h"
#include "jrn/flr_jrn.h"

namespace {

typedef unsigned long long ull;
typedef long long ll;

[[noreturn]] void Die(sqlite3* db, const char* what) {
    fprintf(stderr, "bench_apply_bare: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
    exit(1);
}

class Bare {
public:
    explicit Bare(const std::string& folder) {
        Open(folder + "/.db.qz", &files_);
        Open(folder + "/.fid.qz", &fids_);
        lookup_ = Prep(fids_, "SELECT FIDS_ROWID,FILES_ROWID FROM FIDS WHERE FID1=?1 AND FID2=?2 AND FID3=?3 AND FID4=?4");
        insFile_ = Prep(files_,
                        "INSERT INTO FILES (PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,TIME,"
                        "FILE_TYPE,NAME,FID_ROWID) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
        insFid_ = Prep(fids_, "INSERT INTO FIDS (FILES_ROWID,SEQNUM,RESCAN,FID1,FID2,FID3,FID4) VALUES (?1,0,0,?2,?3,?4,?5)");
        fixFidRow_ = Prep(files_, "UPDATE FILES SET FID_ROWID=?1 WHERE INODE=?2");
        delFile_ = Prep(files_, "DELETE FROM FILES WHERE INODE=?1");
        delFid_ = Prep(fids_, "DELETE FROM FIDS WHERE FIDS_ROWID=?1");
        nlink_ = Prep(files_, "UPDATE FILES SET NLINK=?1,CTIME=?2,TIME=?2 WHERE INODE=?3");
        ctime_ = Prep(files_, "UPDATE FILES SET CTIME=?1,TIME=?1 WHERE INODE=?2");
        atime_ = Prep(files_, "UPDATE FILES SET ATIME=?1 WHERE INODE=?2");
        row_ = Prep(files_, "SELECT PINODE,NAME,FILE_TYPE,FID_ROWID FROM FILES WHERE INODE=?1");
        stat_ = Prep(files_, "SELECT MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME FROM FILES WHERE INODE=?1");
        rename_ = Prep(files_, "UPDATE FILES SET PINODE=?1,CTIME=?2,TIME=?2,NAME=?3 WHERE INODE=?4");
        stampBelow_ = Prep(files_, "UPDATE FILES SET TIME=?1 WHERE PINODE=?2");
        subFolders_ = Prep(files_, "SELECT INODE FROM FILES WHERE PINODE=?1 AND FILE_TYPE=1");
        openTime_ = time(nullptr);
    }
    ~Bare() {
        for (sqlite3_stmt* s : {lookup_, insFile_, insFid_, fixFidRow_, delFile_, delFid_, nlink_, ctime_, atime_, row_,
                                stat_, rename_, stampBelow_, subFolders_})
            sqlite3_finalize(s);
        for (sqlite3_stmt* s : setAttr_) sqlite3_finalize(s);
        for (sqlite3* d : {files_, fids_}) {
            if (sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Die(d, "COMMIT");
            sqlite3_close(d);
        }
    }

    // False for a command that changes no row.
    bool Apply(const FlrJrnCommandRaw& c) {
        const ll stamp = (ll)(uint32_t)c.timestamp;
        switch (c.cmd) {
            case FLR_JRN_CREATE: {
                const FlrJrnCreateRaw& r = c.u.create;
                NewRow(r.par_fid, r.fid, r.short_name, r.mode, 1, r.uid, r.gid, 0, 0, r.atime.tv_sec, r.mtime.tv_sec,
                       r.mtime.tv_sec, GetFileType(r.mode));
                return true;
            }
            case FLR_JRN_MKDIR: {
                const FlrJrnMkDirRaw& r = c.u.mkdir;
                NewRow(r.par_fid, r.fid, r.short_name, r.mode, 2, r.uid, r.gid, 0, 0, r.atime.tv_sec, r.mtime.tv_sec,
                       r.mtime.tv_sec, 1);
                return true;
            }
            case FLR_JRN_SETATTR: SetAttr(c.u.setattr, stamp); return true;
            case FLR_JRN_REMOVE: Remove(c.u.remove, stamp); return true;
            case FLR_JRN_RMDIR: {
                ull filesRow = 0, fidsRow = 0;
                Rows(c.u.rmdir.dir_fid, &filesRow, &fidsRow);
                Key(delFile_, filesRow);
                Key(delFid_, fidsRow);
                return true;
            }
            case FLR_JRN_LINK: Link(c.u.link, stamp); return true;
            case FLR_JRN_SYMLINK: {
                const FlrJrnSymLinkRaw& r = c.u.symlink;
                NewRow(r.dst_par_fid, r.dst_fid, r.dst_short_name, 0xA1FF, 1, r.uid, r.gid, (ll)strlen(r.src_name), 0,
                       stamp, stamp, stamp, 2);
                return true;
            }
            case FLR_JRN_RENAME: Rename(c.u.rename, stamp); return true;
            case FLR_JRN_SET_ACL: Ctime(c.u.set_acl.fid, stamp); return true;
            case FLR_JRN_SETXATTR:
            case FLR_JRN_SETXATTR_AIX: Ctime(c.u.setxattr.fid, stamp); return true;
            case FLR_JRN_RMXATTR:
            case FLR_JRN_RMXATTR_AIX: Ctime(c.u.rmxattr.fid, stamp); return true;
            default: return false;
        }
    }

private:
    static void Open(const std::string& path, sqlite3** db) {
        if (sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            Die(*db, path.c_str());
        // The library's handle uses the same cache.
        for (const char* q : {"PRAGMA cache_size=-65536", "PRAGMA temp_store=MEMORY", "BEGIN IMMEDIATE"})
            if (sqlite3_exec(*db, q, nullptr, nullptr, nullptr) != SQLITE_OK) Die(*db, q);
    }
    static sqlite3_stmt* Prep(sqlite3* d, const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(d, sql, -1, &s, nullptr) != SQLITE_OK) Die(d, sql);
        return s;
    }
    static void Run(sqlite3_stmt* s) {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) Die(sqlite3_db_handle(s), "step");
        sqlite3_reset(s);
    }
    static void Key(sqlite3_stmt* s, ull key) {
        sqlite3_bind_int64(s, 1, (ll)key);
        Run(s);
    }
    void BindFid(sqlite3_stmt* s, int first, const fsf_fid& fid) {
        ull ints[4];
        ull* p = ints;
        GetIntForBlob(&fid, &p);
        for (int i = 0; i < 4; ++i) sqlite3_bind_int64(s, first + i, (ll)ints[i]);
    }
    // The identifier's rows: FILES keys in order, and the last row's keys.
    int Rows(const fsf_fid& fid, ull* filesRow, ull* fidsRow, std::vector<ull>* all = nullptr) {
        BindFid(lookup_, 1, fid);
        int n = 0;
        while (sqlite3_step(lookup_) == SQLITE_ROW) {
            ++n;
            if (fidsRow) *fidsRow = (ull)sqlite3_column_int64(lookup_, 0);
            ull f = (ull)sqlite3_column_int64(lookup_, 1);
            if (filesRow) *filesRow = f;
            if (all) all->push_back(f);
        }
        sqlite3_reset(lookup_);
        return n;
    }
    ull Parent(const fsf_fid& fid) {
        ull p = 0;
        Rows(fid, &p, nullptr);
        return p;
    }
    void NewRow(const fsf_fid& parFid, const fsf_fid& fid, const char* name, unsigned mode, unsigned nlink, ull uid,
                ull gid, ll size, ll blocks, ll atime, ll mtime, ll ctime, int type) {
        NewRowUnder(Parent(parFid), fid, name, mode, nlink, uid, gid, size, blocks, atime, mtime, ctime, type);
    }
    void NewRowUnder(ull parent, const fsf_fid& fid, const char* name, unsigned mode, unsigned nlink, ull uid, ull gid,
                     ll size, ll blocks, ll atime, ll mtime, ll ctime, int type) {
        const ull expected = (ull)sqlite3_last_insert_rowid(fids_) + 1;
        ll changed = mtime > ctime ? mtime : ctime;
        if ((ull)changed < (ull)openTime_) changed = time(nullptr);
        sqlite3_stmt* s = insFile_;
        sqlite3_bind_int64(s, 1, (ll)parent);
        sqlite3_bind_int(s, 2, (int)mode);
        sqlite3_bind_int(s, 3, (int)nlink);
        sqlite3_bind_int64(s, 4, (ll)(uint32_t)uid);
        sqlite3_bind_int64(s, 5, (ll)(uint32_t)gid);
        sqlite3_bind_int64(s, 6, size);
        sqlite3_bind_int64(s, 7, blocks);
        sqlite3_bind_int64(s, 8, atime);
        sqlite3_bind_int64(s, 9, mtime);
        sqlite3_bind_int64(s, 10, ctime);
        sqlite3_bind_int64(s, 11, changed);
        sqlite3_bind_int(s, 12, type);
        sqlite3_bind_text(s, 13, name, -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 14, (ll)expected);
        Run(s);
        const ull filesKey = (ull)sqlite3_last_insert_rowid(files_);
        sqlite3_bind_int64(insFid_, 1, (ll)filesKey);
        BindFid(insFid_, 2, fid);
        Run(insFid_);
        const ull actual = (ull)sqlite3_last_insert_rowid(fids_);
        if (actual != expected) {
            sqlite3_bind_int64(fixFidRow_, 1, (ll)actual);
            sqlite3_bind_int64(fixFidRow_, 2, (ll)filesKey);
            Run(fixFidRow_);
        }
    }
    // One statement per shape of the SET list, as the library builds them.
    void SetAttr(const FlrJrnSetAttrRaw& r, ll stamp) {
        std::vector<ull> rows;
        if (Rows(r.fid, nullptr, nullptr, &rows) == 0) return;
        const bool other = r.mode_valid || r.uid_valid || r.gid_valid || r.size_valid || r.blocks_valid;
        if (!other && !r.mtime_valid && !r.ctime_valid) {
            for (ull row : rows) {
                sqlite3_bind_int64(atime_, 1, (ll)r.atime.tv_sec);
                Key2(atime_, row);
            }
            return;
        }
        const bool utime = r.mtime_valid == 1 && !other && (ll)r.mtime.tv_sec < stamp;
        unsigned shape = (r.mode_valid == 1) | (r.uid_valid == 1) << 1 | (r.gid_valid == 1) << 2 |
                         (r.atime_valid == 1) << 3 | (r.mtime_valid == 1) << 4 | (r.ctime_valid == 1) << 5 |
                         (r.ctime_valid != 1 && other) << 6 | (r.size_valid == 1) << 7 | (r.blocks_valid == 1) << 8;
        if (utime) shape |= r.ctime_valid != 1 ? 1u << 9 : 1u << 10;
        if (setAttr_.size() <= shape) setAttr_.resize(shape + 1, nullptr);
        sqlite3_stmt*& s = setAttr_[shape];
        if (!s) {
            std::string q = "UPDATE FILES SET ";
            if (shape & 1) q += "MODE=?1,";
            if (shape & 2) q += "UID=?2,";
            if (shape & 4) q += "GID=?3,";
            if (shape & 8) q += "ATIME=?4,";
            if (shape & 16) q += "MTIME=?5,";
            if (shape & 96) q += "CTIME=?6,";
            if (shape & 128) q += "SIZE=?7,";
            if (shape & 256) q += "BLOCKSUSED=?8,";
            if (shape & 512) q += "CTIME=?9 WHERE INODE=?10";
            else if (shape & 1024) q += "NLINK=NLINK WHERE INODE=?10";
            else q += "TIME=?9 WHERE INODE=?10";
            s = Prep(files_, q.c_str());
        }
        for (ull row : rows) {
            if (shape & 1) sqlite3_bind_int64(s, 1, (ll)r.mode);
            if (shape & 2) sqlite3_bind_int64(s, 2, (ll)r.uid);
            if (shape & 4) sqlite3_bind_int64(s, 3, (ll)r.gid);
            if (shape & 8) sqlite3_bind_int64(s, 4, (ll)r.atime.tv_sec);
            if (shape & 16) sqlite3_bind_int64(s, 5, (ll)r.mtime.tv_sec);
            if (shape & 32) sqlite3_bind_int64(s, 6, (ll)r.ctime.tv_sec);
            if (shape & 64) sqlite3_bind_int64(s, 6, stamp);
            if (shape & 128) sqlite3_bind_int64(s, 7, (ll)r.size);
            if (shape & 256) sqlite3_bind_int64(s, 8, (ll)r.blocks);
            if (shape & 512) sqlite3_bind_int64(s, 9, stamp);
            else if (!(shape & 1024)) sqlite3_bind_int64(s, 9, (ll)time(nullptr));
            sqlite3_bind_int64(s, 10, (ll)row);
            Run(s);
        }
    }
    static void Key2(sqlite3_stmt* s, ull key) {
        sqlite3_bind_int64(s, 2, (ll)key);
        Run(s);
    }
    void Ctime(const fsf_fid& fid, ll stamp) {
        std::vector<ull> rows;
        Rows(fid, nullptr, nullptr, &rows);
        for (ull row : rows) {
            sqlite3_bind_int64(ctime_, 1, stamp);
            Key2(ctime_, row);
        }
    }
    void SetNlink(const std::vector<ull>& rows, ull except, unsigned nlink, ll stamp) {
        for (ull row : rows) {
            if (row == except) continue;
            sqlite3_bind_int(nlink_, 1, (int)nlink);
            sqlite3_bind_int64(nlink_, 2, stamp);
            sqlite3_bind_int64(nlink_, 3, (ll)row);
            Run(nlink_);
        }
    }
    // The row of `rows` under `parent` named `name`; 0 when none.
    ull Named(const std::vector<ull>& rows, ull parent, const char* name, ull* fidRow, int* type) {
        for (ull row : rows) {
            sqlite3_bind_int64(row_, 1, (ll)row);
            bool hit = false;
            if (sqlite3_step(row_) == SQLITE_ROW) {
                const char* n = (const char*)sqlite3_column_text(row_, 1);
                hit = (ull)sqlite3_column_int64(row_, 0) == parent && n && strcmp(n, name) == 0;
                if (hit) {
                    if (type) *type = sqlite3_column_int(row_, 2);
                    if (fidRow) *fidRow = (ull)sqlite3_column_int64(row_, 3);
                }
            }
            sqlite3_reset(row_);
            if (hit) return row;
        }
        return 0;
    }
    void Remove(const FlrJrnRemoveRaw& r, ll stamp) {
        if (r.nlink == 0) {
            ull filesRow = 0, fidsRow = 0;
            Rows(r.file_fid, &filesRow, &fidsRow);
            Key(delFile_, filesRow);
            Key(delFid_, fidsRow);
            return;
        }
        const ull parent = Parent(r.par_fid);
        std::vector<ull> rows;
        Rows(r.file_fid, nullptr, nullptr, &rows);
        ull fidRow = 0;
        const ull row = Named(rows, parent, r.short_name, &fidRow, nullptr);
        if (row == 0) Die(nullptr, "REMOVE of a name that has no row");
        Key(delFile_, row);
        Key(delFid_, fidRow);
        SetNlink(rows, row, r.nlink, stamp);
    }
    void Link(const FlrJrnLinkRaw& r, ll stamp) {
        std::vector<ull> rows;
        ull last = 0;
        Rows(r.src_fid, &last, nullptr, &rows);
        ll v[9] = {0};
        sqlite3_bind_int64(stat_, 1, (ll)last);
        if (sqlite3_step(stat_) == SQLITE_ROW)
            for (int i = 0; i < 9; ++i) v[i] = sqlite3_column_int64(stat_, i);
        sqlite3_reset(stat_);
        const unsigned nlink = (unsigned)rows.size() + 1;
        NewRow(r.dst_par_fid, r.src_fid, r.dst_short_name, (unsigned)v[0], nlink, (ull)v[2], (ull)v[3], v[4], v[5],
               v[6], v[7], stamp, GetFileType((unsigned)v[0]));
        SetNlink(rows, 0, nlink, stamp);
    }
    void Rename(const FlrJrnRenameRaw& r, ll stamp) {
        const ull dstParent = Parent(r.dst_par_fid);
        if (r.dst_fid_valid && !(r.dst_par_fid == r.src_par_fid && strcmp(r.src_short_name, r.dst_short_name) == 0)) {
            std::vector<ull> rows;
            ull row = 0, fidRow = 0;
            int n = Rows(r.dst_fid, &row, &fidRow, &rows);
            if (n > 1) row = Named(rows, dstParent, r.dst_short_name, &fidRow, nullptr);
            if (row == 0 || fidRow == 0) Die(nullptr, "RENAME over a name that has no row");
            Key(delFile_, row);
            Key(delFid_, fidRow);
        }
        std::vector<ull> rows;
        ull row = 0;
        int n = Rows(r.src_fid, &row, nullptr, &rows);
        int type = 1;
        if (n == 0) Die(nullptr, "RENAME of an identifier that has no row");
        if (n == 1) {
            sqlite3_bind_int64(row_, 1, (ll)row);
            if (sqlite3_step(row_) == SQLITE_ROW) type = sqlite3_column_int(row_, 2);
            sqlite3_reset(row_);
        } else {
            row = Named(rows, Parent(r.src_par_fid), r.src_short_name, nullptr, &type);
        }
        if (row == 0) Die(nullptr, "RENAME source not found");
        sqlite3_bind_int64(rename_, 1, (ll)dstParent);
        sqlite3_bind_int64(rename_, 2, stamp);
        sqlite3_bind_text(rename_, 3, r.dst_short_name, -1, SQLITE_STATIC);
        sqlite3_bind_int64(rename_, 4, (ll)row);
        Run(rename_);
        if (type != 1) return;
        const ll now = time(nullptr);
        std::vector<ull> todo{row};
        for (size_t i = 0; i < todo.size(); ++i) {
            sqlite3_bind_int64(stampBelow_, 1, now);
            Key2(stampBelow_, todo[i]);
            sqlite3_bind_int64(subFolders_, 1, (ll)todo[i]);
            while (sqlite3_step(subFolders_) == SQLITE_ROW) todo.push_back((ull)sqlite3_column_int64(subFolders_, 0));
            sqlite3_reset(subFolders_);
        }
    }

    sqlite3 *files_ = nullptr, *fids_ = nullptr;
    sqlite3_stmt *lookup_, *insFile_, *insFid_, *fixFidRow_, *delFile_, *delFid_, *nlink_, *ctime_, *atime_, *row_,
        *stat_, *rename_, *stampBelow_, *subFolders_;
    std::vector<sqlite3_stmt*> setAttr_;
    time_t openTime_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bench_apply_bare DBFOLDER FILE\n");
        return 2;
    }
    FILE* f = fopen(argv[2], "rb");
    if (!f) {
        perror(argv[2]);
        return 1;
    }
    std::vector<unsigned char> bytes;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);

    ull applied = 0;
    {
        Bare bare(argv[1]);
        size_t pos = 0;
        while (pos + 2 <= bytes.size()) {
            int16_t len;
            memcpy(&len, &bytes[pos], 2);
            pos += 2;
            if (len < 0 || pos + (size_t)len > bytes.size()) {
                fprintf(stderr, "bench_apply_bare: bad frame at %zu\n", pos - 2);
                return 1;
            }
            FlrJrnCommandRaw c;
            if (len > 0 && decodeRawCmdBounded(&bytes[pos], (size_t)len, &c) == 0 && bare.Apply(c)) ++applied;
            pos += (size_t)len;
        }
    }
    printf("applied %llu records\n", applied);
    return 0;
}
