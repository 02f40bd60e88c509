// Test seam of the verification pass (dc/db_verify.cc): lets a test act at
// the one moment no statement runs, between an entry's stat and the reading
// of its identifier. Not for production callers; one pass at a time.
#pragma once

namespace dcverify {

// Called by a pass for every entry after its fstatat and before its
// identifier is read, with the folder's descriptor and the entry's name.
using EntryHook = void (*)(int dirfd, const char* name, void* arg);
// Installs hook (null: none). Not thread-safe: set it before the pass.
void SetEntryHook(EntryHook hook, void* arg);

}  // namespace dcverify
