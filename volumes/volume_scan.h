// The scan of mounted volumes: brings the VOLUME table of the catalogue
// (qzpaths::VolumeDb()) into line with the mount table, in three passes:
// add or replace rows of mounted volumes, refresh or drop rows of catalogued
// volumes, and (monitor mode) remove the volumes MONITOR no longer names.
#pragma once

#include <list>
#include <string>

#include "platform/dc_export.h"

// sharedVolumeListFile: one mount point per line naming volumes shared with
// other hosts (missing file: none). useFilterTable: true for filter mode
// (every volume unless FILTER names it), false for monitor mode (only volumes
// MONITOR names; catalogued volumes it no longer names are removed with their
// databases). callback is handed on to StopAndFilter, which does not call it.
// Volumes mounted exactly at logFolder, rawBufferFolder or one of snapMounts
// are never catalogued. Settings read: "DB_FOLDER", "nEnableMonitoringForRoot",
// "nRetainUnMountedVolumes" (section "DataClassification").
//
// Returns nothing; the effects are the VOLUME rows and, in monitor mode, the
// removed database folders. A volume whose statement or database folder does
// not fit its buffer (1024 / 2048 bytes) is skipped with an error line naming
// it. Any other failure ends the call with the exception (a UDCException is
// logged as "eRRoR -- UDCException: %s "); statements already run stay in
// effect. Runs on the calling thread; takes no library lock. The caller must
// not hold the catalogue open.
DC_EXPORT void scan_and_update_volumes(const char* sharedVolumeListFile, bool useFilterTable,
                                       bool (*callback)(const char*), const char* logFolder,
                                       const char* rawBufferFolder,
                                       std::list<std::string>& snapMounts);
