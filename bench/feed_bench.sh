#!/usr/bin/env bash
# The change feed's cost and lag (needs root, nats-server):
#  1. a tarball of FILES small files (default 20,000) in folders of 100;
#  2. ROUNDS rounds (default 3), the order of the two variants turned round
#     each round: `dccatalog watch` of a fresh tree (its own state folder)
#     without --publish, and with --publish to a nats-server of this run
#     (JetStream, its own store folder, a free loopback port, a new host name
#     each round); `tar x` of the tarball into the tree is timed, and with
#     publishing the time from tar's end until `follow` has printed an A line
#     for every file (the whole stream of that host is read again at each
#     look: the lag is an upper bound).
# Prints tar's seconds per variant (min / median / max), the median of the
# rounds' ratios (publish / plain) and the lag.
# Usage: bench/feed_bench.sh [--files N] [--rounds N] [--bin BIN]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"

files=20000 rounds=3 BIN=
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --bin) BIN=$(readlink -f "$2"); shift 2 ;;
    *) echo "usage: $0 [--files N] [--rounds N] [--bin BIN]" >&2; exit 2 ;;
  esac
done
bench_need_root feed_bench "fanotify marks"
bench_find_bin feed_bench
command -v nats-server > /dev/null || { echo "feed_bench: nats-server is needed (scripts/packages.sh)" >&2; exit 1; }

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-feed-bench.XXXXXX")
nats_pid= watch_pid=
cleanup() {
  [ -z "$watch_pid" ] || { kill "$watch_pid" 2>/dev/null; wait "$watch_pid" 2>/dev/null || true; }
  [ -z "$nats_pid" ] || { kill "$nats_pid" 2>/dev/null; wait "$nats_pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/js"
build_tree "$tmp/src" "$files" 100
tar -C "$tmp/src" -cf "$tmp/files.tar" .
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
url=nats://127.0.0.1:$port
nats-server -js -sd "$tmp/js" -a 127.0.0.1 -p "$port" > "$tmp/nats.log" 2>&1 &
nats_pid=$!
for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

# run VARIANT ROUND: sets TAR (seconds) and LAG (seconds, publish only).
run() {
  local v=$1 r=$2 tree=$tmp/tree-$1-$2 host=bench-$1-$2 t0 t1 t2 n
  mkdir -p "$tree"
  bench_state_env "$tmp/s-$v-$r"
  local args=(watch --stats-interval 0)
  [ "$v" = publish ] && args+=(--publish "$url" --feed-host "$host")
  "$BIN" "${args[@]}" "$tree" 2> "$tmp/watch-$v-$r.log" &
  watch_pid=$!
  for _ in $(seq 600); do grep -q "watching " "$tmp/watch-$v-$r.log" && break; sleep 0.05; done
  t0=$(now)
  tar -C "$tree" -xf "$tmp/files.tar"
  t1=$(now)
  TAR=$(elapsed "$t0" "$t1") LAG=
  if [ "$v" = publish ]; then
    for _ in $(seq 600); do
      n=$("$BIN" follow --all --wait 0.3 --host "$host" "$url" 2>/dev/null | grep -c $'^A\t.*/f' || true)
      [ "$n" -ge "$files" ] && break
    done
    t2=$(now)
    LAG=$(elapsed "$t1" "$t2")
    [ "$n" -ge "$files" ] || LAG="incomplete($n)"
  fi
  kill "$watch_pid"; wait "$watch_pid" 2>/dev/null || true; watch_pid=
}

declare -A tars
ratios=() lags=()
for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then order=(plain publish); else order=(publish plain); fi
  declare -A t=()
  lag=
  for v in "${order[@]}"; do
    run "$v" "$r"
    t[$v]=$TAR
    tars[$v]="${tars[$v]:-} $TAR"
    if [ "$v" = publish ]; then lag=$LAG; lags+=("$LAG"); fi
  done
  ratios+=("$(awk -v a="${t[publish]}" -v b="${t[plain]}" 'BEGIN { printf "%.3f", a / b }')")
  echo "round $r (${order[*]}): plain ${t[plain]} s, publish ${t[publish]} s, lag $lag s"
done
# shellcheck disable=SC2086
bench_stats "tar x of $files files, plain watch (s)" ${tars[plain]}
# shellcheck disable=SC2086
bench_stats "tar x of $files files, watch --publish (s)" ${tars[publish]}
bench_stats "publish / plain" "${ratios[@]}"
echo "lag after tar's end until follow saw every file (s): ${lags[*]}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
