// Settings store over an INI file in the registry root, and the fixed paths.
#include "platform/QZPlatformInfo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/EvDebug.h"

// Answers settings lookups from a cached parse of the INI file. getString and getNumber call
// Lookup, which checks the file with stat, has ParseIni read it again if it changed, and falls
// back to the defaults from SetDefault. Lookup hands a problem back as text, and its caller logs
// it once the cache lock is free. That order matters because the logger reads its own settings
// through this class on first use and would otherwise deadlock.
static EvDebug g_log;

namespace qzpaths {
std::string RegistryRoot() {
    const char* e = std::getenv("QZ_REGISTRY_ROOT");
    // Read on each call, so a changed variable takes effect at the next lookup; an empty one
    // counts as unset.
    if (e && *e) return e;
    return "/etc/QuzelanRegistry";
}
std::string SettingsFile() { return RegistryRoot() + "/settings.ini"; }
std::string VolumeDb() { return RegistryRoot() + "/DataClassification/volume_db.qz"; }
std::string FsTypeDb() { return RegistryRoot() + "/DataClassification/fstype_db.qz"; }
std::string FailOverFile() { return RegistryRoot() + "/DataClassification/failover_db_paths"; }
}  // namespace qzpaths

namespace {

using Table = std::map<std::string, std::string>;  // "section\nkey" -> value

// Blanks include '\r', so files with CRLF line ends parse the same way.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Parses an INI file: "[section]" lines, "key = value" (or "key: value")
// lines, comments starting with ';' or '#'. Lines may be of any length (a
// database folder can be long). Returns 0, -1 when the file cannot be read,
// or the number of the first line that is none of these.
int ParseIni(const std::string& path, Table* table) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return -1;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int lineNo = 0, bad = 0;
    std::string section;
    while ((n = getline(&line, &cap, f)) >= 0) {
        ++lineNo;
        while (n > 0 && line[n - 1] == '\n') --n;
        std::string l = Trim(std::string(line, static_cast<size_t>(n)));
        // A byte order mark left in place would keep a first line such as "[section]" from
        // starting with '['.
        if (lineNo == 1 && l.compare(0, 3, "\xEF\xBB\xBF") == 0) l = Trim(l.substr(3));
        if (l.empty() || l[0] == ';' || l[0] == '#') continue;
        if (l[0] == '[') {
            size_t close = l.find(']');
            if (close == std::string::npos) {
                // Only the first bad line is remembered; parsing goes on, but Lookup discards the
                // whole table when the result is not 0.
                if (!bad) bad = lineNo;
                continue;
            }
            section = Trim(l.substr(1, close - 1));
            continue;
        }
        // The first separator splits the line, so the value may contain more: "a = b:c" gives key
        // "a" and value "b:c".
        size_t eq = l.find_first_of("=:");
        if (eq == std::string::npos || Trim(l.substr(0, eq)).empty()) {
            if (!bad) bad = lineNo;
            continue;
        }
        std::string value = Trim(l.substr(eq + 1));
        // A comment after a value needs a space before the ';': "x;y ;note" gives "x;y". When a
        // key is repeated within a section, the last value wins.
        size_t comment = value.find(" ;");
        if (comment != std::string::npos) value = Trim(value.substr(0, comment));
        (*table)[section + "\n" + Trim(l.substr(0, eq))] = value;
    }
    free(line);
    fclose(f);
    return bad;
}

// Parsed settings, reloaded whenever the file's identity or mtime changes.
struct Cache {
    std::mutex mu;
    std::string path;
    struct timespec mtime = {0, 0};
    // -1 stands for a missing file, a size that stat does not report for an existing one.
    off_t size = -1;
    ino_t ino = 0;
    bool loaded = false;
    Table table;
    // Kept apart from table so that a reload, which clears table, does not lose them.
    Table defaults;  // QZPlatformInfo::SetDefault
    // Holds full message texts, so the same problem with another line number or value is logged
    // again.
    std::set<std::string> reported;  // problems already logged
};

Cache& TheCache() {
    static Cache* c = new Cache;
    return *c;
}

// Looks the key up; false when absent. Logging happens outside the lock.
bool Lookup(const char* section, const char* key, std::string* value, std::string* problem) {
    Cache& c = TheCache();
    std::string path = qzpaths::SettingsFile();
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    std::lock_guard<std::mutex> g(c.mu);
    bool same = c.loaded && c.path == path &&
                (exists ? (c.size == st.st_size && c.ino == st.st_ino &&
                           c.mtime.tv_sec == st.st_mtim.tv_sec &&
                           c.mtime.tv_nsec == st.st_mtim.tv_nsec)
                        : c.size == -1);
    if (!same) {
        c.table.clear();
        // The new state is recorded before parsing, so a broken file is not parsed again on each
        // lookup but only once it changes.
        c.path = path;
        c.loaded = true;
        c.size = exists ? st.st_size : -1;
        c.ino = exists ? st.st_ino : 0;
        c.mtime = exists ? st.st_mtim : timespec{0, 0};
        if (exists) {
            int rc = ParseIni(path, &c.table);
            if (rc != 0) {
                // A file that cannot be parsed counts as empty.
                c.table.clear();
                std::string p = rc < 0 ? "Settings file " + path + " cannot be read: " +
                                             (errno ? std::string(strerror(errno)) : "open failed")
                                       : "Settings file " + path + " cannot be parsed (line " +
                                             std::to_string(rc) + "); no settings are used";
                if (c.reported.insert(p).second) *problem = p;
            }
        }
    }
    // A key in the file beats a default even when its value is empty.
    auto it = c.table.find(std::string(section) + "\n" + key);
    if (it == c.table.end()) {
        it = c.defaults.find(std::string(section) + "\n" + key);
        if (it == c.defaults.end()) return false;
    }
    *value = it->second;
    return true;
}

bool ReportOnce(const std::string& problem) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> g(c.mu);
    return c.reported.insert(problem).second;
}

}  // namespace

QZPlatformInfo::QZPlatformInfo() = default;

int QZPlatformInfo::getString(const char* section, const char* key, std::string* out) {
    std::string value, problem;
    bool found = Lookup(section, key, &value, &problem);
    if (!problem.empty()) g_log.Error("QZPlatformInfo :: getString", "%s", problem.c_str());
    if (!found) return 0;
    *out = value;
    return 1;
}

int QZPlatformInfo::getNumber(const char* section, const char* key, unsigned long* out) {
    std::string value, problem;
    bool found = Lookup(section, key, &value, &problem);
    if (!problem.empty()) g_log.Error("QZPlatformInfo :: getNumber", "%s", problem.c_str());
    if (!found) return 0;
    const char* s = value.c_str();
    char* end = nullptr;
    // strtoul reports overflow only through errno and does not reset it on success.
    errno = 0;
    bool negative = false;
    while (*s == ' ' || *s == '\t') ++s;
    // strtoul would accept "-1" and wrap it to a huge value, so the sign is noted here and refused
    // below.
    if (*s == '-') negative = true;
    // Base 0 takes the base from the prefix: "0x10" gives 16 and "010" gives 8.
    unsigned long n = std::strtoul(s, &end, 0);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // Trailing blanks were skipped above, so "12 " passes, while "12k" stops at 'k' and is
    // refused.
    if (value.empty() || negative || errno != 0 || end == s || *end != '\0') {
        std::string p = std::string("Setting [") + section + "] " + key + " = \"" + value +
                        "\" is not a number; treated as not present";
        if (ReportOnce(p)) g_log.Error("QZPlatformInfo :: getNumber", "%s", p.c_str());
        return 0;
    }
    *out = n;
    return 1;
}

void QZPlatformInfo::SetDefault(const char* section, const char* key, const std::string& value) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> g(c.mu);
    c.defaults[std::string(section) + "\n" + key] = value;
}

const char* QZPI_Base::getMeridanDirectory() {
    // One string per thread keeps the returned pointer valid until the same thread calls again,
    // whatever other threads do.
    static thread_local std::string dir;
    const char* e = std::getenv("QZ_MERIDIAN_DIR");
    dir = (e && *e) ? std::string(e) : qzpaths::RegistryRoot() + "/meridian";
    return dir.c_str();
}
