// Housekeeping around the volume catalogue: dropping a volume's VOLUME row
// together with its databases, removing a folder of plain files, reading
// mount-point lists from text files, and small list and text helpers.
//
// None of these functions takes a lock; all may be called from any thread.
// StopAndFilter opens the catalogue itself and must not be called while the
// calling thread still holds the catalogue open for writing.
#pragma once

#include <list>
#include <string>

#include "platform/dc_export.h"

// Deletes the VOLUME row of mountPoint and then the volume's database folder
// (RemoveDCDb) when exactly one row names the mount point; with no row or with
// several it changes nothing. callback is accepted and not called.
// Throws on any failure of the catalogue (logged as "eRRoR -- UDCException:
// %s on %s" or "eRRoR --  UnExpected Exception on %s "); a mount point whose
// statement does not fit in 1024 bytes is reported as UDCException type
// UDCE_LOGIC.
DC_EXPORT void StopAndFilter(const char* mountPoint, bool (*callback)(const char*));

// Unlinks every entry directly inside folder (subfolders stay, as unlink
// fails on them), then removes the folder. Returns the result of the final
// rmdir: 0 on success, -1 on failure (for example a subfolder remained).
// Throws UDCException type UDCE_SYSTEM, function "RmDir", when the folder
// cannot be opened.
DC_EXPORT int RmDir(const char* folder);

// Replaces entries with the lines of file, in order, without their line
// feeds; a line longer than 2047 characters becomes several entries of at
// most 2047 characters. An empty line gives an empty entry. A missing or
// unreadable file leaves entries empty. Never fails.
DC_EXPORT void ReadVolListFromFile(std::string file, std::list<std::string>& entries);

// As ReadVolListFromFile, but each line is "mount point<TAB>second field" and
// only the first whitespace-delimited word is kept; a line without a word
// adds nothing.
DC_EXPORT void ReadVolListFromFailOverHookFile(std::string file, std::list<std::string>& entries);

// True when the HSM service reports its file-system filter driver as loaded;
// false when it is not or when the service throws QzException (logged).
DC_EXPORT bool isKQHSMInstalled();

// True when values holds value; false for an empty list or a null pointer.
DC_EXPORT bool FindInList(std::list<unsigned long long>* values, unsigned long long value);

// AppendSingleQuote(buffer, text.c_str()): writes text from the start of
// buffer with each single quote doubled, NUL-terminated. The caller provides
// room for 2*text.size()+1 bytes.
DC_EXPORT void AppenSingleQuote(char* buffer, std::string text);
