#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets:
  fuzz/corpus/decode/    fuzz_decode: one well-formed raw journal record per
                         command code, assembled field by field from the wire
                         layout (docs/wire-format.md), not by the library's encoder;
  fuzz/corpus/swap/      fuzz_swap: swap files of those records (framed as in
                         docs/swap-file-format.md), with empty frames, a zero
                         tail, and each kind of malformed frame;
  fuzz/corpus/settings/  fuzz_settings: settings files (docs/settings.md).
    fuzz/make_corpus.py [corpus folder]"""
import os
import struct
import sys


def fid(seed):
    return bytes((seed + i) & 0xFF for i in range(24))


def s(text):
    return text.encode() + b"\0"


def u8(v): return struct.pack(">B", v)
def u32(v): return struct.pack(">I", v)
def u64(v): return struct.pack(">Q", v)
def tm(sec, sub): return u32(sec) + u32(sub)


def record(code, body):
    length = 26 + len(body)
    hdr = struct.pack(">B", code) + length.to_bytes(3, "big")
    hdr += u64(0x801) + u64(1000 + code) + u32(1700000000) + struct.pack(">H", 0x0001)
    return hdr + body


BODIES = [
    ("00_noop", 0, b""),
    ("01_snap", 1, u64(7) + s("job-token") + u64(3)),
    ("02_setattr", 2, fid(0x10) + bytes([1, 1, 1, 1, 1, 1, 1, 1]) + u32(0o100644) + u64(1000) + u64(1000)
     + tm(1700000000, 1) + tm(1700000001, 2) + tm(1700000002, 3) + u64(4096) + u64(8)),
    ("04_write", 4, fid(0x20) + u64(0) + u32(5) + b"hello"),
    ("05_create", 5, fid(0x30) + fid(0x40) + s("file.txt") + u32(0o100644) + u64(1000) + u64(1000)
     + tm(1700000000, 0) + tm(1700000000, 0) + u64(0)),
    ("06_mkdir", 6, fid(0x30) + fid(0x50) + s("dir") + u32(0o40755) + u64(0) + u64(0)
     + tm(1700000000, 0) + tm(1700000000, 0)),
    ("07_remove", 7, fid(0x30) + s("file.txt") + fid(0x40) + u32(0)),
    ("08_rmdir", 8, fid(0x50) + fid(0x30) + s("dir")),
    ("09_link", 9, fid(0x40) + fid(0x50) + s("hard")),
    ("10_symlink", 10, s("../file.txt") + fid(0x50) + s("sym") + fid(0x60) + u64(1000) + u64(1000)),
    ("11_rename", 11, fid(0x40) + fid(0x30) + s("file.txt") + u8(1) + fid(0x70) + fid(0x50) + s("new.txt")),
    ("12_ext2_setflags", 12, fid(0x40) + u32(0x80000)),
    ("13_set_acl", 13, fid(0x40) + u32(4) + b"\x02\x00\x00\x00"),
    ("14_setxattr", 14, fid(0x40) + u32(0) + s("user.tag") + u32(3) + b"abc"),
    ("15_rmxattr", 15, fid(0x40) + s("user.tag")),
    ("16_stub", 16, fid(0x40) + s("hsm:meta")),
    ("17_unstub", 17, fid(0x40)),
    ("18_twrite", 18, fid(0x20) + u64(512) + u32(2) + b"hi"),
    ("19_write_ddr", 19, fid(0x20) + u64(512) + u32(4096)),
    ("20_fclear", 20, fid(0x20) + u64(0) + u64(65536)),
    ("21_setxattr_aix", 21, fid(0x40) + u32(1) + s("aix.tag") + u32(2) + b"xy"),
    ("22_rmxattr_aix", 22, fid(0x40) + s("aix.tag")),
    ("23_txtmsg", 23, s("driver message")),
]


BODY = {code: body for _, code, body in BODIES}


def frame(rec):
    return struct.pack("=h", len(rec)) + rec


SWAPS = [
    ("all_commands", b"".join(frame(record(code, body)) for _, code, body in BODIES)),
    ("empty_frames", frame(b"") + frame(record(5, BODY[5])) + frame(b"") + frame(b"")),
    ("zero_tail", frame(record(2, BODY[2])) + bytes(64)),
    ("cut_length", frame(record(7, BODY[7])) + b"\x05"),
    ("cut_record", frame(record(11, BODY[11]))[:40]),
    ("negative_length", frame(record(9, BODY[9])) + struct.pack("=h", -7) + b"abcdefg"),
    ("bad_record", frame(b"\x03" + record(3, b"")[1:]) + frame(record(23, s("after")))),
]

SETTINGS = [
    ("typical", b"[DataClassification]\ndRawBufferDir = /var/lib/dc/raw\n"
                b"nRawBufferMaxVMSize = 64\nSqlitePageSize=0x1000\nDB_FOLDER: /var/lib/dc/db\n"),
    ("comments_bom", b"\xef\xbb\xbf; settings\n# another comment\n\n[ DataClassification ]\r\n"
                     b"  nRawBufferMaxVMSize = 12 ; trailing comment\r\n"),
    ("not_numbers", b"[DataClassification]\nnRawBufferMaxVMSize = -5\nSqlitePageSize = 12abc\n"
                    b"DB_FOLDER =\n"),
    ("bad_lines", b"[DataClassification\nno separator here\n= value without key\n"
                  b"[DataClassification]\ndRawBufferDir = x\n"),
    ("long_value", b"[DataClassification]\nDB_FOLDER = /" + b"d" * 600 + b"\n"),
    ("no_section", b"SqlitePageSize = 4096\n[Other]\nSqlitePageSize = 1\n"),
]


def write_all(folder, items):
    os.makedirs(folder, exist_ok=True)
    for name, data in items:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    write_all(os.path.join(top, "decode"), [(name, record(code, body)) for name, code, body in BODIES])
    write_all(os.path.join(top, "swap"), SWAPS)
    write_all(os.path.join(top, "settings"), SETTINGS)


if __name__ == "__main__":
    main()
