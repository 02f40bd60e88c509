// The scan of mounted volumes against the volume catalogue.
#include "volumes/volume_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/QZPlatformInfo.h"
#include "platform/QzMntTab.h"
#include "platform/UDCException.h"
#include "platform/UDC_DBMS.h"
#include "volumes/sql_text.h"
#include "volumes/volume_catalogue.h"
#include "volumes/volume_internal.h"
#include "volumes/volume_removal.h"

// Walks a snapshot of the mount table, decides for each mount whether it belongs in the catalogue,
// then reconciles the catalogued rows with the same snapshot. The helpers share one pattern:
// FormatVolumeQuery builds a statement in a common buffer, RunLogged or GetTableLogged runs it,
// and FirstCell or FirstColumn reads the result held in the database handle. Each table query
// replaces that result, so values are used or copied before the next one. The passes depend on
// their order, because each later one reads the rows the earlier ones left.
static EvDebug g_log;

namespace {

const char* kFn = "scan_and_update_volumes";

// Formats a statement about one volume into query; on overflow logs the skip
// and returns false.
bool FormatVolumeQuery(char* query, size_t size, const std::string& mountPoint,
                       const char* format, ...) __attribute__((format(printf, 4, 5)));

bool FormatVolumeQuery(char* query, size_t size, const std::string& mountPoint,
                       const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(query, size, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs without its terminator, so n equal to size
    // is already a cut. With 1024 bytes, 1023 characters fit and 1024 do not. A negative n is an
    // encoding error and is refused too.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        // Emptied so that a half-written statement cannot be run by a caller that goes on using
        // the buffer.
        query[0] = '\0';
        g_log.Error(kFn, "Skipping volume [%s]: its statement does not fit in %zu bytes",
                    mountPoint.c_str(), size);
        return false;
    }
    return true;
}

void RunLogged(UDC_DBMS& db, const char* query) {
    // Logged before it runs, so a statement that throws still appears in the debug log.
    g_log.DebugLvl(kFn, 2, "Exec query: %s", query);
    db.exec_query(query);
}

void GetTableLogged(UDC_DBMS& db, const char* query) {
    g_log.DebugLvl(kFn, 2, "Exec query: %s", query);
    db.exec_query_get_table(query);
}

// Returns row 1, column 0 of the last table query, or null when there is no row or the value is
// SQL NULL. The pointer belongs to the handle's result, so it must be used before the next table
// query.
const char* FirstCell(const UDC_DBMS& db) {
    if (db.rows_m < 1 || db.cols_m < 1) return nullptr;
    // The table is one flat array whose first cols_m slots are column names. For MAX(ROWID), with
    // one column, slot 0 is the heading and slot 1 the value.
    return db.result_m[db.cols_m];
}

// The non-NULL values of the first column of the last table query.
std::vector<std::string> FirstColumn(const UDC_DBMS& db) {
    std::vector<std::string> out;
    // Starts at 1 to step over the headings; with 3 columns, row 2 begins at slot 6. rows_m does
    // not count the heading row.
    for (int r = 1; db.cols_m > 0 && r <= db.rows_m; ++r) {
        if (const char* cell = db.result_m[r * db.cols_m]) out.emplace_back(cell);
    }
    return out;
}

}  // namespace

void scan_and_update_volumes(const char* sharedVolumeListFile, bool useFilterTable,
                             bool (*callback)(const char*), const char* logFolder,
                             const char* rawBufferFolder, std::list<std::string>& snapMounts) {
    std::list<std::string> shared;
    ReadVolListFromFile(sharedVolumeListFile ? sharedVolumeListFile : "", shared);

    char baseFolder[dcvol::kFolderBufferSize];
    // The text that BuildVolumeInsert receives as base folder when getString finds no DB_FOLDER
    // setting.
    std::strcpy(baseFolder, "NULL");
    bool baseTooLong = false;
    unsigned long monitorRoot = 0;
    {
        QZPlatformInfo info;
        std::string text;
        if (info.getString("DataClassification", "DB_FOLDER", &text) &&
            !dcvol::FormatInto(baseFolder, sizeof baseFolder, "%s", text.c_str())) {
            // A cut base would put databases in the wrong place; no new volume
            // can be catalogued until the setting is fixed.
            g_log.Error(kFn, "The setting DB_FOLDER is longer than 2047 characters; "
                             "no new volume can be catalogued");
            baseTooLong = true;
        }
        info.getNumber("DataClassification", "nEnableMonitoringForRoot", &monitorRoot);
    }

    std::list<QzMntTab::Entry> mounts;
    // Read once and left unchanged, so passes 1 and 2 judge by the same mounts and pointers to its
    // entries stay valid.
    QzMntTab().getAll(mounts);

    try {
        std::string catalogue = qzpaths::VolumeDb();
        std::unique_ptr<UDC_DBMS> db(new UDC_DBMS(catalogue.c_str(), 2, 120, false));
        db->opendb(false);
        // One buffer serves all passes; each statement must be run before the next is built.
        char query[dcvol::kQueryBufferSize];

        // Pass 1: the mount table.
        for (QzMntTab::Entry& e : mounts) {
            const std::string& mp = e.mountPoint;
            const std::string& type = e.fsType;
            g_log.DebugLvl(kFn, 2, "Mount point:%s , fstype:%s , list size:%lu", mp.c_str(),
                           type.c_str(), static_cast<unsigned long>(mounts.size()));
            // The prefix test also covers types such as nfs4. Network and automount types leave
            // before the access call below, which could block on a dead server or trigger a mount.
            if (type.size() > 2 && type.compare(0, 3, "nfs") == 0) continue;
            if (type == "autofs") continue;
            if (mp == "/") {
                if (monitorRoot != 0) {
                    g_log.DebugLvl(kFn, 1, "Root volume will be added for Monitoring");
                } else {
                    g_log.DebugLvl(kFn, 1, "Root volume will NOT be Monitored");
                    continue;
                }
            }
            std::string name = mp;
            // VolShared serves as the list membership test throughout: here for snap mounts, later
            // for shared volumes and for the names in MONITOR.
            if (VolShared(name, snapMounts)) {
                g_log.Debug(kFn, "%s is skipped as it is a snap mount", mp.c_str());
                continue;
            }
            if (logFolder && mp == logFolder) {
                g_log.Debug(kFn, "%s is skipped as it holds Logs for this software", logFolder);
                continue;
            }
            if (rawBufferFolder && mp == rawBufferFolder) {
                g_log.Debug(kFn, "%s is skipped as it holds RawBuffer", rawBufferFolder);
                continue;
            }
            int local = 1;
            // A mount that is not writable, such as a read-only one, gets no new row here; a row
            // it already has is still handled by pass 2.
            if (access(mp.c_str(), R_OK | W_OK | X_OK) != 0) continue;
            g_log.DebugLvl(kFn, 2, "Accessing %s", mp.c_str());

            std::string quoted = dcvol::SqlQuoted(mp.c_str());
            // The modes treat an unwanted volume differently: filter mode deletes its row at once,
            // while monitor mode only moves on and leaves the removal to pass 3.
            if (useFilterTable) {
                if (!FormatVolumeQuery(query, sizeof query, mp,
                                       "SELECT VOLNAME FROM FILTER WHERE VOLNAME='%s'",
                                       quoted.c_str()))
                    continue;
                GetTableLogged(*db, query);
                if (db->rows_m > 0) {
                    g_log.Debug(kFn, "%s is in Filter table so Ignoring", mp.c_str());
                    if (!FormatVolumeQuery(query, sizeof query, mp, dcvol::kDeleteVolumeFmt,
                                           quoted.c_str()))
                        continue;
                    RunLogged(*db, query);
                    continue;
                }
            } else {
                if (!FormatVolumeQuery(query, sizeof query, mp,
                                       "SELECT VOLNAME FROM MONITOR WHERE VOLNAME='%s'",
                                       quoted.c_str()))
                    continue;
                GetTableLogged(*db, query);
                if (db->rows_m <= 0) {
                    g_log.DebugLvl(kFn, 2, "%s is in not in Monitor table so Ignoring", mp.c_str());
                    continue;
                }
            }

            char driverSupport = '\0';
            if (!supported_fs_type(type.c_str(), &driverSupport)) continue;

            if (!FormatVolumeQuery(query, sizeof query, mp,
                                   "SELECT DEVLABEL FROM VOLUME WHERE MOUNT_POINT='%s'",
                                   quoted.c_str()))
                continue;
            GetTableLogged(*db, query);
            if (db->rows_m > 0) {
                const char* label = FirstCell(*db);
                // A NULL label is never written by the library; it counts as
                // a different device so the row is rebuilt.
                if (label && e.device == label) continue;
                if (!FormatVolumeQuery(query, sizeof query, mp, dcvol::kDeleteVolumeFmt,
                                       quoted.c_str()))
                    continue;
                RunLogged(*db, query);
            }

            db->exec_query_get_table("SELECT MAX(ROWID) FROM VOLUME");
            const char* maxRow = FirstCell(*db);
            // MAX over an empty table gives one row holding NULL, so numbering starts at 1; a
            // maximum of 7 gives 8. The delete above has already run, so replacing the highest
            // row, 7 after 6, gives 7 again.
            int rowNumber = maxRow ? static_cast<int>(std::strtoll(maxRow, nullptr, 10) + 1) : 1;
            if (VolShared(name, shared)) local = 0;
            // Tested only after unchanged volumes have left the loop, so an overlong setting does
            // not affect the rows they keep.
            if (baseTooLong) {
                g_log.Error(kFn, "Skipping volume [%s]: the setting DB_FOLDER does not fit in "
                                 "2048 bytes",
                            mp.c_str());
                continue;
            }
            std::string problem;
            dcvol::InsertBuild built = dcvol::BuildVolumeInsert(
                query, sizeof query, mp.c_str(), e.device.c_str(), type.c_str(), driverSupport,
                rowNumber, baseFolder, local, &problem);
            if (built != dcvol::InsertBuild::kOk) {
                g_log.Error(kFn, "Skipping volume [%s]: %s", mp.c_str(), problem.c_str());
                continue;
            }
            RunLogged(*db, query);
        }

        // Pass 2: catalogued volumes, mounted or not.
        unsigned long retain = 0;
        QZPlatformInfo().getNumber("DataClassification", "nRetainUnMountedVolumes", &retain);
        static const char* kSelectMountPoints = "SELECT MOUNT_POINT FROM VOLUME";
        // Rows inserted by pass 1 are in this result too, so they also get their device number and
        // block size from the update below.
        db->exec_query_get_table(kSelectMountPoints);
        g_log.DebugLvl(kFn, 2, "Exec query: %s", kSelectMountPoints);
        g_log.DebugLvl(kFn, 2, "handle unmounted volumes");
        // Copied out: the statements below replace the handle's result table.
        std::vector<std::string> catalogued = FirstColumn(*db);
        for (const std::string& mp : catalogued) {
            const QzMntTab::Entry* entry = nullptr;
            for (const QzMntTab::Entry& e : mounts) {
                if (e.mountPoint == mp) {
                    entry = &e;
                    break;
                }
            }
            std::string quoted = dcvol::SqlQuoted(mp.c_str());
            struct stat st;
            // An entry whose lstat fails takes the same branches as a volume that is not mounted.
            if (entry && lstat(mp.c_str(), &st) == 0) {
                std::string name = mp;
                int local = VolShared(name, shared) ? 0 : 1;
                // The temporary strings from SqlQuoted live until the whole call ends, so their
                // c_str pointers are valid while the text is formatted. The casts match the
                // variadic formats, as the widths of st_dev and st_blksize vary by platform.
                if (!FormatVolumeQuery(query, sizeof query, mp,
                                       "UPDATE VOLUME SET DEVTYPE=%lld, BLOCKSIZE=%lu, "
                                       "DEVLABEL='%s', FSTYPE='%s', LOCAL=%d WHERE "
                                       "MOUNT_POINT='%s'",
                                       static_cast<long long>(st.st_dev),
                                       static_cast<unsigned long>(st.st_blksize),
                                       dcvol::SqlQuoted(entry->device.c_str()).c_str(),
                                       dcvol::SqlQuoted(entry->fsType.c_str()).c_str(), local,
                                       quoted.c_str()))
                    continue;
                RunLogged(*db, query);
            } else if (retain != 0) {
                g_log.Debug(kFn,
                            "[%s] is no longer mounted but retaining the volume entry as user "
                            "chose to",
                            mp.c_str());
            } else {
                // Only the row is deleted; StopAndFilter is not called for volumes dropped in this
                // pass.
                if (!FormatVolumeQuery(query, sizeof query, mp, dcvol::kDeleteVolumeFmt,
                                       quoted.c_str()))
                    continue;
                RunLogged(*db, query);
            }
        }

        // Pass 3: in monitor mode, volumes MONITOR no longer names.
        std::list<std::string> inMonitor;
        std::vector<std::string> inVolume;
        // In filter mode both lists stay empty, so the removal loop at the end does nothing.
        if (!useFilterTable) {
            GetTableLogged(*db, "SELECT VOLNAME FROM MONITOR");
            for (const std::string& v : FirstColumn(*db)) {
                g_log.DebugLvl(kFn, 2, "Adding %s to VolsInMonitorTable", v.c_str());
                inMonitor.push_back(v);
            }
            // Queried again because pass 2 may have deleted rows. The names from MONITOR are
            // already copied, so replacing the result loses nothing.
            GetTableLogged(*db, kSelectMountPoints);
            for (const std::string& v : FirstColumn(*db)) {
                g_log.DebugLvl(kFn, 2, "Adding %s to VolsInVolumeTable", v.c_str());
                inVolume.push_back(v);
            }
        }
        // Closed and freed before the removals, so this call holds no catalogue handle while
        // StopAndFilter works. The names needed from here on are copies.
        db->closedb(false);
        db.reset();
        for (std::string& mp : inVolume) {
            g_log.DebugLvl(kFn, 2, "Checking if %s in Filter table", mp.c_str());
            if (VolShared(mp, inMonitor)) continue;
            // StopAndFilter would refuse it; skip it here so the others are
            // still removed.
            if (!FormatVolumeQuery(query, sizeof query, mp, dcvol::kSelectPathToDbFmt,
                                   dcvol::SqlQuoted(mp.c_str()).c_str()))
                continue;
            StopAndFilter(mp.c_str(), callback);
        }
    } catch (UDCException& e) {
        g_log.Error(kFn, "eRRoR -- UDCException: %s ", e.what());
        // Rethrows the original exception with its type intact. If the catalogue handle still
        // exists, unwinding destroys it through the unique_ptr.
        throw;
    } catch (...) {
        g_log.Error(kFn, "eRRoR --  UnExpected Exception on ");
        throw;
    }
}
