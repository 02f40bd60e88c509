#!/usr/bin/env bash
# The answer's contract over many cycles: runs the oracle of
# tests/test_answer_contract.cc (a copy made at T, a seeded random workload
# under `dccatalog watch` on a loop volume, the watch killed with SIGKILL at
# a random moment or stopped in order, changes while it is down, restart,
# `changed --since T --all` applied to the copy, then the copy against the
# tree, the gone paths and the letters) for CYCLES cycles per file system,
# in runs of PER cycles, each run with a seed of its own (SEED, SEED+1, ...)
# on a fresh volume. Prints one line per cycle that violates (file
# system, seed, cycle, violations, kinds), then a summary per file system: cycles run,
# checks, checks and cycles with violations, violations by kind, and the
# seeds that violated.
#
# Usage: bench/answer_oracle.sh [--test PATH] [--cycles N] [--per N] [--seed S]
#                               [--fs "ext4 xfs btrfs"] [--variant kill|orderly|live]
#                               [--keep DIR] [--log DIR] [--sync-before-stop]
#                               [--watch-args "ARGS"]
#        bench/answer_oracle.sh --summarize DIR [--fs ...] [--variant ...]
# Needs root (the watch, loop mounts in a private mount namespace), and
# mkfs.ext4, mkfs.xfs, mkfs.btrfs for the file systems asked for. --keep DIR
# keeps the answer, the listings at T and now, the violations and the
# watch's log of every check that violates; --log DIR keeps each run's
# output (default: a temporary folder, removed). The file systems run side
# by side, the runs of one file system one after another. --summarize DIR
# prints the summary of the runs kept in DIR (a --log folder) again.
# --sync-before-stop asks the watch (which commits what it applied) just
# before each kill or stop, so what a kill loses is only its last moments;
# --watch-args passes options to the watch (e.g. "--commit-seconds 1").
set -euo pipefail

TEST=""
CYCLES=200
PER=20
SEED=1
FSS="ext4 xfs btrfs"
VARIANT=kill
KEEP=""
LOG=""
SUMMARIZE=""
SYNC=0
WATCH_ARGS=""
while [ $# -gt 0 ]; do
  case "$1" in
    --test) TEST=$2; shift 2 ;;
    --cycles) CYCLES=$2; shift 2 ;;
    --per) PER=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --fs) FSS=$2; shift 2 ;;
    --variant) VARIANT=$2; shift 2 ;;
    --keep) KEEP=$2; shift 2 ;;
    --log) LOG=$2; shift 2 ;;
    --summarize) SUMMARIZE=$2; shift 2 ;;
    --sync-before-stop) SYNC=1; shift ;;
    --watch-args) WATCH_ARGS=$2; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "answer_oracle.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
HERE=$(cd "$(dirname "$0")" && pwd)
[ -n "$SUMMARIZE" ] || {
[ -n "$TEST" ] || TEST=$HERE/../build/default/tests/test_answer_contract
[ -x "$TEST" ] || { echo "answer_oracle.sh: $TEST not found (build it, or use --test)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "answer_oracle.sh: the watch and the loop mounts need root" >&2; exit 1; }
}
case "$VARIANT" in
  kill) FILTER=KilledAtRandomMoments ;;
  orderly) FILTER=OrderlyStop ;;
  live) FILTER=Live ;;
  *) echo "answer_oracle.sh: --variant is kill, orderly or live" >&2; exit 2 ;;
esac
case "$CYCLES$PER$SEED" in *[!0-9]*) echo "answer_oracle.sh: --cycles, --per and --seed are numbers" >&2; exit 2 ;; esac
[ "$PER" -gt 0 ] || PER=1
for fs in $FSS; do
  case "$fs" in ext4|xfs|btrfs) ;; *) echo "answer_oracle.sh: unknown file system $fs" >&2; exit 2 ;; esac
done

summary() {
echo
echo "summary ($VARIANT):"
for fs in $FSS; do
  cat "$LOG/$fs".*.out 2>/dev/null | awk -v fs="$fs" '
    /^oracle: fs=/ && / violations$/ {
      checks++
      seed = ""; cycle = ""
      for (i = 2; i <= NF; i++) {
        if ($i ~ /^seed=/) seed = substr($i, 6)
        if ($i ~ /^cycle=/ || $i ~ /^checkout=/) { split($i, kv, "="); cycle = kv[2] }
      }
      key = seed "/" cycle
      if (!(key in cyc)) { cyc[key] = 0; cycles++ }
      n = $(NF - 1)
      if (n > 0) { bad++; if (cyc[key] == 0) badcycles++; cyc[key] = 1; seeds[seed] = 1; total += n }
      next
    }
    /^oracle:   / {
      kind = $2; kinds[kind]++
      if (!((key, kind) in kc)) { kc[key, kind] = 1; kcycles[kind]++ }
    }
    END {
      s = ""; for (k in seeds) s = s " " k
      printf "  %s: %d cycles, %d checks; %d checks in %d cycles violate (%d violations)", fs, cycles, checks, bad, badcycles, total
      if (s != "") printf "; seeds:%s", s
      printf "\n"
      for (k in kinds) printf "    %-20s %6d violations in %4d cycles\n", k, kinds[k], kcycles[k]
    }'
done
}

if [ -n "$SUMMARIZE" ]; then LOG=$SUMMARIZE; summary; exit 0; fi

OWNLOG=""
if [ -z "$LOG" ]; then LOG=$(mktemp -d); OWNLOG=$LOG; fi
mkdir -p "$LOG"
[ -z "$KEEP" ] || mkdir -p "$KEEP"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "$OWNLOG" ] || rm -rf "$OWNLOG"
}
trap cleanup EXIT

# One file system's runs, one after another; each run's output in
# LOG/<fs>.<seed>.out.
runs_of() {
  local fs=$1 left=$CYCLES seed=$SEED n
  while [ "$left" -gt 0 ]; do
    n=$(( left < PER ? left : PER ))
    env DCCATALOG_ORACLE_CYCLES="$n" DCCATALOG_ORACLE_SEED="$seed" ${KEEP:+DCCATALOG_ORACLE_KEEP="$KEEP"} \
      DCCATALOG_ORACLE_SYNC_BEFORE_STOP="$SYNC" DCCATALOG_ORACLE_WATCH_ARGS="$WATCH_ARGS" \
      "$TEST" --gtest_filter="FileSystems/AnswerContractTest.$FILTER/$fs" >"$LOG/$fs.$seed.out" 2>&1 || true
    # One line per cycle that violates: its checks (one per copy still
    # kept, T of this cycle and of the two before) and the kinds.
    awk -v fs="$fs" -v seed="$seed" '
      /^oracle: fs=/ && / violations$/ {
        cycle = ""
        for (i = 2; i <= NF; i++) if ($i ~ /^cycle=/ || $i ~ /^checkout=/) { split($i, kv, "="); cycle = kv[2] }
        if (cycle != last && last != "") flush()
        last = cycle; checks++; if ($(NF - 1) > 0) bad++; n += $(NF - 1); next
      }
      /^oracle:   / { kinds[$2]++ }
      function flush(   k, t) {
        if (n > 0) {
          t = ""; for (k in kinds) t = t " " k "=" kinds[k]
          printf "fs=%s seed=%s cycle=%s: %d violations in %d of %d checks:%s\n", fs, seed, last, n, bad, checks, t
        }
        n = 0; bad = 0; checks = 0; split("", kinds)
      }
      END { if (last != "") flush() }' "$LOG/$fs.$seed.out"
    if grep -q 'Failure' "$LOG/$fs.$seed.out" && ! grep -q '^oracle: ' "$LOG/$fs.$seed.out"; then
      echo "fs=$fs seed=$seed: the run failed before any check:"
      grep -A3 'Failure' "$LOG/$fs.$seed.out" | head -8
    fi
    left=$(( left - n )); seed=$(( seed + 1 ))
  done
}

echo "answer_oracle: $VARIANT, $CYCLES cycles per file system ($FSS), runs of $PER from seed $SEED" \
  "${WATCH_ARGS:+(watch: $WATCH_ARGS) }$([ "$SYNC" = 1 ] && echo '(a query before each stop)')"
for fs in $FSS; do runs_of "$fs" & PIDS+=($!); done
wait "${PIDS[@]}" || true
PIDS=()

summary
