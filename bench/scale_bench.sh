#!/usr/bin/env bash
# Scale benchmark of the dccatalog host tool: time and memory from 1M to 10M
# entries. Runs on demand (root needed for the loop mount), never in CI.
#
# For each N it builds (once, kept in DIR) an ext4 image with enough inodes
# (mkfs.ext4 -N), loop-mounts it and fills it with N entries (50 empty files
# per folder, two levels), then, on a warm cache and alternating with the
# anchor, REPEAT times:
#   - `find TREE -printf` with 13 stat fields (anchor) and `dccatalog scan`
#     (seconds, peak RSS);
# once: databases' bytes per entry; `dccatalog apply` of 10,000 FLR_JRN_SETATTR
# records for files it touches; `dccatalog changed` (min/median/max of
# REPEAT), checked against the touched files; `dccatalog verify` (seconds,
# peak RSS, clean or not). Prints every figure and, with two sizes, the
# ratio of the larger to the smaller.
#
# With --changed-anchor BIN, `changed` of that binary (an older build, say)
# is timed alternating with ours on the same databases.
#
# Usage: bench/scale_bench.sh [--bin PATH] [--sizes "1000000 10000000"]
#        [--repeat 3] [--dir DIR] [--build-only] [--changed-anchor BIN]
#        [--no-verify]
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
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) BIN=$2; shift 2 ;;
    --sizes) SIZES=$2; shift 2 ;;
    --repeat) REPEAT=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    --build-only) BUILD_ONLY=1; shift ;;
    --changed-anchor) ANCHOR=$2; shift 2 ;;
    --no-verify) NO_VERIFY=1; shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "scale_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
HERE=$(cd "$(dirname "$0")" && pwd)
if [ -z "$BIN" ]; then
  for c in "$HERE/../build/default/tools/dccatalog" "$(command -v dccatalog || true)"; do
    if [ -n "$c" ] && [ -x "$c" ]; then BIN=$c; break; fi
  done
fi
[ "$(id -u)" = 0 ] || { echo "scale_bench.sh: needs root (loop mount)" >&2; exit 1; }
[ $BUILD_ONLY = 1 ] || [ -x "$BIN" ] || { echo "scale_bench.sh: dccatalog binary not found (use --bin)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "scale_bench.sh: GNU time (/usr/bin/time) is needed" >&2; exit 1; }
mkdir -p "$DIR"
MOUNTED=()
cleanup() { for m in "${MOUNTED[@]:-}"; do [ -n "$m" ] && umount "$m" 2>/dev/null || true; done; }
trap cleanup EXIT

PER=50
. "$HERE/lib.sh"
# Mounts (building when missing) the image of N entries at $DIR/mnt.N; sets TREE.
tree_for() {
  scale_tree "$DIR" "$1" "$PER"
  [ -z "$SCALE_MOUNTED" ] || MOUNTED+=("$SCALE_MOUNTED")
}

measure() {  # command...: SECS and KB (peak resident set)
  local out=$WORK/time.out
  /usr/bin/time -f "%e %M" -o "$out" "$@" >/dev/null 2>"$WORK/cmd.err" || { cat "$WORK/cmd.err" >&2; return 1; }
  read -r SECS KB < "$out"
}
stats() { python3 -c "import sys,statistics as s; v=sorted(map(float,sys.argv[1:])); print('%g/%g/%g' % (v[0], s.median(v), v[-1]))" "$@"; }
median() { python3 -c "import sys,statistics as s; print(s.median(map(float,sys.argv[1:])))" "$@"; }
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b) if b>0 else 'n/a')" "$1" "$2"; }

declare -A FIG
run_size() {
  local n=$1
  tree_for "$n"
  [ $BUILD_ONLY = 1 ] && return 0
  WORK=$DIR/work.$n
  rm -rf "$WORK"; mkdir -p "$WORK/state" "$WORK/registry"
  export DCCATALOG_STATE_DIR=$WORK/state QZ_REGISTRY_ROOT=$WORK/registry
  unset DCCATALOG_LOG_FILE || true
  local entries; entries=$(find "$TREE" -printf x | wc -c)
  find "$TREE" -printf '' >/dev/null   # warm cache
  local fs=() ss=() sk=()
  for i in $(seq "$REPEAT"); do
    if [ $((i % 2)) = 1 ]; then
      measure find "$TREE" -printf '%p %i %m %n %U %G %s %b %A@ %T@ %C@ %y %D\n'; fs+=("$SECS")
      measure "$BIN" scan --force --db "$WORK/db" "$TREE"; ss+=("$SECS"); sk+=("$KB")
    else
      measure "$BIN" scan --force --db "$WORK/db" "$TREE"; ss+=("$SECS"); sk+=("$KB")
      measure find "$TREE" -printf '%p %i %m %n %U %G %s %b %A@ %T@ %C@ %y %D\n'; fs+=("$SECS")
    fi
  done
  local dbb=$(( $(stat -c %s "$WORK/db/.db.qz") + $(stat -c %s "$WORK/db/.fid.qz") ))
  FIG[$n,entries]=$entries
  FIG[$n,find]=$(stats "${fs[@]}"); FIG[$n,scan]=$(stats "${ss[@]}"); FIG[$n,rss]=$(stats "${sk[@]}")
  FIG[$n,scan_med]=$(median "${ss[@]}"); FIG[$n,find_med]=$(median "${fs[@]}"); FIG[$n,rss_med]=$(median "${sk[@]}")
  FIG[$n,dbpe]=$(python3 -c "print('%.1f' % ($dbb/$entries))")

  # changes: touch CHANGES files, record one SETATTR per file
  sleep 1.1
  local since; since=$(date +%s)
  sleep 1.1
  python3 "$HERE/scale_changes.py" "$TREE" "$CHANGES" "$WORK/changes.swap" "$WORK/changed.expect"
  measure "$BIN" apply "$TREE" "$WORK/changes.swap" --db "$WORK/db"; FIG[$n,apply]=$SECS
  local cs=() ca=()
  for i in $(seq "$REPEAT"); do
    measure "$BIN" changed --since "$since" --db "$WORK/db" "$TREE"; cs+=("$SECS")
    if [ -n "$ANCHOR" ]; then measure "$ANCHOR" changed --since "$since" --db "$WORK/db" "$TREE"; ca+=("$SECS"); fi
  done
  FIG[$n,changed_anchor]=n/a
  [ -n "$ANCHOR" ] && FIG[$n,changed_anchor]=$(stats "${ca[@]}")
  "$BIN" changed --since "$since" --db "$WORK/db" "$TREE" > "$WORK/changed.got"
  if sort "$WORK/changed.expect" | cmp -s - "$WORK/changed.got"; then FIG[$n,changed_ok]=yes; else FIG[$n,changed_ok]=NO; fi
  FIG[$n,changed]=$(stats "${cs[@]}"); FIG[$n,changed_med]=$(median "${cs[@]}")
  FIG[$n,verify]=skipped; FIG[$n,verify_rss]=skipped; FIG[$n,verify_rc]=skipped
  if [ $NO_VERIFY = 1 ]; then rm -rf "$WORK"; return 0; fi
  local vrc=0
  /usr/bin/time -f "%e %M" -o "$WORK/time.out" "$BIN" verify --quiet --db "$WORK/db" "$TREE" >/dev/null 2>"$WORK/verify.err" || vrc=$?
  read -r SECS KB < "$WORK/time.out"
  FIG[$n,verify]=$SECS; FIG[$n,verify_rss]=$KB; FIG[$n,verify_rc]=$vrc
  rm -rf "$WORK"
}

for n in $SIZES; do run_size "$n"; done
[ $BUILD_ONLY = 1 ] && exit 0

echo
echo "Scale ($(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg), $REPEAT runs, min/median/max)"
printf '| figure |'; for n in $SIZES; do printf ' %s |' "${FIG[$n,entries]} entries"; done; echo
printf '|---|'; for n in $SIZES; do printf '%s' '---|'; done; echo
row() { local k=$1 label=$2; printf '| %s |' "$label"; for n in $SIZES; do printf ' %s |' "${FIG[$n,$k]}"; done; echo; }
row find "find -printf (s)"
row scan "dccatalog scan (s)"
row rss "scan peak RSS (KiB)"
row dbpe "databases (bytes/entry)"
row apply "apply $CHANGES SETATTR (s)"
row changed "changed $CHANGES paths (s)"
row changed_anchor "changed, anchor binary (s)"
row changed_ok "changed output = touched files"
row verify "verify (s)"
row verify_rss "verify peak RSS (KiB)"
row verify_rc "verify exit status (0 clean)"
for n in $SIZES; do echo "scan / find at $n: $(ratio "${FIG[$n,scan_med]}" "${FIG[$n,find_med]}") (medians)"; done
set -- $SIZES
if [ $# -ge 2 ]; then
  a=$1; b=${!#}
  echo "ratios $b/$a: scan time $(ratio "${FIG[$b,scan_med]}" "${FIG[$a,scan_med]}"), scan RSS $(ratio "${FIG[$b,rss_med]}" "${FIG[$a,rss_med]}"), changed $(ratio "${FIG[$b,changed_med]}" "${FIG[$a,changed_med]}")"
  [ $NO_VERIFY = 1 ] || echo "ratios $b/$a: verify time $(ratio "${FIG[$b,verify]}" "${FIG[$a,verify]}"), verify RSS $(ratio "${FIG[$b,verify_rss]}" "${FIG[$a,verify_rss]}")"
fi
