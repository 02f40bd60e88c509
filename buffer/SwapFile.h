// Reading the records of a swap file outside a journal buffer, for tools that
// list or apply what a raw journal buffer saved ("%s/swap.%llu" files of the
// buffer folder). A swap file is at most one block (2 MiB) of records framed
// as in InMemoryBuffer: a signed 16-bit host-order length, then that many
// bytes; a length of 0 carries no record. docs/swap-file-format.md has the
// grammar.
#pragma once

#include <stddef.h>

#include <functional>

#include "platform/dc_export.h"

// The largest swap file a buffer writes: one block.
constexpr long long kSwapFileMaxBytes = 2097152;

enum SwapFileReadResult {
    SWAPFILE_OK = 0,         // every frame was whole (or the callback stopped)
    SWAPFILE_MALFORMED = 1,  // a frame is cut short, has a negative length, or
                             // the file is longer than one block; *badOffset
                             // is the frame's offset
    SWAPFILE_IO_ERROR = 2,   // the file could not be opened or read; *err is errno
};

// Called once per record in file order: data points at len bytes (1..32767)
// valid only during the call; offset is the offset of the record's length
// prefix. Return false to stop early.
using SwapRecordFn = std::function<bool(const unsigned char* data, int len, long long offset)>;

// Walks the records of the swap file at path, reading at most one block plus
// one byte. Records before a malformed frame are delivered. badOffset and err
// may be null. Never throws (unless onRecord does); any thread.
DC_EXPORT int ReadSwapFileRecords(const char* path, const SwapRecordFn& onRecord,
                                  long long* badOffset, int* err);
// The same over bytes in memory (n bytes at bytes).
DC_EXPORT int ReadSwapRecords(const unsigned char* bytes, size_t n, const SwapRecordFn& onRecord,
                              long long* badOffset);
