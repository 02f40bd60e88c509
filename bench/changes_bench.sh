#!/usr/bin/env bash
# Benchmarks of the change store and `changed --all` (needs root: the watch):
#  1. The watch's catch-up after `tar x` of TAR files (default 100,000) and
#     after `rm -rf` of them, with the change store on and off
#     (nChangeRetentionDays 30 / 0), runs alternating.
#  2. On a tree of BIG files (default 1,000,000) under the watch, after
#     10,000 changed files, 1,000 deletions and 1,000 moves: `changed --since
#     T --all` against `find ROOT -newer MARK` of the same tree, alternating.
#  3. The same tree with 10,000 changed files: one copier round (the list and
#     rsync --files-from) against `rsync -a --delete SRC/ DST/`, each on its
#     own mirror, alternating which runs first; both mirrors must end
#     identical to the tree.
# Usage: bench/changes_bench.sh [--tar N] [--big N] [--runs N] [--skip-tar] [--skip-big]
# Prints "figure: min/median/max" lines (seconds). Uses a temporary folder
# under $BENCH_TMP (default /tmp), removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

tarn=100000 big=1000000 runs=3 do_tar=1 do_big=1
while [ $# -gt 0 ]; do
  case "$1" in
    --tar) tarn=$2; shift 2 ;;
    --big) big=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --skip-tar) do_tar=0; shift ;;
    --skip-big) do_big=0; shift ;;
    *) echo "usage: $0 [--tar N] [--big N] [--runs N] [--skip-tar] [--skip-big]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then echo "$0: needs root (fanotify file-system marks)" >&2; exit 1; fi
command -v rsync > /dev/null || { echo "$0: needs rsync" >&2; exit 1; }

bin=${DCCATALOG_BIN:-build/default/tools/dccatalog}
if [ ! -x "$bin" ]; then
  cmake --preset default >/dev/null && cmake --build --preset default -j 8 --target dccatalog_tool >/dev/null
fi
bin=$(readlink -f "$bin")

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-changes-bench.XXXXXX")
export DCCATALOG_STATE_DIR="$tmp/state" QZ_REGISTRY_ROOT="$tmp/registry"
mkdir -p "$DCCATALOG_STATE_DIR" "$QZ_REGISTRY_ROOT/DataClassification"
watch_pid=
cleanup() {
  [ -n "$watch_pid" ] && { kill -TERM "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT

# now, elapsed and make_tree.
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
# stats V...: min/median/max
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%.3f/%.3f/%.3f", v[1], v[int((NR + 1) / 2)], v[NR] }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

store() {  # store on|off
  if [ "$1" = on ]; then rm -f "$QZ_REGISTRY_ROOT/settings.ini"
  else printf '[DataClassification]\nnChangeRetentionDays = 0\n' > "$QZ_REGISTRY_ROOT/settings.ini"; fi
}

start_watch() {  # ROOT LOG
  "$bin" watch --stats-interval 0 "$1" 2> "$2" &
  watch_pid=$!
  for _ in $(seq 1 12000); do
    grep -q "watching " "$2" 2>/dev/null && return 0
    kill -0 "$watch_pid" 2>/dev/null || { cat "$2" >&2; exit 1; }
    sleep 0.1
  done
  echo "watch did not start" >&2; exit 1
}
stop_watch() { kill -TERM "$watch_pid"; wait "$watch_pid" || true; watch_pid=; }
# The future time lists nothing: the answer only waits for the catalogue.
caught_up() { "$bin" changed --since "$(( $(date +%s) + 100000 ))" "$1" > /dev/null; }

if [ "$do_tar" = 1 ]; then
  echo "== catch-up after tar x / rm -rf of $tarn files, change store on and off ($runs runs each)"
  make_tree "$tmp/src" "$tarn"
  tar cf "$tmp/archive.tar" -C "$tmp/src" .
  rm -rf "$tmp/src"
  declare -A tarx rmrf tart rmt
  for run in $(seq 1 "$runs"); do
    for mode in on off; do
      store "$mode"
      rm -rf "$tmp/root" "$DCCATALOG_STATE_DIR"; mkdir -p "$tmp/root" "$DCCATALOG_STATE_DIR"
      start_watch "$tmp/root" "$tmp/watch-$mode.log"
      sync
      t0=$(now); tar xf "$tmp/archive.tar" -C "$tmp/root"; t1=$(now); caught_up "$tmp/root"; t2=$(now)
      tarx[$mode]+=" $(elapsed "$t1" "$t2")"; tart[$mode]+=" $(elapsed "$t0" "$t2")"
      t0=$(now); rm -rf "$tmp/root"/d*; t1=$(now); caught_up "$tmp/root"; t2=$(now)
      rmrf[$mode]+=" $(elapsed "$t1" "$t2")"; rmt[$mode]+=" $(elapsed "$t0" "$t2")"
      if [ "$mode" = on ]; then
        n=$("$bin" changed --since 0 --all "$tmp/root" 2>/dev/null | grep -c '^D' || true)
        echo "deletions recorded (run $run): $n"
      fi
      stop_watch
    done
  done
  store on
  # shellcheck disable=SC2086
  {
    echo "tar_catchup_store_on_seconds: $(stats ${tarx[on]})"
    echo "tar_catchup_store_off_seconds: $(stats ${tarx[off]})"
    echo "tar_catchup_store_cost_percent: $(awk -v a="$(median ${tarx[on]})" -v b="$(median ${tarx[off]})" 'BEGIN { printf "%.1f", (a - b) * 100 / b }')"
    echo "tar_plus_catchup_store_on_seconds: $(stats ${tart[on]})"
    echo "tar_plus_catchup_store_off_seconds: $(stats ${tart[off]})"
    echo "rmrf_catchup_store_on_seconds: $(stats ${rmrf[on]})"
    echo "rmrf_catchup_store_off_seconds: $(stats ${rmrf[off]})"
    echo "rmrf_catchup_store_cost_percent: $(awk -v a="$(median ${rmrf[on]})" -v b="$(median ${rmrf[off]})" 'BEGIN { printf "%.1f", (a - b) * 100 / b }')"
    echo "rmrf_plus_catchup_store_on_seconds: $(stats ${rmt[on]})"
    echo "rmrf_plus_catchup_store_off_seconds: $(stats ${rmt[off]})"
  }
  rm -rf "$tmp/root" "$tmp/archive.tar"
fi

if [ "$do_big" = 1 ]; then
  echo "== $big files: changed --all against find -newer; a copier round against rsync -a --delete"
  rm -rf "$DCCATALOG_STATE_DIR"; mkdir -p "$DCCATALOG_STATE_DIR"
  make_tree "$tmp/big" "$big"
  start_watch "$tmp/big" "$tmp/watch-big.log"
  grep -o "full scan of .* done: .*" "$tmp/watch-big.log" | head -n 1
  dirs=$(( (big + 999) / 1000 ))
  T=$(date +%s); sleep 1.1
  touch "$tmp/mark"; sleep 1.1
  # 10,000 changed, 1,000 deleted, 1,000 moved (spread over the folders).
  python3 - "$tmp/big" "$big" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
step = max(1, n // 12000)
names = [os.path.join(root, "d%04d" % (i // 1000), "f%06d" % i) for i in range(0, n, step)][:12000]
for p in names[:10000]:
    with open(p, "ab") as f: f.write(b"y")
for p in names[10000:11000]:
    os.unlink(p)
for p in names[11000:12000]:
    os.rename(p, p + ".moved")
EOF
  caught_up "$tmp/big"
  "$bin" changed --since "$T" --all "$tmp/big" > "$tmp/all.out"   # warm
  echo "lines: $(wc -l < "$tmp/all.out") (A $(grep -c '^A' "$tmp/all.out" || true), M $(grep -c '^M' "$tmp/all.out" || true), D $(grep -c '^D' "$tmp/all.out" || true), R $(grep -c '^R' "$tmp/all.out" || true))"
  ours=() find_t=()
  for run in $(seq 1 "$runs"); do
    t0=$(now); "$bin" changed --since "$T" --all "$tmp/big" > /dev/null; t1=$(now); ours+=("$(elapsed "$t0" "$t1")")
    t0=$(now); find "$tmp/big" -newer "$tmp/mark" > /dev/null; t1=$(now); find_t+=("$(elapsed "$t0" "$t1")")
  done
  echo "changed_all_seconds: $(stats "${ours[@]}")"
  echo "find_newer_seconds: $(stats "${find_t[@]}")"
  echo "find_to_changed_all_ratio: $(awk -v a="$(median "${find_t[@]}")" -v b="$(median "${ours[@]}")" 'BEGIN { printf "%.1f", a / b }')"

  # Two mirrors, both exact now.
  rsync -a "$tmp/big/" "$tmp/mirror_list/"
  rsync -a "$tmp/big/" "$tmp/mirror_full/"
  round=() full=()
  for run in $(seq 1 "$runs"); do
    T=$(date +%s)
    python3 - "$tmp/big" "$big" "$run" <<'EOF'
import os, sys
root, n, run = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
step = max(1, n // 10000)
for i in range(run, n, step):
    p = os.path.join(root, "d%04d" % (i // 1000), "f%06d" % i)
    if os.path.exists(p):
        with open(p, "ab") as f: f.write(b"z")
EOF
    caught_up "$tmp/big"
    one() {
      t0=$(now)
      "$bin" changed --since "$T" --all --names-only --relative -0 "$tmp/big" |
        rsync -a --checksum --from0 --files-from=- --delete-missing-args --force "$tmp/big/" "$tmp/mirror_list/" || [ $? = 24 ]
      t1=$(now); round+=("$(elapsed "$t0" "$t1")")
    }
    two() { t0=$(now); rsync -a --delete "$tmp/big/" "$tmp/mirror_full/"; t1=$(now); full+=("$(elapsed "$t0" "$t1")"); }
    if [ $((run % 2)) = 1 ]; then one; two; else two; one; fi
    diff -r --no-dereference "$tmp/big" "$tmp/mirror_list" > /dev/null && same_list=yes || same_list=NO
    diff -r --no-dereference "$tmp/big" "$tmp/mirror_full" > /dev/null && same_full=yes || same_full=NO
    echo "round $run: mirror from the list identical: $same_list; full rsync mirror identical: $same_full"
  done
  echo "copier_round_seconds: $(stats "${round[@]}")"
  echo "rsync_delete_seconds: $(stats "${full[@]}")"
  echo "rsync_to_round_ratio: $(awk -v a="$(median "${full[@]}")" -v b="$(median "${round[@]}")" 'BEGIN { printf "%.1f", a / b }')"
  stop_watch
fi
