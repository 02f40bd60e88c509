/* The raw journal record codec: the filter driver's binary change records
 * (a 26-byte header and a per-command body, see docs/wire-format.md), their
 * decoded form, and plain C-linkage functions that decode, size, encode and
 * dump them. The functions keep no state, never throw, never allocate and
 * never log; any thread may call them. Results are integer codes. */
#ifndef DC_FLR_JRN_H
#define DC_FLR_JRN_H

#include <stddef.h>
#include <stdint.h>

#include "base/fsf_fid.h"
#include "platform/dc_export.h"

/* Command codes: byte 0 of every record. Code 3 is unused and is treated
 * like any code above FLR_JRN_TXTMSG (rejected by the decoder). */
enum {
    FLR_JRN_NOOP = 0,
    FLR_JRN_SNAP = 1,
    FLR_JRN_SETATTR = 2,
    FLR_JRN_WRITE = 4,
    FLR_JRN_CREATE = 5,
    FLR_JRN_MKDIR = 6,
    FLR_JRN_REMOVE = 7,
    FLR_JRN_RMDIR = 8,
    FLR_JRN_LINK = 9,
    FLR_JRN_SYMLINK = 10,
    FLR_JRN_RENAME = 11,
    FLR_JRN_EXT2_SETFLAGS = 12,
    FLR_JRN_SET_ACL = 13,
    FLR_JRN_SETXATTR = 14,
    FLR_JRN_RMXATTR = 15,
    FLR_JRN_STUB = 16,
    FLR_JRN_UNSTUB = 17,
    FLR_JRN_TWRITE = 18,
    FLR_JRN_WRITE_DDR = 19,
    FLR_JRN_FCLEAR = 20,
    FLR_JRN_SETXATTR_AIX = 21,
    FLR_JRN_RMXATTR_AIX = 22,
    FLR_JRN_TXTMSG = 23
};

/* Length of the fixed header that starts every record. */
#define FLR_JRN_HDR_SIZE 26

/* A file time: the zero-extended 32-bit wire seconds and sub-second part. */
typedef struct FlrJrnTimeRaw {
    uint64_t tv_sec;
    uint64_t tv_nsec;
} FlrJrnTimeRaw;

/* Body structures. Every `const char*` field points at a NUL-terminated
 * string and every `const unsigned char*` field at a byte block inside the
 * raw record that was decoded: the raw bytes must outlive the decoded record.
 * When a record is built for encoding, the caller points them at its own
 * storage; text fields must not be null. */

typedef struct FlrJrnSnapRaw {
    uint64_t job_id;
    const char* job_token;
    uint64_t set_id;
} FlrJrnSnapRaw;

typedef struct FlrJrnSetAttrRaw {
    fsf_fid fid;
    uint8_t mode_valid;
    uint8_t uid_valid;
    uint8_t gid_valid;
    uint8_t atime_valid;
    uint8_t mtime_valid;
    uint8_t ctime_valid;
    uint8_t size_valid;
    uint8_t blocks_valid;
    uint32_t mode;
    uint64_t uid;
    uint64_t gid;
    FlrJrnTimeRaw atime;
    FlrJrnTimeRaw mtime;
    FlrJrnTimeRaw ctime;
    uint64_t size;
    uint64_t blocks;
} FlrJrnSetAttrRaw;

/* FLR_JRN_WRITE and FLR_JRN_TWRITE. */
typedef struct FlrJrnWriteRaw {
    fsf_fid fid;
    uint64_t offset;
    uint32_t size;
    const unsigned char* data; /* size bytes */
} FlrJrnWriteRaw;

typedef struct FlrJrnCreateRaw {
    fsf_fid par_fid;
    fsf_fid fid;
    const char* short_name;
    uint32_t mode;
    uint64_t uid;
    uint64_t gid;
    FlrJrnTimeRaw atime;
    FlrJrnTimeRaw mtime;
    uint64_t rdev;
} FlrJrnCreateRaw;

typedef struct FlrJrnMkDirRaw {
    fsf_fid par_fid;
    fsf_fid fid;
    const char* short_name;
    uint32_t mode;
    uint64_t uid;
    uint64_t gid;
    FlrJrnTimeRaw atime;
    FlrJrnTimeRaw mtime;
} FlrJrnMkDirRaw;

typedef struct FlrJrnRemoveRaw {
    fsf_fid par_fid;
    const char* short_name;
    fsf_fid file_fid;
    uint32_t nlink;
} FlrJrnRemoveRaw;

typedef struct FlrJrnRmDirRaw {
    fsf_fid dir_fid;
    fsf_fid par_fid;
    const char* short_name;
} FlrJrnRmDirRaw;

typedef struct FlrJrnLinkRaw {
    fsf_fid src_fid;
    fsf_fid dst_par_fid;
    const char* dst_short_name;
} FlrJrnLinkRaw;

typedef struct FlrJrnSymLinkRaw {
    const char* src_name;
    fsf_fid dst_par_fid;
    const char* dst_short_name;
    fsf_fid dst_fid;
    uint64_t uid;
    uint64_t gid;
} FlrJrnSymLinkRaw;

typedef struct FlrJrnRenameRaw {
    fsf_fid src_fid;
    fsf_fid src_par_fid;
    const char* src_short_name;
    uint32_t dst_fid_valid; /* 1 when dst_fid names an entry that was replaced */
    fsf_fid dst_fid;
    fsf_fid dst_par_fid;
    const char* dst_short_name;
} FlrJrnRenameRaw;

typedef struct FlrJrnExt2SetFlagsRaw {
    fsf_fid fid;
    uint32_t flags;
} FlrJrnExt2SetFlagsRaw;

typedef struct FlrJrnSetAclRaw {
    fsf_fid fid;
    uint32_t data_len;
    const unsigned char* data; /* data_len bytes */
} FlrJrnSetAclRaw;

/* FLR_JRN_SETXATTR and FLR_JRN_SETXATTR_AIX. */
typedef struct FlrJrnSetXattrRaw {
    fsf_fid fid;
    uint32_t flags;
    const char* attr_name;
    uint32_t attr_len;
    const unsigned char* attr_value; /* attr_len bytes */
} FlrJrnSetXattrRaw;

/* FLR_JRN_RMXATTR and FLR_JRN_RMXATTR_AIX. */
typedef struct FlrJrnRmXattrRaw {
    fsf_fid fid;
    const char* attr_name;
} FlrJrnRmXattrRaw;

typedef struct FlrJrnStubRaw {
    fsf_fid fid;
    const char* meta;
} FlrJrnStubRaw;

typedef struct FlrJrnUnStubRaw {
    fsf_fid fid;
} FlrJrnUnStubRaw;

typedef struct FlrJrnWriteDdrRaw {
    fsf_fid fid;
    uint64_t offset;
    uint32_t size;
} FlrJrnWriteDdrRaw;

typedef struct FlrJrnFClearRaw {
    fsf_fid fid;
    uint64_t offset;
    uint64_t length;
} FlrJrnFClearRaw;

typedef struct FlrJrnTxtMsgRaw {
    const char* msg;
} FlrJrnTxtMsgRaw;

/* A decoded record: the header fields (not in wire order) and the body of
 * its command in the union `u`; only the member of `cmd` is meaningful.
 * Plain data: owns nothing, needs no clean-up. */
typedef struct FlrJrnCommandRaw {
    uint32_t cmd;
    int32_t timestamp;
    uint64_t seq_num;
    uint64_t devt;
    uint32_t mask; /* the 16-bit wire value */
    union {
        FlrJrnSnapRaw snap;             /* FLR_JRN_SNAP */
        FlrJrnSetAttrRaw setattr;       /* FLR_JRN_SETATTR */
        FlrJrnWriteRaw write;           /* FLR_JRN_WRITE, FLR_JRN_TWRITE */
        FlrJrnCreateRaw create;         /* FLR_JRN_CREATE */
        FlrJrnMkDirRaw mkdir;           /* FLR_JRN_MKDIR */
        FlrJrnRemoveRaw remove;         /* FLR_JRN_REMOVE */
        FlrJrnRmDirRaw rmdir;           /* FLR_JRN_RMDIR */
        FlrJrnLinkRaw link;             /* FLR_JRN_LINK */
        FlrJrnSymLinkRaw symlink;       /* FLR_JRN_SYMLINK */
        FlrJrnRenameRaw rename;         /* FLR_JRN_RENAME */
        FlrJrnExt2SetFlagsRaw ext2_setflags; /* FLR_JRN_EXT2_SETFLAGS */
        FlrJrnSetAclRaw set_acl;        /* FLR_JRN_SET_ACL */
        FlrJrnSetXattrRaw setxattr;     /* FLR_JRN_SETXATTR, FLR_JRN_SETXATTR_AIX */
        FlrJrnRmXattrRaw rmxattr;       /* FLR_JRN_RMXATTR, FLR_JRN_RMXATTR_AIX */
        FlrJrnStubRaw stub;             /* FLR_JRN_STUB */
        FlrJrnUnStubRaw unstub;         /* FLR_JRN_UNSTUB */
        FlrJrnWriteDdrRaw write_ddr;    /* FLR_JRN_WRITE_DDR */
        FlrJrnFClearRaw fclear;         /* FLR_JRN_FCLEAR */
        FlrJrnTxtMsgRaw txtmsg;         /* FLR_JRN_TXTMSG */
    } u;
} FlrJrnCommandRaw;

/* The 26-byte header alone, fields in wire order. */
typedef struct FlrJrnHdrRaw {
    uint32_t cmd;
    uint32_t len; /* the 24-bit total record length, header included */
    uint64_t devt;
    uint64_t seq_num;
    int32_t timestamp;
    uint32_t mask;
} FlrJrnHdrRaw;

/* Copy callback of __encodeRawCmd for the data blocks: copies len bytes from
 * src to dst and returns a status that the encoder hands back (0 for
 * success by convention). context is the value given to __encodeRawCmd. */
typedef int (*FlrJrnCopyFunc)(void* dst, const void* src, uint32_t len, uint64_t context);

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the 26 header bytes at raw into *hdr. Does nothing when either
 * pointer is null; does not look at the code or the body. */
DC_EXPORT void decodeRawHdr(const unsigned char* raw, FlrJrnHdrRaw* hdr);

/* Decodes the complete, well-formed record at raw into *cmd. Returns 0 on
 * success; -1 when a pointer is null or the code is 3 or above 23 (the
 * header fields of *cmd are then written). The header's len is not
 * consulted and nothing is bounds-checked: use decodeRawCmdBounded for
 * bytes that may be damaged. Text and data fields of *cmd point into raw. */
DC_EXPORT int decodeRawCmd(const unsigned char* raw, FlrJrnCommandRaw* cmd);

/* As decodeRawCmd, but for bytes that may be damaged: raw holds only avail
 * readable bytes, and nothing past raw + avail (nor past the record's len)
 * is ever read. Returns 0 when the record decodes; -1 when a pointer is
 * null, avail is below 26, the code is 3 or above 23, the header's len is
 * above avail or below the smallest record of its code, a string's NUL or a
 * data block's end lies beyond len, or the body ends before len. On -1,
 * *cmd may hold a partly decoded record and must not be used. */
DC_EXPORT int decodeRawCmdBounded(const unsigned char* raw, size_t avail, FlrJrnCommandRaw* cmd);

/* Length in bytes of the wire record of *cmd, header included, computed from
 * its code, its text fields (strlen + 1 each) and its size, data_len or
 * attr_len. Returns 0 for a null pointer, code 3 and codes above 23. */
DC_EXPORT uint32_t getRawCmdSize(const FlrJrnCommandRaw* cmd);

/* Writes the 26 header bytes of *hdr (len included) to raw. No null checks. */
DC_EXPORT void encodeRawHdr(const FlrJrnHdrRaw* hdr, unsigned char* raw);

/* Writes the whole record *cmd to raw, which must hold getRawCmdSize(cmd)
 * bytes (26 for codes without a body), and stores the written length in
 * header bytes 1 to 3. Data blocks (WRITE, TWRITE, SET_ACL, SETXATTR, not
 * SETXATTR_AIX) go through copy(dst, src, len, context) when copy is not
 * null. Returns -1 (writing nothing) when cmd or raw is null; otherwise the
 * callback's status when it was called, else 0. A non-zero status does not
 * stop the encoding. Codes 3 and above 23 give a header-only record. */
DC_EXPORT int __encodeRawCmd(const FlrJrnCommandRaw* cmd, unsigned char* raw, FlrJrnCopyFunc copy,
                             uint64_t context);

/* __encodeRawCmd(cmd, raw, NULL, 0). */
DC_EXPORT void encodeRawCmd(const FlrJrnCommandRaw* cmd, unsigned char* raw);

/* Formats *cmd as lines "label........... value" into buf, at most size
 * bytes including the NUL (longer text is cut), and stores a NUL at
 * buf[size - 1]. size must be at least 1. */
DC_EXPORT void printRawCmd(char* buf, int size, const FlrJrnCommandRaw* cmd);

#ifdef __cplusplus
}
#endif

#endif
