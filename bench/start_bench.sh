#!/usr/bin/env bash
# Start-up and restart of `dccatalog watch` against their anchors, in the
# same run, on the same warm cache, the order alternating every round:
#  1. restart: the watch killed with SIGKILL, CHANGES changes made while it
#     is down (appends, mode changes, new files, removals, spread over the
#     tree), started again, until `changed --since` (T: a second between
#     the kill and the changes) answers, and the answer is checked: every
#     changed file and every folder of a new or removed one listed, nothing
#     else. Anchor: find -printf with 13 stat fields over the same tree.
#     (watchman restarts as a fresh instance that cannot say what changed:
#     it has no such figure.)
#  2. start-up without databases, until the first `changed` answers.
#     Anchors: watchman's initial crawl (a fresh server, `watch`, a query
#     that waits for the crawl; when watchman is installed) and find -printf.
# With --pin CPUS every round runs a second time with ours and its anchors
# under `taskset -c CPUS` (the watch walks on several threads, find on one:
# the pinned figure compares them on the same cores).
# The tree is the one of bench/scale_bench.sh: FILES entries, 50 empty files
# to a folder, on its own ext4 loop image in IMAGE_DIR (built once, kept).
#
# Usage: bench/start_bench.sh [--bin PATH] [--files N] [--changes N] [--rounds N]
#        [--image-dir DIR] [--pin CPUS] [--skip-restart] [--skip-startup]
# Needs root (the watch, the loop image), python3. Prints the tables of
# docs/performance.md (min / median / max), with the load and core count.
set -euo pipefail

BIN=""
FILES=1000000
CHANGES=10000
ROUNDS=5
IMAGE_DIR=/var/tmp/dccatalog-bench/scale
PIN=""
DO_RESTART=1
DO_STARTUP=1
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) BIN=$2; shift 2 ;;
    --files) FILES=$2; shift 2 ;;
    --changes) CHANGES=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --image-dir) IMAGE_DIR=$2; shift 2 ;;
    --pin) PIN=$2; shift 2 ;;
    --skip-restart) DO_RESTART=0; shift ;;
    --skip-startup) DO_STARTUP=0; shift ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "start_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
bench_find_bin start_bench.sh
bench_need_root start_bench.sh "the watch and the loop image"
BIN=$(readlink -f "$BIN")

scale_tree "$IMAGE_DIR" "$FILES" 50
MOUNTED=$SCALE_MOUNTED
WORK=$(mktemp -d /var/tmp/dccatalog-start.XXXXXX)
export DCCATALOG_STATE_DIR=$WORK/state QZ_REGISTRY_ROOT=$WORK/registry
mkdir -p "$DCCATALOG_STATE_DIR" "$QZ_REGISTRY_ROOT/DataClassification"
unset DCCATALOG_LOG_FILE || true
WATCH_PID="" WM_PID=""
cleanup() {
  [ -n "$WATCH_PID" ] && { kill -9 "$WATCH_PID" 2>/dev/null || true; wait "$WATCH_PID" 2>/dev/null || true; }
  [ -n "$WM_PID" ] && { kill -TERM "$WM_PID" 2>/dev/null || true; wait "$WM_PID" 2>/dev/null || true; }
  rm -rf "$WORK"
  [ -n "$MOUNTED" ] && umount "$MOUNTED" 2>/dev/null || true
}
trap cleanup EXIT
HAVE_WM=0; command -v watchman >/dev/null 2>&1 && HAVE_WM=1
ENTRIES=$(find "$TREE" | wc -l)
FOLDERS=$(find "$TREE" -type d | wc -l)
if [ "$(cat /proc/sys/fs/inotify/max_user_watches)" -lt "$FOLDERS" ]; then
  sysctl -q fs.inotify.max_user_watches=$(( FOLDERS * 2 ))
fi
find "$TREE" -printf '%i %s\n' > /dev/null  # inodes into the cache

DB=$WORK/db
# pinned: "taskset -c CPUS" in the pinned rounds, nothing else.
PINNED=()
far() { echo $(( $(date +%s) + 100000 )); }
start_watch() {  # log
  "${PINNED[@]}" "$BIN" watch --db "$DB" --stats-interval 0 "$TREE" 2> "$1" &
  WATCH_PID=$!
}
stop_watch() {
  kill -TERM "$WATCH_PID" 2>/dev/null || true; wait "$WATCH_PID" 2>/dev/null || true; WATCH_PID=""
}
# until_answer LOG SINCE OUT: polls until the watch has taken the request
# socket and `changed` answers (it answers after the start-up pass).
until_answer() {
  until grep -q "watching " "$1" 2>/dev/null; do
    kill -0 "$WATCH_PID" 2>/dev/null || { cat "$1" >&2; exit 1; }
    sleep 0.01
  done
  "$BIN" changed --db "$DB" --since "$2" "$TREE" > "$3"
}
run_find() {  # sets T
  local t0=$EPOCHREALTIME
  "${PINNED[@]}" find "$TREE" -printf '%p %i %m %n %U %G %s %b %A@ %T@ %C@ %y %D\n' > /dev/null
  T=$(elapsed "$t0" "$EPOCHREALTIME")
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
stats() {  # values...: "min / median / max"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%g / %g / %g", v[1], m, v[NR] }'
}
LOADS=()
note_load() { LOADS+=("$(cut -d' ' -f1 /proc/loadavg)"); }

# --- restart ---------------------------------------------------------------
# make_changes ROUND EXPECTED: the changes, and the paths `changed` must list.
make_changes() {
  python3 - "$TREE" "$CHANGES" "$1" "$2" <<'EOF'
import os, sys
root, n, rnd, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
dirs = []
for top in sorted(os.listdir(root)):
    for sub in sorted(os.listdir(os.path.join(root, top))):
        dirs.append(os.path.join(root, top, sub))
step = max(1, len(dirs) // max(1, n))
want = set()
for j in range(n):
    d = dirs[(j * step + rnd) % len(dirs)]
    kind = j % 10
    files = sorted(f for f in os.listdir(d) if f.startswith("file"))
    if kind < 6 and files:
        p = os.path.join(d, files[j % len(files)])
        with open(p, "ab") as f:
            f.write(b"x")
        want.add(p)
    elif kind < 8 and files:
        p = os.path.join(d, files[(j + 3) % len(files)])
        os.chmod(p, 0o600 if os.stat(p).st_mode & 0o777 != 0o600 else 0o640)
        want.add(p)
    elif kind == 8:
        p = os.path.join(d, "new%d_%d.dat" % (rnd, j))
        os.close(os.open(p, os.O_CREAT | os.O_WRONLY, 0o644))
        want.add(p); want.add(d)
    elif files and len(files) > 10:
        p = os.path.join(d, files[(j + 7) % len(files)])
        os.unlink(p)
        want.discard(p); want.add(d)
with open(out, "w") as f:
    for p in sorted(want):
        f.write(p + "\n")
EOF
}
# check_answer EXPECTED GOT: "right", or what is missing and what is extra.
check_answer() {
  python3 - "$1" "$2" <<'EOF'
import sys
want = set(open(sys.argv[1]).read().split("\n")) - {""}
got = set(open(sys.argv[2]).read().split("\n")) - {""}
# The tree's root and the folders above a changed folder may be listed
# too (their times did not move: nothing requires them, nothing forbids).
missing, extra = want - got, got - want
print("right" if not missing and not extra else "WRONG: %d missing, %d extra (%s)" %
      (len(missing), len(extra), ", ".join(sorted(missing | extra)[:3])))
EOF
}
RS=() RF=() RR=() RS_P=() RF_P=() RR_P=() WRONG=0
# Each round makes new names of its own (the kept tree keeps its size: as
# many files are removed as are made).
RUN=$(( $(date +%s) % 100000 * 1000 )) K=0
restart_round() {  # round; sets T
  kill -9 "$WATCH_PID"; wait "$WATCH_PID" 2>/dev/null || true; WATCH_PID=""
  sleep 1.1; local since; since=$(date +%s); sleep 1.1
  K=$(( K + 1 ))
  make_changes "$(( RUN + K ))" "$WORK/want"
  local t0=$EPOCHREALTIME
  start_watch "$WORK/restart.log"
  until_answer "$WORK/restart.log" "$since" "$WORK/got"
  T=$(elapsed "$t0" "$EPOCHREALTIME")
  local verdict; verdict=$(check_answer "$WORK/want" "$WORK/got")
  [ "$verdict" = right ] || WRONG=$(( WRONG + 1 ))
  echo "restart round $1 ${PINNED[*]}: $T s, answer $verdict; $(grep -o 'reconciled .*' "$WORK/restart.log" | head -n 1)" >&2
}
if [ $DO_RESTART = 1 ]; then
  echo "== restart: first start (full scan) of $ENTRIES entries ==" >&2
  rm -rf "$DB"
  start_watch "$WORK/first.log"
  until_answer "$WORK/first.log" 0 /dev/null
  for pin in "" ${PIN:+"$PIN"}; do
    PINNED=(); [ -n "$pin" ] && PINNED=(taskset -c "$pin")
    for r in $(seq "$ROUNDS"); do
      if [ $(( r % 2 )) = 1 ]; then run_find; f=$T; restart_round "$r"; s=$T
      else restart_round "$r"; s=$T; run_find; f=$T; fi
      note_load
      if [ -n "$pin" ]; then RS_P+=("$s"); RF_P+=("$f"); RR_P+=("$(ratio "$s" "$f")")
      else RS+=("$s"); RF+=("$f"); RR+=("$(ratio "$s" "$f")"); fi
    done
  done
  stop_watch
fi

# --- start-up ----------------------------------------------------------------
US=() UW=() UF=() URW=() URF=() US_P=() UW_P=() UF_P=() URW_P=() URF_P=()
WMD=$WORK/watchman
up_watch() {  # sets T
  rm -rf "$DB" "$DCCATALOG_STATE_DIR"; mkdir -p "$DCCATALOG_STATE_DIR"
  local t0=$EPOCHREALTIME
  start_watch "$WORK/up.log"
  until_answer "$WORK/up.log" "$(far)" /dev/null
  T=$(elapsed "$t0" "$EPOCHREALTIME")
  echo "start-up ${PINNED[*]}: $T s; $(grep -o 'full scan of .* done: .*' "$WORK/up.log" | head -n 1)" >&2
  stop_watch
}
up_watchman() {  # sets T (the server's own start is not counted)
  rm -rf "$WMD"; mkdir -p "$WMD"
  "${PINNED[@]}" watchman --foreground --sockname="$WMD/sock" --statefile="$WMD/state" --logfile="$WMD/log" \
    --pidfile="$WMD/pid" --no-save-state > /dev/null 2>&1 &
  WM_PID=$!
  for _ in $(seq 1 200); do [ -S "$WMD/sock" ] && break; sleep 0.05; done
  local t0=$EPOCHREALTIME
  watchman --sockname="$WMD/sock" watch "$TREE" > /dev/null
  echo "[\"query\", \"$TREE\", {\"expression\": [\"false\"], \"fields\": [\"name\"], \"sync_timeout\": 600000}]" |
    watchman --sockname="$WMD/sock" -j > /dev/null
  T=$(elapsed "$t0" "$EPOCHREALTIME")
  kill -TERM "$WM_PID"; wait "$WM_PID" 2>/dev/null || true; WM_PID=""
}
if [ $DO_STARTUP = 1 ]; then
  echo "== start-up without databases on $ENTRIES entries ==" >&2
  for pin in "" ${PIN:+"$PIN"}; do
    PINNED=(); [ -n "$pin" ] && PINNED=(taskset -c "$pin")
    for r in $(seq "$ROUNDS"); do
      w=n/a
      if [ $(( r % 2 )) = 1 ]; then
        up_watch; s=$T; [ $HAVE_WM = 1 ] && { up_watchman; w=$T; }; run_find; f=$T
      else
        run_find; f=$T; [ $HAVE_WM = 1 ] && { up_watchman; w=$T; }; up_watch; s=$T
      fi
      note_load
      echo "start-up round $r ${PINNED[*]}: ours $s s, watchman $w s, find $f s" >&2
      if [ -n "$pin" ]; then
        US_P+=("$s"); UF_P+=("$f"); URF_P+=("$(ratio "$s" "$f")")
        [ "$w" != n/a ] && { UW_P+=("$w"); URW_P+=("$(ratio "$s" "$w")"); }
      else
        US+=("$s"); UF+=("$f"); URF+=("$(ratio "$s" "$f")")
        [ "$w" != n/a ] && { UW+=("$w"); URW+=("$(ratio "$s" "$w")"); }
      fi
    done
  done
fi

# --- report ------------------------------------------------------------------
opt() { [ $# -gt 0 ] && stats "$@" || echo n/a; }
echo
echo "Start-up and restart ($ENTRIES entries in $FOLDERS folders on an ext4 loop image, $(nproc) cores," \
     "$(uname -r); load during the rounds $(stats "${LOADS[@]}"); min / median / max of $ROUNDS rounds)"
echo
echo "| figure | ours, s | anchor, s | ratio |"
echo "|---|---|---|---|"
if [ $DO_RESTART = 1 ]; then
  echo "| restart after SIGKILL, $CHANGES changes, until \`changed\` answers (answers right: $(( ${#RS[@]} + ${#RS_P[@]} - WRONG )) of $(( ${#RS[@]} + ${#RS_P[@]} ))) | $(stats "${RS[@]}") | find -printf $(stats "${RF[@]}") | $(stats "${RR[@]}") |"
  [ -n "$PIN" ] && echo "| the same, both on cores $PIN | $(stats "${RS_P[@]}") | find -printf $(stats "${RF_P[@]}") | $(stats "${RR_P[@]}") |"
fi
if [ $DO_STARTUP = 1 ]; then
  echo "| start-up without databases until the first answer | $(stats "${US[@]}") | watchman crawl $(opt "${UW[@]}") | $(opt "${URW[@]}") |"
  echo "| the same against find -printf | | find -printf $(stats "${UF[@]}") | $(stats "${URF[@]}") |"
  if [ -n "$PIN" ]; then
    echo "| start-up, all on cores $PIN | $(stats "${US_P[@]}") | watchman crawl $(opt "${UW_P[@]}") | $(opt "${URW_P[@]}") |"
    echo "| the same against find -printf | | find -printf $(stats "${UF_P[@]}") | $(stats "${URF_P[@]}") |"
  fi
fi
[ "$WRONG" = 0 ] || { echo "start_bench.sh: $WRONG restart answers were wrong" >&2; exit 1; }
