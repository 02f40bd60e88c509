// The volume catalogue: FSTYPE lookup, new VOLUME rows and their database
// folder names, and the list test.
#include "volumes/volume_catalogue.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/EvDebug.h"
#include "platform/QZPlatformInfo.h"
#include "platform/QzMntTab.h"
#include "platform/UDCException.h"
#include "platform/UDC_DBMS.h"
#include "volumes/sql_text.h"
#include "volumes/volume_internal.h"

// Answers questions about file-system types from FSTYPE and composes the INSERT for a new VOLUME
// row without running it. BuildVolumeInsert first settles the database folder, then stats the
// mount point, then formats the statement. Text that doesn't fit comes back as a return code,
// while a failed lstat throws; create_volume_insert_query turns the codes into exceptions too. The
// functions share only the log object.
static EvDebug g_log;

bool supported_fs_type(const char* fsType, char* driverSupport) {
    static const char* kFn = "supported_fs_type";
    static const char* kQuery = "SELECT * FROM FSTYPE";
    std::string path = qzpaths::FsTypeDb();
    std::unique_ptr<UDC_DBMS> db;
    try {
        db.reset(new UDC_DBMS(path.c_str(), 1, 120, false));
        db->opendb(false);
        g_log.DebugLvl(kFn, 2, "Exec Query: %s", kQuery);
        db->exec_query_get_table(kQuery);
        bool found = false;
        const int cols = db->cols_m;
        for (int r = 1; cols > 0 && r <= db->rows_m; ++r) {
            // The result table is one flat array whose first cols cells are the headings, so data
            // row r starts at r * cols. With two columns, row 1 has its name in cell 2 and its
            // flag in cell 3.
            const char* name = db->result_m[r * cols];
            // A null fsType matches no row, so the answer is false rather than a crash in strcmp.
            if (!name || !fsType || std::strcmp(name, fsType) != 0) continue;
            const char* flag = cols > 1 ? db->result_m[r * cols + 1] : nullptr;
            *driverSupport = flag ? flag[0] : '\0';
            found = true;
            break;
        }
        db->closedb(false);
        return found;
    } catch (UDCException& e) {
        // The trail name is added before logging so that the logged error carries it.
        e.AddFunction("UDC_volume_db::supported_fs_type");
        e.LogErrors();
        throw UDCException(e);
    }
}

namespace dcvol {

// The order of the steps decides which failure is seen: a folder that is too long is returned
// before lstat runs, so it is reported even when the mount point doesn't exist.
InsertBuild BuildVolumeInsert(char* query, size_t size, const char* mountPoint,
                              const char* deviceLabel, const char* fsType, char driverSupport,
                              int rowNumber, const char* dbFolder, int local,
                              std::string* problem) {
    static const char* kFn = "create_volume_insert_query";
    int monitored = 37;
    bool folderChosen = false;
    char folder[kFolderBufferSize];
    folder[0] = '\0';

    // Only a shared volume can take over an existing failover folder. Without a failover path it
    // falls through to the numbered folder below, like a local one, and keeps MONITORED at 37.
    if (local == 0) {
        g_log.Debug(kFn, "%s is a Shared volume ", mountPoint);
        std::string first, failOver;
        if (GetFailOverDbPath(mountPoint, &first, &failOver)) {
            if (!FormatInto(folder, sizeof folder, "%s", failOver.c_str())) {
                *problem = "the failover database folder does not fit in 2048 bytes";
                // FormatInto emptied folder, not query, so query is cleared by hand to keep the
                // caller from running old text.
                if (size > 0) query[0] = '\0';
                return InsertBuild::kFolderTooLong;
            }
            g_log.Debug(kFn, "Trying to reuse the DB:%s for %s ", folder, mountPoint);
            monitored = 42;
            folderChosen = true;
        }
    }

    if (!folderChosen) {
        char name[kFolderBufferSize];
        // The result needs no test: the longest name, ".DATACLASS_4294967295", has 21 characters.
        FormatInto(name, sizeof name, ".DATACLASS_%u", static_cast<unsigned>(rowNumber));
        const char* base = std::strcmp(dbFolder, "NULL") == 0 ? mountPoint : dbFolder;
        const char* sep = std::strcmp(mountPoint, "/") == 0 ? "" : "/";
        // With dbFolder "NULL" and row number 7, mount point "/data" gives "/data/.DATACLASS_7"
        // and "/" gives "/.DATACLASS_7".
        if (!FormatInto(folder, sizeof folder, "%s%s%s", base, sep, name)) {
            *problem = "the database folder does not fit in 2048 bytes";
            if (size > 0) query[0] = '\0';
            return InsertBuild::kFolderTooLong;
        }
    }

    struct stat st;
    // Supplies DEVTYPE (st_dev) and BLOCKSIZE (st_blksize). As lstat doesn't follow links, a mount
    // point given as a symbolic link yields the values of the link itself.
    if (lstat(mountPoint, &st) != 0) {
        int err = errno;
        throw UDCException(kFn, UDCE_SYSTEM, err, strerror(err), "Unable to stat the volume");
    }

    // A driverSupport of '\0' makes this an empty string, stored as ''.
    const char flag[2] = {driverSupport, '\0'};
    // The size limit applies to the text after quote doubling, and a folder that passed the
    // 2048-byte test can still be too long for a 1024-byte statement. The temporary strings live
    // until the call ends, so their c_str() pointers stay valid. The column list and the values
    // must keep the same order.
    bool fits = FormatInto(
        query, size,
        "INSERT INTO VOLUME (DEVLABEL, MOUNT_POINT, FSTYPE, DEVTYPE, BLOCKSIZE, "
        "DRIVER_SUPPORT_POSSIBLE, PATH_TO_DB, SCAN_PROGRESS, INCR_SCAN_PROGRESS, "
        "CURRENT_SCAN_TIME, LAST_SCAN_TIME, SCAN_END_TIME, ROW_COUNT, CHANGE_COUNT, LOCAL, "
        "MONITORED, FILTER_INODE, FILTER_INODE1, DB_CREATION_TIME) VALUES ('%s', '%s', '%s', "
        "%lld, %lu, '%s', '%s', 'DC_NOT_SCANNED', 'DC_NOT_SCANNED', 0, 0, 0, 0, 0, %d, %d, 0, "
        "0, '0')",
        SqlQuoted(deviceLabel).c_str(), SqlQuoted(mountPoint).c_str(), SqlQuoted(fsType).c_str(),
        static_cast<long long>(st.st_dev), static_cast<unsigned long>(st.st_blksize),
        SqlQuoted(flag).c_str(), SqlQuoted(folder).c_str(), local, monitored);
    if (!fits) {
        *problem = "the insert statement does not fit in 1024 bytes";
        return InsertBuild::kStatementTooLong;
    }
    return InsertBuild::kOk;
}

}  // namespace dcvol

void create_volume_insert_query(char* query, const char* mountPoint, const char* deviceLabel,
                                const char* fsType, char driverSupport, int rowNumber,
                                char* dbFolder, int local) {
    std::string problem;
    dcvol::InsertBuild r =
        dcvol::BuildVolumeInsert(query, dcvol::kQueryBufferSize, mountPoint, deviceLabel, fsType,
                                 driverSupport, rowNumber, dbFolder, local, &problem);
    // The problem text doesn't name the volume, so the mount point is added here.
    if (r != dcvol::InsertBuild::kOk) {
        std::string msg = std::string("Volume [") + mountPoint + "]: " + problem;
        throw UDCException("create_volume_insert_query", UDCE_LOGIC, msg.c_str(), 0);
    }
}

bool VolShared(std::string& name, std::list<std::string>& names) {
    for (const std::string& n : names) {
        if (n == name) return true;
    }
    return false;
}
