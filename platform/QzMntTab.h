// Mount-table reader over getmntent. Reads "/proc/self/mounts" unless
// QZ_MOUNT_TABLE or SetTableFile names another file (tests).
#pragma once

#include <list>
#include <string>

#include "platform/dc_export.h"

class DC_EXPORT QzMntTab {
public:
    struct Entry {
        std::string device;
        std::string mountPoint;
        std::string fsType;
        std::string options;
    };
    // Fills list (replacing it) in the table's order; false when the table
    // cannot be read (the list is then empty).
    bool getAll(std::list<Entry>& list);

    static void SetTableFile(const std::string& path);  // empty: default
    static std::string TableFile();
};

// Failover database folder of a shared volume, from the tab-separated file
// qzpaths::FailOverFile(): "mount point<TAB>database folder" per line. True
// when the mount point has a line; *first gets the mount point, *dbPath the
// folder.
DC_EXPORT bool GetFailOverDbPath(const char* mountPoint, std::string* first, std::string* dbPath);
