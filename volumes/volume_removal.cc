// Removal of volumes and their databases, folder removal, list files and the
// small list and text helpers.
#include "volumes/volume_removal.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "dc/db_access.h"
#include "platform/EvDebug.h"
#include "platform/KQHSM.h"
#include "platform/QZPlatformInfo.h"
#include "platform/TextUtil.h"
#include "platform/UDCException.h"
#include "platform/SysUtil.h"
#include "platform/UDC_DBMS.h"
#include "volumes/sql_text.h"
#include "volumes/volume_internal.h"

// Removes volumes with their databases, empties and removes folders, and reads mount-point lists
// from text files. StopAndFilter works in two stages: it reads the folder and deletes the row
// under one catalogue handle, then removes the databases once that handle is closed. Both list
// readers go through ForEachPiece, which splits the file, and differ only in what they keep of
// each piece. Statements and paths are built with FormatInto, so one that doesn't fit is never
// used in cut form.
static EvDebug g_log;

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// Calls piece() for every piece of at most 2047 characters, with its line
// feed removed. A piece that is only the line feed ending a line of exactly a
// multiple of 2047 characters is not a line of its own and is not passed.
void ForEachPiece(const std::string& file, const std::function<void(const char*)>& piece) {
    if (access(file.c_str(), R_OK) != 0) return;
    std::unique_ptr<FILE, FileCloser> f(fopen(file.c_str(), "re"));
    if (!f) return;
    char line[dcvol::kFolderBufferSize];
    // True while the previous piece ended without a line feed, meaning that the next one belongs
    // to the same line.
    bool continuing = false;
    while (fgets(line, sizeof line, f.get())) {
        size_t n = std::strlen(line);
        bool hadLineFeed = n > 0 && line[n - 1] == '\n';
        if (hadLineFeed) line[--n] = '\0';
        // A line of exactly 2047 characters fills the buffer, and the next fgets returns the line
        // feed alone; that remainder is dropped here. A truly empty line arrives with continuing
        // false and is passed on as "".
        if (!(continuing && hadLineFeed && n == 0)) piece(line);
        continuing = !hadLineFeed;
    }
}

}  // namespace

void StopAndFilter(const char* mountPoint, bool (*)(const char*)) {
    static const char* kFn = "StopAndFilter";
    g_log.Debug(kFn, "%s", mountPoint);
    try {
        std::string quoted = dcvol::SqlQuoted(mountPoint);
        char query[dcvol::kQueryBufferSize];
        if (!dcvol::FormatInto(query, sizeof query, dcvol::kSelectPathToDbFmt, quoted.c_str())) {
            std::string msg = std::string("The statement for volume [") + mountPoint +
                              "] does not fit in 1024 bytes";
            throw UDCException(kFn, UDCE_LOGIC, msg.c_str(), 0);
        }
        std::string folder;
        {
            std::string path = qzpaths::VolumeDb();
            std::unique_ptr<UDC_DBMS> db(new UDC_DBMS(path.c_str(), 2, 120, false));
            db->opendb(false);
            db->exec_query_get_table(query);
            // With no row or several, folder stays empty, which also turns off the removal below.
            if (db->rows_m == 1) {
                const char* cell = db->result_m[db->cols_m];
                folder = cell ? cell : "";
                // The DELETE is shorter than the SELECT above, so it fits too.
                dcvol::FormatInto(query, sizeof query, dcvol::kDeleteVolumeFmt, quoted.c_str());
                db->exec_query(query);
            }
            db->closedb(false);
        }
        // Runs last so that a catalogue failure throws before any database is touched. If
        // RemoveDCDb itself throws, the row has already been deleted. A row whose path is NULL or
        // empty is deleted without a folder removal.
        if (!folder.empty()) RemoveDCDb(folder);
    } catch (UDCException& e) {
        g_log.Error(kFn, "eRRoR -- UDCException: %s on %s", e.GetErrorMsg(), mountPoint);
        // A bare throw passes on the original exception object with its type and details.
        throw;
    } catch (...) {
        g_log.Error(kFn, "eRRoR --  UnExpected Exception on %s ", mountPoint);
        throw;
    }
}

int RmDir(const char* folder) {
    static const char* kFn = "RmDir";
    DirPtr dir(opendir(folder));
    if (!dir) {
        int err = errno;
        UDCException e(kFn, UDCE_SYSTEM, err, strerror(err), folder);
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw e;
    }
    char path[dcvol::kFolderBufferSize];
    // readdir64 on a stream of our own is safe; readdir64_r is deprecated.
    while (struct dirent64* ent = readdir64(dir.get())) {
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
        if (!dcvol::FormatInto(path, sizeof path, "%s/%s", folder, ent->d_name)) {
            g_log.Error(kFn, "The path of [%s] in [%s] does not fit in 2048 bytes; it is not removed",
                        ent->d_name, folder);
            continue;
        }
        unlink(path);
    }
    dir.reset();
    return rmdir(folder);
}

void ReadVolListFromFile(std::string file, std::list<std::string>& entries) {
    entries.clear();
    ForEachPiece(file, [&entries](const char* piece) { entries.emplace_back(piece); });
}

void ReadVolListFromFailOverHookFile(std::string file, std::list<std::string>& entries) {
    entries.clear();
    ForEachPiece(file, [&entries](const char* piece) {
        char word[dcvol::kFolderBufferSize];
        char second[dcvol::kFolderBufferSize];
        // The width 2047 leaves room for the NUL in each buffer. One converted word is enough, so
        // a line without a second field counts too; a blank line gives EOF, which is negative, and
        // adds nothing.
        if (sscanf(piece, "%2047s\t%2047s", word, second) >= 1) entries.emplace_back(word);
    });
}

bool isKQHSMInstalled() {
    try {
        return KQHSMServiceHelper::IsFSFDriverLoaded();
    } catch (QzException& e) {
        g_log.Error("isKQHSMInstalled", "%s", e.getMessage().c_str());
        return false;
    }
}

bool FindInList(std::list<unsigned long long>* values, unsigned long long value) {
    if (!values) return false;
    for (unsigned long long v : *values) {
        if (v == value) return true;
    }
    return false;
}

void AppenSingleQuote(char* buffer, std::string text) { AppendSingleQuote(buffer, text.c_str()); }
