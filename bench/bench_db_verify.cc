// Verification benchmark. Builds a tree of N entries (folders of 50 files),
// scans it through DCSqliteDBSortedInsert with the real getFID, then times
// DCSqliteDB::Verify over it and, in the same run, `find TREE -printf` over
// the same tree, and prints entries per second for both and their ratio.
//
// usage: bench_db_verify [entries=100000] [work folder=/var/tmp]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "dc/DCSqliteDBSortedInsert.h"
#include "platform/EvDebug.h"

namespace {

// Makes a real tree, records it through one database handle, closes that, and opens a second one
// for the timed pass. Nothing may change the tree between the scan and Verify, or the pass would
// meet differences. The scan has already visited each entry, so neither timed walk is the first to
// touch the tree.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// perror reads errno, so the condition should come straight from the call being tested.
void Check(bool ok, const std::string& what) {
    if (!ok) {
        perror(what.c_str());
        exit(1);
    }
}

// Scans like the host: breadth first, lstat and getFID per entry.
size_t Scan(DCSqliteDB* db, const std::string& root) {
    FlrDriver driver;
    StatFidName_s rec;
    Check(lstat(root.c_str(), &rec.stat) == 0, root);
    rec.fid = driver.getFID(root.c_str(), false);
    // The root row keeps its full path; the rows below it hold bare names.
    rec.name = root;
    db->Insert(&rec, 0, 1);
    size_t n = 1;
    // Each waiting folder carries its FILES key, which its children need as their parent.
    std::deque<std::pair<std::string, unsigned long long>> q{{root, db->FilesHandle()->LastInsertRowId()}};
    while (!q.empty()) {
        // A copy, since pop_front destroys the element.
        auto [dir, inode] = q.front();
        q.pop_front();
        DIR* d = opendir(dir.c_str());
        Check(d != nullptr, dir);
        while (struct dirent* e = readdir(d)) {
            // Without this, "." would queue the same folder again and again.
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            std::string p = dir + "/" + e->d_name;
            // lstat does not follow links, so a link to a folder is recorded as a link and not
            // entered.
            Check(lstat(p.c_str(), &rec.stat) == 0, p);
            rec.fid = driver.getFID(p.c_str(), false);
            rec.name = e->d_name;
            bool folder = S_ISDIR(rec.stat.st_mode);
            db->Insert(&rec, inode, folder ? 1 : 7);
            if (folder) q.emplace_back(p, db->FilesHandle()->LastInsertRowId());
            ++n;
        }
        closedir(d);
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100000;
    std::string work = argc > 2 ? argv[2] : "/var/tmp";
    std::string base = work + "/bench_db_verify." + std::to_string(getpid());
    std::string tree = base + "/tree", folder = base + "/db";
    Check(mkdir(base.c_str(), 0700) == 0, base);
    Check(mkdir(tree.c_str(), 0755) == 0, tree);
    size_t made = 0;
    // With n = 120 this makes d0 and d1 with 49 files each, then d2 with 19. The scan counts 121,
    // as it includes the root.
    for (size_t dirNo = 0; made < n; ++dirNo) {
        std::string dir = tree + "/d" + std::to_string(dirNo);
        Check(mkdir(dir.c_str(), 0755) == 0, dir);
        ++made;
        for (int i = 0; i < 49 && made < n; ++i, ++made) {
            std::string f = dir + "/file" + std::to_string(i);
            int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            Check(fd >= 0, f);
            close(fd);
        }
    }
    dclog::SetInfoEnabled(false);  // the pass reports through Debug lines
    size_t scanned;
    {
        DCSqliteDBSortedInsert db(folder);
        db.CreateDb();
        Check(db.OpenHandle(false, false), "open");
        scanned = Scan(&db, tree);
        db.UpdateTimesForFullScan();
        db.CloseHandle(0, false);
    }
    double v0, v1;
    {
        DCSqliteDB db(folder);
        Check(db.OpenHandle(false, false), "open");
        // Only Verify is timed here, without open and close, while the time of find includes
        // starting a shell and the process.
        v0 = Now();
        db.Verify(tree);
        v1 = Now();
        db.CloseHandle(0, false);
    }
    // Size, modification time and link count force find to stat each entry. The single quotes work
    // as long as the work path contains none.
    std::string cmd = "find '" + tree + "' -printf '%p %s %T@ %n\\n' > /dev/null";
    double f0 = Now();
    Check(system(cmd.c_str()) == 0, "find");
    double f1 = Now();
    double vr = scanned / (v1 - v0), fr = scanned / (f1 - f0);
    printf("entries            %zu\n", scanned);
    printf("Verify             %.2f s  %.0f entries/s\n", v1 - v0, vr);
    printf("find -printf       %.2f s  %.0f entries/s\n", f1 - f0, fr);
    printf("ratio Verify/find  %.3fx\n", vr / fr);
    std::string rm = "rm -rf '" + base + "'";
    return system(rm.c_str()) == 0 ? 0 : 1;
}
