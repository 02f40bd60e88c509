// Comparison, ordering, text form and integer split of file identifiers.
#pragma once

#include <string>

#include "base/fsf_fid.h"
#include "platform/dc_export.h"

// All 24 bytes equal.
DC_EXPORT bool operator==(const fsf_fid& a, const fsf_fid& b);
inline bool operator!=(const fsf_fid& a, const fsf_fid& b) { return !(a == b); }
// Strict weak order on the three little-endian 64-bit words, word 0 first.
DC_EXPORT bool operator<(const fsf_fid& a, const fsf_fid& b);

// 48-digit text form; for log lines.
DC_EXPORT std::string fid2str(const fsf_fid& fid);
// Parses the text form. Throws QzException ("Invalid FID \"...\": too short."
// or "... too long.", code -1) on a text of the wrong length.
DC_EXPORT fsf_fid str2fid(const char* text);

// Splits fid into four 48-bit integers (*ints)[0..3] (FID1..FID4).
DC_EXPORT void GetIntForBlob(const fsf_fid* fid, unsigned long long** ints);
// Joins the low 48 bits of ints[0..3] back into fid.
DC_EXPORT void GetBlobForInt(unsigned long long* ints, fsf_fid* fid);
