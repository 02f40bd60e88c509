// Quote doubling and bounded formatting for the volume housekeeping.
#include "volumes/sql_text.h"

#include <cstdarg>
#include <cstdio>

namespace dcvol {

// Prepares outside text for catalogue statements: SqlQuoted turns O'Neil into O''Neil, and
// FormatInto refuses a text that is too long instead of cutting it.
std::string SqlQuoted(const char* text) {
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p; ++p) {
        out.push_back(*p);
        if (*p == '\'') out.push_back('\'');
    }
    return out;
}

bool FormatInto(char* buf, size_t size, const char* format, ...) {
    if (size == 0) return false;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    // vsnprintf returns the full length without the NUL, so n equal to size already means a cut
    // text.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace dcvol
