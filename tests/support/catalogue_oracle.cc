// The strong catalogue oracle: rows by path, every column but TIME and the keys.
#include "tests/support/catalogue_oracle.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <vector>

namespace dctest {

namespace {

struct Db {
    sqlite3* h = nullptr;
    explicit Db(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(h);
            sqlite3_close(h);
            h = nullptr;
        }
    }
    ~Db() { sqlite3_close(h); }
};

struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql) {
        if (db && sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    ~Stmt() { sqlite3_finalize(s); }
    bool Step() { return s && sqlite3_step(s) == SQLITE_ROW; }
    long long Int(int i) { return sqlite3_column_int64(s, i); }
};

struct FileRow {
    long long fidRow = 0, pinode = 0;
    std::string name, columns;
};

}  // namespace

std::map<std::string, std::string> CatalogueByPath(const std::string& folder,
                                                   const OracleOptions& options) {
    Db files(folder + "/.db.qz"), fids(folder + "/.fid.qz");
    std::map<long long, std::pair<long long, std::string>> fidRows;  // FIDS_ROWID -> FILES_ROWID, columns
    {
        Stmt s(fids.h, "SELECT FIDS_ROWID,FILES_ROWID,SEQNUM,FID1,FID2,FID3,FID4 FROM FIDS");
        while (s.Step()) {
            char buf[160];
            snprintf(buf, sizeof buf, "FID=%016llx.%016llx.%016llx.%016llx SEQNUM=%lld",
                     (unsigned long long)s.Int(3), (unsigned long long)s.Int(4),
                     (unsigned long long)s.Int(5), (unsigned long long)s.Int(6), s.Int(2));
            fidRows[s.Int(0)] = {s.Int(1), buf};
        }
    }
    std::map<long long, FileRow> rows;
    {
        Stmt s(files.h,
               "SELECT INODE,FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,"
               "FILE_TYPE,NAME FROM FILES");
        while (s.Step()) {
            FileRow r;
            r.fidRow = s.Int(1);
            r.pinode = s.Int(2);
            char atime[32] = "", ctime[32] = "";
            if (options.atime) snprintf(atime, sizeof atime, " ATIME=%lld", s.Int(9));
            if (options.ctime) snprintf(ctime, sizeof ctime, " CTIME=%lld", s.Int(11));
            char buf[256];
            snprintf(buf, sizeof buf,
                     "MODE=%llo NLINK=%lld UID=%lld GID=%lld SIZE=%lld BLOCKSUSED=%lld%s MTIME=%lld%s "
                     "FILE_TYPE=%lld",
                     (unsigned long long)s.Int(3), s.Int(4), s.Int(5), s.Int(6), s.Int(7), s.Int(8),
                     atime, s.Int(10), ctime, s.Int(12));
            r.columns = buf;
            const unsigned char* n = sqlite3_column_text(s.s, 13);
            r.name = n ? reinterpret_cast<const char*>(n) : "";
            rows[s.Int(0)] = r;
        }
    }
    std::map<std::string, std::string> out;
    for (const auto& e : rows) {
        const FileRow& r = e.second;
        std::string path = r.name;
        bool broken = false;
        long long p = r.pinode;
        for (size_t depth = 0; p != 0; ++depth) {
            auto it = rows.find(p);
            if (it == rows.end() || depth > rows.size()) {
                broken = true;
                break;
            }
            path = it->second.name + "/" + path;
            p = it->second.pinode;
        }
        auto f = fidRows.find(r.fidRow);
        if (f == fidRows.end() || f->second.first != e.first) broken = true;
        std::string line = r.columns + " " + (f == fidRows.end() ? "FID=none" : f->second.second);
        if (broken) path = "BROKEN " + std::to_string(e.first) + " " + path;
        if (out.count(path)) line += " (twice)";
        out[path] = line;
    }
    if (fidRows.size() != rows.size())
        out["COUNTS"] = std::to_string(fidRows.size()) + " FIDS rows, " +
                        std::to_string(rows.size()) + " FILES rows";
    return out;
}

std::string CompareCatalogues(const std::string& want, const std::string& got,
                              const OracleOptions& options) {
    std::map<std::string, std::string> a = CatalogueByPath(want, options),
                                       b = CatalogueByPath(got, options);
    std::string diff;
    for (const auto& e : a) {
        auto it = b.find(e.first);
        if (it != b.end() && it->second == e.second) continue;
        diff += "- " + e.first + ": " + e.second + "\n";
        if (it != b.end()) diff += "+ " + e.first + ": " + it->second + "\n";
    }
    for (const auto& e : b)
        if (!a.count(e.first)) diff += "+ " + e.first + ": " + e.second + "\n";
    return diff;
}

}  // namespace dctest
