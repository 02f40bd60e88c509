// Database-versus-disk verification: a breadth-first walk of a volume with
// lstat that compares every entry with its FIDS and FILES rows, logs each
// difference, then reports the rows no entry reached. Its only lasting change
// is RESCAN: 1 on exactly the FIDS rows reached. The FILES visited marks live
// in memory (VisitedFiles_m), never in a stored column.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "dc/db_access.h"
#include "platform/EvDebug.h"
#include "platform/TextUtil.h"
#include "platform/UDCException.h"

static EvDebug g_log;

namespace {

const char* const kVerify = "DCSqliteDB :: Verify";
const char* const kVerifyFolder = "DCSqliteDB :: VerifyFolder";
const char* const kVerifyFile = "DCSqliteDB :: VerifyFile";

// Work item of the walk: a folder path and its FILES key.
struct NameRowId_s {
    std::string name;
    unsigned long long rowId;
};

// Closes a directory stream on every way out.
struct DirCloser {
    DIR* d;
    ~DirCloser() {
        if (d) closedir(d);
    }
};

// A failure of the pass itself: logged once as "eRRoR -- %s " and thrown as
// type 5 with the message.
[[noreturn]] void PassFailure(const char* function, const std::string& message) {
    g_log.Error(function, "eRRoR -- %s ", message.c_str());
    throw UDCException(function, UDCE_RETHROWN, message.c_str(), 0);
}

// Formats into the object's query buffer; a text that does not fit is an
// error, never a truncated statement.
void Format(char* buffer, const char* function, const char* format, unsigned long long value) {
    // The format must consume exactly one unsigned long long, and the buffer must hold at least
    // DC_QUERY_BUFFER_SIZE bytes, since its real size is not passed in.
    int n = snprintf(buffer, DC_QUERY_BUFFER_SIZE, format, value);
    if (n < 0 || static_cast<size_t>(n) >= DC_QUERY_BUFFER_SIZE)
        throw UDCException(function, UDCE_LOGIC, "Statement text does not fit the query buffer", 0);
}

// Only the existence of the file counts; its content is not read. VerifyFile asks again for each
// file that reaches the time checks, so creating or removing it during a pass affects the files
// compared afterwards.
bool AtimeSwitchOn() { return access("/tmp/verifyatime", F_OK) == 0; }

}  // namespace

// Follows the sqlite3_exec callback contract, in which a non-zero return stops the query.
// Exceptions must not leave it, because they would have to cross SQLite's C frames; the handlers
// turn them into -1 instead.
int StaleFidCallBack(void*, int, char** values, char**) {
    try {
        if (!values || !values[0]) {
            g_log.Error("StaleFidCallBack", "FILES_ROWID cannot be NULL");
            return -1;
        }
        g_log.Debug("StaleFidCallBack", "FILES_ROWID[%s]", values[0]);
        return 0;
    } catch (const std::exception& e) {
        g_log.Error("StaleFidCallBack", "eRRoR -- %s", e.what());
        return -1;
    } catch (...) {
        return -1;
    }
}

int StaleFilesCallBack(void*, int, char** values, char**) {
    try {
        if (!values || !values[0] || !values[1]) {
            g_log.Error("StaleFilesCallBack", "INODE,NAME cannot be NULL");
            return -1;
        }
        g_log.Debug("StaleFilesCallBack", "INODE[%s] ANAME[%s]", values[0], values[1]);
        return 0;
    } catch (const std::exception& e) {
        g_log.Error("StaleFilesCallBack", "eRRoR -- %s", e.what());
        return -1;
    } catch (...) {
        return -1;
    }
}

// The order matters: both kinds of mark are cleared first, the walk sets them, and only then can
// the two final queries tell unreached rows from reached ones. An exception during the walk
// therefore skips the stale reports altogether.
void DCSqliteDB::Verify(std::string root) {
    // Set by fail, which has already logged through PassFailure, so that the handler below does
    // not log the same message again. Exceptions from VerifyFolder and VerifyFile leave it false
    // and get a further line under Verify's own name.
    bool ownFailure = false;
    auto fail = [&](const std::string& message) {
        ownFailure = true;
        PassFailure(kVerify, message);
    };
    try {
        if (!FilesDb_m || !FidDb_m)
            throw UDCException(kVerify, UDCE_LOGIC, "The databases are not open", 0);
        FidDb_m->exec_query("UPDATE FIDS SET RESCAN=0");
        VisitedFiles_m.clear();
        VisitedFilesSparse_m.clear();

        g_log.Debug(kVerify, "\n\n\n\n\n");
        g_log.Debug(kVerify, "###################################  DOING VERIFY ON %s  ################\n",
                    root.c_str());
        struct stat info;
        // At this point every mark is cleared, so going on without a root would list the whole of
        // both tables as stale. lstat is used throughout, so symbolic links are examined
        // themselves and not followed.
        if (lstat(root.c_str(), &info) != 0) {
            g_log.Error(kVerify, "stat failed on [%s]. Is the mount point missing?", root.c_str());
            return;
        }
        unsigned long long rowId = 0;
        // VerifyFolder takes a mutable char pointer for the name, so the root is copied into a
        // terminated buffer. The root is compared by its full path as name and with 0 as its
        // parent.
        std::vector<char> rootName(root.begin(), root.end());
        rootName.push_back('\0');
        // The result is not tested: the walk starts at the root even when its rows don't match.
        // The children are then compared against whatever key rowId holds, which is 0 if the
        // lookup did not set it.
        VerifyFolder(root, 0, rootName.data(), rowId, info);
        std::deque<NameRowId_s> queue;
        queue.push_back({root, rowId});

        // Folders wait in the queue with the FILES key that their children must carry as PINODE.
        // New folders join at the back, so one level is finished before the next begins.
        while (!queue.empty()) {
            const NameRowId_s item = queue.front();
            DirCloser dir{opendir(item.name.c_str())};
            // A folder that cannot be opened ends the whole pass with an exception instead of
            // being skipped; otherwise everything below it would be reported as stale.
            if (!dir.d) fail("Failed to open dir " + item.name + ": " + strerror(errno));
            for (;;) {
                // readdir64 on a stream of our own is safe; the reentrant
                // form is deprecated by glibc.
                errno = 0;
                struct dirent64* entry = readdir64(dir.d);
                // A null entry means either the end of the folder or a read error, and only errno
                // tells them apart. That is why it is zeroed before each read: a value left by an
                // earlier call would look like a failure.
                if (!entry) {
                    if (errno != 0)
                        fail("Failed to read directory" + item.name + ": " + strerror(errno));
                    break;
                }
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
                std::string path = item.name + "/" + entry->d_name;
                struct stat st;
                if (lstat(path.c_str(), &st) != 0) {
                    // An entry can vanish between readdir64 and lstat on a volume in use, so
                    // ENOENT is logged and skipped. Other errors end the pass.
                    if (errno == ENOENT) {
                        g_log.Error(kVerify, "stat failed on [%s]. Is any I/O running?", path.c_str());
                        continue;
                    }
                    fail(std::string("Failed to stat child ") + entry->d_name + ": " + strerror(errno));
                }
                if (S_ISDIR(st.st_mode)) {
                    unsigned long long childRow = 0;
                    // Only a folder that was matched and newly marked is queued. Below a rejected
                    // folder nothing is visited, so rows there that no other path reaches turn up
                    // in the stale lists. Links to folders are not S_ISDIR under lstat and go to
                    // VerifyFile.
                    if (VerifyFolder(path, item.rowId, entry->d_name, childRow, st))
                        queue.push_back({path, childRow});
                } else {
                    VerifyFile(path, item.rowId, entry->d_name, st);
                }
            }
            queue.pop_front();
        }

        g_log.Debug(kVerify, "\n\n\n\n\n");
        g_log.Debug(kVerify, "###################################  STALE ENTRIES IN FID DB  ################\n");
        FidDb_m->exec_query_with_callback("SELECT FILES_ROWID FROM FIDS WHERE RESCAN=0", StaleFidCallBack);

        g_log.Debug(kVerify, "\n\n\n\n\n");
        g_log.Debug(kVerify, "###################################  STALE ENTRIES IN FILES DB  ################\n");
        // Every FILES row without a visited mark goes to StaleFilesCallBack.
        auto unvisited = [](void* self, int columns, char** values, char** names) -> int {
            // A row with a NULL INODE cannot be looked up and falls through to StaleFilesCallBack,
            // which logs it and returns -1.
            if (values && values[0] &&
                static_cast<DCSqliteDB*>(self)->IsVisited(
                    static_cast<unsigned long long>(atoll(values[0]))))
                return 0;
            return StaleFilesCallBack(nullptr, columns, values, names);
        };
        // The lambda captures nothing, because only then does it convert to a plain function
        // pointer; the object travels as the void pointer argument instead.
        FilesDb_m->exec_query_with_callback("SELECT INODE,NAME FROM FILES", unvisited, this);

        g_log.Debug(kVerify,
                    "\n\n\n\n\n###################################  END OF VERIFY ON %s  ################\n",
                    root.c_str());
    } catch (const std::exception& e) {
        if (!ownFailure) g_log.Error(kVerify, "eRRoR -- %s", e.what());
        throw;
    }
}

// Returns true, and marks both rows, only when the FID has exactly one unvisited FIDS row leading
// to one complete FILES row. Differing parent, type or name is logged but does not reject the
// folder. The caller uses rowId as the parent key for the children, so it must be the FILES key
// found here.
bool DCSqliteDB::VerifyFolder(std::string path, unsigned long long parent, char* name,
                              unsigned long long& rowId, struct stat&) {
    try {
        fsf_fid fid;
        try {
            fid = FlrDriver_m.getFID(path.c_str(), false);
        } catch (const QzException& e) {
            PassFailure(kVerifyFolder, e.getMessage());
        }
        std::list<unsigned long long> filesRows;
        unsigned long long fidsRowId = 0;
        // Starts as true so that a flag the lookup does not fill in counts as visited, which keeps
        // the folder out of the queue.
        bool rescan = true;
        int count = GetFidTuple(&fid, &filesRows, &rowId, nullptr, &rescan, &fidsRowId);
        if (count != 1) {
            g_log.Debug(kVerifyFolder, "[%s] has multiple or no entries [%lu] in the FIDS DB",
                        path.c_str(), static_cast<unsigned long>(count));
            return false;
        }
        // The same folder can be reached by a second path; stopping here keeps its content from
        // being walked twice.
        if (rescan) {
            g_log.Debug(kVerifyFolder, "Fid for [%s] has already been visited", path.c_str());
            return false;
        }
        Format(Query_m, kVerifyFolder, "SELECT PINODE,FILE_TYPE,NAME FROM FILES WHERE INODE=%llu", rowId);
        FilesDb_m->exec_query_get_table(Query_m);
        if (FilesDb_m->rows_m != 1) {
            g_log.Debug(kVerifyFolder, "[%s] has multiple or no entries [%u] in the FILES DB",
                        path.c_str(), static_cast<unsigned int>(FilesDb_m->rows_m));
            return false;
        }
        // The result is one flat array that begins with the column names. With three columns,
        // cells 0 to 2 are headings and PINODE, FILE_TYPE and NAME are cells 3, 4 and 5.
        char** row = FilesDb_m->result_m + FilesDb_m->cols_m;
        if (!row[0] || !row[1] || !row[2]) {
            g_log.Debug(kVerifyFolder, "[%s] Pinode/FileType/Name is NULL", path.c_str());
            return false;
        }
        unsigned long long pinode = static_cast<unsigned long long>(atoll(row[0]));
        if (pinode != parent)
            g_log.Debug(kVerifyFolder, "[%s] Pinode differs. DB has[%llu]. Current[%llu]", path.c_str(),
                        pinode, parent);
        int type = atoi(row[1]);
        if (type != 1)
            g_log.Debug(kVerifyFolder, "[%s] is a Folder, But DB thinks it is not [%u]", path.c_str(),
                        static_cast<unsigned int>(type));
        // The stored name is in UTF-8, so the name from disk is converted before comparing; the
        // log line shows the unconverted one.
        std::string utf;
        mbeToUtf(name, &utf);
        if (utf != row[2])
            g_log.Debug(kVerifyFolder, "[%s] Name in DB[%s] Name on Disk[%s]", path.c_str(), row[2], name);
        // Both marks are set only after the checks that can reject the folder, so a rejected one
        // keeps RESCAN 0 and is listed as stale later. FIDS is marked in its table, FILES in
        // memory.
        Format(Query_m, kVerifyFolder, "UPDATE FIDS SET RESCAN=1 WHERE FIDS_ROWID=%llu", fidsRowId);
        FidDb_m->exec_query(Query_m);
        MarkVisited(rowId);
        return true;
    } catch (const std::exception& e) {
        const UDCException* u = dynamic_cast<const UDCException*>(&e);
        // A getFID failure was logged where it was met.
        if (!u || u->GetType() != UDCE_RETHROWN) g_log.Error(kVerifyFolder, "eRRoR -- %s", e.what());
        throw;
    }
}

// A file with hard links has one FID but several names, so the lookup may give several rows. No
// row rejects the file, one row is used directly, and with more the row is chosen by parent and
// name. After that, differences are only logged and the file is still marked.
bool DCSqliteDB::VerifyFile(std::string path, unsigned long long parent, char* name,
                            struct stat& info) {
    try {
        fsf_fid fid;
        try {
            fid = FlrDriver_m.getFID(path.c_str(), false);
        } catch (const QzException& e) {
            PassFailure(kVerifyFile, e.getMessage());
        }
        std::list<unsigned long long> filesRows, fidsRows;
        unsigned long long filesRowId = 0, fidsRowId = 0;
        bool rescan = true;
        int count = GetFidTuple(&fid, &filesRows, &filesRowId, nullptr, &rescan, &fidsRowId, &fidsRows);
        if (count == 0) {
            g_log.Debug(kVerifyFile, "[%s] has no corresponding entry in the FIDS DB", path.c_str());
            return false;
        }
        std::string utf;
        mbeToUtf(name, &utf);
        if (count > 1) {
            // Several names: pick the row of this parent and name. The stored
            // name is the UTF-8 form, so that is what is looked for.
            unsigned long long inode = 0;
            int rows = 0;
            if (AppendSingleQuoteN(NameBuffer_m, DC_NAME_BUFFER_SIZE, utf.c_str()) &&
                snprintf(Query_m, DC_QUERY_BUFFER_SIZE,
                         "SELECT INODE FROM FILES WHERE PINODE=%llu AND NAME='%s'", parent,
                         NameBuffer_m) < static_cast<int>(DC_QUERY_BUFFER_SIZE)) {
                FilesDb_m->exec_query_get_table(Query_m);
                rows = FilesDb_m->rows_m;
                // The query has one column, so cell 0 is the heading and cell 1 the value.
                if (rows == 1 && FilesDb_m->result_m[1])
                    inode = static_cast<unsigned long long>(atoll(FilesDb_m->result_m[1]));
            } else {
                // The quoted name does not fit the buffers: bind it instead.
                snprintf(Query_m, DC_QUERY_BUFFER_SIZE,
                         "SELECT INODE FROM FILES WHERE PINODE=%llu AND NAME=?1", parent);
                sqlite3_stmt* s = nullptr;
                int rc = sqlite3_prepare_v2(FilesDb_m->db_m, Query_m, -1, &s, nullptr);
                if (rc != SQLITE_OK || !s) {
                    sqlite3_finalize(s);
                    throw UDCException(kVerifyFile, UDCE_SQLITE, "Could not prepeare the Verify query", rc);
                }
                // This statement is local and not kept in a slot, so it must be finalized on both
                // the normal and the throwing path. utf outlives it, as BindText's uncopied
                // pointer requires.
                try {
                    BindText(s, 1, utf.c_str(), kVerifyFile, "NAME Bind failed");
                    while (StepRow(s, kVerifyFile)) {
                        // All rows are counted but only the first key is kept; with two or more,
                        // the check on rows below discards it.
                        if (++rows == 1) inode = static_cast<unsigned long long>(sqlite3_column_int64(s, 0));
                    }
                } catch (...) {
                    sqlite3_finalize(s);
                    throw;
                }
                sqlite3_finalize(s);
            }
            if (rows != 1) {
                g_log.Debug(kVerifyFile, "Query[%s]", Query_m);
                g_log.Debug(kVerifyFile, "[%s] has multiple entries in the FILES DB[%u] ", path.c_str(),
                            static_cast<unsigned int>(rows));
                return false;
            }
            bool matched = false;
            auto f = filesRows.begin();
            auto d = fidsRows.begin();
            // The two lists run in parallel: equal positions describe the same FIDS row. With
            // filesRows {40, 52}, fidsRows {7, 9} and inode 52, the second step matches and
            // fidsRowId becomes 9.
            for (; f != filesRows.end() && d != fidsRows.end(); ++f, ++d) {
                if (*f == inode) {
                    fidsRowId = *d;
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                g_log.Debug(kVerifyFile, "[%s] RowId mis match between FIDS[%llu] and FILES[%llu] DB",
                            path.c_str(), filesRowId, inode);
                return false;
            }
            filesRowId = inode;
            // Each name has its own FIDS row and flag, so the flag from the first lookup may
            // belong to another name. It is read again for the chosen row.
            Format(Query_m, kVerifyFile, "SELECT RESCAN FROM FIDS WHERE FIDS_ROWID=%llu", fidsRowId);
            FidDb_m->exec_query_get_table(Query_m);
            if (FidDb_m->rows_m != 1 || !FidDb_m->result_m[1]) {
                g_log.Debug(kVerifyFile, "[%s] FIDS_ROWID[%llu] lookup failed", path.c_str(), fidsRowId);
                return false;
            }
            rescan = atoi(FidDb_m->result_m[1]) != 0;
        }
        if (rescan) {
            g_log.Debug(kVerifyFile, "[%s] This FID has already been visited", path.c_str());
            return false;
        }
        Format(Query_m, kVerifyFile,
               "SELECT PINODE,NLINK,SIZE,ATIME,MTIME,CTIME,FILE_TYPE,NAME FROM FILES WHERE INODE=%llu",
               filesRowId);
        FilesDb_m->exec_query_get_table(Query_m);
        if (FilesDb_m->rows_m != 1) {
            g_log.Debug(kVerifyFile, "[%s] has one/more[%u] entries in the FILES DB", path.c_str(),
                        static_cast<unsigned int>(FilesDb_m->rows_m));
            return false;
        }
        char** row = FilesDb_m->result_m + FilesDb_m->cols_m;
        // The bound equals the number of columns selected above. The conversions and the name
        // comparison below need non-null text, so one NULL rejects the file before anything is
        // compared.
        for (int i = 0; i < 8; ++i) {
            if (!row[i]) {
                g_log.Debug(kVerifyFile, "[%s]  PINODE/GID/NLINK/SIZE/ATIME/MTIME/CTIME/FILE_TYPE/NAME is NULL",
                            path.c_str());
                return false;
            }
        }
        // RESCAN guards the FIDS row, this guards the FILES row: two FIDS rows can lead to the
        // same INODE. The second one is rejected and keeps RESCAN 0, so it appears among the stale
        // FIDS entries.
        if (IsVisited(filesRowId)) {
            g_log.Debug(kVerifyFile, "[%s] This INODE has already been visited", path.c_str());
            return false;
        }
        const char* p = path.c_str();
        unsigned long long pinode = static_cast<unsigned long long>(atoll(row[0]));
        if (pinode != parent)
            g_log.Debug(kVerifyFile, "[%s] Pinode differs. DB has[%llu]. Current[%llu]", p, pinode, parent);
        unsigned int nlink = static_cast<unsigned int>(atoi(row[1]));
        if (nlink != static_cast<unsigned int>(info.st_nlink))
            g_log.Debug(kVerifyFile, "[%s] Nlink Differs. DB has[%u]. Current[%u]", p, nlink,
                        static_cast<unsigned int>(info.st_nlink));
        unsigned long long size = static_cast<unsigned long long>(atoll(row[2]));
        if (size != static_cast<unsigned long long>(info.st_size))
            g_log.Debug(kVerifyFile, "[%s] Size differs.DB has[%llu]. Current[%llu]", p, size,
                        static_cast<unsigned long long>(info.st_size));
        if (AtimeSwitchOn()) {
            unsigned long atime = static_cast<unsigned long>(atol(row[3]));
            // Times are compared in whole seconds; the nanosecond part of the stat result is
            // ignored.
            if (atime != static_cast<unsigned long>(info.st_atim.tv_sec))
                g_log.Debug(kVerifyFile, "[%s] Atime differs.DB has[%lu]. Current[%lu]", p, atime,
                            static_cast<unsigned long>(info.st_atim.tv_sec));
        }
        unsigned long mtime = static_cast<unsigned long>(atol(row[4]));
        if (mtime != static_cast<unsigned long>(info.st_mtim.tv_sec))
            g_log.Debug(kVerifyFile, "[%s] Mtime differs.DB has[%lu]. Current[%lu]", p, mtime,
                        static_cast<unsigned long>(info.st_mtim.tv_sec));
        unsigned long ctime = static_cast<unsigned long>(atol(row[5]));
        if (ctime != static_cast<unsigned long>(info.st_ctim.tv_sec))
            g_log.Debug(kVerifyFile, "[%s] Ctime differs.DB has[%lu]. Current[%lu]", p, ctime,
                        static_cast<unsigned long>(info.st_ctim.tv_sec));
        // Only a stored folder type is reported here. Differences among the other types, such as a
        // link stored as 0, produce no line.
        if (atoi(row[6]) == 1)
            g_log.Debug(kVerifyFile, "[%s] FileType differs.DB [ Folder] . Current [ File]", p);
        if (utf != row[7])
            g_log.Debug(kVerifyFile, "[%s] ShortName differs. DB[%s] . Current[%s]", p, row[7], name);
        Format(Query_m, kVerifyFile, "UPDATE FIDS SET RESCAN=1 WHERE FIDS_ROWID=%llu", fidsRowId);
        FidDb_m->exec_query(Query_m);
        MarkVisited(filesRowId);
        return true;
    } catch (const std::exception& e) {
        const UDCException* u = dynamic_cast<const UDCException*>(&e);
        // UDCE_RETHROWN marks a getFID failure that PassFailure has already logged, so only other
        // exceptions are logged before going on to Verify.
        if (!u || u->GetType() != UDCE_RETHROWN) g_log.Error(kVerifyFile, "eRRoR -- %s", e.what());
        throw;
    }
}
