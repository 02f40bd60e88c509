// Helpers shared by the volume housekeeping for putting outside text into
// catalogue statements: quote doubling into a string literal body, and
// bounded formatting into the fixed statement and folder buffers. Internal to
// the library (not exported).
#pragma once

#include <cstddef>
#include <string>

namespace dcvol {

// Sizes of the fixed buffers used for catalogue statements and for folder
// paths built by the volume code.
constexpr size_t kQueryBufferSize = 1024;
constexpr size_t kFolderBufferSize = 2048;

// Returns text with every single quote doubled, ready to stand between single
// quotes in an SQL statement. A null pointer gives "".
std::string SqlQuoted(const char* text);

// vsnprintf into buf (size bytes). True when the whole text and its NUL fit;
// false otherwise, and buf then holds "" so that no cut statement or path can
// be used by mistake. Any thread.
bool FormatInto(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace dcvol
