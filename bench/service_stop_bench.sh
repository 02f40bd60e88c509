#!/usr/bin/env bash
# Benchmark of the orderly stop of `dccatalog service` while a reconcile
# pass runs, on one ext4 loop volume of FILES files in a private mount
# namespace (needs root). Per round, in alternating order: the stop of an
# idle service (the anchor), and the stop right after lost events started a
# reconcile pass (the test seam's injected overflow), both from SIGTERM
# until the service and every child of it have ended. Also the time a pass
# takes when nothing stops it (from its own line). Prints "figure: min /
# median / max" over ROUNDS rounds (default 3).
# Usage: bench/service_stop_bench.sh [--files N] [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."
HERE=$(pwd)/bench
. "$HERE/lib.sh"

files=500000 rounds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: $0 [--files N] [--rounds N]" >&2; exit 2 ;;
  esac
done
bench_need_root "$0" "fanotify marks, loop mounts"

bench_in_namespace "$0" --files "$files" --rounds "$rounds"

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-stop-bench.XXXXXX")
svc=""
cleanup() {
  [ -z "$svc" ] || { kill -KILL "$svc" 2>/dev/null || true; wait "$svc" 2>/dev/null || true; }
  umount -l "$tmp/vol" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
bench_detach_volumes

bench_state_env "$tmp"
export DCCATALOG_WATCH_TEST_SEAMS=1
# make_tree writes 100 bytes per file: a block each.
truncate -s $(( files * 5120 + 512 * 1024 * 1024 )) "$tmp/vol.img"
mkfs.ext4 -q -F -N $(( files + files / 10 + 1000 )) "$tmp/vol.img"
mkdir -p "$tmp/vol"
mount -o loop,noatime "$tmp/vol.img" "$tmp/vol"
make_tree "$tmp/vol/tree" "$files"

run=0
start() {  # a service, waited for until its volume is watched
  run=$(( run + 1 ))
  "$bin" service --stats-interval 0 2> "$tmp/service.$run.log" &
  svc=$!
  for _ in $(seq 6000); do
    grep -q ' watched ' "$DCCATALOG_STATE_DIR/service/status" 2>/dev/null && return 0
    kill -0 "$svc" 2>/dev/null || { cat "$tmp/service.$run.log" >&2; exit 1; }
    sleep 0.05
  done
  echo "$0: the volume was never watched" >&2; exit 1
}
# stop: SIGTERM, then the seconds until the service and its children ended
# (in $took; not in a subshell, which could not wait for the service).
stop() {
  local kids t0 t1
  kids=$(pgrep -P "$svc" || true)
  t0=$(now)
  kill -TERM "$svc"
  wait "$svc" || true
  for k in $kids; do while kill -0 "$k" 2>/dev/null; do sleep 0.01; done; done
  t1=$(now)
  svc=""
  rm -f "$DCCATALOG_STATE_DIR/service/status"
  took=$(elapsed "$t0" "$t1")
}
stop_idle() { start; stop; idle+=("$took"); }
stop_in_pass() {
  start
  kill -USR1 "$svc"
  for _ in $(seq 2000); do pgrep -P "$svc" > /dev/null && break; sleep 0.005; done
  pgrep -P "$svc" > /dev/null || { echo "$0: no pass started" >&2; exit 1; }
  stop
  inpass+=("$took")
}

idle=() inpass=()
start
# One pass that nothing stops, for its length.
kill -USR1 "$svc"
for _ in $(seq 12000); do grep -q 'reconciled .*: .* entries in ' "$tmp/service.$run.log" && break; sleep 0.05; done
pass=$(grep -o 'entries in [0-9.]* s' "$tmp/service.$run.log" | tail -1 | awk '{ print $3 }')
stop
for r in $(seq "$rounds"); do
  if [ $(( r % 2 )) = 1 ]; then stop_idle; stop_in_pass; else stop_in_pass; stop_idle; fi
done

echo "rounds: $rounds; one volume of $files files; a reconcile pass nothing stops takes ${pass:-?} s"
bench_stats "stop idle s" "${idle[@]}"
bench_stats "stop during a reconcile pass s" "${inpass[@]}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
