# Pieces the benchmark scripts share. Sourced by them (". "$HERE/lib.sh")
# once HERE names this folder; defines functions only.

# bench_find_bin NAME [CANDIDATE...]: when BIN is empty, sets it to the first
# executable of this checkout's default build, the CANDIDATEs and the
# dccatalog on PATH; then fails for NAME unless BIN is executable.
bench_find_bin() {
  local name=$1 c; shift
  if [ -z "$BIN" ]; then
    for c in "$HERE/../build/default/tools/dccatalog" "$@" "$(command -v dccatalog || true)"; do
      if [ -n "$c" ] && [ -x "$c" ]; then BIN=$c; break; fi
    done
  fi
  [ -x "$BIN" ] || { echo "$name: dccatalog binary not found (use --bin)" >&2; exit 1; }
}

# bench_need_root NAME WHAT: fails for NAME (needing root for WHAT) unless
# it runs as root.
bench_need_root() {
  [ "$(id -u)" -eq 0 ] || { echo "$1: needs root ($2)" >&2; exit 1; }
}

# bench_in_namespace SCRIPT [ARG...]: outside, makes sure there is a tool
# ($DCCATALOG_BIN, else the default build's, built when missing) and runs
# SCRIPT ARG... again in a private mount namespace (it does not return);
# inside, sets bin to that tool. Run from the checkout's top folder.
bench_in_namespace() {
  if [ -z "${DCCATALOG_BENCH_INSIDE:-}" ]; then
    bin=${DCCATALOG_BIN:-build/default/tools/dccatalog}
    if [ ! -x "$bin" ]; then
      cmake --preset default >/dev/null && cmake --build --preset default -j "$(nproc)" --target dccatalog_tool >/dev/null
    fi
    export DCCATALOG_BIN=$(readlink -f "$bin") DCCATALOG_BENCH_INSIDE=1
    exec unshare -m --propagation private "$@"
  fi
  bin=$DCCATALOG_BIN
}

# bench_detach_volumes: lazily unmounts this namespace's local volumes but
# /, so that only the benchmark's own volumes are candidates of a service.
bench_detach_volumes() {
  awk '$3 ~ /^(ext[234]|xfs|btrfs|jfs|reiserfs|f2fs|vfat|exfat)$/ && $2 != "/" {print $2}' /proc/self/mounts |
    sort -r | while read -r m; do umount -l "$(printf '%b' "$m")" 2>/dev/null || true; done
}

# bench_state_env DIR: the tool's state folder and registry root as DIR/state
# and DIR/registry (exported, created).
bench_state_env() {
  export DCCATALOG_STATE_DIR="$1/state" QZ_REGISTRY_ROOT="$1/registry"
  mkdir -p "$DCCATALOG_STATE_DIR" "$QZ_REGISTRY_ROOT"
}

# bench_stats NAME VALUE...: prints "NAME: min / median / max (min / median /
# max of N)" over the VALUEs.
bench_stats() {
  local name=$1; shift
  printf '%s\n' "$@" | sort -g | awk -v n="$name" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s: %g / %g / %g (min / median / max of %d)\n", n, v[1], m, v[NR], NR }'
}

# bench_need_time NAME: fails for NAME without GNU time.
bench_need_time() {
  [ -x /usr/bin/time ] || { echo "$1: GNU time (/usr/bin/time) is needed" >&2; exit 1; }
}

# build_tree ROOT N PER: N empty files, PER to a folder, the folders below
# about sqrt(N / PER) top folders.
build_tree() {
  python3 - "$1" "$2" "$3" <<'EOF_TREE'
import os, sys
root, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
folders = (n + per - 1) // per
top = max(1, int(folders ** 0.5))
os.makedirs(root)
made = 0
for d in range(folders):
    path = os.path.join(root, "d%04d" % (d % top), "s%05d" % d)
    os.makedirs(path, exist_ok=True)
    for f in range(min(per, n - made)):
        os.close(os.open(os.path.join(path, "file%02d.dat" % f), os.O_CREAT | os.O_WRONLY, 0o644))
    made += min(per, n - made)
EOF_TREE
}

# scale_tree DIR N PER: the tree of N entries (PER empty files per folder,
# two levels) on its own loop-mounted ext4 image DIR/img.N (128-byte inodes,
# one per entry and 10 % spare, so the inode tables of 10M entries take 1.3
# GB of cache), built once and kept; mounted at DIR/mnt.N when it is not, on
# a loop device with direct I/O (its blocks are cached once, not also as
# pages of the image file) that goes with the unmount. Sets TREE; sets
# SCALE_MOUNTED to the mount point when this call mounted it (the caller
# unmounts it). Needs root.
scale_tree() {
  local n=$2 per=$3 img=$1/img.$2 mnt=$1/mnt.$2
  TREE=$mnt/tree SCALE_MOUNTED=
  mkdir -p "$mnt"
  if ! mountpoint -q "$mnt"; then
    if [ ! -f "$img.done" ]; then
      rm -f "$img"
      # About 1 KiB of blocks per entry covers the folders and the journal
      # (the file is sparse).
      truncate -s $(( n * 1024 + 512 * 1024 * 1024 )) "$img"
      mkfs.ext4 -q -F -N $(( n + n / 10 + 1000 )) -I 128 -E lazy_itable_init=0,lazy_journal_init=0 "$img" 2>&1 \
        | grep -v -e '128-byte inodes cannot handle dates' || true
    fi
    local dev; dev=$(losetup --find --show --direct-io=on "$img")
    mount -o noatime "$dev" "$mnt" || { losetup -d "$dev"; return 1; }
    losetup -d "$dev"  # detached once unmounted
    SCALE_MOUNTED=$mnt
  fi
  if [ ! -f "$img.done" ]; then
    echo "building $n entries in $TREE ..." >&2
    rm -rf "$TREE"
    python3 - "$TREE" "$n" "$per" <<'EOF_SCALE'
import os, sys
root, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# n entries in all: folders of `per` files below top folders.
folders = max(1, n // (per + 1))
top = max(1, int(folders ** 0.5))
os.makedirs(root)
made = 1 + top
d = 0
for t in range(top):
    os.mkdir(os.path.join(root, "d%04d" % t))
while made < n:
    path = os.path.join(root, "d%04d" % (d % top), "s%07d" % d)
    os.mkdir(path); made += 1; d += 1
    for f in range(min(per, n - made)):
        os.close(os.open(os.path.join(path, "file%02d.dat" % f), os.O_CREAT | os.O_WRONLY, 0o644))
    made += min(per, n - made)
EOF_SCALE
    sync
    touch "$img.done"
  fi
}

# make_tree DIR N: N files of 100 bytes in folders of 1000.
make_tree() {
  python3 - "$1" "$2" <<'EOF_TREE'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root, exist_ok=True)
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    fd = os.open(os.path.join(d, "f%06d" % i), os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, b"x" * 100)
    os.close(fd)
EOF_TREE
}

# now: seconds since the epoch with nanoseconds; elapsed A B: B - A.
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# dump_catalogue DB TIMEMODE T0 [store]: every column of FILES and FIDS of
# the database folder DB in key order; with "store", then the change store's
# DC_CHANGE rows (SEQ as its rank). TIMEMODE: "all" keeps TIME, "none" leaves it out, "now"
# writes TIME (and DC_CHANGE's OLD_TIME) as "now" where it is T0 or later
# (the current time of a run that began at T0). DC_CHANGE's TIME and BORN are
# always left out: they are the moment of the change.
dump_catalogue() {
  local t="TIME" ot="OLD_TIME"
  [ "$2" = now ] && t="CASE WHEN TIME >= $3 THEN 'now' ELSE TIME END" && ot="CASE WHEN OLD_TIME >= $3 THEN 'now' ELSE OLD_TIME END"
  [ "$2" = none ] && t="''" && ot="''"
  sqlite3 "$1/.db.qz" "SELECT INODE,FID_ROWID,PINODE,MODE,NLINK,UID,GID,SIZE,BLOCKSUSED,ATIME,MTIME,CTIME,$t,FILE_TYPE,NAME FROM FILES ORDER BY INODE"
  sqlite3 "$1/.fid.qz" "SELECT * FROM FIDS ORDER BY FIDS_ROWID"
  if [ "${4:-}" = store ]; then
    # SEQ by its rank: from format 4 on it is a position (its run's epoch
    # in the high bits), which two runs number apart.
    sqlite3 "$1/changes.dcq" "SELECT row_number() OVER (ORDER BY SEQ),KIND,INODE,FILE_TYPE,hex(FID),hex(PATH),hex(NEW_PATH),$ot,OLD_MODE,OLD_UID,OLD_GID,OLD_SIZE,OLD_MTIME FROM DC_CHANGE ORDER BY SEQ"
  fi
}
