#!/usr/bin/env bash
# Benchmark of `dccatalog service` with three ext4 loop volumes in a private
# mount namespace (needs root), against watchman watching the same three
# trees in the same run. Per round, in alternating order (service first in
# odd rounds, watchman first in even ones):
#  - start-up: from the start of the service until all three volumes are
#    watched (their first full scans included; the volumes hold BASE files
#    each, default 20,000);
#  - RSS of the service, steady, after start-up; RSS of watchman after its
#    crawl of the same three trees;
#  - catch-up: `tar x` of an archive of FILES small files (default 100,000)
#    onto volume 1 while volume 2 takes a steady stream of changes (a create,
#    a write and a rename every 5 ms); the time from tar's exit until a
#    `changed` request on volume 1 is answered (the service answers only once
#    every event so far is applied), and whether every entry arrived.
# Prints one "figure: min median max" line per figure over ROUNDS rounds
# (default 3). Uses a temporary folder under $BENCH_TMP (default /tmp).
# Usage: bench/service_bench.sh [--files N] [--base N] [--rounds N]
set -euo pipefail
cd "$(dirname "$0")/.."
HERE=$(pwd)/bench
. "$HERE/lib.sh"

files=100000 base=20000 rounds=3
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --base) base=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    *) echo "usage: $0 [--files N] [--base N] [--rounds N]" >&2; exit 2 ;;
  esac
done
bench_need_root "$0" "fanotify marks, loop mounts"

if [ -z "${DCCATALOG_BENCH_INSIDE:-}" ] && ! command -v watchman > /dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq watchman > /dev/null
fi
bench_in_namespace "$0" --files "$files" --base "$base" --rounds "$rounds"

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-service-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for m in "$tmp"/vol*; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
# Only the benchmark's volumes are candidates (in this namespace).
bench_detach_volumes

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

make_tree "$tmp/src/tarred" "$files"
tar -C "$tmp/src" -cf "$tmp/files.tar" tarred
rm -rf "$tmp/src"

volumes() {  # fresh volumes, each with BASE files
  for v in vol1 vol2 vol3; do
    umount -l "$tmp/$v" 2>/dev/null || true
    rm -f "$tmp/$v.img"
    truncate -s 2G "$tmp/$v.img"
    mkfs.ext4 -q -F -N $(( files + base + 20000 )) "$tmp/$v.img"
    mkdir -p "$tmp/$v"
    mount -o loop,noatime "$tmp/$v.img" "$tmp/$v"
    make_tree "$tmp/$v/base" "$base"
  done
}

service_round() {
  local state="$tmp/state.$1"
  rm -rf "$state" "$tmp/registry.$1"
  mkdir -p "$state" "$tmp/registry.$1"
  export DCCATALOG_STATE_DIR="$state" QZ_REGISTRY_ROOT="$tmp/registry.$1"
  local t0 t1 pid
  t0=$(now)
  "$bin" service --stats-interval 0 2> "$tmp/service.$1.log" &
  pid=$!
  pids+=($pid)
  for _ in $(seq 1 6000); do
    [ "$(grep -c ' watched ' "$state/service/status" 2>/dev/null || true)" = 3 ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$tmp/service.$1.log" >&2; exit 1; }
    sleep 0.02
  done
  t1=$(now)
  startup+=("$(elapsed "$t0" "$t1")")
  sleep 3
  svc_rss+=("$(rss_kib "$pid")")

  # Steady changes on volume 2 while tar runs on volume 1.
  python3 - "$tmp/vol2/stream" <<'PY' &
import os, sys, time
d = sys.argv[1]; os.makedirs(d, exist_ok=True); i = 0
while True:
    p = os.path.join(d, "s%d" % (i % 500))
    with open(p, "w") as f: f.write("y" * (i % 300))
    os.replace(p, p + ".r"); i += 1; time.sleep(0.005)
PY
  local stream=$!
  pids+=($stream)
  tar -C "$tmp/vol1" -xf "$tmp/files.tar"
  t0=$(now)
  local out
  out=$("$bin" changed --since 0 "$tmp/vol1" | grep -c '/tarred/' || true)
  t1=$(now)
  kill "$stream"; wait "$stream" 2>/dev/null || true
  catchup+=("$(elapsed "$t0" "$t1")")
  arrived+=("$out")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$tmp/vol1/tarred" "$tmp/vol2/stream"
}

watchman_round() {
  local wm="$tmp/watchman.$1"
  mkdir -p "$wm"
  watchman --foreground --sockname="$wm/sock" --statefile="$wm/state" --logfile="$wm/log" \
    --pidfile="$wm/pid" --no-save-state > /dev/null 2>&1 &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 1 100); do [ -S "$wm/sock" ] && break; sleep 0.1; done
  for v in vol1 vol2 vol3; do
    watchman --sockname="$wm/sock" watch "$tmp/$v" > /dev/null
    watchman --sockname="$wm/sock" -j > /dev/null <<JS
["query", "$tmp/$v", {"expression": ["false"], "fields": ["name"]}]
JS
  done
  sleep 3
  wm_rss+=("$(rss_kib "$pid")")
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
}

startup=() svc_rss=() catchup=() arrived=() wm_rss=()
dirs=$(( (files + base * 3) / 1000 + 100 ))
if [ "$(cat /proc/sys/fs/inotify/max_user_watches)" -lt "$dirs" ]; then
  sysctl -q fs.inotify.max_user_watches=$(( dirs * 2 ))
fi
for r in $(seq 1 "$rounds"); do
  volumes
  if [ $(( r % 2 )) = 1 ]; then service_round "$r"; watchman_round "$r"
  else watchman_round "$r"; service_round "$r"; fi
done

stats() {  # stats NAME VALUES...: min median max
  local name=$1; shift
  printf '%s\n' "$@" | sort -g | awk -v n="$name" '{ v[NR] = $1 } END {
    printf "%s: %s %s %s\n", n, v[1], v[int((NR + 1) / 2)], v[NR] }'
}
echo "rounds: $rounds (three volumes of $base files; tar of $files files onto one)"
stats service_startup_seconds "${startup[@]}"
stats service_rss_kib "${svc_rss[@]}"
stats watchman_rss_kib "${wm_rss[@]}"
ratios=()
for i in "${!svc_rss[@]}"; do ratios+=("$(awk -v a="${svc_rss[$i]}" -v b="${wm_rss[$i]}" 'BEGIN { printf "%.3f", a / b }')"); done
stats service_to_watchman_rss_ratio "${ratios[@]}"
stats catchup_seconds "${catchup[@]}"
stats tarred_entries_catalogued "${arrived[@]}"
