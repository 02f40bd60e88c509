// PersistentDCRawBuffer: the MODE1 raw journal buffer (identifier 0, folder
// "dRawBufferDir") that keeps unapplied records across an orderly restart of
// the host and tells the host when records may have been lost.
//
// Protocol, as the host drives it:
//   1. Construct PersistentDCRawBuffer(false). After an orderly previous end
//      (both indicator files present) the saved swap files are queued for
//      replay; otherwise, or with create true, the folder is emptied and a
//      rescan is reported.
//   2. IsRescanNeeded(&names): true means the monitored volumes need a full
//      scan; names gets the identifiers of left-over MODE2/MODE3 folders.
//      Then RemoveStrayFolders().
//   3. GetListOfDBsGracefullyClosed(&names): devices whose databases were
//      closed in good order; FinishedHandlingCorruptDbs() when done with the
//      others.
//   4. Driver-reader thread: DriverThreadStarted, AddEntry..., and
//      DriverThreadShutDown. Database thread: DbThreadStarted, ReadEntry...
//      (the saved records come first, in order), DbShutDown(devt) per cleanly
//      closed database, DbThreadShutDown. Abort() from any thread frees a
//      reader blocked in ReadEntry.
//   5. The second of the two shutdown calls writes every buffered record to
//      swap files and both indicators then exist; AreJournalsSavedToDisk()
//      tells the host. The two calls may come at the same moment: they are
//      serialised, and exactly one saves.
//
// Files in the buffer folder: "swap.<n>" (after an orderly end swap.0 holds
// the rest of the block being read, the others follow in number order),
// "DriverThreadShutdownIndicator", "DbThreadShutdownIndicator" (empty, 0600),
// and MODE2/MODE3 sub-folders. The cache folder ("dCacheRootDir") holds
// "GracefullClosedDbs", one "%llu\n" line per cleanly closed device; the
// constructor creates the cache folder when it is missing.
#pragma once

#include <atomic>
#include <list>
#include <string>

#include "buffer/DCRawBuffer.h"
#include "platform/dc_export.h"

class DC_EXPORT PersistentDCRawBuffer : public DCRawBuffer {
public:
    // Builds the MODE1 base and runs the start-up: queues the saved swap
    // files after an orderly end, else empties the folder and records that a
    // rescan is needed. Throws UDCException when the folder cannot be set up,
    // or "Unexpected file encountered" for a foreign file in it. Call before
    // the host's threads start.
    explicit PersistentDCRawBuffer(bool create);
    ~PersistentDCRawBuffer() override;

    // True when records of the previous run were lost or discarded, or
    // records of this run were dropped at the folder's size cap. Appends
    // the names of left-over MODE2/MODE3 folders to *names (when not null).
    bool IsRescanNeeded(std::list<std::string>* names);
    // Removes the left-over MODE2/MODE3 folders. Throws as RemoveSwapDir.
    void RemoveStrayFolders();
    // True when both indicator files exist.
    bool WasShutdownGraceful();

    // Driver-reader thread, before its first AddEntry. Deletes its indicator
    // and fsyncs the buffer folder when one was there. Throws UDCException
    // UDCE_SYSTEM when the delete fails (not for a missing file) or the
    // folder sync fails ("buffer folder sync failed").
    void DriverThreadStarted();
    // Database thread, before its first ReadEntry. As DriverThreadStarted.
    void DbThreadStarted();
    // Each thread's last call. Never throws: a failure is logged, and then
    // the indicator is not created and AreJournalsSavedToDisk stays false.
    // The save fsyncs every swap file and the folder before an indicator is
    // created, and then the indicator and the folder; a failed create or
    // sync, or records dropped at the size cap, also leave it false.
    void DriverThreadShutDown();
    void DbThreadShutDown();
    // True once both threads have shut down and every record is saved.
    bool AreJournalsSavedToDisk();
    // Saves every buffered record to swap files when both threads have shut
    // down; does nothing otherwise, or when already saved. Throws
    // UDCException on a failed save (files then must not be trusted: no
    // indicator promises them).
    void FlushJournalsToDisk();
    // Queues the swap files found in the folder (called by the constructor);
    // a name beginning with "swap" that is not "swap.<n>" is logged and left.
    // Throws UDCException "Unable to Open the Dir" or "Unexpected file
    // encountered".
    void InitializeFromDisk();

    // Database thread. As DCRawBuffer::ReadEntry; the first call after a
    // restart first loads the oldest saved swap file.
    bool ReadEntry(unsigned char** data, int* len) override;
    // Any thread. Makes the reader stop waiting, now and in later reads (it
    // still gets records that are there). Never throws.
    void Abort();

    // The number after the first five characters of a swap file name
    // ("swap.12" gives 12).
    static unsigned long long GetFileNum(const char* name);

    // Appends "%llu\n" with devt to "GracefullClosedDbs"; nothing happens when
    // the file cannot be opened. Database thread.
    void DbShutDown(unsigned long long devt);
    // Appends every line of "GracefullClosedDbs" (without its newline) to
    // *names; a missing file adds nothing.
    void GetListOfDBsGracefullyClosed(std::list<std::string>* names);
    // Deletes "GracefullClosedDbs"; a failure is only logged.
    void FinishedHandlingCorruptDbs();

    const std::string& GetGracefullClosedDbsFile() const { return GracefullClosedDbsFile_m; }

private:
    void FlushJournalsToDiskLocked();
    // One thread's shutdown under Monitor_m; which is "Driver" or "Db".
    void ThreadShutDown(const char* fn, int32_t* mine, const int32_t* other,
                        const std::string& indicator);
    // Creates the indicator file, fsyncs it and the folder. Throws
    // UDCException UDCE_SYSTEM (the indicator then does not stay).
    void CreateIndicator(const char* fn, const std::string& indicator);
    void ThreadStarted(const char* fn, int32_t* state, const std::string& indicator,
                       const char* message);

    bool RescanNeeded_m;
    // Read by the reader on every ReadEntry, cleared under Monitor_m.
    std::atomic<bool> LoadFromDisk_m;
    std::list<std::string> RescanList_m;
    std::list<std::string> StrayFolders_m;
    // The states and JournalsSavedToDisk_m are kept under Monitor_m.
    int32_t DriverThreadState_m;
    int32_t DbThreadState_m;
    std::string DbThreadShutdownIndicator_m;
    std::string DriverThreadShutdownIndicator_m;
    std::string GracefullClosedDbsFile_m;
    bool JournalsSavedToDisk_m;
};
