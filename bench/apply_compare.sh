#!/usr/bin/env bash
# Row-for-row comparison of two builds' journal application: bench_journal
# writes its workloads (every command alone, its mix and the watch's mix,
# 40,000 records each) as swap files and keeps its 1,000,000-row catalogue;
# each workload is applied by both builds' `dccatalog apply`, plain and with
# --cumulative, to fresh copies of that catalogue, and every column of FILES,
# FIDS and the change store's DC_CHANGE is compared (TIME and OLD_TIME as
# "now" where the run wrote the current time). Not a timing.
# Usage: bench/apply_compare.sh --old BIN [--bin BIN] [--bench BENCH_JOURNAL] [WORKLOAD...]
# Prints one line per workload and variant; exits 1 when any differs.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"

old= BIN= bench= workloads=()
while [ $# -gt 0 ]; do
  case "$1" in
    --old) old=$(readlink -f "$2"); shift 2 ;;
    --bin) BIN=$(readlink -f "$2"); shift 2 ;;
    --bench) bench=$(readlink -f "$2"); shift 2 ;;
    -*) echo "usage: $0 --old BIN [--bin BIN] [--bench BENCH_JOURNAL] [WORKLOAD...]" >&2; exit 2 ;;
    *) workloads+=("$1"); shift ;;
  esac
done
[ -n "$old" ] || { echo "apply_compare: --old BIN is needed" >&2; exit 2; }
bench_find_bin apply_compare
[ -n "$bench" ] || bench=$HERE/../build/default/bench/bench_journal
[ -x "$bench" ] || { echo "apply_compare: $bench not found (build bench_journal or use --bench)" >&2; exit 1; }
[ ${#workloads[@]} -gt 0 ] || workloads=(CREATE SETATTR REMOVE MKDIR_RMDIR RENAME LINK MIX WATCH)

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-apply-compare.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export QZ_REGISTRY_ROOT="$tmp/registry" DCCATALOG_STATE_DIR="$tmp/state"
mkdir -p "$QZ_REGISTRY_ROOT" "$DCCATALOG_STATE_DIR" "$tmp/records"
# One round of the chosen workloads builds the catalogue and writes them.
BENCH_REPEATS=1 BENCH_JOURNAL_TEMPLATE="$tmp/template" BENCH_JOURNAL_WRITE="$tmp/records" \
  "$bench" "${workloads[@]}" > /dev/null

differ=0
for w in "${workloads[@]}"; do
  for mode in plain cumulative; do
    flag=()
    [ "$mode" = cumulative ] && flag=(--cumulative)
    rm -rf "$tmp/a" "$tmp/b"
    cp -a "$tmp/template" "$tmp/a"
    cp -a "$tmp/template" "$tmp/b"
    T0=$(date +%s)
    "$old" apply "${flag[@]}" --db "$tmp/a" "$tmp" "$tmp/records/$w.swap" > "$tmp/a.out" 2>&1 || true
    "$BIN" apply "${flag[@]}" --db "$tmp/b" "$tmp" "$tmp/records/$w.swap" > "$tmp/b.out" 2>&1 || true
    if cmp -s <(dump_catalogue "$tmp/a" now "$T0" store) <(dump_catalogue "$tmp/b" now "$T0" store) &&
       cmp -s <(tail -n 1 "$tmp/a.out") <(tail -n 1 "$tmp/b.out"); then
      echo "$w $mode: the same ($(tail -n 1 "$tmp/b.out"))"
    else
      echo "$w $mode: DIFFERENT (old: $(tail -n 1 "$tmp/a.out"); new: $(tail -n 1 "$tmp/b.out"))"
      differ=1
    fi
  done
done
exit "$differ"
