// DCRawBuffer: carries raw journal records (byte strings it never
// interprets) from a producer to a consumer in strict first-in, first-out
// order, in 2 MiB InMemoryBuffer blocks, moving whole blocks to numbered swap
// files "<folder>/swap.<n>" when memory runs short and reading them back in
// order.
//
// Modes:
//   MODE1  live path between the host's driver-reader thread (AddEntry) and
//          its database thread (ReadEntry), both running at once: a ring of
//          NumBuffers blocks (2, or the setting "nRawBufferMaxVMSize", at
//          most 4096, all allocated at construction) plus one load block
//          for swap files read back. Folder: the setting "dRawBufferDir"
//          itself. The swap files of a MODE1 buffer stay within
//          "nRawBufferMaxDiskSize" MiB (default 2048, 0: no cap): a block
//          that would go past it is dropped instead, counted, logged once,
//          and from then on HasDroppedRecords() says a rescan is needed.
//   MODE2  a spool without locking: one write block, one read block. Folder:
//          "<dRawBufferDir>/<id>_mode2".
//   MODE3  a spool without locking over one block; reading ends at the file
//          and byte count given to ReadUntil. Folder: "<dRawBufferDir>/<id>".
//
// Locking (MODE1): Monitor_m guards the queue, the free list, the three block
// pointers and FileCounter_m. Lock order is always this monitor first, then a
// block's monitor. A swap file's content is one block's records, framed as in
// InMemoryBuffer; ReadSwapFileRecords (buffer/SwapFile.h) walks one.
#pragma once

#include <atomic>
#include <list>
#include <string>

#include "buffer/InMemoryBuffer.h"
#include "buffer/udc_mutex.h"
#include "platform/dc_export.h"

enum UDCRawBufferMode { MODE1 = 0, MODE2 = 1, MODE3 = 2 };

// One entry of the queue of filled blocks waiting for the reader.
struct Buf_File_s {
    InMemoryBuffer* buffer;      // the block, or null when in swap file fileNum
    unsigned long long fileNum;  // swap file number; for a block, FileCounter_m when queued
};

class DC_EXPORT DCRawBuffer {
public:
    // Largest record AddEntry accepts: what a signed 16-bit length can frame.
    static constexpr int kMaxRecordLen = 32767;

    // Reads the settings and prepares the folder (ReadRegistryAndSetupFolder),
    // then allocates every block. create true empties the folder and makes it
    // anew; false requires it to exist. Throws UDCException (logged under
    // "DCRawBuffer :: DCRawBuffer").
    DCRawBuffer(unsigned long long id, UDCRawBufferMode mode, bool create);
    // Releases the blocks; removes the folder of a MODE2 buffer, and of a
    // MODE3 buffer after SetContextDcIfind. Never throws.
    virtual ~DCRawBuffer();
    DCRawBuffer(const DCRawBuffer&) = delete;
    DCRawBuffer& operator=(const DCRawBuffer&) = delete;

    // Writer thread. Appends one record of len bytes (0..32767; nothing is
    // copied out of data after the call). Throws UDCException UDCE_LOGIC for
    // a record that cannot be framed, before anything is written, and for no
    // room even after a swap; UDCE_SYSTEM when a swap file cannot be written
    // (the record is then not added and no partial swap file is left).
    void AddEntry(unsigned char* data, int len);
    // Reader thread. True with the next record: *data points into a block and
    // stays valid until the next call. False when no record can be given now
    // (MODE1 may return false spuriously: call again). Throws UDCException
    // when a swap file cannot be read back; nothing is lost, a later call
    // tries the same file again.
    virtual bool ReadEntry(unsigned char** data, int* len);
    // Writer thread. Ends the current write block: MODE1 queues it or, with
    // no free block left, writes it to the next swap file; MODE2/MODE3
    // always write it to the next swap file. When a swap file is written,
    // stores its number and byte count in *fileNum and *bytes.
    void SwapOrFlushBuffer(unsigned long long* fileNum, int* bytes);
    // Reader thread. Moves the reader to the next block or swap file. MODE1
    // always returns false (the next ReadEntry delivers); MODE2/MODE3 return
    // true when a file was loaded.
    bool SwapOrLoadBuffer();
    // MODE3: read files up to fileNum, of which only the first bytes bytes.
    void ReadUntil(unsigned long long fileNum, int bytes);

    // Context operations of MODE2/MODE3 spools.
    void SetContextDbThreadWrite();  // write block becomes write-only
    void SetContextDbThreadRead();   // everything written goes to swap files; never throws
    void SetContextDcIfind();        // replay context: read block single-thread
    void SetBlocking() {}
    void SetNonBlocking() {}

    // Empties and removes a buffer folder: swap files and the indicator files
    // are deleted, sub-folders removed likewise, all relative to the
    // folder's descriptor and never through a symlink. A symlink given as
    // path is itself removed and its target left alone. Throws UDCException
    // UDCE_SYSTEM "Unable to Open the Dir", or UDCE_LOGIC "Unexpected file
    // encountered" for any other file (entries not yet visited stay). A
    // failed final rmdir (a mount point: EBUSY) is only logged; the folder
    // then stays, empty.
    static void RemoveSwapDir(const char* path);
    // Creates the buffer folder (0700). A folder already there that cannot
    // be removed, such as a mount point, is kept (made 0700). Throws
    // UDCException UDCE_SYSTEM "Unable to Create the Buffer Dir" otherwise.
    static void MakeBufferFolder(const char* fn, const std::string& path);
    // True when name is at least 5 characters and begins with "swap".
    static bool IsSwapFileName(const char* name);
    // True for the three indicator files of a buffer folder
    // ("DriverThreadShutdownIndicator", "DbThreadShutdownIndicator",
    // "GracefullClosedDbs").
    static bool IsIndicatorName(const char* name);

    // For tests and tools.
    const std::string& GetBufferFolder() const { return BufferFolder_m; }
    int GetNumBuffers() const { return NumBuffers_m; }
    unsigned long long GetFileCounter();
    UDCRawBufferMode GetMode() const { return Mode_m; }
    // MODE1: records dropped because the folder reached its size cap, and
    // whether that ever happened (then a rescan is needed). Any thread.
    unsigned long long GetDroppedRecords() const { return DroppedRecords_m.load(); }
    bool HasDroppedRecords() const { return Overflowed_m.load(); }
    // Cap on the bytes of swap files in a MODE1 folder (0: none).
    unsigned long long GetDiskCap() const { return DiskCap_m; }

    // Default of "nRawBufferMaxDiskSize" (MiB).
    static constexpr unsigned long kDefaultDiskCapMiB = 2048;

protected:
    void ReadRegistryAndSetupFolder(bool create);
    // "<folder>/swap.<n>"; throws UDCE_LOGIC when the path does not fit.
    std::string SwapPath(const char* fn, unsigned long long n) const;
    // MODE1 SwapOrLoadBuffer body; Monitor_m held.
    void SwapOrLoadLocked();
    // Loads swap file n into block b, checks it came in whole, deletes it.
    // Throws with the file left in place; b is then empty.
    void LoadSwapFile(const char* fn, unsigned long long n, InMemoryBuffer* b, int len);
    static void EmptyFolderAt(int fd, const std::string& path);

    unsigned long long BufferId_m;
    int32_t InMemoryBufferSize_m;
    std::string LastLoadedFile_m;
    bool DcIfindContext_m;
    QzMonitor Monitor_m;
    std::list<Buf_File_s> BufFileList_m;
    std::list<InMemoryBuffer*> FreeBuffers_m;
    std::list<InMemoryBuffer*> AllBuffers_m;
    UDCRawBufferMode Mode_m;
    int32_t NumBuffers_m;
    std::string BufferFolder_m;
    InMemoryBuffer* LoadBuffer_m;
    InMemoryBuffer* WriteBuffer_m;
    InMemoryBuffer* ReadBuffer_m;
    int32_t ReadUntilOffset_m;
    unsigned long long ReadFileCounter_m;
    unsigned long long FileCounter_m;
    int32_t FileMode_m;
    // Set by an abort of the reader: MODE1 SwapOrLoadBuffer then never waits.
    std::atomic<bool> ReaderAborted_m;
    // MODE1 size cap ("nRawBufferMaxDiskSize", MiB; 0 none) and the bytes of
    // swap files the buffer has on disk now (under Monitor_m).
    unsigned long long DiskCap_m;
    unsigned long long SwapBytes_m;
    std::atomic<unsigned long long> DroppedRecords_m;
    std::atomic<bool> Overflowed_m;
};
