#!/usr/bin/env bash
# Benchmark of `dccatalog service` answering beside stuck clients, with two
# ext4 loop volumes in a private mount namespace (needs root). Volume 1
# holds BASE files and 2,500 files with long names (its `changed` answer is
# far larger than what a connection buffers), volume 2 BASE files. Per round
# and volume, `changed --since 0` is timed REPS times unloaded (the anchor)
# and REPS times with a crowd on volume 1's socket: 32 connections that
# send nothing and 32 that ask about volume 1 and never read the answer (a
# client stopped in the middle of one); unloaded and loaded alternate which
# comes first from round to round. Prints "figure: min / median / max" per
# figure over every timing, and the loaded minus unloaded medians (the
# answer should come within its unloaded time plus 1 s).
# Usage: bench/service_clients_bench.sh [--base N] [--rounds N] [--reps N]
set -euo pipefail
cd "$(dirname "$0")/.."
HERE=$(pwd)/bench
. "$HERE/lib.sh"

base=20000 rounds=3 reps=5
while [ $# -gt 0 ]; do
  case "$1" in
    --base) base=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    *) echo "usage: $0 [--base N] [--rounds N] [--reps N]" >&2; exit 2 ;;
  esac
done
bench_need_root "$0" "fanotify marks, loop mounts"

bench_in_namespace "$0" --base "$base" --rounds "$rounds" --reps "$reps"

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-clients-bench.XXXXXX")
svc="" crowd=""
cleanup() {
  [ -z "$crowd" ] || { kill "$crowd" 2>/dev/null || true; wait "$crowd" 2>/dev/null || true; }
  [ -z "$svc" ] || { kill -TERM "$svc" 2>/dev/null || true; wait "$svc" 2>/dev/null || true; }
  for m in "$tmp"/vol*; do umount -l "$m" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
bench_detach_volumes

bench_state_env "$tmp"

for v in vol1 vol2; do
  truncate -s 1G "$tmp/$v.img"
  mkfs.ext4 -q -F -N $(( base + 10000 )) "$tmp/$v.img"
  mkdir -p "$tmp/$v"
  mount -o loop,noatime "$tmp/$v.img" "$tmp/$v"
  make_tree "$tmp/$v/base" "$base"
done
python3 - "$tmp/vol1/long" <<'EOF_LONG'
import os, sys
os.makedirs(sys.argv[1])
for i in range(2500):
    os.close(os.open(os.path.join(sys.argv[1], "n" * 150 + str(i)), os.O_CREAT | os.O_WRONLY, 0o644))
EOF_LONG

"$bin" service --stats-interval 0 2> "$tmp/service.log" &
svc=$!
for _ in $(seq 600); do
  [ "$(grep -c ' watched ' "$DCCATALOG_STATE_DIR/service/status" 2>/dev/null || true)" = 2 ] && break
  kill -0 "$svc" 2>/dev/null || { cat "$tmp/service.log" >&2; exit 1; }
  sleep 0.1
done
db1=$("$bin" volumes list | awk -F'\t' -v m="$tmp/vol1" '$1 == m { print $7 }')
[ -n "$db1" ] || { echo "$0: no database folder for $tmp/vol1" >&2; "$bin" volumes list >&2; exit 1; }

# The crowd: runs until its stdin closes; says "ready" once connected.
cat > "$tmp/crowd.py" <<'EOF_CROWD'
import os, socket, sys
state, db, root = sys.argv[1:4]
h = 1469598103934665603  # the offset platform/SysUtil.h uses
for b in db.encode():
    h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
path = "%s/run/watch-%016x.sock" % (state, h)
req = b"".join(a.encode() + b"\0" for a in ["changed", "--since", "0", root])
socks = []
for i in range(64):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    if i >= 32:
        cwd = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
        socket.send_fds(s, [req], [cwd])
        os.close(cwd)
        s.shutdown(socket.SHUT_WR)
    socks.append(s)
print("ready", flush=True)
sys.stdin.read()
EOF_CROWD
start_crowd() {
  coproc CROWD { python3 "$tmp/crowd.py" "$DCCATALOG_STATE_DIR" "$db1" "$tmp/vol1"; }
  crowd=$CROWD_PID
  read -r line <&"${CROWD[0]}"
  [ "$line" = ready ] || { echo "$0: the crowd could not connect" >&2; exit 1; }
}
stop_crowd() { eval "exec ${CROWD[1]}>&-"; wait "$crowd" 2>/dev/null || true; crowd=""; }

time_changed() {  # time_changed VOLUME: seconds of one `changed --since 0`
  local t0 t1
  t0=$(now)
  "$bin" changed --since 0 "$tmp/$1" > /dev/null
  t1=$(now)
  elapsed "$t0" "$t1"
}

declare -A unloaded loaded
measure() {  # measure KIND: REPS timings per volume into unloaded or loaded
  local v r
  for v in vol1 vol2; do
    for r in $(seq "$reps"); do
      if [ "$1" = loaded ]; then loaded[$v]+=" $(time_changed "$v")"; else unloaded[$v]+=" $(time_changed "$v")"; fi
    done
  done
}

for round in $(seq "$rounds"); do
  if [ $(( round % 2 )) = 1 ]; then
    measure unloaded; start_crowd; measure loaded; stop_crowd
  else
    start_crowd; measure loaded; stop_crowd; measure unloaded
  fi
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "rounds: $rounds x $reps; volumes of $base files (volume 1 also 2,500 long names); crowd: 32 silent + 32 not reading, on volume 1"
for v in vol1 vol2; do
  # shellcheck disable=SC2086
  bench_stats "changed $v unloaded s" ${unloaded[$v]}
  # shellcheck disable=SC2086
  bench_stats "changed $v beside the crowd s" ${loaded[$v]}
  # shellcheck disable=SC2086
  echo "changed $v median loaded - unloaded s: $(awk -v a="$(median ${loaded[$v]})" -v b="$(median ${unloaded[$v]})" 'BEGIN { printf "%.3f", a - b }')"
done
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
