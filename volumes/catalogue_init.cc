// Creation of the volume catalogue and file-system type databases.
#include "volumes/catalogue_init.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/QZPlatformInfo.h"
#include "platform/SysUtil.h"
#include "platform/UDCException.h"
#include "platform/UDC_DBMS.h"

namespace {

// Sets up both catalogue databases and can be run again over an existing installation, adding only
// what is missing. The folders come first, since SQLite creates a database file but not the
// directory it lies in. Each database is then opened through Open, given its tables and closed in
// a block of its own, the volume catalogue before the type database. A failing step throws
// UDCException, and the folders made up to then stay.
const char* kFn = "CreateCatalogueFiles";

// Creates path and the folders above it (0755), or throws UDCE_SYSTEM.
void MakeCatalogueFolders(const std::string& path) {
    if (int err = MakeFolders(path, 0755)) {
        std::string msg = "Unable to create the folder " + path;
        throw UDCException(kFn, UDCE_SYSTEM, err, strerror(err), msg.c_str());
    }
}

UDC_DBMS& Open(UDC_DBMS& db) {
    if (!db.opendb(false)) {
        std::string msg = "Unable to open the catalogue database " + db.Path();
        throw UDCException(kFn, UDCE_SQLITE, msg.c_str(), SQLITE_CANTOPEN);
    }
    return db;
}

// Type name as the mount table spells it, and whether the filter driver can
// serve it.
const char* const kLocalTypes[][2] = {
    {"ext2", "Y"}, {"ext3", "Y"},  {"ext4", "Y"},  {"xfs", "Y"},  {"btrfs", "Y"},
    {"jfs", "Y"},  {"reiserfs", "Y"}, {"f2fs", "Y"}, {"vfat", "N"}, {"exfat", "N"},
};

}  // namespace

void CreateCatalogueFiles() {
    MakeCatalogueFolders(qzpaths::RegistryRoot() + "/DataClassification");
    {
        UDC_DBMS db(qzpaths::VolumeDb().c_str(), 2, 120, false);
        Open(db);
        db.exec_query(
            "CREATE TABLE IF NOT EXISTS VOLUME (DEVLABEL TEXT, MOUNT_POINT TEXT, FSTYPE TEXT, "
            "DEVTYPE INTEGER, BLOCKSIZE INTEGER, DRIVER_SUPPORT_POSSIBLE TEXT, PATH_TO_DB TEXT, "
            "SCAN_PROGRESS TEXT, INCR_SCAN_PROGRESS TEXT, CURRENT_SCAN_TIME INTEGER, "
            "LAST_SCAN_TIME INTEGER, SCAN_END_TIME INTEGER, ROW_COUNT INTEGER, CHANGE_COUNT "
            "INTEGER, LOCAL INTEGER, MONITORED INTEGER, FILTER_INODE INTEGER, FILTER_INODE1 "
            "INTEGER, DB_CREATION_TIME TEXT)");
        db.exec_query("CREATE TABLE IF NOT EXISTS FILTER (VOLNAME TEXT)");
        db.exec_query("CREATE TABLE IF NOT EXISTS MONITOR (VOLNAME TEXT)");
        db.closedb(false);
    }
    {
        UDC_DBMS db(qzpaths::FsTypeDb().c_str(), 2, 120, false);
        Open(db);
        db.exec_query_get_table(
            "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='FSTYPE'");
        bool exists = db.rows_m == 1 && db.result_m[1] && std::strcmp(db.result_m[1], "0") != 0;
        if (!exists) {
            db.exec_query("CREATE TABLE FSTYPE (NAME TEXT, DRIVER_SUPPORT TEXT)");
            for (const auto& t : kLocalTypes) {
                std::string q = std::string("INSERT INTO FSTYPE VALUES ('") + t[0] + "', '" +
                                t[1] + "')";
                db.exec_query(q.c_str());
            }
        }
        db.closedb(false);
    }
}
