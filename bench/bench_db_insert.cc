// Full-scan insertion benchmark. Inserts N synthetic entries (about 50 names
// per folder, random identifiers) through DCSqliteDBSortedInsert into real
// database files, and, in the same run, the SQLite floor for this schema:
// the same FILES and FIDS rows through two prepared INSERTs inside one
// transaction per database, FIDS rows pre-sorted. The pair runs
// BENCH_REPEATS times (default 3) in alternating order (bench/bench_stats.h).
// Prints entries per second for both as min/median/max, the ratio of each
// pair, the database sizes, the memory of the batch, and GetFidTuple lookups
// per second on the resulting FIDS table.
//
// usage: bench_db_insert [entries=1000000] [work folder=/var/tmp] [lookups=200000]
//                        [cache KiB: overrides the handle's cache_size for both runs]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_stats.h"
#include "dc/DCSqliteDBSortedInsert.h"
#include "platform/EvDebug.h"

namespace {

// Feeds one fixed list of made-up entries, held in memory, to two writers in turn, so that both
// timings cover the same rows. A FILES key is known only once its row is inserted, so each run
// collects the folders' keys as it goes and uses them as PINODE of later rows. The first run is
// closed before the floor run starts, and its database is opened again at the end for the random
// lookups. Both work folders are removed after their sizes have been printed.
struct Entry {
    fsf_fid fid;
    unsigned long long parent;  // index of the parent folder entry (0: root)
    bool folder;
    std::string name;
};

// Counts from an arbitrary start, so only differences between two calls mean something. The steady
// clock is not moved by changes to the system time.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A file that cannot be examined gives -1, which the report shows as it is and which cannot be
// taken for an empty file.
long long FileSize(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Serves both runs, since the floor run gives its two files the same names as ours.
void Remove(const std::string& folder) {
    RemoveDCDb(folder);
}

// The seed is fixed, so the same n gives the same identifiers, names and folder layout in each run
// of the program.
std::vector<Entry> MakeEntries(size_t n) {
    std::mt19937_64 rng(12345);
    std::vector<Entry> out(n);
    for (size_t i = 0; i < n; ++i) {
        Entry& e = out[i];
        // Three 64-bit draws fill bytes 0 to 23 of the identifier.
        for (int w = 0; w < 3; ++w) {
            unsigned long long v = rng();
            memcpy(e.fid.bytes + 8 * w, &v, 8);
        }
        // Entries 0, 50, 100 and so on are folders, each followed by up to 49 files; n = 1000000
        // gives 20000 folders.
        e.folder = i == 0 || i % 50 == 0;
        e.parent = i == 0 ? 0 : i / 50;  // folder number i/50
        char buf[32];
        // Entry 51 becomes "file0000051". Larger indexes only widen the number: even 20 digits fit
        // in the 32 bytes.
        snprintf(buf, sizeof buf, "%s%07zu", e.folder ? "dir" : "file", i);
        e.name = buf;
    }
    return out;
}

// Depends on nothing but the entry and its index, so both runs can call it afresh and still store
// equal values. Entry 20000 gets size 140000 % 100000 = 40000 and 40000 / 512 + 1 = 79 blocks.
struct stat StatOf(const Entry& e, size_t i) {
    struct stat st;
    // Fields not set below, such as device and inode number, are zero and not leftovers from the
    // stack.
    memset(&st, 0, sizeof st);
    st.st_mode = e.folder ? 040755 : 0100644;
    st.st_nlink = e.folder ? 2 : 1;
    st.st_uid = 1000;
    st.st_gid = 1000;
    st.st_size = static_cast<off_t>(i * 7 % 100000);
    st.st_blocks = st.st_size / 512 + 1;
    st.st_atim.tv_sec = 1700000000 + static_cast<time_t>(i % 1000);
    st.st_mtim.tv_sec = 1700000000;
    st.st_ctim.tv_sec = 1700000001;
    return st;
}

// For setup and transaction statements, where going on after a failure would make the timing
// meaningless.
void Exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
        exit(1);
    }
}

}  // namespace

struct OursRun {
    double seconds = 0, insertSeconds = 0;
    size_t heapAtClose = 0, heapBefore = 0, sqliteAtClose = 0, pendingAtClose = 0;
};

// DCSqliteDBSortedInsert: every entry, then the final batch and close.
OursRun RunOurs(const std::vector<Entry>& entries, const std::string& ours, bool overrideCache,
                const std::string& cachePragma) {
    const size_t n = entries.size();
    OursRun r;
    Remove(ours);
    r.heapBefore = mallinfo2().uordblks;
    double t0 = Now(), tInserted;
    {
        DCSqliteDBSortedInsert db(ours);
        db.CreateDb();
        if (!db.OpenHandle(false, false)) abort();
        if (overrideCache) {
            db.FilesHandle()->exec_query(cachePragma.c_str());
            db.FidHandle()->exec_query(cachePragma.c_str());
        }
        std::vector<unsigned long long> folderInode;  // folder number -> FILES key
        folderInode.reserve(n / 50 + 2);
        StatFidName_s rec;
        for (size_t i = 0; i < n; ++i) {
            const Entry& e = entries[i];
            rec.stat = StatOf(e, i);
            rec.fid = e.fid;
            rec.name = e.name;
            unsigned long long pinode = i == 0 ? 0 : folderInode[e.parent];
            db.Insert(&rec, pinode, e.folder ? 1 : 7);
            if (e.folder) folderInode.push_back(db.FilesHandle()->LastInsertRowId());
        }
        tInserted = Now();
        r.heapAtClose = mallinfo2().uordblks;
        r.sqliteAtClose = static_cast<size_t>(sqlite3_memory_used());
        r.pendingAtClose = db.PendingCount();
        db.UpdateTimesForFullScan();
        db.CloseHandle(static_cast<unsigned long>(time(nullptr)), false);
    }
    r.seconds = Now() - t0;
    r.insertSeconds = tInserted - t0;
    return r;
}

// The SQLite floor: two prepared INSERTs, one transaction per database,
// FIDS rows pre-sorted.
double RunFloor(const std::vector<Entry>& entries, const std::string& base, const std::string& cachePragma) {
    const size_t n = entries.size();
    Remove(base);
    double b0 = Now();
    {
        mkdir(base.c_str(), 0700);
        sqlite3 *files = nullptr, *fids = nullptr;
        sqlite3_open((base + "/.db.qz").c_str(), &files);
        sqlite3_open((base + "/.fid.qz").c_str(), &fids);
        for (sqlite3* d : {files, fids}) {
            Exec(d, "PRAGMA page_size=1024");
            Exec(d, cachePragma.c_str());
            Exec(d, "PRAGMA temp_store=MEMORY");
        }
        Exec(files,
             "CREATE TABLE FILES ( INODE INTEGER PRIMARY KEY, FID_ROWID sqlite_uint64, PINODE "
             "sqlite_uint64, MODE INTEGER UNSIGNED, NLINK INTEGER UNSIGNED, UID INTEGER UNSIGNED, "
             "GID INTEGER UNSIGNED, SIZE sqlite_int64, BLOCKSUSED sqlite_int64, ATIME INTEGER "
             "UNSIGNED, MTIME INTEGER UNSIGNED, CTIME INTEGER UNSIGNED,TIME INTEGER "
             "UNSIGNED,FILE_TYPE INTEGER, NAME TEXT )");
        Exec(files, "CREATE INDEX IF NOT EXISTS IN_PINODE ON FILES(PINODE)");
        Exec(fids,
             "CREATE TABLE FIDS ( FIDS_ROWID INTEGER PRIMARY KEY, FILES_ROWID sqlite_int64 , "
             "SEQNUM sqlite_unit64, RESCAN INTEGER,FID1 sqlite_uint64, FID2 sqlite_uint64,FID3 "
             "sqlite_uint64,FID4 sqlite_uint64 )");
        Exec(fids, "CREATE INDEX IN_FID ON FIDS (FID1,FID2,FID3,FID4)");
        // FIDS keys follow the identifier order; FILES keys the scan order.
        std::vector<unsigned> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = static_cast<unsigned>(i);
        std::sort(order.begin(), order.end(),
                  [&](unsigned a, unsigned b) { return entries[a].fid < entries[b].fid; });
        std::vector<unsigned long long> fidKey(n);
        for (size_t r = 0; r < n; ++r) fidKey[order[r]] = r + 1;
        std::vector<unsigned long long> folderInode;
        Exec(files, "BEGIN");
        Exec(fids, "BEGIN");
        sqlite3_stmt *insFile = nullptr, *insFid = nullptr;
        sqlite3_prepare_v2(files,
                           "INSERT INTO FILES (PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,"
                           "MTIME,CTIME,TIME,FILE_TYPE,NAME,FID_ROWID) VALUES ( ?1,?2,?3,?4,?5,?6,"
                           "?7,?8,?9,?10,?11,?12,?13,?14)",
                           -1, &insFile, nullptr);
        sqlite3_prepare_v2(fids,
                           "INSERT INTO FIDS (FILES_ROWID,SEQNUM,RESCAN,FID1,FID2,FID3,FID4) "
                           "VALUES (?1,0,0,?2,?3,?4,?5)",
                           -1, &insFid, nullptr);
        for (size_t i = 0; i < n; ++i) {
            const Entry& e = entries[i];
            struct stat st = StatOf(e, i);
            sqlite3_bind_int64(insFile, 1, i == 0 ? 0 : (long long)folderInode[e.parent]);
            sqlite3_bind_int(insFile, 2, (int)st.st_mode);
            sqlite3_bind_int(insFile, 3, (int)st.st_nlink);
            sqlite3_bind_int(insFile, 4, (int)st.st_uid);
            sqlite3_bind_int(insFile, 5, (int)st.st_gid);
            sqlite3_bind_int64(insFile, 6, st.st_size);
            sqlite3_bind_int64(insFile, 7, st.st_blocks);
            sqlite3_bind_int64(insFile, 8, st.st_atim.tv_sec);
            sqlite3_bind_int64(insFile, 9, st.st_mtim.tv_sec);
            sqlite3_bind_int64(insFile, 10, st.st_ctim.tv_sec);
            sqlite3_bind_int64(insFile, 11, st.st_ctim.tv_sec);
            sqlite3_bind_int(insFile, 12, e.folder ? 1 : 0);
            sqlite3_bind_text(insFile, 13, e.name.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(insFile, 14, (long long)fidKey[i]);
            sqlite3_step(insFile);
            sqlite3_reset(insFile);
            if (e.folder) folderInode.push_back((unsigned long long)sqlite3_last_insert_rowid(files));
        }
        unsigned long long ints[4], *p = ints;
        for (size_t r = 0; r < n; ++r) {
            const Entry& e = entries[order[r]];
            GetIntForBlob(&e.fid, &p);
            sqlite3_bind_int64(insFid, 1, (long long)order[r] + 1);
            for (int k = 0; k < 4; ++k) sqlite3_bind_int64(insFid, 2 + k, (long long)ints[k]);
            sqlite3_step(insFid);
            sqlite3_reset(insFid);
        }
        sqlite3_finalize(insFile);
        sqlite3_finalize(insFid);
        Exec(files, "COMMIT");
        Exec(fids, "COMMIT");
        sqlite3_close(files);
        sqlite3_close(fids);
    }
    return Now() - b0;
}

int main(int argc, char** argv) {
    size_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000000;
    std::string work = argc > 2 ? argv[2] : "/var/tmp";
    size_t lookups = argc > 3 ? strtoull(argv[3], nullptr, 10) : 200000;
    std::string cachePragma = "PRAGMA cache_size=-65536";  // what the handle sets
    bool overrideCache = argc > 4;
    if (overrideCache) cachePragma = std::string("PRAGMA cache_size=-") + argv[4];
    const int repeats = bench::Repeats();
    dclog::SetInfoEnabled(false);
    std::string ours = work + "/bench_db_sorted." + std::to_string(getpid());
    std::string base = work + "/bench_db_floor." + std::to_string(getpid());

    std::vector<Entry> entries = MakeEntries(n);
    size_t folders = 0;
    for (const Entry& e : entries) folders += e.folder;

    // Pairs in alternating order; the memory figures come from the first run
    // of ours, the sizes and the lookups from the files of the last runs.
    std::vector<double> oursRates, floorRates, ratios;
    OursRun first;
    long peakAfterOurs = 0;
    for (int round = 0; round < repeats; ++round) {
        OursRun o;
        double f;
        if (bench::OursFirst(round)) {
            o = RunOurs(entries, ours, overrideCache, cachePragma);
            f = RunFloor(entries, base, cachePragma);
        } else {
            f = RunFloor(entries, base, cachePragma);
            o = RunOurs(entries, ours, overrideCache, cachePragma);
        }
        if (round == 0) {
            first = o;
            struct rusage ru;
            getrusage(RUSAGE_SELF, &ru);
            peakAfterOurs = ru.ru_maxrss;
        }
        oursRates.push_back(n / o.seconds);
        floorRates.push_back(n / f);
        ratios.push_back(f / o.seconds);
        printf("pair %d (%s first): ours %.2f s (inserts %.2f s, flush+close %.2f s), floor %.2f s, ratio %.2f\n",
               round + 1, bench::OursFirst(round) ? "ours" : "floor", o.seconds, o.insertSeconds,
               o.seconds - o.insertSeconds, f, f / o.seconds);
        fflush(stdout);
    }

    // ---- GetFidTuple lookups on the FIDS table just written ----
    double l0, l1;
    size_t found = 0;
    {
        DCSqliteDB db(ours);
        if (!db.OpenHandle(true, false)) return 1;
        std::mt19937_64 rng(99);
        unsigned long long filesRow = 0;
        l0 = Now();
        for (size_t k = 0; k < lookups; ++k) {
            const Entry& e = entries[rng() % n];
            found += db.GetFidTuple(&e.fid, nullptr, &filesRow) == 1;
        }
        l1 = Now();
        db.CloseHandle(0, true);
    }

    bench::Spread so = bench::SpreadOf(oursRates), sf = bench::SpreadOf(floorRates), sr = bench::SpreadOf(ratios);
    printf("entries                      %zu (%zu folders), %d pairs in alternating order\n", n, folders, repeats);
    printf("DCSqliteDBSortedInsert       entries/s min %.0f  median %.0f  max %.0f\n", so.min, so.median, so.max);
    printf("SQLite floor (2 INSERTs)     entries/s min %.0f  median %.0f  max %.0f\n", sf.min, sf.median, sf.max);
    printf("ratio (per pair)             min %.2f  median %.2f  max %.2f\n", sr.min, sr.median, sr.max);
    printf("sizes ours  .db.qz %lld  .fid.qz %lld bytes\n", FileSize(ours + "/.db.qz"),
           FileSize(ours + "/.fid.qz"));
    printf("sizes floor .db.qz %lld  .fid.qz %lld bytes\n", FileSize(base + "/.db.qz"),
           FileSize(base + "/.fid.qz"));
    const size_t heap = first.heapAtClose - first.heapBefore;
    printf("heap in use before the final batch (%zu entries) is written: %.1f MiB, of which SQLite "
           "%.1f MiB, batch %.1f MiB (%.0f bytes per entry)\n",
           first.pendingAtClose, (double)heap / (1 << 20), (double)first.sqliteAtClose / (1 << 20),
           (double)(heap - first.sqliteAtClose) / (1 << 20),
           first.pendingAtClose ? (double)(heap - first.sqliteAtClose) / first.pendingAtClose : 0.0);
    printf("peak RSS after the first pair %.1f MiB (entries table included)\n", peakAfterOurs / 1024.0);
    printf("GetFidTuple                  %zu lookups in %.2f s  %.0f lookups/s (%zu found)\n",
           lookups, l1 - l0, lookups / (l1 - l0), found);
    Remove(ours);
    Remove(base);
    return 0;
}
