// Fuzz target for the bounded record decoder. Any input must be refused or
// decoded without reading past it; a record that decodes must size to its
// len field, re-encode to exactly its bytes, agree with the plain decoder,
// and dump without trouble. Built as a libFuzzer target, and as a corpus
// replay test with fuzz/replay_main.cc.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "jrn/flr_jrn.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "fuzz_decode: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FlrJrnCommandRaw cmd;
    if (decodeRawCmdBounded(data, size, &cmd) != 0) return 0;

    const uint32_t len = (static_cast<uint32_t>(data[1]) << 16) | (data[2] << 8) | data[3];
    Check(len >= FLR_JRN_HDR_SIZE && len <= size, "accepted a len outside the input");
    Check(getRawCmdSize(&cmd) == len, "getRawCmdSize differs from the len field");

    // Exactly len bytes, so an encoder that writes too far trips asan.
    std::vector<unsigned char> out(len);
    Check(__encodeRawCmd(&cmd, out.data(), nullptr, 0) == 0, "encoder failed");
    Check(memcmp(out.data(), data, len) == 0, "re-encoding differs from the input");

    FlrJrnCommandRaw plain;
    Check(decodeRawCmd(data, &plain) == 0, "plain decoder refused an accepted record");
    std::vector<unsigned char> again(len);
    encodeRawCmd(&plain, again.data());
    Check(again == out, "plain and bounded decoders disagree");

    char text[2048];
    printRawCmd(text, sizeof(text), &cmd);
    Check(strlen(text) < sizeof(text), "dump not terminated");
    return 0;
}
