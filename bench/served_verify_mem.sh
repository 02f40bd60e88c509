#!/usr/bin/env bash
# Memory of `dccatalog service` across verify requests, on one ext4 loop
# volume of FILES files in a private mount namespace (needs root). Per
# binary (this build's, and with --anchor another, such as main's before
# verify ran in a child; the order alternates by round): the service
# started and waited for until its volume is watched, its RSS before the
# first request, REQUESTS `verify --quiet MOUNTPOINT` through it one after
# the other (each must end clean), its RSS after each, and its high-water
# mark (VmHWM) at the end. Prints one table row per binary and round, and
# "growth" (RSS after the last request minus RSS before) min / median / max.
# Usage: bench/served_verify_mem.sh [--files N] [--requests N] [--rounds N]
#                                   [--anchor PATH]
set -euo pipefail
cd "$(dirname "$0")/.."
HERE=$(pwd)/bench
. "$HERE/lib.sh"

files=500000 requests=5 rounds=2 anchor=""
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --requests) requests=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --anchor) anchor=$(readlink -f "$2"); shift 2 ;;
    *) echo "usage: $0 [--files N] [--requests N] [--rounds N] [--anchor PATH]" >&2; exit 2 ;;
  esac
done
bench_need_root "$0" "fanotify marks, loop mounts"
args=(--files "$files" --requests "$requests" --rounds "$rounds")
[ -z "$anchor" ] || args+=(--anchor "$anchor")
bench_in_namespace "$0" "${args[@]}"

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-verify-mem.XXXXXX")
svc=""
cleanup() {
  [ -z "$svc" ] || { kill -KILL "$svc" 2>/dev/null || true; wait "$svc" 2>/dev/null || true; }
  umount -l "$tmp/vol" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
bench_detach_volumes

bench_state_env "$tmp"
truncate -s $(( files * 5120 + 512 * 1024 * 1024 )) "$tmp/vol.img"
mkfs.ext4 -q -F -N $(( files + files / 10 + 1000 )) "$tmp/vol.img"
mkdir -p "$tmp/vol"
mount -o loop,noatime "$tmp/vol.img" "$tmp/vol"
make_tree "$tmp/vol/tree" "$files"

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
kib() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }

run=0
growth_ours=() growth_anchor=()
echo "| binary | round | RSS before MiB | RSS after each request MiB | high-water MiB | growth MiB |"
echo "|---|---|---|---|---|---|"
measure() {  # measure NAME BINARY ROUND
  local name=$1 b=$2 r=$3 before after list="" hwm i
  run=$(( run + 1 ))
  "$b" service --stats-interval 0 2> "$tmp/service.$run.log" &
  svc=$!
  for _ in $(seq 12000); do
    grep -q ' watched ' "$DCCATALOG_STATE_DIR/service/status" 2>/dev/null && break
    kill -0 "$svc" 2>/dev/null || { cat "$tmp/service.$run.log" >&2; exit 1; }
    sleep 0.05
  done
  grep -q ' watched ' "$DCCATALOG_STATE_DIR/service/status" || { echo "$0: never watched" >&2; exit 1; }
  before=$(kib "$svc" VmRSS)
  for i in $(seq "$requests"); do
    "$b" verify --quiet "$tmp/vol" > "$tmp/verify.out" 2>&1 ||
      { echo "$0: verify through the service did not end clean:" >&2; cat "$tmp/verify.out" >&2; exit 1; }
    after=$(kib "$svc" VmRSS)
    list="$list $(mib "$after")"
  done
  hwm=$(kib "$svc" VmHWM)
  kill -TERM "$svc"; wait "$svc" || true; svc=""
  rm -f "$DCCATALOG_STATE_DIR/service/status"
  local g
  g=$(mib $(( after - before )))
  echo "| $name | $r | $(mib "$before") |$list | $(mib "$hwm") | $g |"
  if [ "$name" = this ]; then growth_ours+=("$g"); else growth_anchor+=("$g"); fi
}

for r in $(seq "$rounds"); do
  if [ -z "$anchor" ] || [ $(( r % 2 )) = 1 ]; then
    measure this "$bin" "$r"
    [ -z "$anchor" ] || measure anchor "$anchor" "$r"
  else
    measure anchor "$anchor" "$r"
    measure this "$bin" "$r"
  fi
done
echo
echo "one volume of $files files, $requests verify requests per service run, $rounds rounds"
bench_stats "growth MiB (this build)" "${growth_ours[@]}"
[ -z "$anchor" ] || bench_stats "growth MiB (anchor $anchor)" "${growth_anchor[@]}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
