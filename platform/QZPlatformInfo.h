// Settings store and the fixed paths of the platform. Every path derives from
// the registry root: "/etc/QuzelanRegistry" unless the environment variable
// QZ_REGISTRY_ROOT names another folder (tests and users without root).
// Settings live in "<root>/settings.ini", one INI section per platform
// section ("[DataClassification]"); a missing file means no keys.
#pragma once

#include <string>

#include "platform/dc_export.h"

namespace qzpaths {
DC_EXPORT std::string RegistryRoot();
// "<root>/settings.ini"
DC_EXPORT std::string SettingsFile();
// "<root>/DataClassification/volume_db.qz"
DC_EXPORT std::string VolumeDb();
// "<root>/DataClassification/fstype_db.qz"
DC_EXPORT std::string FsTypeDb();
// "<root>/DataClassification/failover_db_paths": mount point TAB database folder
DC_EXPORT std::string FailOverFile();
}  // namespace qzpaths

class DC_EXPORT QZPlatformInfo {
public:
    QZPlatformInfo();
    // Non-zero when the key exists; its value is then stored in *out.
    // 0 leaves *out unchanged.
    int getString(const char* section, const char* key, std::string* out);
    // Non-zero when the key exists and holds a decimal (or 0x hex) number.
    // A value that is not a number is logged once and reported as absent.
    int getNumber(const char* section, const char* key, unsigned long* out);
    // Process-wide fallback used when the settings file lacks the key (a
    // host's own defaults, e.g. folders under its state folder). Any thread.
    static void SetDefault(const char* section, const char* key, const std::string& value);
};

class DC_EXPORT QZPI_Base {
public:
    // The agent's install directory: QZ_MERIDIAN_DIR, else "<root>/meridian".
    static const char* getMeridanDirectory();
};
