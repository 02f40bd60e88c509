/* The 24-byte file identifier that names every file and folder of a volume in
 * journal records and in the identifier database. Plain data, C compatible;
 * the library never looks inside it (see docs/identifiers.md for how the
 * host packs a kernel file handle into it). It sits below every library
 * folder: the platform layer, the record codec and the databases all use it,
 * and it includes nothing of theirs. fid2hex is defined in jrn/fid_hex.cc. */
#ifndef DC_FSF_FID_H
#define DC_FSF_FID_H

typedef struct fsf_fid {
    unsigned char bytes[24];
} fsf_fid;

#ifdef __cplusplus
extern "C" {
#endif
/* Writes the 48 lower-case hex digits of fid (byte 0 first, high nibble
 * first) and a NUL into out, which must hold 49 bytes; returns out. */
__attribute__((visibility("default"))) char* fid2hex(const fsf_fid* fid, char* out);
#ifdef __cplusplus
}
static_assert(sizeof(fsf_fid) == 24, "fsf_fid must be exactly 24 bytes");
#endif

#endif
