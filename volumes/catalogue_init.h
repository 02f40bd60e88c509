// Creation of the two catalogue files for tests and the host tool. The
// library itself never calls this: the catalogue must exist before it is
// used.
#pragma once

#include "platform/dc_export.h"

// Creates, when missing, the folder qzpaths::RegistryRoot()/DataClassification,
// the volume catalogue qzpaths::VolumeDb() with tables VOLUME, FILTER and
// MONITOR, and the type database qzpaths::FsTypeDb() with table FSTYPE. A
// newly created FSTYPE is filled with the usual local file-system types;
// existing tables and rows are left as they are.
// Throws UDCException (type UDCE_SYSTEM for a folder that cannot be made,
// UDCE_SQLITE for a database that cannot be opened or written). Not to be
// called while another thread or process uses the catalogue.
DC_EXPORT void CreateCatalogueFiles();
