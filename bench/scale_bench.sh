#!/usr/bin/env bash
# Scale benchmark of the dccatalog host tool: time and memory from 1M to 10M
# entries. Runs on demand (root needed for the loop mount), never in CI.
#
# For each N it builds (once, kept in DIR) an ext4 image with enough inodes
# (mkfs.ext4 -N, 128-byte inodes so the inode tables of 10M entries take
# 1.3 GB of page cache), attaches it to a loop device with direct I/O (the
# image's blocks are then cached once, by the loop device, not a second time
# as pages of the image file) and fills it with N entries (50 empty files
# per folder, two levels). All trees are mounted and read before the first
# round. Then, on a warm cache, each measured command runs
# in rounds with the anchor `find TREE -printf` (13 stat fields), the order
# alternating each round, REPEAT rounds:
#   - `dccatalog scan` (seconds, peak RSS);
# once: databases' bytes per entry; `dccatalog apply` of 10,000 FLR_JRN_SETATTR
# records for files it touches; `dccatalog changed` (REPEAT runs), checked
# against the touched files; then in rounds beside find again:
#   - `dccatalog verify` (seconds, peak RSS, every run clean after the first);
#   - `dccatalog scan --reconcile` of the unchanged tree (seconds, peak RSS).
# Prints every figure (min/median/max) and, with two sizes, the ratio of the
# medians of the larger to the smaller, ours beside find's.
#
# --repeat takes one count, or one per size ("5 3": 5 rounds at the first
# size, 3 at the second). --cache-pressure V sets vm.vfs_cache_pressure to V
# for the run (the kernel then keeps the inode and dentry caches longer) and
# restores the old value at the end.
#
# With --changed-anchor BIN, `changed` of that binary (an older build, say)
# is timed alternating with ours on the same databases.
#
# Usage: bench/scale_bench.sh [--bin PATH] [--sizes "1000000 10000000"]
#        [--repeat 3 | --repeat "5 3"] [--dir DIR] [--build-only]
#        [--changed-anchor BIN] [--no-verify] [--no-reconcile]
#        [--cache-pressure V] [--keep]
# --keep leaves the images in DIR (by default they are deleted at the end).
# Needs: root, python3, GNU time (/usr/bin/time), mkfs.ext4, losetup.
set -euo pipefail

BIN=""
SIZES="1000000 10000000"
REPEAT=3
DIR=/var/tmp/dccatalog-scale
BUILD_ONLY=0
CHANGES=10000
ANCHOR=""
NO_VERIFY=0
NO_RECONCILE=0
PRESSURE=""
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) BIN=$2; shift 2 ;;
    --sizes) SIZES=$2; shift 2 ;;
    --repeat) REPEAT=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    --build-only) BUILD_ONLY=1; shift ;;
    --changed-anchor) ANCHOR=$2; shift 2 ;;
    --no-verify) NO_VERIFY=1; shift ;;
    --no-reconcile) NO_RECONCILE=1; shift ;;
    --cache-pressure) PRESSURE=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h|--help) sed -n '2,37p' "$0"; exit 0 ;;
    *) echo "scale_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
bench_find_bin scale_bench.sh
[ "$(id -u)" = 0 ] || { echo "scale_bench.sh: needs root (loop mount)" >&2; exit 1; }
[ $BUILD_ONLY = 1 ] || [ -x /usr/bin/time ] || { echo "scale_bench.sh: GNU time (/usr/bin/time) is needed" >&2; exit 1; }
mkdir -p "$DIR"
MOUNTED=()
OLD_PRESSURE=$(cat /proc/sys/vm/vfs_cache_pressure)
cleanup() {
  for m in "${MOUNTED[@]:-}"; do [ -n "$m" ] && umount "$m" 2>/dev/null || true; done
  [ -n "$PRESSURE" ] && echo "$OLD_PRESSURE" > /proc/sys/vm/vfs_cache_pressure
  if [ $KEEP = 0 ] && [ $BUILD_ONLY = 0 ]; then
    for n in $SIZES; do rm -f "$DIR/img.$n" "$DIR/img.$n.done"; rmdir "$DIR/mnt.$n" 2>/dev/null || true; done
  fi
}
trap cleanup EXIT
[ -n "$PRESSURE" ] && echo "$PRESSURE" > /proc/sys/vm/vfs_cache_pressure

PER=50
# Mounts (building when missing) the image of N entries at $DIR/mnt.N; sets TREE.
tree_for() {
  scale_tree "$DIR" "$1" "$PER"
  [ -z "$SCALE_MOUNTED" ] || MOUNTED+=("$SCALE_MOUNTED")
}

measure() {  # command...: SECS, KB (peak resident set) and CPU (user + system seconds)
  local out=$WORK/time.out u sy
  /usr/bin/time -f "%e %M %U %S" -o "$out" "$@" >/dev/null 2>"$WORK/cmd.err" || { cat "$WORK/cmd.err" >&2; return 1; }
  read -r SECS KB u sy < "$out"
  CPU=$(awk -v a="$u" -v b="$sy" 'BEGIN { printf "%.2f", a + b }')
}
stats() { python3 -c "import sys,statistics as s; v=sorted(map(float,sys.argv[1:])); print('%g/%g/%g' % (v[0], s.median(v), v[-1]))" "$@"; }
median() { python3 -c "import sys,statistics as s; print(s.median(map(float,sys.argv[1:])))" "$@"; }
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b) if b>0 else 'n/a')" "$1" "$2"; }

declare -A FIG
FIND_FMT='%p %i %m %n %U %G %s %b %A@ %T@ %C@ %y %D\n'
# rounds KEY COUNT command...: COUNT rounds of the command and of the find
# anchor, the order alternating; FIG[n,KEY] and FIG[n,KEY_find] get
# min/median/max of the seconds, FIG[n,KEY_cpu] and FIG[n,KEY_find_cpu] of
# the CPU seconds (user + system: less moved by the other work on the
# machine than the elapsed time), FIG[n,KEY_rss] of the peak RSS, and
# FIG[n,..._med] the medians; the exit statuses of the command go to
# FIG[n,KEY_rc].
rounds() {
  local key=$1 count=$2; shift 2
  local fs=() fc=() os=() oc=() ok=() rcs=() i rc u sy
  walk() { measure find "$TREE" -printf "$FIND_FMT"; fs+=("$SECS"); fc+=("$CPU"); }
  for i in $(seq "$count"); do
    if [ $((i % 2)) = 1 ]; then walk; fi
    rc=0
    /usr/bin/time -f "%e %M %U %S" -o "$WORK/time.out" "$@" >/dev/null 2>"$WORK/cmd.err" || rc=$?
    read -r SECS KB u sy < "$WORK/time.out"
    os+=("$SECS"); ok+=("$KB"); rcs+=("$rc"); oc+=("$(awk -v a="$u" -v b="$sy" 'BEGIN { printf "%.2f", a + b }')")
    echo "  $key round $i: ${SECS}s (cpu ${oc[-1]}s) ${KB}KiB exit $rc (load $(cut -d' ' -f1 /proc/loadavg))" >&2
    if [ $((i % 2)) = 0 ]; then walk; fi
    echo "  find round $i: ${fs[-1]}s (cpu ${fc[-1]}s)" >&2
  done
  FIG[$N,$key]=$(stats "${os[@]}"); FIG[$N,${key}_med]=$(median "${os[@]}")
  FIG[$N,${key}_cpu]=$(stats "${oc[@]}"); FIG[$N,${key}_cpu_med]=$(median "${oc[@]}")
  FIG[$N,${key}_rss]=$(stats "${ok[@]}"); FIG[$N,${key}_rss_med]=$(median "${ok[@]}")
  FIG[$N,${key}_find]=$(stats "${fs[@]}"); FIG[$N,${key}_find_med]=$(median "${fs[@]}")
  FIG[$N,${key}_find_cpu]=$(stats "${fc[@]}"); FIG[$N,${key}_find_cpu_med]=$(median "${fc[@]}")
  FIG[$N,${key}_rc]=${rcs[*]}
  FIG[$N,${key}_load]=$(cut -d' ' -f1-3 /proc/loadavg)
}
run_size() {
  local n=$1 rep=$2
  N=$n
  tree_for "$n"
  [ $BUILD_ONLY = 1 ] && return 0
  WORK=$DIR/work.$n
  rm -rf "$WORK"; mkdir -p "$WORK/state" "$WORK/registry/DataClassification"
  export DCCATALOG_STATE_DIR=$WORK/state QZ_REGISTRY_ROOT=$WORK/registry
  unset DCCATALOG_LOG_FILE || true
  local entries; entries=$(find "$TREE" -printf x | wc -c)
  find "$TREE" -printf "$FIND_FMT" >/dev/null   # warm cache: folders and inodes
  FIG[$n,entries]=$entries
  FIG[$n,load_start]=$(cut -d' ' -f1-3 /proc/loadavg)
  rounds scan "$rep" "$BIN" scan --force --db "$WORK/db" "$TREE"
  local dbb=$(( $(stat -c %s "$WORK/db/.db.qz") + $(stat -c %s "$WORK/db/.fid.qz") ))
  FIG[$n,dbpe]=$(python3 -c "print('%.1f' % ($dbb/$entries))")

  # changes: touch CHANGES files, record one SETATTR per file
  sleep 1.1
  local since; since=$(date +%s)
  sleep 1.1
  python3 "$HERE/scale_changes.py" "$TREE" "$CHANGES" "$WORK/changes.swap" "$WORK/changed.expect"
  measure "$BIN" apply "$TREE" "$WORK/changes.swap" --db "$WORK/db"; FIG[$n,apply]=$SECS
  local cs=() ca=()
  for i in $(seq "$rep"); do
    measure "$BIN" changed --since "$since" --db "$WORK/db" "$TREE"; cs+=("$SECS")
    if [ -n "$ANCHOR" ]; then measure "$ANCHOR" changed --since "$since" --db "$WORK/db" "$TREE"; ca+=("$SECS"); fi
  done
  FIG[$n,changed_anchor]=n/a
  [ -n "$ANCHOR" ] && FIG[$n,changed_anchor]=$(stats "${ca[@]}")
  "$BIN" changed --since "$since" --db "$WORK/db" "$TREE" > "$WORK/changed.got"
  if sort "$WORK/changed.expect" | cmp -s - "$WORK/changed.got"; then FIG[$n,changed_ok]=yes; else FIG[$n,changed_ok]=NO; fi
  FIG[$n,changed]=$(stats "${cs[@]}"); FIG[$n,changed_med]=$(median "${cs[@]}")
  if [ $NO_VERIFY = 0 ]; then
    rounds verify "$rep" "$BIN" verify --quiet --db "$WORK/db" "$TREE"
  fi
  if [ $NO_RECONCILE = 0 ]; then
    rounds reconcile "$rep" "$BIN" scan --reconcile --db "$WORK/db" "$TREE"
  fi
  rm -rf "$WORK"
}

# Every tree is mounted and read once before the first round, so every size
# runs with all the trees in the kernel's caches: the smaller one is not
# measured on emptier caches than the larger.
for n in $SIZES; do
  tree_for "$n"
  [ $BUILD_ONLY = 1 ] || find "$TREE" -printf "$FIND_FMT" >/dev/null
done
set -- $REPEAT
for n in $SIZES; do run_size "$n" "$1"; if [ $# -gt 1 ]; then shift; fi; done
[ $BUILD_ONLY = 1 ] && exit 0

echo
echo "Scale ($(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg), rounds $REPEAT, min/median/max)"
for n in $SIZES; do echo "load at the start of $n: ${FIG[$n,load_start]}"; done
printf '| figure |'; for n in $SIZES; do printf ' %s |' "${FIG[$n,entries]} entries"; done; echo
printf '|---|'; for n in $SIZES; do printf '%s' '---|'; done; echo
row() { local k=$1 label=$2; printf '| %s |' "$label"; for n in $SIZES; do printf ' %s |' "${FIG[$n,$k]:-skipped}"; done; echo; }
row scan_find "find -printf beside scan (s)"
row scan "dccatalog scan (s)"
row scan_find_cpu "find -printf beside scan (CPU s)"
row scan_cpu "dccatalog scan (CPU s)"
row scan_rss "scan peak RSS (KiB)"
row dbpe "databases (bytes/entry)"
row apply "apply $CHANGES SETATTR (s)"
row changed "changed $CHANGES paths (s)"
row changed_anchor "changed, anchor binary (s)"
row changed_ok "changed output = touched files"
row verify_find "find -printf beside verify (s)"
row verify "verify (s)"
row verify_find_cpu "find -printf beside verify (CPU s)"
row verify_cpu "verify (CPU s)"
row verify_rss "verify peak RSS (KiB)"
row verify_rc "verify exit statuses (0 clean)"
row reconcile_find "find -printf beside reconcile (s)"
row reconcile "scan --reconcile (s)"
row reconcile_find_cpu "find -printf beside reconcile (CPU s)"
row reconcile_cpu "scan --reconcile (CPU s)"
row reconcile_rss "scan --reconcile peak RSS (KiB)"
row reconcile_rc "scan --reconcile exit statuses"
for n in $SIZES; do echo "scan / find at $n: $(ratio "${FIG[$n,scan_med]}" "${FIG[$n,scan_find_med]}") (medians)"; done
set -- $(printf '%s\n' $SIZES | sort -n)
if [ $# -ge 2 ]; then
  a=$1; b=${!#}   # the smallest and the largest size, whatever the order run
  r() { ratio "${FIG[$b,$1]:-0}" "${FIG[$a,$1]:-0}"; }
  line() { echo "ratios $b/$a (medians): $1 time $(r ${2}_med) (find $(r ${2}_find_med)), CPU $(r ${2}_cpu_med) (find $(r ${2}_find_cpu_med)), $1 RSS $(r ${2}_rss_med)$3"; }
  line scan scan ", changed $(r changed_med)"
  [ $NO_VERIFY = 1 ] || line verify verify ""
  [ $NO_RECONCILE = 1 ] || line reconcile reconcile ""
fi
