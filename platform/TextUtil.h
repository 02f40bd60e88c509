// Small text helpers of the platform used when names meet SQL.
#pragma once

#include <string>

#include "platform/dc_export.h"

// Converts a name from the locale's multibyte encoding to UTF-8. Bytes that do
// not decode are mapped one to one onto U+DC80..U+DCFF (written as their
// 3-byte form) so the result is deterministic and two names never collide.
// Returns 0 on success (it always succeeds).
DC_EXPORT int mbeToUtf(const char* text, std::string* out);

// The inverse of mbeToUtf for names converted in a UTF-8 (or C) locale: the
// escaped bytes U+DC80..U+DCFF become their original bytes again, everything
// else is copied. The result is the name exactly as the file system holds it.
DC_EXPORT std::string utfToMbe(const std::string& stored);

// Decodes the UTF-8 sequence at p (n > 0 bytes available): its length, 1 to
// 4, with the code point in *cp; 0 when the bytes are not a well-formed
// sequence (overlong forms and values above U+10FFFF are refused; surrogate
// code points decode, the caller decides what they mean).
DC_EXPORT size_t Utf8Decode(const unsigned char* p, size_t n, unsigned int* cp);

// Decimal text (as delivered to a query callback) to a 64-bit integer; a null
// pointer gives 0.
DC_EXPORT long long atoll(char* text);

// Writes text into buffer with each single quote doubled, NUL-terminated.
// The caller provides room for 2*strlen(text)+1 bytes.
DC_EXPORT void AppendSingleQuote(char* buffer, const char* text);

// Bounded form: false (buffer holds "") when the quoted text and its NUL do
// not fit in size bytes.
DC_EXPORT bool AppendSingleQuoteN(char* buffer, size_t size, const char* text);
