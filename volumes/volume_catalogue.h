// The volume catalogue: the file-system type lookup over FSTYPE, the text of
// a new VOLUME row with the naming of the volume's database folder, and the
// list test used for every "is this mount point in that list" question.
//
// The catalogue files are qzpaths::VolumeDb() (tables VOLUME, FILTER,
// MONITOR) and qzpaths::FsTypeDb() (table FSTYPE). The library creates neither
// file nor any of the tables; see volumes/catalogue_init.h for a helper that
// tests and the host tool use to create them.
//
// Every function here may be called from any thread; each opens its own
// database handle (if any) and closes it before returning. No library lock is
// taken; waiting for a busy catalogue file is the handle's business.
#pragma once

#include <list>
#include <string>

#include "platform/dc_export.h"

// True when fsType has a row in FSTYPE (exact, case-sensitive match of the
// first column; the first such row wins); *driverSupport then receives the
// first character of that row's flag ('\0' when the flag cell is NULL or
// empty). False leaves *driverSupport unchanged.
// Throws UDCException (after logging it with the trail name
// "UDC_volume_db::supported_fs_type") when the type database cannot be read.
DC_EXPORT bool supported_fs_type(const char* fsType, char* driverSupport);

// Writes into query (which must hold at least 1024 bytes) one INSERT of a new
// VOLUME row for the volume: nineteen columns, every text as a quote-doubled
// literal. rowNumber names the database folder "<base>/.DATACLASS_<n>" where
// the base is dbFolder, or the mount point when dbFolder is exactly "NULL"
// (no "/" is added when the mount point is "/"). local is 1 for a volume of
// this host, 0 for a shared volume; a shared volume with a failover path
// (GetFailOverDbPath) uses that path and gets MONITORED 42, else 37.
// Does not run the statement.
// Throws UDCException type UDCE_SYSTEM ("Unable to stat the volume") when
// lstat on the mount point fails, and type UDCE_LOGIC when the database
// folder would not fit in 2048 bytes or the statement in 1024 bytes; query
// then holds "" (or is not written at all for the lstat failure).
DC_EXPORT void create_volume_insert_query(char* query, const char* mountPoint,
                                          const char* deviceLabel, const char* fsType,
                                          char driverSupport, int rowNumber, char* dbFolder,
                                          int local);

// True when names holds an element equal to name, byte for byte; false
// otherwise and for an empty list. Prefixes do not match.
DC_EXPORT bool VolShared(std::string& name, std::list<std::string>& names);
