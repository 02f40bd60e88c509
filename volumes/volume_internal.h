// Internals shared by the volume catalogue, the removal and the scan: the
// bounded builder behind create_volume_insert_query and the statement texts
// of StopAndFilter. The scan uses them directly so that a volume whose folder
// or statement does not fit can be skipped with an error line while the other
// volumes are still handled. Internal to the library.
#pragma once

#include <cstddef>
#include <string>

namespace dcvol {

// StopAndFilter's statements; %s is the quote-doubled mount point.
constexpr const char* kSelectPathToDbFmt = "SELECT PATH_TO_DB FROM VOLUME WHERE MOUNT_POINT='%s'";
constexpr const char* kDeleteVolumeFmt = "DELETE FROM VOLUME WHERE MOUNT_POINT='%s'";

enum class InsertBuild {
    kOk,
    kFolderTooLong,     // database folder path over 2047 bytes
    kStatementTooLong,  // INSERT statement over size-1 bytes
};

// Builds the INSERT of a new VOLUME row into query (size bytes). On kOk the
// statement is in query; otherwise query holds "" and *problem says what did
// not fit (without naming the volume). Throws UDCException type UDCE_SYSTEM, function
// "create_volume_insert_query", "Unable to stat the volume", when lstat on the
// mount point fails (query is then not written).
InsertBuild BuildVolumeInsert(char* query, size_t size, const char* mountPoint,
                              const char* deviceLabel, const char* fsType, char driverSupport,
                              int rowNumber, const char* dbFolder, int local,
                              std::string* problem);

}  // namespace dcvol
