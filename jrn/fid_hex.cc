// Text form of a file identifier, shared by the record dump and the log lines.
#include "base/fsf_fid.h"

extern "C" char* fid2hex(const fsf_fid* fid, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 24; ++i) {
        out[2 * i] = kDigits[fid->bytes[i] >> 4];
        out[2 * i + 1] = kDigits[fid->bytes[i] & 0x0f];
    }
    out[48] = '\0';
    return out;
}
