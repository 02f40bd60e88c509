// Small text helpers of the platform used when names meet SQL.
#pragma once

#include <string>

#include "platform/dc_export.h"

// Converts a name from the locale's multibyte encoding to UTF-8. Bytes that do
// not decode are mapped one to one onto U+DC80..U+DCFF (written as their
// 3-byte form) so the result is deterministic and two names never collide.
// Returns 0 on success (it always succeeds).
DC_EXPORT int mbeToUtf(const char* text, std::string* out);

// Decimal text (as delivered to a query callback) to a 64-bit integer; a null
// pointer gives 0.
DC_EXPORT long long atoll(char* text);

// Writes text into buffer with each single quote doubled, NUL-terminated.
// The caller provides room for 2*strlen(text)+1 bytes.
DC_EXPORT void AppendSingleQuote(char* buffer, const char* text);

// Bounded form: false (buffer holds "") when the quoted text and its NUL do
// not fit in size bytes.
DC_EXPORT bool AppendSingleQuoteN(char* buffer, size_t size, const char* text);
