#!/usr/bin/env bash
# Verification benchmark of the dccatalog host tool.
#
# For each size, builds a tree of N empty files (50 per folder, two levels)
# in a temporary folder, scans it with `dccatalog scan`, then times, in the
# same run and on the same warm cache, `dccatalog verify --quiet` against
# `find TREE -printf` with the fields verify compares, alternating the two,
# RUNS times each. Prints min/median/max seconds and peak RSS (GNU time) of
# both and the ratio of the medians; every verify must end clean (exit 0).
# Then the same rounds with both pinned by taskset to the same cores
# (--pin, default the first two), so that neither gains from cores the other
# cannot use. --threads runs it all for each value of nVerifyThreads (the
# threads that read folders ahead of the pass; 0: the pass reads them
# itself). The load and the core count are printed before and after.
#
# Usage: bench/verify_bench.sh [--bin PATH] [--sizes "200000 1000000"] [--runs 5]
#                              [--pin CPUS] [--threads "0 4"] [--dir DIR] [--keep]
# Needs python3 and GNU time (/usr/bin/time). Writes nothing outside DIR
# (default: a new folder under /var/tmp, removed at the end unless --keep).
set -euo pipefail

BIN=""
SIZES="200000 1000000"
RUNS=5
DIR=""
KEEP=0
PIN=0-1
THREADS=4
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) BIN=$2; shift 2 ;;
    --sizes) SIZES=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --pin) PIN=$2; shift 2 ;;
    --threads) THREADS=$2; shift 2 ;;
    -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
    *) echo "verify_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
bench_find_bin verify_bench.sh
bench_need_time verify_bench.sh
if [ -z "$DIR" ]; then DIR=$(mktemp -d /var/tmp/dccatalog-verify-bench.XXXXXX); fi
mkdir -p "$DIR"
cleanup() { [ $KEEP = 1 ] || rm -rf "$DIR"; }
trap cleanup EXIT

# stats FILE: "min median max" of the numbers in FILE (one a line).
stats() { python3 -c "import sys,statistics as s; v=sorted(float(x) for x in open(sys.argv[1])); print('%.2f %.2f %.2f' % (v[0], s.median(v), v[-1]))" "$1"; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1])/float(sys.argv[2])))" "$1" "$2"; }

echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, $(uname -r)" >&2
echo "| entries | what | seconds min / median / max | peak RSS KiB min / median / max |"
echo "|---|---|---|---|"
for N in $SIZES; do
  TREE=$DIR/tree.$N
  WORK=$DIR/work.$N
  rm -rf "$WORK"; mkdir -p "$WORK/state" "$WORK/registry"
  export DCCATALOG_STATE_DIR=$WORK/state QZ_REGISTRY_ROOT=$WORK/registry
  unset DCCATALOG_LOG_FILE || true
  if [ ! -d "$TREE" ]; then
    echo "building $N files under $TREE ..." >&2
    build_tree "$TREE" "$N" 50
  fi
  "$BIN" scan --force --db "$WORK/db" "$TREE" >/dev/null 2>"$WORK/scan.err" || { cat "$WORK/scan.err" >&2; exit 1; }
  ENTRIES=$(find "$TREE" | wc -l)
  find "$TREE" -printf '' >/dev/null   # warm the cache once for both
  for T in $THREADS; do
  printf '[DataClassification]\nnVerifyThreads=%s\n' "$T" > "$WORK/registry/settings.ini"
  for pinned in "" "$PIN"; do
    PRE=()
    label=" ($T threads)"
    if [ -n "$pinned" ]; then PRE=(taskset -c "$pinned"); label=" ($T threads, taskset -c $pinned)"; fi
    : > "$WORK/v.s"; : > "$WORK/v.kb"; : > "$WORK/f.s"; : > "$WORK/f.kb"
    for i in $(seq "$RUNS"); do
      # Alternate which one goes first.
      for who in $( [ $((i % 2)) = 1 ] && echo "v f" || echo "f v" ); do
        if [ "$who" = v ]; then
          /usr/bin/time -f "%e %M" -o "$WORK/t" "${PRE[@]}" "$BIN" verify --quiet --db "$WORK/db" "$TREE" >"$WORK/v.out" 2>"$WORK/v.err" ||
            { echo "verify did not end clean:" >&2; cat "$WORK/v.out" "$WORK/v.err" >&2; exit 1; }
          read -r s kb < "$WORK/t"; echo "$s" >> "$WORK/v.s"; echo "$kb" >> "$WORK/v.kb"
        else
          /usr/bin/time -f "%e %M" -o "$WORK/t" "${PRE[@]}" find "$TREE" -printf '%p %i %n %s %A@ %T@ %C@ %y\n' >/dev/null
          read -r s kb < "$WORK/t"; echo "$s" >> "$WORK/f.s"; echo "$kb" >> "$WORK/f.kb"
        fi
      done
    done
    read -r vmin vmed vmax < <(stats "$WORK/v.s"); read -r vkmin vkmed vkmax < <(stats "$WORK/v.kb")
    read -r fmin fmed fmax < <(stats "$WORK/f.s"); read -r fkmin fkmed fkmax < <(stats "$WORK/f.kb")
    echo "| $ENTRIES | dccatalog verify$label | $vmin / $vmed / $vmax | ${vkmin%.*} / ${vkmed%.*} / ${vkmax%.*} |"
    echo "| $ENTRIES | find -printf$label | $fmin / $fmed / $fmax | ${fkmin%.*} / ${fkmed%.*} / ${fkmax%.*} |"
    echo "| $ENTRIES | ratio of medians verify / find$label | $(ratio "$vmed" "$fmed") | $(ratio "$vkmed" "$fkmed") |"
  done
  done
  tail -n 2 "$WORK/v.out" >&2
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, $(uname -r)" >&2
