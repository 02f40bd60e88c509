// Journal application speed on a catalogue of 1,000,000 rows: ApplyJournal
// through a plain DCSqliteDB and through a CumulativeJournal, beside a
// baseline that makes the same row changes with bare prepared statements
// (one lookup by identifier plus the minimal writes). Each workload (one
// command, or the realistic mix) is a fixed list of decoded records applied
// to a fresh copy of the catalogue; the reported rate is records per second
// including the final write of pending journals. Each workload runs its three
// variants BENCH_REPEATS times (default 3), the order reversed every round,
// and reports min/median/max (bench/bench_stats.h).
//
// usage: bench_journal [workload names...]   (default: all)
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "dc/db_access.h"
#include "jrn/flr_jrn.h"
#include "platform/EvDebug.h"

namespace {

typedef unsigned long long ull;

// Fids double as row keys in the built catalogue: 1 is the root, 2..1001 the folders,
// 1002..1,000,000 the files. BuildTemplate, Generator and the parent formula depend on this
// layout, so these constants have to change together with them.
constexpr ull kFolders = 1000;       // fids 2..1001, under the root (fid 1)
constexpr ull kFilesPerFolder = 999; // fids from 1002 on
constexpr ull kRows = 1 + kFolders + kFolders * kFilesPerFolder;  // 1,000,000
constexpr size_t kRecords = 40000;
constexpr int32_t kTs = 1700000000;

// Stores n little-endian in the first eight bytes and leaves the rest zero, so distinct numbers
// give distinct fids. For example 1002 (0x3EA) becomes EA 03 00 00 and so on.
fsf_fid MakeFid(ull n) {
    fsf_fid f{};
    for (int i = 0; i < 8; ++i) f.bytes[i] = (unsigned char)(n >> (8 * i));
    return f;
}

// Accepts DONE and ROW besides OK, so the same check serves exec, prepare and step results.
// Anything else ends the whole run, because a rate measured over failed statements would mean
// nothing.
void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        abort();
    }
}

void Exec(sqlite3* db, const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

std::string g_root;      // scratch folder of this run
std::string g_template;  // the 1,000,000-row catalogue, built once

// Builds the catalogue with the library's schema, rows written directly.
// BENCH_JOURNAL_PAGE_SIZE: the "SqlitePageSize" setting of the new catalogue
// (the library's default is 1024 bytes).
void BuildTemplate() {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/bench_journal.XXXXXX";
    g_root = mkdtemp(tmpl);
    setenv("QZ_REGISTRY_ROOT", g_root.c_str(), 1);
    if (const char* ps = getenv("BENCH_JOURNAL_PAGE_SIZE")) {
        FILE* f = fopen((g_root + "/settings.ini").c_str(), "w");
        if (!f) abort();
        fprintf(f, "[DataClassification]\nSqlitePageSize=%s\n", ps);
        fclose(f);
    }
    g_template = g_root + "/template";
    // BENCH_JOURNAL_TEMPLATE: a catalogue folder kept between runs (built
    // there when missing), so a profile shows only the records.
    if (const char* keep = getenv("BENCH_JOURNAL_TEMPLATE")) {
        g_template = keep;
        struct stat st;
        // An existing catalogue is reused as it stands. The page size set above then has no
        // influence on it, since a SQLite file keeps the page size it was created with.
        if (stat((g_template + "/.db.qz").c_str(), &st) == 0) return;
    }
    DCSqliteDB(g_template).CreateDb();

    sqlite3 *files, *fids;
    sqlite3_open((g_template + "/.db.qz").c_str(), &files);
    sqlite3_open((g_template + "/.fid.qz").c_str(), &fids);
    // One transaction per database covers all million inserts; without it each insert would commit
    // on its own and the build would be far slower.
    Exec(files, "BEGIN");
    Exec(fids, "BEGIN");
    sqlite3_stmt *fi, *di;
    // ?1 fills both INODE and FID_ROWID, and the FIDS insert below uses the same number for both
    // of its keys. Row n in one table therefore points to row n in the other.
    sqlite3_prepare_v2(files,
                       "INSERT INTO FILES (INODE,FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,"
                       "CTIME,TIME,FILE_TYPE,NAME) VALUES (?1,?1,?2,?3,?4,0,0,?5,8,1600000000,1600000000,1600000000,"
                       "1600000000,?6,?7)",
                       -1, &fi, nullptr);
    sqlite3_prepare_v2(fids,
                       "INSERT INTO FIDS (FIDS_ROWID,FILES_ROWID,SEQNUM,RESCAN,FID1,FID2,FID3,FID4) VALUES "
                       "(?1,?1,0,0,?2,?3,?4,?5)",
                       -1, &di, nullptr);
    ull ints[4];
    // GetIntForBlob takes the address of a pointer to the output. The pointer is set once and
    // reused for each row while the values are read from ints, so it has to keep pointing there.
    ull* p = ints;
    char name[32];
    for (ull fid = 1; fid <= kRows; ++fid) {
        // Row key = fid: folder f (2..1001) holds files 1002 + (f-2)*999 ...
        ull parent;
        bool folder = fid <= 1 + kFolders;
        // The root gets parent 0 and folders get parent 1. Files are dealt out in blocks of 999:
        // fid 1002 gives 2 + 0/999 = 2, fid 2000 gives 2 + 998/999 = 2, fid 2001 gives 2 + 999/999
        // = 3, and the last fid, 1,000,000, lands in folder 1001.
        if (fid == 1)
            parent = 0;
        else if (folder)
            parent = 1;
        else
            parent = 2 + (fid - 2 - kFolders) / kFilesPerFolder;
        snprintf(name, sizeof name, "%s%llu", folder ? "dir" : "file", fid);
        sqlite3_bind_int64(fi, 1, (long long)fid);
        sqlite3_bind_int64(fi, 2, (long long)parent);
        sqlite3_bind_int(fi, 3, folder ? 040755 : 0100644);
        sqlite3_bind_int(fi, 4, folder ? 2 : 1);
        sqlite3_bind_int64(fi, 5, folder ? 4096 : 1234);
        sqlite3_bind_int(fi, 6, folder ? 1 : 0);
        // SQLITE_TRANSIENT makes SQLite take its own copy, as name is overwritten for the next
        // row.
        sqlite3_bind_text(fi, 7, name, -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(fi), files, "insert file");
        // A stepped statement must be reset before new values can be bound to it in the next pass.
        sqlite3_reset(fi);
        fsf_fid f = MakeFid(fid);
        GetIntForBlob(&f, &p);
        sqlite3_bind_int64(di, 1, (long long)fid);
        for (int i = 0; i < 4; ++i) sqlite3_bind_int64(di, 2 + i, (long long)ints[i]);
        Check(sqlite3_step(di), fids, "insert fid");
        sqlite3_reset(di);
    }
    sqlite3_finalize(fi);
    sqlite3_finalize(di);
    Exec(files, "UPDATE TIME SET TIME=1600000000,FULL_SCAN=1,DB_CREATION_TIME=1600000000");
    Exec(files, "COMMIT");
    Exec(fids, "COMMIT");
    sqlite3_close(files);
    sqlite3_close(fids);
}

// BENCH_JOURNAL_PRAGMAS: extra statements (separated by ';') run on every
// connection before the records, to compare cache settings of the handle.
void ExtraPragmas(sqlite3* d) {
    if (const char* p = getenv("BENCH_JOURNAL_PRAGMAS")) Exec(d, p);
}

// Replaces any earlier copy of that name, so each run starts from the same rows whatever the
// previous run changed. The earlier run must have closed its connections by then; in RunOnce they
// end with the block that opened them.
std::string FreshCopy(const std::string& name) {
    std::string dst = g_root + "/" + name;
    std::string cmd = "rm -rf '" + dst + "' && cp -r '" + g_template + "' '" + dst + "'";
    if (system(cmd.c_str()) != 0) abort();
    return dst;
}

// ---- Workloads ----

// WATCH: the shares of a journal recorded by the watch on a busy tree
// (SETATTR 50 %, CREATE 31 %, REMOVE 14 %, LINK 5 %).
enum Mix { kCreate, kSetAttr, kRemove, kMkRmDir, kRename, kLink, kMixed, kWatch };
// Indexed by Mix, so the order must follow the enum. The names are also the command-line arguments
// and the file names in WriteWorkload. A new workload needs an entry here and a slot in
// GetWorkload's cache, and kWatch must stay last because main loops up to it.
const char* kMixNames[] = {"CREATE", "SETATTR", "REMOVE", "MKDIR_RMDIR", "RENAME", "LINK", "MIX", "WATCH"};

// Owns the encoded bytes that the decoded records point into.
struct Workload {
    std::vector<std::vector<unsigned char>> bytes;
    // cmds[i] is decoded from bytes[i]. Moving a Workload keeps the inner buffers in place and the
    // pointers valid; a copy would have records pointing into the original's buffers.
    std::vector<FlrJrnCommandRaw> cmds;
};

// Keeps a small model of what the catalogue will contain after the records so far, so that a later
// record names only files and folders that exist at that point. This holds only if the records are
// applied in list order, from a fresh copy.
struct Generator {
    // The fixed seed produces the same sequence in each run, which keeps the figures of separate
    // runs comparable.
    std::mt19937_64 rng{42};
    std::vector<ull> single;  // files with one name: may be removed or renamed
    std::vector<ull> emptyDirs;
    // The first created object gets fid 1,000,001, just past the catalogue's own fids.
    ull nextFid = kRows + 1;
    ull nameCounter = 0;
    std::vector<std::string> names;  // storage for record strings

    Generator() {
        for (ull f = 2 + kFolders; f <= kRows; ++f) single.push_back(f);
    }
    // Yields 2..1001, the folders of the built catalogue. No workload removes these, so they are
    // always valid parents, and folders made by MKDIR never receive entries.
    ull Folder() { return 2 + rng() % kFolders; }
    // Removes a random file in constant time by moving the last element into its slot; the order
    // of the list does not matter. The list must not be empty: 40,000 records can take at most
    // 40,000 of the initial 999,000 files.
    ull TakeFile() {
        size_t i = rng() % single.size();
        ull f = single[i];
        single[i] = single.back();
        single.pop_back();
        return f;
    }
    // The counter makes each name unique, and the "new" prefix keeps it apart from the catalogue's
    // "dirN" and "fileN" names.
    std::string NewName() { return "new" + std::to_string(nameCounter++); }
};

// Only the header and a few fields differ per command; the encoder writes
// them and the decoder gives the form the host hands to ApplyJournal.
void Add(Workload& w, FlrJrnCommandRaw c) {
    // The same device number is given to SetDevt in RunOnce; change both together.
    c.devt = 9;
    c.timestamp = kTs;
    // The size is asked for once the record is complete, as the buffer must hold everything
    // encodeRawCmd writes.
    std::vector<unsigned char> raw(getRawCmdSize(&c));
    encodeRawCmd(&c, raw.data());
    w.bytes.push_back(std::move(raw));
}

// Works in two passes: it builds and encodes all records, then decodes them from the stored bytes.
// The local strings are needed only until Add has encoded the record, so they may go when the
// function returns.
Workload MakeWorkload(Mix mix) {
    Generator g;
    Workload w;
    std::vector<std::string> strings;
    // A record keeps at most two strings, so this capacity is never exceeded. That matters for
    // RENAME: if the second push_back reallocated, a short first string, whose characters sit
    // inside the string object, would move and leave its c_str() pointer dangling.
    strings.reserve(kRecords * 2);
    auto keep = [&](std::string s) -> const char* {
        strings.push_back(std::move(s));
        return strings.back().c_str();
    };
    for (size_t i = 0; i < kRecords; ++i) {
        Mix m = mix;
        if (mix == kMixed) {
            int r = (int)(g.rng() % 100);
            // The cumulative limits give CREATE 30 %, SETATTR 35 %, REMOVE 15 %, MKDIR/RMDIR 10 %,
            // RENAME 5 % and LINK 5 %. A draw of 82, for instance, is past 80 but below 90 and
            // picks kMkRmDir.
            m = r < 30 ? kCreate : r < 65 ? kSetAttr : r < 80 ? kRemove : r < 90 ? kMkRmDir : r < 95 ? kRename : kLink;
        } else if (mix == kWatch) {
            int r = (int)(g.rng() % 100);
            m = r < 50 ? kSetAttr : r < 81 ? kCreate : r < 95 ? kRemove : kLink;
        }
        FlrJrnCommandRaw c;
        // Clears the union too, so fields a case does not set are zero; in SETATTR this leaves the
        // valid flags other than size and mtime off.
        memset(&c, 0, sizeof c);
        switch (m) {
            case kCreate: {
                c.cmd = FLR_JRN_CREATE;
                ull fid = g.nextFid++;
                c.u.create.par_fid = MakeFid(g.Folder());
                c.u.create.fid = MakeFid(fid);
                c.u.create.short_name = keep(g.NewName());
                c.u.create.mode = 0100644;
                c.u.create.mtime.tv_sec = kTs;
                c.u.create.atime.tv_sec = kTs;
                // The new file joins the pool, so later records of a mixed workload may change,
                // link, rename or remove it.
                g.single.push_back(fid);
                break;
            }
            case kSetAttr: {
                c.cmd = FLR_JRN_SETATTR;
                // The file stays in the pool, so the same one can be drawn again.
                c.u.setattr.fid = MakeFid(g.single[g.rng() % g.single.size()]);
                c.u.setattr.size_valid = 1;
                c.u.setattr.size = g.rng() % 100000;
                c.u.setattr.mtime_valid = 1;
                c.u.setattr.mtime.tv_sec = kTs;
                break;
            }
            case kRemove: {
                c.cmd = FLR_JRN_REMOVE;
                // Taking the file out of the pool ensures that no later record refers to it.
                ull fid = g.TakeFile();
                c.u.remove.file_fid = MakeFid(fid);
                c.u.remove.short_name = keep("gone");
                c.u.remove.nlink = 0;
                break;
            }
            case kMkRmDir: {
                // With no folder to remove, the first test fails and a MKDIR follows, so the first
                // such record is always a MKDIR. Otherwise it is an even chance, and RMDIR takes
                // the most recently made folder, which is still empty because Folder() never
                // returns it.
                if (!g.emptyDirs.empty() && g.rng() % 2) {
                    c.cmd = FLR_JRN_RMDIR;
                    c.u.rmdir.dir_fid = MakeFid(g.emptyDirs.back());
                    c.u.rmdir.short_name = keep("gone");
                    g.emptyDirs.pop_back();
                } else {
                    c.cmd = FLR_JRN_MKDIR;
                    ull fid = g.nextFid++;
                    c.u.mkdir.par_fid = MakeFid(g.Folder());
                    c.u.mkdir.fid = MakeFid(fid);
                    c.u.mkdir.short_name = keep(g.NewName());
                    c.u.mkdir.mode = 040755;
                    g.emptyDirs.push_back(fid);
                }
                break;
            }
            case kRename: {
                c.cmd = FLR_JRN_RENAME;
                // The file remains in the pool, since a rename leaves it with one name. The
                // baseline reads only the source fid, the new parent and the new name.
                ull fid = g.single[g.rng() % g.single.size()];
                c.u.rename.src_fid = MakeFid(fid);
                c.u.rename.src_par_fid = MakeFid(1);
                c.u.rename.src_short_name = keep("old");
                c.u.rename.dst_par_fid = MakeFid(g.Folder());
                c.u.rename.dst_short_name = keep(g.NewName());
                break;
            }
            case kLink: {
                c.cmd = FLR_JRN_LINK;
                // After this the file is never drawn again, so a linked file has exactly two
                // names. The baseline's constant link count of 2 and its single-row lookups rest
                // on that.
                ull fid = g.TakeFile();  // no longer single-named
                c.u.link.src_fid = MakeFid(fid);
                c.u.link.dst_par_fid = MakeFid(g.Folder());
                c.u.link.dst_short_name = keep(g.NewName());
                break;
            }
            // A mixed workload has already been resolved to a concrete kind above, so these values
            // do not reach the switch.
            case kMixed:
            case kWatch: break;
        }
        Add(w, c);
    }
    // Sized once before decoding, so no record moves after it has been filled.
    w.cmds.resize(w.bytes.size());
    for (size_t i = 0; i < w.bytes.size(); ++i)
        if (decodeRawCmd(w.bytes[i].data(), &w.cmds[i]) != 0) abort();
    return w;
}

// Builds a workload on first use and keeps it until exit, so all variants and rounds replay the
// same records. RunOnce calls it before starting its clock, which keeps generation out of the
// rate.
const Workload& GetWorkload(Mix mix) {
    static std::unique_ptr<Workload> cache[8];
    if (!cache[mix]) cache[mix].reset(new Workload(MakeWorkload(mix)));
    return *cache[mix];
}

// BENCH_JOURNAL_WRITE=DIR: each workload's records are also written to
// DIR/<workload>.swap in the swap-file framing, so that `dccatalog apply` of
// two builds can be compared on a copy of the catalogue (kept with
// BENCH_JOURNAL_TEMPLATE).
void WriteWorkload(Mix mix) {
    const char* dir = getenv("BENCH_JOURNAL_WRITE");
    if (!dir) return;
    std::string path = std::string(dir) + "/" + kMixNames[mix] + ".swap";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) abort();
    for (const auto& raw : GetWorkload(mix).bytes) {
        // Each frame is a two-byte length in host byte order followed by the record, so a 120-byte
        // record takes 122 bytes. The length has to fit in a signed 16-bit value.
        int16_t len = (int16_t)raw.size();
        if (fwrite(&len, sizeof len, 1, f) != 1 || fwrite(raw.data(), 1, raw.size(), f) != raw.size()) abort();
    }
    // Buffered data may only reach the disk here, so a full disk can first show up as a failing
    // fclose.
    if (fclose(f) != 0) abort();
}

// ---- Baseline: the same row changes with bare prepared statements ----

class Baseline {
public:
    // Opens both databases and prepares each statement once, so that Apply pays only for binding
    // and stepping. One transaction per database stays open until the destructor.
    explicit Baseline(const std::string& folder) {
        sqlite3_open((folder + "/.db.qz").c_str(), &files_);
        sqlite3_open((folder + "/.fid.qz").c_str(), &fids_);
        for (sqlite3* d : {files_, fids_}) {
            // A negative cache_size counts KiB, so this is 64 MiB per connection.
            Exec(d, "PRAGMA cache_size=-65536");
            // Comes after the default cache size so that the environment can override it, and
            // before BEGIN because some settings, such as synchronous, cannot change inside a
            // transaction.
            ExtraPragmas(d);
            Exec(d, "BEGIN IMMEDIATE");
        }
        Prep(fids_, &lookup_, "SELECT FIDS_ROWID,FILES_ROWID FROM FIDS WHERE FID1=?1 AND FID2=?2 AND FID3=?3 AND FID4=?4");
        // INODE is left for SQLite to assign; Insert reads the assigned row id back, and the
        // statements below find rows by INODE. ?5 supplies all four times.
        Prep(files_, &insFile_,
             "INSERT INTO FILES (PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,TIME,FILE_TYPE,NAME,"
             "FID_ROWID) VALUES (?1,?2,?3,0,0,?4,0,?5,?5,?5,?5,?6,?7,?8)");
        Prep(fids_, &insFid_, "INSERT INTO FIDS (FILES_ROWID,SEQNUM,RESCAN,FID1,FID2,FID3,FID4) VALUES (?1,0,0,?2,?3,?4,?5)");
        Prep(files_, &setAttr_, "UPDATE FILES SET SIZE=?1,MTIME=?2,CTIME=?3,TIME=?4 WHERE INODE=?5");
        Prep(files_, &delFile_, "DELETE FROM FILES WHERE INODE=?1");
        Prep(fids_, &delFid_, "DELETE FROM FIDS WHERE FIDS_ROWID=?1");
        Prep(files_, &rename_, "UPDATE FILES SET PINODE=?1,CTIME=?2,TIME=?2,NAME=?3 WHERE INODE=?4");
        Prep(files_, &nlink_, "UPDATE FILES SET NLINK=?1,CTIME=?2,TIME=?2 WHERE INODE=?3");
    }
    // Statements are finalized first, since sqlite3_close refuses a connection that still has
    // prepared statements. RunOnce reads the clock before this runs, so the COMMITs are not part
    // of the baseline's time.
    ~Baseline() {
        for (sqlite3_stmt* s : {lookup_, insFile_, insFid_, setAttr_, delFile_, delFid_, rename_, nlink_})
            sqlite3_finalize(s);
        for (sqlite3* d : {files_, fids_}) {
            Exec(d, "COMMIT");
            sqlite3_close(d);
        }
    }

    // Turns fids into row keys through Lookup, then makes the writes for that command. Keys start
    // at 0, which matches no row, and stay 0 when a fid is not found.
    void Apply(const FlrJrnCommandRaw& c) {
        ull filesRow = 0, fidsRow = 0;
        switch (c.cmd) {
            case FLR_JRN_CREATE:
            case FLR_JRN_MKDIR: {
                const bool dir = c.cmd == FLR_JRN_MKDIR;
                Lookup(dir ? c.u.mkdir.par_fid : c.u.create.par_fid, &filesRow, &fidsRow);
                Insert(filesRow, dir ? c.u.mkdir.fid : c.u.create.fid,
                       dir ? c.u.mkdir.short_name : c.u.create.short_name, dir ? 040755 : c.u.create.mode, dir ? 2 : 1,
                       dir ? 1 : 0);
                break;
            }
            case FLR_JRN_SETATTR:
                Lookup(c.u.setattr.fid, &filesRow, &fidsRow);
                // Size and mtime are written without looking at their valid flags, because the
                // generator sets both in each SETATTR record.
                sqlite3_bind_int64(setAttr_, 1, (long long)c.u.setattr.size);
                sqlite3_bind_int64(setAttr_, 2, (long long)c.u.setattr.mtime.tv_sec);
                sqlite3_bind_int64(setAttr_, 3, kTs);
                sqlite3_bind_int64(setAttr_, 4, (long long)time(nullptr));
                sqlite3_bind_int64(setAttr_, 5, (long long)filesRow);
                Run(setAttr_);
                break;
            case FLR_JRN_REMOVE:
            case FLR_JRN_RMDIR:
                // One lookup returns both keys, as the FILES row and the FIDS row must both go;
                // either one left behind would refer to a row that no longer exists.
                Lookup(c.cmd == FLR_JRN_REMOVE ? c.u.remove.file_fid : c.u.rmdir.dir_fid, &filesRow, &fidsRow);
                sqlite3_bind_int64(delFile_, 1, (long long)filesRow);
                Run(delFile_);
                sqlite3_bind_int64(delFid_, 1, (long long)fidsRow);
                Run(delFid_);
                break;
            case FLR_JRN_RENAME: {
                ull parent = 0, unused = 0;
                Lookup(c.u.rename.dst_par_fid, &parent, &unused);
                Lookup(c.u.rename.src_fid, &filesRow, &fidsRow);
                sqlite3_bind_int64(rename_, 1, (long long)parent);
                sqlite3_bind_int64(rename_, 2, kTs);
                // SQLITE_STATIC avoids a copy: the name lives in the workload's encoded bytes,
                // which outlast the step.
                sqlite3_bind_text(rename_, 3, c.u.rename.dst_short_name, -1, SQLITE_STATIC);
                sqlite3_bind_int64(rename_, 4, (long long)filesRow);
                Run(rename_);
                break;
            }
            case FLR_JRN_LINK: {
                ull parent = 0, unused = 0;
                // The source must be looked up before Insert adds a second FIDS row with the same
                // fid. Afterwards Lookup would match both rows and could return the new name's key
                // instead of the original's.
                Lookup(c.u.link.src_fid, &filesRow, &fidsRow);
                Lookup(c.u.link.dst_par_fid, &parent, &unused);
                Insert(parent, c.u.link.src_fid, c.u.link.dst_short_name, 0100644, 2, 0);
                // The new row already carries NLINK 2 from Insert; this brings the file's original
                // row to the same count.
                sqlite3_bind_int(nlink_, 1, 2);
                sqlite3_bind_int64(nlink_, 2, kTs);
                sqlite3_bind_int64(nlink_, 3, (long long)filesRow);
                Run(nlink_);
                break;
            }
        }
    }

private:
    void Prep(sqlite3* d, sqlite3_stmt** s, const char* sql) { Check(sqlite3_prepare_v2(d, sql, -1, s, nullptr), d, sql); }
    void Run(sqlite3_stmt* s) {
        // The result is checked before the reset, while the connection's error message still
        // belongs to this step. One step completes these statements, as none of them returns rows.
        Check(sqlite3_step(s), sqlite3_db_handle(s), "step");
        sqlite3_reset(s);
    }
    // Steps until no row is left, so with several matches the last one wins; with none the outputs
    // keep the caller's values.
    void Lookup(const fsf_fid& fid, ull* filesRow, ull* fidsRow) {
        ull ints[4];
        ull* p = ints;
        // Uses the same conversion as the catalogue build and Insert, which is what makes the four
        // FID columns match.
        GetIntForBlob(&fid, &p);
        for (int i = 0; i < 4; ++i) sqlite3_bind_int64(lookup_, i + 1, (long long)ints[i]);
        while (sqlite3_step(lookup_) == SQLITE_ROW) {
            *fidsRow = (ull)sqlite3_column_int64(lookup_, 0);
            *filesRow = (ull)sqlite3_column_int64(lookup_, 1);
        }
        sqlite3_reset(lookup_);
    }
    void Insert(ull parent, const fsf_fid& fid, const char* name, unsigned mode, int nlink, int type) {
        ull expected = (ull)sqlite3_last_insert_rowid(fids_) + 1;
        sqlite3_bind_int64(insFile_, 1, (long long)parent);
        sqlite3_bind_int(insFile_, 2, (int)mode);
        sqlite3_bind_int(insFile_, 3, nlink);
        sqlite3_bind_int64(insFile_, 4, 0);
        sqlite3_bind_int64(insFile_, 5, kTs);
        sqlite3_bind_int(insFile_, 6, type);
        sqlite3_bind_text(insFile_, 7, name, -1, SQLITE_STATIC);
        sqlite3_bind_int64(insFile_, 8, (long long)expected);
        Run(insFile_);
        ull ints[4];
        ull* p = ints;
        GetIntForBlob(&fid, &p);
        // The FIDS row needs the key SQLite just gave the FILES row, so this must be read after
        // insFile_ has run and before any other insert on files_.
        sqlite3_bind_int64(insFid_, 1, sqlite3_last_insert_rowid(files_));
        for (int i = 0; i < 4; ++i) sqlite3_bind_int64(insFid_, i + 2, (long long)ints[i]);
        Run(insFid_);
    }

    sqlite3 *files_ = nullptr, *fids_ = nullptr;
    sqlite3_stmt *lookup_, *insFile_, *insFid_, *setAttr_, *delFile_, *delFid_, *rename_, *nlink_;
};

// ---- Benchmarks ----

enum Variant { kPlain, kCumulative, kBaseline };

// Indexed by Variant, in the same order as the columns main prints.
const char* const kVariantNames[] = {"plain", "cumulative", "baseline"};

// One run of a workload through one variant on a fresh copy of the
// catalogue; records per second, the final write of pending journals included.
double RunOnce(Mix mix, Variant variant) {
    const Workload& w = GetWorkload(mix);
    std::string folder = FreshCopy("run");
    double seconds = 0;
    int failures = 0;
    if (variant == kBaseline) {
        // Opening and preparing happen before the clock starts, so the rate covers the records
        // only.
        Baseline b(folder);
        auto t0 = std::chrono::steady_clock::now();
        for (const FlrJrnCommandRaw& c : w.cmds) b.Apply(c);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } else {
        std::unique_ptr<DCSqliteDB> db(variant == kCumulative ? new CumulativeJournal(folder)
                                                              : new DCSqliteDB(folder));
        if (!db->OpenHandle(false, false)) abort();
        db->SetDevt(9);
        ExtraPragmas(db->FilesHandle()->db_m);
        ExtraPragmas(db->FidHandle()->db_m);
        auto t0 = std::chrono::steady_clock::now();
        // A return of 0 counts as a failure. The cast is needed because ApplyJournal takes a
        // non-const record; the records are shared by all rounds, so a change to one would carry
        // over into later runs.
        for (const FlrJrnCommandRaw& c : w.cmds) failures += ApplyJournal(db.get(), const_cast<FlrJrnCommandRaw&>(c)) == 0;
        // The cumulative variant may still hold pending changes, so writing them belongs inside
        // the timed part; otherwise its rate would leave out work the plain variant has already
        // done.
        if (variant == kCumulative) static_cast<CumulativeJournal*>(db.get())->FlushAllJournals();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        db->CloseHandle(0, false);
    }
    // A single failed record voids the run, as skipped work would make the rate look better. The
    // baseline never counts here; its errors abort through Check.
    if (failures) {
        fprintf(stderr, "%s %s: %d records failed\n", kMixNames[mix], kVariantNames[variant], failures);
        abort();
    }
    // 40,000 records in 2 seconds give 20,000; the test avoids dividing by zero.
    return seconds > 0 ? (double)w.cmds.size() / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Optional: the workloads to run, by name (default all).
    std::vector<int> mixes;
    // Workloads run in the order given, and one named twice runs twice. Unknown names are ignored,
    // so if none matches, all workloads run.
    for (int i = 1; i < argc; ++i)
        for (int m = 0; m <= kWatch; ++m)
            if (strcmp(argv[i], kMixNames[m]) == 0) mixes.push_back(m);
    if (mixes.empty())
        for (int m = 0; m <= kWatch; ++m) mixes.push_back(m);
    const int repeats = bench::Repeats();
    dclog::SetInfoEnabled(false);
    // Sets g_root and g_template, which FreshCopy needs, so it has to come before the first
    // RunOnce.
    BuildTemplate();

    // Per workload, the three variants run `repeats` times, the order turned
    // round every time (plain, cumulative, baseline; then the reverse).
    printf("%d rounds per workload, variants in alternating order; records/s min / median / max\n\n", repeats);
    printf("%-12s %-28s %-28s %-28s %8s %8s\n", "workload", "plain", "cumulative", "baseline", "plain/b", "cumul/b");
    for (int m : mixes) {
        WriteWorkload((Mix)m);
        std::vector<double> rates[3], plainRatio, cumulRatio;
        for (int round = 0; round < repeats; ++round) {
            double r[3];
            for (int k = 0; k < 3; ++k) {
                // k runs 0, 1, 2 and 2 - k runs 2, 1, 0, which reverses the order. Results are
                // stored by variant, not by position, so the order does not affect the columns.
                Variant v = (Variant)(bench::OursFirst(round) ? k : 2 - k);
                r[v] = RunOnce((Mix)m, v);
            }
            for (int v = 0; v < 3; ++v) rates[v].push_back(r[v]);
            // Dividing within a round compares runs made close together, so slow drift of the
            // machine largely cancels out. Rates of 30,000 and 40,000 give 0.75.
            plainRatio.push_back(r[kPlain] / r[kBaseline]);
            cumulRatio.push_back(r[kCumulative] / r[kBaseline]);
        }
        char cell[3][64];
        for (int v = 0; v < 3; ++v) {
            bench::Spread sp = bench::SpreadOf(rates[v]);
            // Rates are shown in thousands: 123,456 records per second prints as 123.5k.
            snprintf(cell[v], sizeof cell[v], "%.1fk / %.1fk / %.1fk", sp.min / 1e3, sp.median / 1e3, sp.max / 1e3);
        }
        printf("%-12s %-28s %-28s %-28s %8.2f %8.2f\n", kMixNames[m], cell[0], cell[1], cell[2],
               bench::SpreadOf(plainRatio).median, bench::SpreadOf(cumulRatio).median);
        // Shows each finished row at once, even when the output goes to a file or pipe.
        fflush(stdout);
    }
    printf("\n(plain/b and cumul/b: the median over the rounds of each round's ratio)\n");
    // Removes the last copy, the settings and a template built in the scratch folder; a catalogue
    // kept elsewhere through BENCH_JOURNAL_TEMPLATE stays.
    std::string cmd = "rm -rf '" + g_root + "'";
    if (system(cmd.c_str()) != 0) return 1;
    return 0;
}
