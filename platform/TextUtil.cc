// Text helpers: locale-to-UTF-8 conversion of names, decimal parsing of query
// results, and quote doubling for SQL literals.
#include "platform/TextUtil.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A byte that does not decode becomes U+DC80+byte (the "surrogateescape"
// convention), written as three UTF-8 bytes. Such bytes never come out of a
// valid conversion, so two different names never give the same text.
void AppendEscaped(std::string* out, unsigned char b) {
    unsigned int cp = 0xDC00 + b;
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// Length of a valid UTF-8 sequence at p (surrogates refused), or 0.
size_t Utf8SeqLen(const unsigned char* p, size_t n) {
    unsigned int cp = 0;
    size_t len = Utf8Decode(p, n, &cp);
    return (cp >= 0xD800 && cp <= 0xDFFF) ? 0 : len;
}

void Utf8Copy(const char* text, std::string* out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = std::strlen(text);
    out->clear();
    out->reserve(n);
    size_t i = 0;
    while (i < n) {
        size_t len = Utf8SeqLen(p + i, n - i);
        if (len == 0) {
            AppendEscaped(out, p[i]);
            ++i;
        } else {
            out->append(text + i, len);
            i += len;
        }
    }
}

bool CodesetIsUtf8OrAscii(const char* cs) {
    return cs == nullptr || std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0 ||
           std::strcmp(cs, "ANSI_X3.4-1968") == 0 || std::strcmp(cs, "ASCII") == 0;
}

}  // namespace

int mbeToUtf(const char* text, std::string* out) {
    if (!text) {
        out->clear();
        return 0;
    }
    const char* cs = nl_langinfo(CODESET);
    // The C locale's ASCII is treated as UTF-8: names on Linux are bytes, and
    // most are UTF-8 whatever the process's locale says.
    if (CodesetIsUtf8OrAscii(cs)) {
        Utf8Copy(text, out);
        return 0;
    }
    iconv_t cd = iconv_open("UTF-8", cs);
    if (cd == (iconv_t)-1) {
        Utf8Copy(text, out);
        return 0;
    }
    out->clear();
    size_t inLeft = std::strlen(text);
    char* in = const_cast<char*>(text);
    char buf[256];
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        out->append(buf, sizeof buf - oLeft);
        if (r == (size_t)-1) {
            if (errno == E2BIG) continue;
            // Invalid or incomplete sequence: escape one byte and go on.
            AppendEscaped(out, static_cast<unsigned char>(*in));
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return 0;
}

size_t Utf8Decode(const unsigned char* p, size_t n, unsigned int* cpOut) {
    unsigned char c = p[0];
    if (c < 0x80) {
        *cpOut = c;
        return 1;
    }
    size_t len;
    unsigned int cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF)
        return 0;
    *cpOut = cp;
    return len;
}

std::string utfToMbe(const std::string& stored) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(stored.data());
    size_t n = stored.size(), i = 0;
    std::string r;
    r.reserve(n);
    while (i < n) {
        unsigned int cp = 0;
        size_t len = Utf8Decode(p + i, n - i, &cp);
        if (len == 3 && cp >= 0xDC80 && cp <= 0xDCFF) {
            r.push_back(static_cast<char>(cp - 0xDC00));
            i += 3;
        } else if (len == 0) {
            r.push_back(static_cast<char>(p[i]));
            ++i;
        } else {
            r.append(stored, i, len);
            i += len;
        }
    }
    return r;
}

long long atoll(char* text) {
    if (!text) return 0;
    return std::strtoll(text, nullptr, 10);
}

void AppendSingleQuote(char* buffer, const char* text) {
    char* o = buffer;
    for (const char* p = text; *p; ++p) {
        *o++ = *p;
        if (*p == '\'') *o++ = '\'';
    }
    *o = '\0';
}

bool AppendSingleQuoteN(char* buffer, size_t size, const char* text) {
    if (size == 0) return false;
    size_t o = 0;
    for (const char* p = text; *p; ++p) {
        size_t need = (*p == '\'') ? 2 : 1;
        if (o + need >= size) {
            buffer[0] = '\0';
            return false;
        }
        buffer[o++] = *p;
        if (*p == '\'') buffer[o++] = '\'';
    }
    buffer[o] = '\0';
    return true;
}
