// Mount table over getmntent, and the failover database-path list.
#include "platform/QzMntTab.h"

#include <mntent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/QZPlatformInfo.h"

namespace {
// Reads the mount table into a list and looks up a mount point's database folder in the failover
// file. The two jobs are independent; the mutex guards only the table path override.
std::mutex g_mu;
std::string& TableOverride() {
    static auto* s = new std::string;
    return *s;
}
}  // namespace

void QzMntTab::SetTableFile(const std::string& path) {
    std::lock_guard<std::mutex> g(g_mu);
    TableOverride() = path;
}

std::string QzMntTab::TableFile() {
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (!TableOverride().empty()) return TableOverride();
    }
    // Reached only without an override; an empty variable falls through to the kernel's table.
    const char* e = std::getenv("QZ_MOUNT_TABLE");
    return (e && *e) ? e : "/proc/self/mounts";
}

bool QzMntTab::getAll(std::list<Entry>& list) {
    list.clear();
    FILE* f = setmntent(TableFile().c_str(), "re");
    // The list is already empty here, so a failure leaves no old entries behind.
    if (!f) return false;
    struct mntent ent;
    // The strings in ent point into buf, which the next call reuses, so they must not be kept as
    // pointers beyond one pass.
    char buf[8192];
    // getmntent_r decodes the \040-style escapes of blanks in the fields.
    while (getmntent_r(f, &ent, buf, sizeof buf)) {
        list.push_back(Entry{ent.mnt_fsname, ent.mnt_dir, ent.mnt_type, ent.mnt_opts});
    }
    endmntent(f);
    return true;
}

bool GetFailOverDbPath(const char* mountPoint, std::string* first, std::string* dbPath) {
    FILE* f = fopen(qzpaths::FailOverFile().c_str(), "re");
    if (!f) return false;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool found = false;
    while ((n = getline(&line, &cap, f)) >= 0) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        char* tab = std::strchr(line, '\t');
        if (!tab) continue;
        *tab = '\0';
        // The mount point must match exactly. A match with an empty folder is passed over and the
        // search goes on, so the first usable line wins. Without one, both outputs stay unchanged.
        if (std::strcmp(line, mountPoint) == 0 && tab[1] != '\0') {
            if (first) *first = line;
            if (dbPath) *dbPath = tab + 1;
            found = true;
            break;
        }
    }
    free(line);
    fclose(f);
    return found;
}
