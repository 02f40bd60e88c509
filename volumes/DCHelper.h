// Chief header of the volume housekeeping: the volume catalogue, the scan of
// mounted volumes, volume removal and list files, and the integrity check of
// database files. A host includes this header only.
#pragma once

#include "volumes/integrity.h"
#include "volumes/volume_catalogue.h"
#include "volumes/volume_removal.h"
#include "volumes/volume_scan.h"
