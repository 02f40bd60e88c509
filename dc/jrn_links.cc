// Journal operations that add a name without a create record: hard links
// (a new row copying the existing name's attributes, link counts raised on
// every name) and symbolic links; and the host's lookups of a child entry by
// parent and name.
#include <string.h>

#include <exception>
#include <list>
#include <string>

#include "dc/db_access.h"
#include "dc/db_guard.h"
#include "dc/jrn_util.h"
#include "platform/EvDebug.h"
#include "platform/UDCException.h"

// Adds names to the catalogue by filling a StatFidName_s and passing it to Insert under the
// parent's row, and resolves a child by parent row and name. A hard link shares the source's fid
// and attributes, and the existing names are updated to the new link count; a symbolic link gets
// its own fid and attributes composed here. The child lookups rest on GetRowIdAndFileType and not
// on the fid they are given.
static EvDebug g_log;

using jrnutil::RecordSeconds;

void DCSqliteDB::CreateLink(const FlrJrnLinkRaw& rec, int time) {
    static const char* kFn = "DCSqliteDB :: CreateLink";
    try {
        StatFidName_s record;
        memset(&record.stat, 0, sizeof record.stat);
        record.name = rec.dst_short_name;
        record.fid = rec.src_fid;

        std::list<unsigned long long> rows;
        unsigned long long last = 0;
        // The list is taken before the insert, so it holds just the old names; last serves as the
        // row to copy from.
        GetFidTuple(&rec.src_fid, &rows, &last);
        GetStatInfo(last, &record.stat);

        const long long seconds = RecordSeconds(time);
        // With two names stored the count becomes 3: the new row is inserted with 3, and the loop
        // below raises the two old rows to it.
        record.stat.st_nlink = (nlink_t)(rows.size() + 1);
        record.stat.st_ctim.tv_sec = (time_t)seconds;
        record.stat.st_ctim.tv_nsec = 0;

        unsigned long long parent = 0;
        GetFidTuple(&rec.dst_par_fid, nullptr, &parent);
        Insert(&record, parent, 7);
        for (unsigned long long row : rows)
            UpdateNlinkCtimeTime(row, (unsigned long)seconds, (int)record.stat.st_nlink);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void DCSqliteDB::CreateSymLink(const FlrJrnSymLinkRaw& rec, int time) {
    static const char* kFn = "DCSqliteDB :: CreateSymLink";
    try {
        StatFidName_s record;
        memset(&record.stat, 0, sizeof record.stat);
        record.name = rec.dst_short_name;
        record.fid = rec.dst_fid;
        const time_t seconds = (time_t)RecordSeconds(time);
        // 0xA000 is the symbolic-link type and 0x1FF is octal 0777, full permissions.
        record.stat.st_mode = 0xA1FF;
        record.stat.st_uid = (uid_t)rec.uid;
        record.stat.st_gid = (gid_t)rec.gid;
        record.stat.st_atim.tv_sec = seconds;
        record.stat.st_mtim.tv_sec = seconds;
        record.stat.st_ctim.tv_sec = seconds;
        // As lstat reports it, a link's size is the length of its target text: ../a gives 4.
        record.stat.st_size = (off_t)strlen(rec.src_name);
        record.stat.st_nlink = 1;

        unsigned long long parent = 0;
        GetFidTuple(&rec.dst_par_fid, nullptr, &parent);
        Insert(&record, parent, 7);
    } catch (const std::exception& e) {
        g_log.Error(kFn, "eRRoR -- %s", e.what());
        throw;
    }
}

void DCSqliteDB::DeleteChildIfExists(unsigned long long parent, fsf_fid* /*fid*/, const char* name) {
    DcGuard(g_log, "DCSqliteDB :: DeleteChildIfExists", [&] {
        unsigned long long row = 0, fidRowId = 0;
        bool notFolder = true;
        if (!GetRowIdAndFileType(parent, name, &row, &notFolder, &fidRowId)) return;
        if (!notFolder)
            RemoveFolderGivenInode(row, fidRowId);
        else
            DeleteEntry(row, fidRowId);
    });
}

int DCSqliteDB::IfChildExists(unsigned long long parent, fsf_fid* /*fid*/, const char* name) {
    return DcGuard(g_log, "DCSqliteDB :: IfChildExists", [&] {
        unsigned long long row = 0, fidRowId = 0;
        // The identifier is read as the lookup has always done; the caller is
        // not told it (the result is 0 either way).
        fsf_fid found;
        if (GetRowIdAndFileType(parent, name, &row, nullptr, &fidRowId)) GetFidGivenFidsRowId(fidRowId, &found);
        return 0;
    });
}
