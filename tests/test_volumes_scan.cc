// The scan of mounted volumes against the catalogue: the three passes as a
// table of cases over a mount table file of the test's own and a catalogue
// in a temporary registry root.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

#include "platform/EvDebug.h"
#include "platform/UDCException.h"
#include "tests/test_volumes_common.h"
#include "volumes/DCHelper.h"

using voltest::CatalogueTest;
using voltest::Exec;
using voltest::Lit;
using voltest::Mount;
using voltest::Query;

namespace {

const char* kFn = "scan_and_update_volumes";

// The scan passes over a mount point it can't read, write and search. Cases that expect a row for
// / can therefore hold only where all three are allowed.
bool RootAccessible() { return access("/", R_OK | W_OK | X_OK) == 0; }

// One scan case. Texts may hold "$T", replaced by the temporary folder. When
// `before` is set, a first scan runs with it (and the *Before lists) and the
// second scan is the one under test.
struct ScanCase {
    // Becomes the name of the test, so it must be unique and made of letters and digits. Passes
    // also looks at its start: "Root" may skip the case, and "Oversize" allows error lines.
    std::string name;
    // Written once, ahead of the first scan, so both scans run with the same settings.
    std::vector<std::pair<std::string, std::string>> settings;
    // True means that volumes listed in FILTER are left out. False means that only volumes listed
    // in MONITOR are let in.
    bool filterMode = true;
    // This flag alone decides whether the first scan runs. Filling `before` without it has no
    // effect.
    bool twoScans = false;
    std::vector<Mount> before;
    std::vector<std::string> monitorBefore;
    std::vector<std::string> sharedBefore;
    std::vector<Mount> mounts;
    // There is no list of this kind for the first scan, so a case can let a volume in first and
    // filter it out in the second.
    std::vector<std::string> filter;
    std::vector<std::string> monitor;
    std::vector<std::string> shared;
    // Written just before the scan under test, so a first scan doesn't see these lines.
    std::vector<std::string> failover;  // "mount point\tfolder" lines
    std::vector<std::string> extraTypes;
    std::vector<std::string> snaps;
    // This folder and rawFolder lie outside "$T" by default, so the mounts of a case don't match
    // them unless the case sets them.
    std::string logFolder = "/var/log/agent";
    std::string rawFolder = "/var/raw";
    // Database folders given the four database files after the first scan.
    std::vector<std::string> dbFolders;
    // "rowid|device|mount point|type|PATH_TO_DB|LOCAL|MONITORED", rowid order.
    std::vector<std::string> rows;
    std::vector<std::string> gone;      // folders that must no longer exist
    // The test also looks for .db.qz inside, so a folder listed here must be in dbFolders too.
    std::vector<std::string> kept;      // folders that must still exist
    std::vector<std::string> logged;    // messages that must appear
    std::vector<std::string> unlogged;  // messages that must not appear
};

std::string Subst(std::string s, const std::string& t) {
    // Each search starts again from the front, so the replacement must not contain "$T" itself or
    // the loop would not end.
    for (size_t p; (p = s.find("$T")) != std::string::npos;) s.replace(p, 2, t);
    return s;
}

// Works on a copy, which leaves the shared case parameter with its "$T" texts.
std::vector<std::string> Subst(std::vector<std::string> v, const std::string& t) {
    for (auto& s : v) s = Subst(s, t);
    return v;
}

// The lookups carry just the mount point, so a device name this long gets through them and first
// fails at the insert.
const std::string kLongDev(700, 'd');
// A path component of 250 stays below the usual limit of 255, so the folder can really be created.
// Two of them hold 500 quotes, which doubling turns into 1000 bytes, and the words of the
// statement push that over 1024.
const std::string kQuotes250(250, '\'');
const std::string kLongPath(2100, 'p');

// Each case starts from `c = {}`, which puts every field back to its default. Without that,
// settings or lists of the case before would leak into the next one.
std::vector<ScanCase> Cases() {
    std::vector<ScanCase> v;
    ScanCase c;

    c = {};
    c.name = "NewVolume";
    c.mounts = {{"/dev/sda1", "$T/a", "ext4"}};
    // The number in the folder name equals the ROWID of the row. The other rows in this table
    // follow the same rule unless a failover path replaces the folder.
    c.rows = {"1|/dev/sda1|$T/a|ext4|$T/a/.DATACLASS_1|1|37"};
    c.logged = {"Mount point:$T/a , fstype:ext4 , list size:1", "Accessing $T/a",
                "Exec query: SELECT VOLNAME FROM FILTER WHERE VOLNAME='$T/a'",
                "Exec query: SELECT DEVLABEL FROM VOLUME WHERE MOUNT_POINT='$T/a'",
                "Exec query: SELECT MOUNT_POINT FROM VOLUME", "handle unmounted volumes"};
    c.unlogged = {"Exec query: SELECT MAX(ROWID) FROM VOLUME"};
    v.push_back(c);

    c = {};
    c.name = "DeviceChangeGetsNewRowNumber";
    c.twoScans = true;
    c.before = {{"/dev/sda1", "$T/a", "ext4"}, {"/dev/sdb1", "$T/b", "ext4"}};
    // A new device for $T/a deletes its row 1 and inserts a new one. Row 2 is still there, so the
    // next number is 3. At $T/b just the type changed, which is updated in place and keeps row 2.
    c.mounts = {{"/dev/sdc1", "$T/a", "ext4"}, {"/dev/sdb1", "$T/b", "ext3"}};
    c.dbFolders = {"$T/a/.DATACLASS_1"};
    c.rows = {"2|/dev/sdb1|$T/b|ext3|$T/b/.DATACLASS_2|1|37",
              "3|/dev/sdc1|$T/a|ext4|$T/a/.DATACLASS_3|1|37"};
    // The databases of the old device are not deleted along with its row.
    c.kept = {"$T/a/.DATACLASS_1"};
    c.logged = {"Exec query: DELETE FROM VOLUME WHERE MOUNT_POINT='$T/a'"};
    v.push_back(c);

    c = {};
    c.name = "DeviceChangeOfHighestRowReusesNumber";
    c.twoScans = true;
    c.before = {{"/dev/sda1", "$T/a", "ext4"}};
    c.mounts = {{"/dev/sdc1", "$T/a", "ext4"}};
    // The deleted row was the only one, so the numbering starts at 1 again and the folder name is
    // used a second time.
    c.rows = {"1|/dev/sdc1|$T/a|ext4|$T/a/.DATACLASS_1|1|37"};
    v.push_back(c);

    c = {};
    c.name = "UnmountedIsDeleted";
    c.twoScans = true;
    c.before = {{"/dev/sda1", "$T/a", "ext4"}, {"/dev/sdb1", "$T/b", "ext4"}};
    c.mounts = {{"/dev/sdb1", "$T/b", "ext4"}};
    c.dbFolders = {"$T/a/.DATACLASS_1"};
    c.rows = {"2|/dev/sdb1|$T/b|ext4|$T/b/.DATACLASS_2|1|37"};
    // An unmounted volume loses its row, but its database folder is left on disk.
    c.kept = {"$T/a/.DATACLASS_1"};
    c.logged = {"Exec query: DELETE FROM VOLUME WHERE MOUNT_POINT='$T/a'"};
    v.push_back(c);

    c = {};
    c.name = "UnmountedIsRetained";
    c.settings = {{"nRetainUnMountedVolumes", "1"}};
    c.twoScans = true;
    c.before = {{"/dev/sda1", "$T/a", "ext4"}, {"/dev/sdb1", "$T/b", "ext4"}};
    c.mounts = {{"/dev/sdb1", "$T/b", "ext4"}};
    // The retained row keeps its number and all its values from the first scan.
    c.rows = {"1|/dev/sda1|$T/a|ext4|$T/a/.DATACLASS_1|1|37",
              "2|/dev/sdb1|$T/b|ext4|$T/b/.DATACLASS_2|1|37"};
    c.logged = {"[$T/a] is no longer mounted but retaining the volume entry as user chose to"};
    v.push_back(c);

    c = {};
    c.name = "EmptyMountTableDeletesAll";
    c.twoScans = true;
    c.before = {{"/dev/sda1", "$T/a", "ext4"}, {"/dev/sdb1", "$T/b", "ext4"}};
    // An empty mount table is taken as a true statement that nothing is mounted, so both rows go.
    c.mounts = {};
    c.rows = {};
    v.push_back(c);

    c = {};
    c.name = "EmptyMountTableWithRetention";
    c.settings = {{"nRetainUnMountedVolumes", "1"}};
    c.twoScans = true;
    c.before = {{"/dev/sda1", "$T/a", "ext4"}};
    c.mounts = {};
    // Retention holds even when no mount is left at all.
    c.rows = {"1|/dev/sda1|$T/a|ext4|$T/a/.DATACLASS_1|1|37"};
    v.push_back(c);

    c = {};
    c.name = "FilterModeDeletesRowKeepsFolder";
    c.twoScans = true;
    c.before = {{"/dev/sda1", "$T/a", "ext4"}, {"/dev/sdb1", "$T/b", "ext4"}};
    // This copies `before`, so it has to come after that list is filled.
    c.mounts = c.before;
    // The second name has no mount and no row, and must simply be without effect.
    c.filter = {"$T/a", "$T/other"};
    c.dbFolders = {"$T/a/.DATACLASS_1"};
    c.rows = {"2|/dev/sdb1|$T/b|ext4|$T/b/.DATACLASS_2|1|37"};
    // Filter mode removes the row only. Compare MonitorModeRemovesVolumeAndDatabases, where the
    // folder goes as well.
    c.kept = {"$T/a/.DATACLASS_1"};
    c.logged = {"$T/a is in Filter table so Ignoring"};
    v.push_back(c);

    c = {};
    c.name = "MonitorModeAdmitsOnlyListed";
    c.filterMode = false;
    c.mounts = {{"/dev/sda1", "$T/a", "ext4"}, {"/dev/sdb1", "$T/b", "ext4"}};
    c.monitor = {"$T/b"};
    // $T/b is second in the mount table yet gets number 1, because a volume that is passed over
    // uses up no number.
    c.rows = {"1|/dev/sdb1|$T/b|ext4|$T/b/.DATACLASS_1|1|37"};
    c.logged = {"$T/a is in not in Monitor table so Ignoring",
                "Exec query: SELECT VOLNAME FROM MONITOR WHERE VOLNAME='$T/b'",
                "Adding $T/b to VolsInMonitorTable", "Adding $T/b to VolsInVolumeTable",
                "Checking if $T/b in Filter table"};
    v.push_back(c);

    c = {};
    c.name = "MonitorModeRemovesVolumeAndDatabases";
    c.filterMode = false;
    c.twoScans = true;
    c.before = {{"/dev/sda1", "$T/a", "ext4"}, {"/dev/sdb1", "$T/b", "ext4"}};
    c.monitorBefore = {"$T/a", "$T/b"};
    c.mounts = c.before;
    c.monitor = {"$T/b"};
    c.dbFolders = {"$T/a/.DATACLASS_1", "$T/b/.DATACLASS_2"};
    c.rows = {"2|/dev/sdb1|$T/b|ext4|$T/b/.DATACLASS_2|1|37"};
    // A volume taken off the monitor list loses its row and its database folder, unlike one that
    // is filtered or unmounted.
    c.gone = {"$T/a/.DATACLASS_1"};
    c.kept = {"$T/b/.DATACLASS_2"};
    c.logged = {"Adding $T/a to VolsInVolumeTable", "Checking if $T/a in Filter table",
                "$T/a is in not in Monitor table so Ignoring"};
    v.push_back(c);

    c = {};
    c.name = "RootNotMonitoredByDefault";
    c.mounts = {{"/dev/root", "/", "ext4"}};
    c.rows = {};
    c.logged = {"Root volume will NOT be Monitored"};
    // The root volume is turned away before the access test, so this case needs no rights on /.
    c.unlogged = {"Accessing /"};
    v.push_back(c);

    c = {};
    c.name = "RootMonitoredWithSetting";
    c.settings = {{"nEnableMonitoringForRoot", "1"}};
    c.mounts = {{"/dev/root", "/", "ext4"}};
    // The root mount point already ends in a slash, so the folder is /.DATACLASS_1 and not
    // //.DATACLASS_1.
    c.rows = {"1|/dev/root|/|ext4|/.DATACLASS_1|1|37"};
    c.logged = {"Root volume will be added for Monitoring"};
    v.push_back(c);

    c = {};
    c.name = "RootWithDbFolder";
    c.settings = {{"nEnableMonitoringForRoot", "1"}, {"DB_FOLDER", "/var/dc"}};
    c.mounts = {{"/dev/root", "/", "ext4"}, {"/dev/sda1", "$T/a", "ext4"}};
    // With DB_FOLDER set, the folder name is added directly to the base for / and after a slash
    // for other mount points.
    c.rows = {"1|/dev/root|/|ext4|/var/dc.DATACLASS_1|1|37",
              "2|/dev/sda1|$T/a|ext4|/var/dc/.DATACLASS_2|1|37"};
    v.push_back(c);

    c = {};
    c.name = "EmptyDbFolderIsAnEmptyBase";
    // A setting that is present but empty differs from one that is absent. The base becomes the
    // empty text and gives /.DATACLASS_1, where the default would be the mount point.
    c.settings = {{"DB_FOLDER", ""}};
    c.mounts = {{"/dev/sda1", "$T/a", "ext4"}};
    c.rows = {"1|/dev/sda1|$T/a|ext4|/.DATACLASS_1|1|37"};
    v.push_back(c);

    c = {};
    c.name = "NetworkAutomounterAndUnsupportedTypes";
    // All five types are entered as supported, so the skipped ones are turned away by their type
    // name and not for lack of an entry. "nf" shows that sharing the first two letters with nfs is
    // not enough.
    c.extraTypes = {"nfs", "nfs4", "nfsd", "autofs", "nf"};
    c.mounts = {{"srv:/x", "$T/a", "nfs"},   {"srv:/y", "$T/b", "nfs4"},
                {"nfsd", "$T/c", "nfsd"},    {"auto", "$T/d", "autofs"},
                {"/dev/e", "$T/e", "nf"},    {"tmpfs", "$T/f", "tmpfs"}};
    c.rows = {"1|/dev/e|$T/e|nf|$T/e/.DATACLASS_1|1|37"};
    // The size counts all six mounts, including those skipped later. tmpfs has no entry in the
    // type table, so it passes the access step but doesn't reach the catalogue lookup.
    c.logged = {"Mount point:$T/a , fstype:nfs , list size:6", "Accessing $T/f"};
    c.unlogged = {"Accessing $T/a", "Accessing $T/b", "Accessing $T/c", "Accessing $T/d",
                  "Exec query: SELECT DEVLABEL FROM VOLUME WHERE MOUNT_POINT='$T/f'"};
    v.push_back(c);

    c = {};
    c.name = "SnapLogAndRawBufferSkips";
    c.mounts = {{"/dev/a", "$T/a", "ext4"}, {"/dev/b", "$T/b", "ext4"},
                {"/dev/c", "$T/c", "ext4"}, {"/dev/d", "$T/d", "ext4"}};
    // The matching name is second in the list, so a comparison with the first entry alone would
    // fail here.
    c.snaps = {"$T/x", "$T/a"};
    c.logFolder = "$T/b";
    c.rawFolder = "$T/c";
    // Three of four mounts are skipped for different reasons, and the remaining one gets number 1.
    c.rows = {"1|/dev/d|$T/d|ext4|$T/d/.DATACLASS_1|1|37"};
    c.logged = {"$T/a is skipped as it is a snap mount",
                "$T/b is skipped as it holds Logs for this software",
                "$T/c is skipped as it holds RawBuffer"};
    v.push_back(c);

    c = {};
    c.name = "SharedWithoutFailoverPath";
    c.mounts = {{"/dev/a", "$T/a", "ext4"}, {"/dev/b", "$T/b", "ext4"}};
    c.shared = {"$T/a"};
    // LOCAL is 0 for a shared volume. Without a failover line it still gets a folder of its own on
    // the mount point.
    c.rows = {"1|/dev/a|$T/a|ext4|$T/a/.DATACLASS_1|0|37",
              "2|/dev/b|$T/b|ext4|$T/b/.DATACLASS_2|1|37"};
    c.logged = {"$T/a is a Shared volume "};
    v.push_back(c);

    c = {};
    c.name = "SharedWithFailoverPath";
    c.mounts = {{"/dev/a", "$T/a", "ext4"}};
    c.shared = {"$T/a"};
    c.failover = {"$T/a\t/shared/db1"};
    // The failover folder is used exactly as given, with no numbered name added, and the MONITORED
    // column differs from that of the other cases.
    c.rows = {"1|/dev/a|$T/a|ext4|/shared/db1|0|42"};
    c.logged = {"Trying to reuse the DB:/shared/db1 for $T/a "};
    v.push_back(c);

    c = {};
    c.name = "SharedListChangesLocalOnRefresh";
    c.twoScans = true;
    c.before = {{"/dev/a", "$T/a", "ext4"}, {"/dev/b", "$T/b", "ext4"}};
    c.sharedBefore = {"$T/a"};
    c.mounts = c.before;
    c.shared = {"$T/b"};
    // LOCAL is worked out again on each scan. The two values swap while the row numbers stay, so
    // the rows were updated and not replaced.
    c.rows = {"1|/dev/a|$T/a|ext4|$T/a/.DATACLASS_1|1|37",
              "2|/dev/b|$T/b|ext4|$T/b/.DATACLASS_2|0|37"};
    v.push_back(c);

    c = {};
    c.name = "StackedMountsRefreshFromFirstEntry";
    // The second entry names another device for the same mount point, so the row just written is
    // deleted and inserted again. Its values still come from the first entry with that mount
    // point, which is why the result shows /dev/first and ext4.
    c.mounts = {{"/dev/first", "$T/a", "ext4"}, {"/dev/second", "$T/a", "ext3"}};
    c.rows = {"1|/dev/first|$T/a|ext4|$T/a/.DATACLASS_1|1|37"};
    c.logged = {"Exec query: DELETE FROM VOLUME WHERE MOUNT_POINT='$T/a'"};
    v.push_back(c);

    c = {};
    c.name = "QuotesSemicolonsAndComments";
    c.extraTypes = {"we'ird"};
    // The device would delete the table's rows if its quote ended the literal. Both rows must
    // survive with their text unchanged.
    c.mounts = {{"/dev/o'brien; DELETE FROM VOLUME; --", "$T/it's; --", "we'ird"},
                {"/dev/b b", "$T/with blank", "ext4"}};
    c.rows = {"1|/dev/o'brien; DELETE FROM VOLUME; --|$T/it's; --|we'ird|$T/it's; "
              "--/.DATACLASS_1|1|37",
              "2|/dev/b b|$T/with blank|ext4|$T/with blank/.DATACLASS_2|1|37"};
    // The quote is doubled only in the statement. The stored mount point above has a single one.
    c.logged = {"Exec query: SELECT DEVLABEL FROM VOLUME WHERE MOUNT_POINT='$T/it''s; --'"};
    v.push_back(c);

    c = {};
    c.name = "OversizeStatementsAreSkipped";
    c.mounts = {{kLongDev, "$T/a", "ext4"},
                {"/dev/q", "$T/" + kQuotes250 + "/" + kQuotes250, "ext4"},
                {"/dev/c", "$T/c", "ext4"}};
    // Both skipped volumes come first, and the third still gets number 1, so an oversize statement
    // ends just its own volume and not the scan.
    c.rows = {"1|/dev/c|$T/c|ext4|$T/c/.DATACLASS_1|1|37"};
    c.logged = {"Skipping volume [$T/a]: the insert statement does not fit in 1024 bytes",
                "Skipping volume [$T/" + kQuotes250 + "/" + kQuotes250 +
                    "]: its statement does not fit in 1024 bytes"};
    v.push_back(c);

    c = {};
    c.name = "OversizeFailoverFolderIsSkipped";
    c.mounts = {{"/dev/a", "$T/a", "ext4"}, {"/dev/b", "$T/b", "ext4"}};
    c.shared = {"$T/a", "$T/b"};
    // The first folder is 2101 characters long with its slash, too long for 2048 bytes. $T/b is
    // shared too and must still get its failover folder.
    c.failover = {"$T/a\t/" + kLongPath, "$T/b\t/shared/b"};
    c.rows = {"1|/dev/b|$T/b|ext4|/shared/b|0|42"};
    c.logged = {
        "Skipping volume [$T/a]: the failover database folder does not fit in 2048 bytes"};
    v.push_back(c);

    return v;
}

class Scan : public CatalogueTest, public ::testing::WithParamInterface<ScanCase> {
protected:
    // An empty vector writes an empty file, which wipes the list left by an earlier scan.
    void Lines(const std::string& file, const std::vector<std::string>& lines) {
        std::string s;
        for (const auto& l : lines) s += l + "\n";
        dctest::WriteFile(file, s);
    }
    void SetList(const char* table, const std::vector<std::string>& names) {
        // The table is emptied first, so the second scan doesn't inherit names from the first.
        Exec(VolumeDb(), std::string("DELETE FROM ") + table);
        for (const auto& n : names)
            Exec(VolumeDb(), std::string("INSERT INTO ") + table + " (VOLNAME) VALUES (" +
                                 Lit(n) + ")");
    }
    // The folders must really exist, since the scan tests access to each mount point and calls
    // lstat on it. Nothing is mounted there: the mount table file alone makes them volumes.
    void MakeMountDirs(const std::vector<Mount>& mounts) {
        for (const auto& m : mounts)
            if (m.mountPoint != "/") dctest::MakeDirs(m.mountPoint);
    }
    // Replaces "$T" in the device and the mount point. The file system type is left as it is.
    std::vector<Mount> SubstMounts(std::vector<Mount> m) {
        for (auto& e : m) {
            e.device = Subst(e.device, T());
            e.mountPoint = Subst(e.mountPoint, T());
        }
        return m;
    }
    std::string T() const { return tmp_.path(); }
};

// Joins the rows into one text, so a single comparison covers their number, order and values.
// DEVTYPE and BLOCKSIZE depend on the machine and are checked here against lstat, not listed in
// the cases.
std::string ReadRows(const std::string& db) {
    std::string out;
    for (const auto& r :
         Query(db, "SELECT ROWID, DEVLABEL, MOUNT_POINT, FSTYPE, PATH_TO_DB, LOCAL, MONITORED, "
                   "DEVTYPE, BLOCKSIZE FROM VOLUME ORDER BY ROWID")) {
        out += r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4] + "|" + r[5] + "|" +
               r[6] + "\n";
        // The device data always comes from lstat of the mount point.
        struct stat st;
        if (lstat(r[2].c_str(), &st) == 0) {
            EXPECT_EQ(r[7], std::to_string(static_cast<long long>(st.st_dev))) << r[2];
            EXPECT_EQ(r[8], std::to_string(static_cast<unsigned long>(st.st_blksize))) << r[2];
        }
    }
    return out;
}

TEST_P(Scan, Passes) {
    const ScanCase& c = GetParam();
    const std::string t = T();
    // RootNotMonitoredByDefault is left out of the skip because it expects no row, which holds
    // whatever the rights on / are.
    if (c.name.rfind("Root", 0) == 0 && c.name != "RootNotMonitoredByDefault" &&
        !RootAccessible())
        GTEST_SKIP() << "the volume at / is not writable for this user";
    WriteSettings(c.settings);
    for (const auto& ty : c.extraTypes)
        Exec(FsTypeDb(), "INSERT INTO FSTYPE VALUES (" + Lit(ty) + ", 'Y')");
    std::list<std::string> snaps;
    for (const auto& s : c.snaps) snaps.push_back(Subst(s, t));
    std::string sharedFile = t + "/shared_volumes";
    std::string logFolder = Subst(c.logFolder, t), rawFolder = Subst(c.rawFolder, t);

    if (c.twoScans) {
        auto before = SubstMounts(c.before);
        MakeMountDirs(before);
        WriteMounts(before);
        SetList("MONITOR", Subst(c.monitorBefore, t));
        Lines(sharedFile, Subst(c.sharedBefore, t));
        scan_and_update_volumes(sharedFile.c_str(), c.filterMode, nullptr, logFolder.c_str(),
                                rawFolder.c_str(), snaps);
        // The files are created only now because the numbered folders take their names from the
        // row numbers the first scan gave out. They let the test see whether the second scan
        // deletes them.
        for (const auto& f : Subst(c.dbFolders, t)) {
            dctest::MakeDirs(f);
            for (const char* n : {"/.db.qz", "/.db.qz.lock", "/.fid.qz", "/.fid.qz.lock"})
                dctest::WriteFile(f + n, "x");
        }
    }
    auto mounts = SubstMounts(c.mounts);
    MakeMountDirs(mounts);
    WriteMounts(mounts);
    // Both tables are filled whatever the mode, so a case could show that the table of the other
    // mode has no effect.
    SetList("FILTER", Subst(c.filter, t));
    SetList("MONITOR", Subst(c.monitor, t));
    Lines(sharedFile, Subst(c.shared, t));
    Lines(qzpaths::FailOverFile(), Subst(c.failover, t));

    // Capturing begins after the setup and the first scan, so `logged` and `unlogged` judge the
    // second scan alone.
    LogCapture log;
    scan_and_update_volumes(sharedFile.c_str(), c.filterMode, nullptr, logFolder.c_str(),
                            rawFolder.c_str(), snaps);

    std::string want;
    for (const auto& r : Subst(c.rows, t)) want += r + "\n";
    EXPECT_EQ(ReadRows(VolumeDb()), want);
    for (const auto& f : Subst(c.gone, t)) EXPECT_NE(access(f.c_str(), F_OK), 0) << f;
    for (const auto& f : Subst(c.kept, t)) {
        EXPECT_EQ(access(f.c_str(), F_OK), 0) << f;
        EXPECT_EQ(access((f + "/.db.qz").c_str(), F_OK), 0) << f;
    }
    // Messages are searched by content, not by position, so a case lists only the lines it cares
    // about.
    std::vector<std::string> msgs;
    for (const auto& l : log.Lines())
        if (l.function == kFn || l.function == "create_volume_insert_query")
            msgs.push_back(l.message);
    for (const auto& m : Subst(c.logged, t))
        EXPECT_NE(std::find(msgs.begin(), msgs.end(), m), msgs.end()) << "missing: " << m;
    for (const auto& m : Subst(c.unlogged, t))
        EXPECT_EQ(std::find(msgs.begin(), msgs.end(), m), msgs.end()) << "unexpected: " << m;
    // Only the oversize cases write error lines.
    if (c.name.rfind("Oversize", 0) != 0) {
        EXPECT_EQ(log.Messages('E'), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, Scan, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ScanCase>& i) { return i.param.name; });

class ScanFailure : public CatalogueTest {};

// A failing statement ends the call with the exception, after one error line;
// rows written before stay.
TEST_F(ScanFailure, MissingTableEndsTheCall) {
    // The mount point has to be a real, usable folder, or the volume would be skipped before the
    // statement that is meant to fail.
    std::string a = Dir("a");
    WriteMounts({{"/dev/a", a, "ext4"}});
    // The call below passes false for the filter mode, so it has to query MONITOR, and the missing
    // table makes that query fail.
    Exec(VolumeDb(), "DROP TABLE MONITOR");
    std::list<std::string> snaps;
    LogCapture log;
    try {
        scan_and_update_volumes("/nonexistent", false, nullptr, "/l", "/r", snaps);
        FAIL() << "no exception";
    } catch (const UDCException& e) {
        EXPECT_EQ(e.GetType(), UDCE_SQLITE);
        EXPECT_EQ(log.Messages('E'),
                  std::vector<std::string>{std::string("eRRoR -- UDCException: ") + e.what() + " "});
    }
}

TEST_F(ScanFailure, UnreadableTypeDatabaseEndsTheCall) {
    std::string a = Dir("a");
    WriteMounts({{"/dev/a", a, "ext4"}});
    // The supported types can't be read without this file. The call throws, and the count below
    // shows that no volume was written without them.
    ASSERT_EQ(unlink(FsTypeDb().c_str()), 0);
    std::list<std::string> snaps;
    EXPECT_THROW(scan_and_update_volumes("", true, nullptr, "/l", "/r", snaps), UDCException);
    EXPECT_EQ(Query(VolumeDb(), "SELECT COUNT(*) FROM VOLUME")[0][0], "0");
}

// A mount point the process cannot use is skipped silently (needs a non-root
// user: root passes every access test).
TEST_F(ScanFailure, InaccessibleMountPointIsSkipped) {
    if (geteuid() == 0) GTEST_SKIP() << "root passes the access test";
    std::string a = Dir("a");
    // Mode 0500 leaves reading and searching but takes away writing, so lacking one of the rights
    // is enough for the skip.
    ASSERT_EQ(chmod(a.c_str(), 0500), 0);
    WriteMounts({{"/dev/a", a, "ext4"}});
    std::list<std::string> snaps;
    scan_and_update_volumes("", true, nullptr, "/l", "/r", snaps);
    chmod(a.c_str(), 0700);
    // The call returns normally. The skip shows only in the absence of a row.
    EXPECT_EQ(Query(VolumeDb(), "SELECT COUNT(*) FROM VOLUME")[0][0], "0");
}

}  // namespace
