#!/usr/bin/env python3
# Touches N files spread over a scale_bench.sh tree and writes one
# FLR_JRN_SETATTR record per file (size and times valid) framed as a swap
# file, with the identifier packed as FidAt packs it; writes the touched
# paths to EXPECT. The j-th change goes to folder (j * STRIDE) modulo the
# folders (default 7919: spread), file (j / folders) modulo PER (default 50).
# Usage: scale_changes.py TREE N SWAP EXPECT [PER [STRIDE]]
import ctypes, os, struct, sys, time
root, n, out, expect = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
per = int(sys.argv[5]) if len(sys.argv) > 5 else 50
stride = int(sys.argv[6]) if len(sys.argv) > 6 else 7919
devt = os.stat(root).st_dev
libc = ctypes.CDLL(None, use_errno=True)
class FH(ctypes.Structure):
    _fields_ = [("handle_bytes", ctypes.c_uint), ("handle_type", ctypes.c_int), ("f_handle", ctypes.c_ubyte * 128)]
def fid(path):
    fh = FH(); fh.handle_bytes = 128; mid = ctypes.c_int()
    if libc.name_to_handle_at(-100, path.encode(), ctypes.byref(fh), ctypes.byref(mid), 0) != 0:
        raise OSError(ctypes.get_errno(), path)
    b = bytes([fh.handle_bytes, fh.handle_type & 0xFF]) + bytes(fh.f_handle[:fh.handle_bytes])
    return b + bytes(24 - len(b))
tops = sorted(os.listdir(root))
dirs = []
for t in tops:
    dirs.extend(os.path.join(root, t, s) for s in sorted(os.listdir(os.path.join(root, t))))
paths = []
j = 0
while len(paths) < n:
    d = dirs[(j * stride) % len(dirs)]
    p = os.path.join(d, "file%02d.dat" % ((j // len(dirs)) % per))
    j += 1
    if os.path.exists(p):
        paths.append(p)
now = int(time.time())
recs = bytearray()
for seq, p in enumerate(paths, 1):
    with open(p, "ab") as f:
        f.write(b"x")
    st = os.lstat(p)
    body = fid(p) + bytes([0, 0, 0, 0, 1, 1, 1, 1]) + struct.pack(">IQQ", 0, 0, 0)
    body += struct.pack(">II", now, 0) + struct.pack(">II", int(st.st_mtime), 0) + struct.pack(">II", int(st.st_ctime), 0)
    body += struct.pack(">QQ", st.st_size, st.st_blocks)
    hdr = bytes([2]) + (26 + len(body)).to_bytes(3, "big") + struct.pack(">QQIH", devt, seq, now, 0)
    rec = hdr + body
    recs += struct.pack("=h", len(rec)) + rec
open(out, "wb").write(recs)
open(expect, "w").write("".join(p + "\n" for p in paths))
