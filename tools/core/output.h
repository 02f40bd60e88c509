// Output helpers of dccatalog: stored names back to their on-disk bytes,
// JSON text, base64, type names, and the terminal progress line. Plain
// functions; ProgressLine belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace out {

// True when bytes are valid UTF-8 (no overlongs, no surrogates).
bool IsValidUtf8(const std::string& bytes);

// A JSON string literal (with the quotes) for bytes; bytes that are not
// valid UTF-8 are written as U+FFFD, the C0 and C1 controls and DEL as
// \u00XX, every other character as its UTF-8 bytes.
std::string JsonString(const std::string& bytes);

std::string Base64(const std::string& bytes);

// A path as one safe line: bytes unchanged unless they hold a control
// character (C0, DEL or C1), a backslash, a double quote or bytes that are
// not valid UTF-8; then the path C-style in double quotes, as git writes
// paths with core.quotePath off: \a \b \t \n \v \f \r \" \\ and three octal
// digits for every other such byte. Valid UTF-8 stays as it is.
std::string QuotePath(const std::string& bytes);
// The same, appended to *out.
void AppendQuotedPath(std::string* out, const char* bytes, size_t n);

// "file", "folder", "symlink", "chardev", "blockdev", "fifo", "socket",
// "other", "stub" for the FILE_TYPE codes 0..8; "unknown" otherwise.
const char* TypeName(int fileType);

// Writes fully to fd (retrying short writes). False with errno on failure.
bool WriteAll(int fd, const char* data, size_t len);

// A one-line progress display on stderr, redrawn at most every 200 ms.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled);
    // Redraws when enough time passed (or force). text is cut to the
    // terminal width.
    void Show(const std::string& text, bool force = false);
    // Clears the line.
    void Done();

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace out
