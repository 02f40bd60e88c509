// Output helpers: name bytes, JSON, base64, progress line.
#include "tools/core/output.h"

#include "platform/TextUtil.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace out {

bool IsValidUtf8(const std::string& bytes) {
    const unsigned char* p = (const unsigned char*)bytes.data();
    size_t n = bytes.size(), i = 0;
    while (i < n) {
        unsigned int cp = 0;
        size_t len = Utf8Decode(p + i, n - i, &cp);
        // Surrogates are tested on the decoded code point as well, so U+D800 to U+DFFF is refused
        // even if Utf8Decode yields a length for it. Empty input skips the loop and counts as
        // valid.
        if (len == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string JsonString(const std::string& bytes) {
    const unsigned char* p = (const unsigned char*)bytes.data();
    size_t n = bytes.size(), i = 0;
    std::string r = "\"";
    while (i < n) {
        unsigned int cp = 0;
        size_t len = Utf8Decode(p + i, n - i, &cp);
        if (len == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
            r += "\xEF\xBF\xBD";
            // An undecodable byte costs one step, so the loop advances and tries again at the next
            // byte. A decoded surrogate is skipped whole and leaves one U+FFFD, not one for each
            // of its bytes.
            i += len == 0 ? 1 : len;
            continue;
        }
        if (len == 1) {
            char c = (char)cp;
            switch (c) {
                case '"': r += "\\\""; break;
                case '\\': r += "\\\\"; break;
                case '\n': r += "\\n"; break;
                case '\r': r += "\\r"; break;
                case '\t': r += "\\t"; break;
                case '\b': r += "\\b"; break;
                case '\f': r += "\\f"; break;
                default:
                    if (cp < 0x20 || cp == 0x7F) {
                        char b[8];
                        snprintf(b, sizeof b, "\\u%04x", cp);
                        r += b;
                    } else {
                        r += c;
                    }
            }
        } else if (len == 2 && cp <= 0x9F) {
            // C1 controls: a terminal acts on some of them (U+009B is CSI).
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", cp);
            r += b;
        } else {
            // The source bytes are copied rather than encoded again from cp, so valid text comes
            // out byte for byte.
            r.append(bytes, i, len);
        }
        i += len;
    }
    r += '"';
    return r;
}

// Each group of three bytes is packed into 24 bits and cut into four 6-bit indexes into k. Empty
// input gives an empty string.
std::string Base64(const std::string& bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string r;
    size_t i = 0, n = bytes.size();
    const unsigned char* p = (const unsigned char*)bytes.data();
    // Written as i + 2 < n because n - 2 would wrap around for inputs shorter than two bytes.
    while (i + 2 < n) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        r += k[v >> 18];
        r += k[(v >> 12) & 63];
        r += k[(v >> 6) & 63];
        r += k[v & 63];
        i += 3;
    }
    // One or two bytes may be left; the missing low bits are zero and '=' fills the group to four.
    // "H" gives "SA==" and "Hi" (0x486900) gives "SGk=". A multiple of three takes neither branch.
    if (i + 1 == n) {
        unsigned v = p[i] << 16;
        r += k[v >> 18];
        r += k[(v >> 12) & 63];
        r += "==";
    } else if (i + 2 == n) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        r += k[v >> 18];
        r += k[(v >> 12) & 63];
        r += k[(v >> 6) & 63];
        r += '=';
    }
    return r;
}

namespace {

// Length of the valid, printable UTF-8 sequence at p, or 0 when the byte at
// p must be escaped.
size_t PlainLen(const unsigned char* p, size_t n) {
    // Reads p[0] unchecked, so n must be at least 1; both loops in AppendQuotedPath ensure that
    // with i < n.
    if (p[0] < 0x20 || p[0] == 0x7F || p[0] == '\\' || p[0] == '"') return 0;
    if (p[0] < 0x80) return 1;
    unsigned int cp = 0;
    size_t len = Utf8Decode(p, n, &cp);
    // A C1 control is well-formed UTF-8 but still gives 0, so the caller escapes it byte by byte:
    // C2 9B comes out as \302\233.
    if (len == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F)) return 0;
    return len;
}

}  // namespace

void AppendQuotedPath(std::string* out, const char* bytes, size_t n) {
    const unsigned char* p = (const unsigned char*)bytes;
    bool quote = false;
    // The first pass only decides whether quotes are needed, since the opening quote has to
    // precede everything else. It stops at the first byte that needs escaping.
    for (size_t i = 0; i < n && !quote;) {
        // Printable ASCII but the backslash and the double quote, nearly
        // every byte of a path.
        if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\' && p[i] != '"') {
            ++i;
            continue;
        }
        size_t len = PlainLen(p + i, n - i);
        if (len == 0) quote = true;
        i += len;
    }
    if (!quote) {
        out->append(bytes, n);
        return;
    }
    std::string& r = *out;
    r += '"';
    for (size_t i = 0; i < n;) {
        size_t len = PlainLen(p + i, n - i);
        if (len > 0) {
            r.append(bytes + i, len);
            i += len;
            continue;
        }
        // Consumes just one byte, so what follows a bad byte is judged afresh and may still be
        // copied as plain text.
        unsigned char c = p[i++];
        switch (c) {
            case '\a': r += "\\a"; break;
            case '\b': r += "\\b"; break;
            case '\t': r += "\\t"; break;
            case '\n': r += "\\n"; break;
            case '\v': r += "\\v"; break;
            case '\f': r += "\\f"; break;
            case '\r': r += "\\r"; break;
            case '"': r += "\\\""; break;
            case '\\': r += "\\\\"; break;
            default: {
                char b[8];
                // Always three digits, so a digit that follows in the path cannot be read as part
                // of the escape: byte 0x01 and then '7' gives \0017. The largest value, 255, is
                // \377.
                snprintf(b, sizeof b, "\\%03o", c);
                r += b;
            }
        }
    }
    r += '"';
}

std::string QuotePath(const std::string& bytes) {
    std::string r;
    AppendQuotedPath(&r, bytes.data(), bytes.size());
    return r;
}

const char* TypeName(int t) {
    static const char* k[] = {"file", "folder", "symlink", "chardev", "blockdev", "fifo", "socket", "other", "stub"};
    // The upper bound is the last index of k and has to change together with the array.
    return t >= 0 && t <= 8 ? k[t] : "unknown";
}

bool WriteAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t w = write(fd, data, len);
        if (w < 0) {
            // An interrupted write transferred nothing, so it is repeated with the same data and
            // len.
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write only the rest is sent: if 4 of 10 bytes went out, the next call
        // starts at byte 4 with len 6.
        data += w;
        len -= (size_t)w;
    }
    return true;
}

ProgressLine::ProgressLine(bool enabled) : enabled_(enabled) {}

void ProgressLine::Show(const std::string& text, bool force) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    // The first call draws at once, because shown_ is still false and last_ holds no draw time
    // yet. Text that arrives too early is dropped, not queued, so a caller that needs its last
    // text seen must pass force.
    if (!force && shown_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    shown_ = true;
    struct winsize ws;
    size_t width = 80;
    // When stderr is not a terminal the ioctl fails and 80 stays; a reported width of 10 or less
    // is ignored too.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) width = ws.ws_col;
    std::string t = text;
    // Control bytes in a folder name would break the line.
    for (char& c : t)
        if ((unsigned char)c < 0x20) c = '?';
    // One column stays free so that the cursor does not wrap to a new line, which \r could not
    // undo. The cut counts bytes: width 80 keeps 79.
    if (t.size() >= width) t = t.substr(0, width - 1);
    // Goes back to the first column and erases to the end of the line, so a shorter text leaves
    // nothing of a longer one behind.
    fprintf(stderr, "\r\033[K%s", t.c_str());
    fflush(stderr);
}

void ProgressLine::Done() {
    if (!enabled_ || !shown_) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
    // Makes the next Show draw at once, whatever the time since the last one.
    shown_ = false;
}

}  // namespace out
