#!/usr/bin/env bash
# RENAME_EXCHANGE against a running `dccatalog watch` (needs root), on demand:
#  1. loop: a user's loop exchanging a folder of 50 files with a symbolic
#     link (renameat2 RENAME_EXCHANGE) as fast as it can for SECONDS
#     (default 25); meanwhile `dccatalog changed` is asked again and again
#     and each answer's delay is taken, then once more after the loop. The
#     journal buffer folder is sampled every 0.2 s for its peak size.
#  2. burst: 1,000 exchanges of a folder of 2,000 files with a symbolic
#     link, then one `changed`.
# The anchor, in the same run: the same `changed` on the idle watch, just
# before the case (odd runs) or right after the watch has caught up (even
# runs). After each case `verify` must be clean.
# Each run also gives the watch's counters (records read, records passed to
# ApplyJournal) and its CPU time, which the load of the machine moves less
# than the delays.
# --squeeze N pins the watch to one CPU shared with N busy loops, so its
# database thread has a fraction of a core, as on a heavily loaded machine,
# while the machine's other CPUs stay free for the exchanging loop.
# Usage: bench/exchange_bench.sh [--runs N] [--seconds S] [--squeeze N] [--skip-loop] [--skip-burst]
# Prints one line per run and min/median/max lines. Uses a temporary folder
# under $BENCH_TMP (default /tmp), removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3 seconds=25 do_loop=1 do_burst=1 squeeze=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --squeeze) squeeze=$2; shift 2 ;;
    --skip-loop) do_loop=0; shift ;;
    --skip-burst) do_burst=0; shift ;;
    *) echo "usage: $0 [--runs N] [--seconds S] [--squeeze N] [--skip-loop] [--skip-burst]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then echo "$0: needs root (fanotify file-system marks)" >&2; exit 1; fi

bin=${DCCATALOG_BIN:-build/default/tools/dccatalog}
if [ ! -x "$bin" ]; then
  cmake --preset default >/dev/null && cmake --build --preset default -j 8 --target dccatalog_tool >/dev/null
fi
bin=$(readlink -f "$bin")

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-exchange-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# The user's loop: exchanges A and B COUNT times, or for SECONDS when COUNT
# is 0; prints the exchanges made and the seconds taken.
cat > "$tmp/xchg.c" <<'EOF'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}
int main(int argc, char** argv) {
    if (argc != 5) return 2;
    long count = atol(argv[3]);
    double seconds = atof(argv[4]), t0 = now(), t = t0;
    long n = 0;
    while (count ? n < count : t - t0 < seconds) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) { perror("renameat2"); return 1; }
        ++n;
        if ((n & 1023) == 0 || count) t = now();
    }
    printf("%ld %.3f\n", n, now() - t0);
    return 0;
}
EOF
cc -O2 -o "$tmp/xchg" "$tmp/xchg.c"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# stats FILE: min / median / max of the numbers in FILE, one a line.
stats() { sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit } printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

# The CPU the watch shares with the busy loops of --squeeze.
cpu=$(( $(nproc) - 1 ))
pin=()
if [ "$squeeze" -gt 0 ]; then pin=(taskset -c "$cpu"); fi
hogs=()
start_hogs() {
  local i
  for i in $(seq 1 "$squeeze"); do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    hogs+=($!); pids+=($!)
  done
}
stop_hogs() {
  local h
  for h in "${hogs[@]}"; do kill "$h" 2>/dev/null || true; wait "$h" 2>/dev/null || true; done
  hogs=()
}
# cpu_seconds PID: user and system time of the process so far.
cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"
}

start_watch() {  # ROOT LOG
  "${pin[@]}" "$bin" watch --stats-interval 0 --drain-seconds 10 "$1" 2> "$2" &
  pids+=($!)
  watch_pid=$!
  for _ in $(seq 1 3000); do
    grep -q "watching " "$2" 2>/dev/null && return 0
    kill -0 "$watch_pid" 2>/dev/null || { cat "$2" >&2; exit 1; }
    sleep 0.1
  done
  echo "watch did not start" >&2; exit 1
}

# ask ROOT: the seconds one `changed` takes (a future time lists nothing, so
# the answer only waits for the catalogue); "timeout" after 120 s.
ask() {
  local t0 t1
  t0=$(now)
  if timeout 120 "$bin" changed --since "$(( $(date +%s) + 100000 ))" "$1" > /dev/null 2>&1; then
    t1=$(now); echo "$(elapsed "$t0" "$t1")"
  else
    echo timeout
  fi
}

# sample_buffer OUT: the peak bytes of the buffer folders, every 0.2 s,
# written to OUT until the file OUT.stop exists.
sample_buffer() {
  local peak=0 b
  while [ ! -e "$1.stop" ]; do
    b=$(du -sb "$DCCATALOG_STATE_DIR"/watch/*/buffer 2>/dev/null | awk '{ s += $1 } END { print s + 0 }')
    [ "$b" -gt "$peak" ] && peak=$b
    echo "$peak" > "$1"
    sleep 0.2
  done
}

# one_case KIND RUN: KIND loop or burst.
one_case() {
  local kind=$1 run=$2 files count secs
  if [ "$kind" = loop ]; then files=50 count=0 secs=$seconds; else files=2000 count=1000 secs=0; fi
  local d="$tmp/$kind$run"
  export DCCATALOG_STATE_DIR="$d/state" QZ_REGISTRY_ROOT="$d/registry"
  mkdir -p "$d/root/dir" "$DCCATALOG_STATE_DIR" "$QZ_REGISTRY_ROOT"
  for i in $(seq 1 "$files"); do : > "$d/root/dir/f$i"; done
  ln -s dir/f1 "$d/root/link"
  start_watch "$d/root" "$d/watch.log"
  start_hogs
  local anchor="" during="$d/during" after peak made took
  : > "$during"
  if [ $((run % 2)) = 1 ]; then anchor=$(ask "$d/root"); fi
  rm -f "$d/peak.stop"; sample_buffer "$d/peak" & local sampler=$!
  "$tmp/xchg" "$d/root/dir" "$d/root/link" "$count" "$secs" > "$d/xchg.out" & local loop=$!
  if [ "$kind" = loop ]; then
    sleep 1
    while kill -0 "$loop" 2>/dev/null; do ask "$d/root" >> "$during"; sleep 0.5; done
  fi
  wait "$loop"
  read -r made took < "$d/xchg.out"
  after=$(ask "$d/root")
  if [ -z "$anchor" ]; then anchor=$(ask "$d/root"); fi
  touch "$d/peak.stop"; wait "$sampler"
  peak=$(cat "$d/peak")
  local vclean=no
  if "$bin" verify --quiet "$d/root" > "$d/verify.out" 2>&1; then vclean=yes; fi
  local wcpu; wcpu=$(cpu_seconds "$watch_pid")
  local t0 t1; t0=$(now); kill -TERM "$watch_pid"; wait "$watch_pid" || true; t1=$(now)
  stop_hogs
  local stop; stop=$(elapsed "$t0" "$t1")
  local counts; counts=$(grep -o 'records read [0-9]*, applied [0-9]*' "$d/watch.log" | tail -n 1)
  local dmax; dmax=$( (grep -v timeout "$during" || true) | sort -g | tail -n 1); dmax=${dmax:--}
  local timeouts; timeouts=$(grep -c timeout "$during" || true)
  echo "$kind run $run: $made exchanges in $took s; changed idle $anchor s, during max $dmax s" \
       "($(wc -l < "$during") asked, $timeouts timed out), after $after s; buffer peak $peak bytes;" \
       "verify clean $vclean; SIGTERM to exit $stop s; $(grep -o 'reconciles [0-9]*' "$d/watch.log" | tail -n 1);" \
       "$counts; watch cpu $wcpu s"
  echo "$wcpu" >> "$tmp/$kind.cpu"
  echo "$counts" | awk '{ gsub(",", ""); print $3 }' >> "$tmp/$kind.read"
  echo "$counts" | awk '{ gsub(",", ""); print $5 }' >> "$tmp/$kind.applied"
  echo "$anchor" >> "$tmp/$kind.anchor"
  grep -v timeout "$during" >> "$tmp/$kind.during" || true
  echo "$after" >> "$tmp/$kind.after"
  echo "$peak" >> "$tmp/$kind.peak"
  echo "$made" >> "$tmp/$kind.made"
  echo "$stop" >> "$tmp/$kind.stop"
  rm -rf "$d"
}

for kind in loop burst; do
  [ "$kind" = loop ] && [ "$do_loop" = 0 ] && continue
  [ "$kind" = burst ] && [ "$do_burst" = 0 ] && continue
  : > "$tmp/$kind.anchor"; : > "$tmp/$kind.during"; : > "$tmp/$kind.after"; : > "$tmp/$kind.peak"
  : > "$tmp/$kind.made"; : > "$tmp/$kind.stop"; : > "$tmp/$kind.cpu"; : > "$tmp/$kind.read"; : > "$tmp/$kind.applied"
  for run in $(seq 1 "$runs"); do one_case "$kind" "$run"; done
  echo "$kind: exchanges (min / median / max): $(stats "$tmp/$kind.made")"
  echo "$kind: changed on the idle watch, s: $(stats "$tmp/$kind.anchor")"
  [ "$kind" = loop ] && echo "$kind: changed during the loop, s (every answer of every run): $(stats "$tmp/$kind.during")"
  echo "$kind: changed after, s: $(stats "$tmp/$kind.after")"
  echo "$kind: buffer folder peak, bytes: $(stats "$tmp/$kind.peak") (cap: nRawBufferMaxDiskSize, 2048 MiB by default)"
  echo "$kind: SIGTERM to exit, s: $(stats "$tmp/$kind.stop")"
  echo "$kind: records read: $(stats "$tmp/$kind.read"); records passed to ApplyJournal: $(stats "$tmp/$kind.applied")"
  echo "$kind: watch CPU, s: $(stats "$tmp/$kind.cpu")"
done
