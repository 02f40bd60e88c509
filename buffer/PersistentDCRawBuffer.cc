// PersistentDCRawBuffer: restart-safe raw journal buffer.
#include "buffer/PersistentDCRawBuffer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "buffer/BufferIo.h"
#include "platform/EvDebug.h"
#include "platform/QZPlatformInfo.h"
#include "platform/SysUtil.h"
#include "platform/UDCException.h"

static EvDebug g_log;

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

PersistentDCRawBuffer::PersistentDCRawBuffer(bool create)
    : DCRawBuffer(0, MODE1, create),
      RescanNeeded_m(false),
      LoadFromDisk_m(false),
      DriverThreadState_m(0),
      DbThreadState_m(0),
      JournalsSavedToDisk_m(false) {
    static const char* fn = "PersistentDCRawBuffer :: PersistentDCRawBuffer";
    try {
        DbThreadShutdownIndicator_m = BufferFolder_m + "/DbThreadShutdownIndicator";
        DriverThreadShutdownIndicator_m = BufferFolder_m + "/DriverThreadShutdownIndicator";
        std::string cache;
        QZPlatformInfo info;
        if (!info.getString("DataClassification", "dCacheRootDir", &cache)) {
            g_log.Error(fn, "failed to get buffer_dir from the registry");
            cache = std::string(QZPI_Base::getMeridanDirectory()) + "/Workhub/jobResults/qzdccache";
        }
        GracefullClosedDbsFile_m = cache + "/GracefullClosedDbs";
        // Without the folder every DbShutDown would be dropped unseen, and the
        // next start would take every volume database for damaged.
        if (!Exists(cache)) {
            if (int err = MakeFolders(cache))
                g_log.Error(fn, "eRRoR -- mkdir failed for[%s]. errno[%d]", cache.c_str(), err);
        }
        std::string oldList = BufferFolder_m + "/GracefullClosedDbs";
        if (!Exists(GracefullClosedDbsFile_m) && Exists(oldList))
            rename(oldList.c_str(), GracefullClosedDbsFile_m.c_str());

        FileCounter_m = 1;
        // A symlink where the folder should be is never trusted: the files
        // it leads to are not the ones this buffer saved. The rebuild below
        // replaces the link by a real folder.
        struct stat st;
        bool isLink = lstat(BufferFolder_m.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (create || isLink || !WasShutdownGraceful()) {
            RescanNeeded_m = true;
        } else {
            try {
                InitializeFromDisk();
            } catch (...) {
                RescanNeeded_m = true;
                BufFileList_m.clear();
                FileCounter_m = 1;
                SwapBytes_m = 0;
            }
        }
        if (RescanNeeded_m) {
            RemoveSwapDir(BufferFolder_m.c_str());
            // Every folder noted for removal went with the buffer folder.
            StrayFolders_m.clear();
            MakeBufferFolder(fn, BufferFolder_m);
        } else {
            LoadFromDisk_m.store(true);
            // The reader starts in the (empty) load block rather than in the
            // first ring block, so that blocks the writer fills before the
            // first read are queued behind the saved files, never skipped.
            ReadBuffer_m = LoadBuffer_m;
        }
    } catch (UDCException& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw;
    }
}

PersistentDCRawBuffer::~PersistentDCRawBuffer() {}

bool PersistentDCRawBuffer::IsRescanNeeded(std::list<std::string>* names) {
    if (names) names->insert(names->end(), RescanList_m.begin(), RescanList_m.end());
    return RescanNeeded_m || HasDroppedRecords();
}

void PersistentDCRawBuffer::RemoveStrayFolders() {
    try {
        for (const std::string& f : StrayFolders_m) RemoveSwapDir(f.c_str());
        StrayFolders_m.clear();
    } catch (UDCException& e) {
        g_log.Error("PersistentDCRawBuffer :: RemoveStrayFolders", "eRRoR -- %s", e.what());
        throw;
    }
}

bool PersistentDCRawBuffer::WasShutdownGraceful() {
    return Exists(DriverThreadShutdownIndicator_m) && Exists(DbThreadShutdownIndicator_m);
}

void PersistentDCRawBuffer::ThreadStarted(const char* fn, int32_t* state,
                                          const std::string& indicator, const char* message) {
    try {
        if (unlink(indicator.c_str()) == 0) {
            // Until the folder is on disk the name can come back after a
            // power loss, and the next start would take a crash of this run
            // for an orderly end and replay files that are not this run's.
            SyncPath(fn, BufferFolder_m, "buffer folder sync failed");
        } else if (errno != ENOENT) {
            int err = errno;
            g_log.Error(fn, "eRRoR -- unlink failed for[%s]. errno[%d]", indicator.c_str(), err);
            ThrowSystem(fn, err, message);
        }
        QzMonitorGuard g(Monitor_m);
        *state = 1;
    } catch (UDCException& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw;
    }
}

void PersistentDCRawBuffer::DriverThreadStarted() {
    ThreadStarted("PersistentDCRawBuffer :: DriverThreadStarted", &DriverThreadState_m,
                  DriverThreadShutdownIndicator_m, "delete failed for DriverThreadShutdownIndicator_m");
}

void PersistentDCRawBuffer::DbThreadStarted() {
    ThreadStarted("PersistentDCRawBuffer :: DbThreadStarted", &DbThreadState_m,
                  DbThreadShutdownIndicator_m, "delete failed for DbThreadShutdownIndicator");
}

void PersistentDCRawBuffer::ThreadShutDown(const char* fn, int32_t* mine, const int32_t* other,
                                           const std::string& indicator) {
    try {
        // The whole shutdown runs under the buffer monitor: when both threads
        // end at the same moment, the second one in sees the first one's
        // state, and exactly one of them saves.
        QzMonitorGuard g(Monitor_m);
        *mine = 2;
        try {
            FlushJournalsToDiskLocked();
        } catch (UDCException& e) {
            g_log.Error("PersistentDCRawBuffer :: FlushJournalsToDisk", "eRRoR -- %s", e.what());
            throw;
        }
        CreateIndicator(fn, indicator);
        // Saved only when both indicators are really there: the next start
        // trusts the files exactly then.
        if (*other == 2 && WasShutdownGraceful()) JournalsSavedToDisk_m = true;
    } catch (std::exception& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
    }
}

void PersistentDCRawBuffer::CreateIndicator(const char* fn, const std::string& indicator) {
    BufferIo& io = TheBufferIo();
    int fd = io.open(indicator.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        g_log.Error(fn, "eRRoR -- failed to create[%s]. errno[%d]", indicator.c_str(), err);
        ThrowSystem(fn, err, "shutdown indicator create failed");
    }
    int err = io.fsync(fd) != 0 ? errno : 0;
    if (io.close(fd) != 0 && !err) err = errno;
    if (err) {
        g_log.Error(fn, "eRRoR -- fsync failed for[%s]. errno[%d]", indicator.c_str(), err);
        unlink(indicator.c_str());
        ThrowSystem(fn, err, "shutdown indicator sync failed");
    }
    try {
        SyncPath(fn, BufferFolder_m, "buffer folder sync failed");
    } catch (...) {
        unlink(indicator.c_str());
        throw;
    }
}

void PersistentDCRawBuffer::DriverThreadShutDown() {
    ThreadShutDown("PersistentDCRawBuffer :: DriverThreadShutDown", &DriverThreadState_m,
                   &DbThreadState_m, DriverThreadShutdownIndicator_m);
}

void PersistentDCRawBuffer::DbThreadShutDown() {
    ThreadShutDown("PersistentDCRawBuffer :: DbThreadShutDown", &DbThreadState_m,
                   &DriverThreadState_m, DbThreadShutdownIndicator_m);
}

bool PersistentDCRawBuffer::AreJournalsSavedToDisk() {
    QzMonitorGuard g(Monitor_m);
    return JournalsSavedToDisk_m;
}

void PersistentDCRawBuffer::FlushJournalsToDisk() {
    try {
        QzMonitorGuard g(Monitor_m);
        FlushJournalsToDiskLocked();
    } catch (UDCException& e) {
        g_log.Error("PersistentDCRawBuffer :: FlushJournalsToDisk", "eRRoR -- %s", e.what());
        throw;
    }
}

void PersistentDCRawBuffer::FlushJournalsToDiskLocked() {
    static const char* fn = "PersistentDCRawBuffer :: FlushJournalsToDisk";
    if (DriverThreadState_m != 2 || DbThreadState_m != 2) return;
    // A second save would write the already emptied queued blocks over
    // their files.
    if (JournalsSavedToDisk_m) return;
    // Records were dropped at the size cap: what is left cannot replay the
    // run, so nothing is promised and the next start rescans.
    if (HasDroppedRecords()) {
        g_log.Error(fn, "eRRoR -- [%llu] records were dropped at the buffer folder's size cap: "
                        "the journals are not saved, a rescan is needed",
                    GetDroppedRecords());
        throw UDCException(fn, UDCE_LOGIC, "records were dropped: a rescan is needed", 0);
    }
    std::set<unsigned long long> synced;
    auto save = [&](unsigned long long n, InMemoryBuffer* b, bool remainingOnly) {
        int closeErr = 0;
        WriteBlockToSwap(fn, SwapPath(fn, n), FileMode_m, b, remainingOnly, &closeErr, true);
        if (closeErr) ThrowSystem(fn, closeErr, "swap file close failed");
        synced.insert(n);
    };
    // While the previous run's swap file 0 is still queued unread (no read
    // since the restart, or its load failed) the read block is empty and
    // writing it to number 0 would destroy that file.
    bool zeroQueued = false;
    for (const Buf_File_s& e : BufFileList_m)
        if (e.buffer == nullptr && e.fileNum == 0) zeroQueued = true;
    if (!LoadFromDisk_m.load() && !zeroQueued) save(0, ReadBuffer_m, true);
    for (Buf_File_s& e : BufFileList_m)
        if (e.buffer) {
            // Written without emptying the block (a queued block was never
            // read, so its unread part is all of it): when the write or its
            // sync fails, the block still holds the records for a retry.
            save(e.fileNum, e.buffer, true);
            // From now on the entry is that swap file, so a save tried again
            // after a failure further on does not write the block twice.
            e.buffer->ReInitialize();
            FreeBuffers_m.push_back(e.buffer);
            e.buffer = nullptr;
        }
    if (ReadBuffer_m != WriteBuffer_m)
        save(BufFileList_m.empty() ? 2 : BufFileList_m.back().fileNum + 1, WriteBuffer_m, true);
    // Files spilled during the run (or left from the previous one) were
    // written without a sync; after a power loss the indicators must not
    // outlive them. Then the folder, so that every name is on disk before an
    // indicator is created.
    for (const Buf_File_s& e : BufFileList_m)
        if (!synced.count(e.fileNum)) SyncPath(fn, SwapPath(fn, e.fileNum), "swap file sync failed");
    SyncPath(fn, BufferFolder_m, "buffer folder sync failed");
    g_log.Debug(fn, " ****************************************** SAVED JOURNALS TO DISK "
                    "******************************** ");
}

void PersistentDCRawBuffer::InitializeFromDisk() {
    static const char* fn = "PersistentDCRawBuffer :: InitializeFromDisk";
    try {
        std::set<unsigned long long> nums;
        {
            DIR* d = opendir(BufferFolder_m.c_str());
            if (!d) ThrowSystem(fn, errno, "Unable to Open the Dir");
            DirPtr closer(d);
            while (struct dirent* e = readdir(d)) {
                const char* name = e->d_name;
                if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
                std::string full = BufferFolder_m + "/" + name;
                struct stat st;
                if (lstat(full.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    std::string n = name;
                    size_t u = n.find('_');
                    RescanList_m.push_back(u == std::string::npos || u == 0 ? n : n.substr(0, u));
                    StrayFolders_m.push_back(full);
                } else if (IsSwapFileName(name)) {
                    if (S_ISREG(st.st_mode)) SwapBytes_m += static_cast<unsigned long long>(st.st_size);
                    // Queued by number, the file is later opened as "swap.<n>":
                    // a name that is not exactly that ("swapfoo" gives 0)
                    // would queue a file that is not there and stall the
                    // replay for good. Such a file holds nothing we wrote.
                    unsigned long long n = GetFileNum(name);
                    if (name == "swap." + std::to_string(n))
                        nums.insert(n);
                    else
                        g_log.Error(fn, "Encountered file [%s] not in swap format", full.c_str());
                } else if (IsIndicatorName(name)) {
                    continue;
                } else {
                    g_log.Error(fn, "Encountered file [%s] not in swap format", full.c_str());
                    throw UDCException(fn, UDCE_LOGIC, "Unexpected file encountered", 0);
                }
            }
        }
        QzMonitorGuard g(Monitor_m);
        for (unsigned long long n : nums) BufFileList_m.push_back(Buf_File_s{nullptr, n});
        FileCounter_m = nums.empty() ? 1 : *nums.rbegin() + 1;
    } catch (UDCException& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw;
    }
}

bool PersistentDCRawBuffer::ReadEntry(unsigned char** data, int* len) {
    static const char* fn = "PersistentDCRawBuffer :: ReadEntry";
    try {
        if (LoadFromDisk_m.load()) {
            QzMonitorGuard g(Monitor_m);
            if (LoadFromDisk_m.load()) {
                LoadFromDisk_m.store(false);
                ReadBuffer_m = LoadBuffer_m;
                if (!BufFileList_m.empty() && BufFileList_m.front().buffer == nullptr) {
                    LoadSwapFile(fn, BufFileList_m.front().fileNum, LoadBuffer_m,
                                 InMemoryBufferSize_m);
                    BufFileList_m.pop_front();
                }
            }
        }
        return DCRawBuffer::ReadEntry(data, len);
    } catch (std::exception& e) {
        g_log.Error(fn, "eRRoR -- %s", e.what());
        throw;
    }
}

void PersistentDCRawBuffer::Abort() {
    try {
        QzMonitorGuard g(Monitor_m);
        ReaderAborted_m.store(true);
        // Every block, not only the current read block: a reader that moves
        // on to the next block after the abort must not sleep there.
        for (InMemoryBuffer* b : AllBuffers_m) b->Abort();
        Monitor_m.broadcast();
    } catch (std::exception& e) {
        g_log.Error("PersistentDCRawBuffer :: Abort", "eRRoR -- %s", e.what());
    }
}

unsigned long long PersistentDCRawBuffer::GetFileNum(const char* name) {
    if (strlen(name) < 5) return 0;
    return strtoull(name + 5, nullptr, 10);
}

void PersistentDCRawBuffer::DbShutDown(unsigned long long devt) {
    FILE* f = fopen(GracefullClosedDbsFile_m.c_str(), "a");
    if (!f) return;
    fprintf(f, "%llu\n", devt);
    fclose(f);
}

void PersistentDCRawBuffer::GetListOfDBsGracefullyClosed(std::list<std::string>* names) {
    FILE* f = fopen(GracefullClosedDbsFile_m.c_str(), "r");
    if (!f) return;
    char buf[256];
    std::string line;
    while (fgets(buf, sizeof(buf), f)) {
        line += buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            names->push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) names->push_back(line);
    fclose(f);
}

void PersistentDCRawBuffer::FinishedHandlingCorruptDbs() {
    if (unlink(GracefullClosedDbsFile_m.c_str()) != 0)
        g_log.Error("PersistentDCRawBuffer :: FinishedHandlingCorruptDbs", "unlink failed on [%s] errno[%u]",
                    GracefullClosedDbsFile_m.c_str(), static_cast<unsigned>(errno));
}
