#!/usr/bin/env bash
# Scan and changed benchmark of the dccatalog host tool.
#
# Builds a tree of FILES empty files (about 50 per folder) and, in the same
# run and on the same warm cache, times:
#   - `dccatalog scan` against `find TREE -printf` with a dozen stat fields,
#     plocate's `updatedb` over the same tree and a watchman initial crawl;
#   - the peak memory of the scan against plocate updatedb's;
#   - `dccatalog changed` with CHANGED changed files against `find TREE -newer`.
# The changes reach the catalogue the way a driver's would: as FLR_JRN_SETATTR
# records (size and times of each touched file) applied with `dccatalog apply`.
#
# Usage: bench/scan_bench.sh [--bin PATH] [--files N] [--changed N] [--dir DIR] [--keep]
# Needs: python3, GNU time (/usr/bin/time); plocate and watchman are installed
# with apt-get when missing and running as root (otherwise those rows are
# skipped). Prints every figure and ratio; writes nothing outside DIR.
set -euo pipefail

BIN=""
FILES=1000000
CHANGED=10000
DIR=/var/tmp/dccatalog-bench
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) BIN=$2; shift 2 ;;
    --files) FILES=$2; shift 2 ;;
    --changed) CHANGED=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "scan_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
bench_find_bin scan_bench.sh "$HERE/../build/tool/tools/dccatalog"
bench_need_time scan_bench.sh

need_pkg() {  # command package
  if ! command -v "$1" >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
      echo "installing $2 ..." >&2
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$2" >/dev/null 2>&1 ||
        { apt-get update -q >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$2" >/dev/null 2>&1; } || true
    fi
  fi
  command -v "$1" >/dev/null 2>&1
}
HAVE_UPDATEDB=0; need_pkg plocate plocate && [ -x /usr/sbin/updatedb.plocate ] && HAVE_UPDATEDB=1 || true
if [ $HAVE_UPDATEDB = 0 ] && command -v updatedb >/dev/null && updatedb --help 2>&1 | grep -q plocate; then HAVE_UPDATEDB=1; fi
UPDATEDB=/usr/sbin/updatedb.plocate; [ -x $UPDATEDB ] || UPDATEDB=$(command -v updatedb || true)
HAVE_WATCHMAN=0; need_pkg watchman watchman && HAVE_WATCHMAN=1 || true

TREE=$DIR/tree
WORK=$DIR/work
mkdir -p "$DIR"
rm -rf "$WORK"; mkdir -p "$WORK/state" "$WORK/registry"
export DCCATALOG_STATE_DIR=$WORK/state QZ_REGISTRY_ROOT=$WORK/registry
unset DCCATALOG_LOG_FILE || true

# --- the tree ---------------------------------------------------------------
PER=50
FOLDERS=$(( (FILES + PER - 1) / PER ))
if [ ! -f "$DIR/tree.done.$FILES" ]; then
  echo "building $FILES files in $FOLDERS folders under $TREE ..." >&2
  rm -rf "$TREE" "$DIR"/tree.done.*
  build_tree "$TREE" "$FILES" "$PER"
  touch "$DIR/tree.done.$FILES"
fi
ENTRIES=$(( FILES + FOLDERS + $(ls "$TREE" | wc -l) + 1 ))

# Runs a command under GNU time; sets SECS and KB (peak resident set).
measure() {
  local out=$WORK/time.out
  /usr/bin/time -f "%e %M" -o "$out" "$@" >/dev/null 2>"$WORK/cmd.err" || { cat "$WORK/cmd.err" >&2; return 1; }
  read -r SECS KB < "$out"
}
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b) if b>0 else 'n/a')" "$1" "$2"; }
best_of() {  # n command...: best wall time in BEST
  local n=$1; shift; BEST=""
  for _ in $(seq "$n"); do
    local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    local d; d=$(python3 -c "print('%.4f' % ($e-$s))")
    if [ -z "$BEST" ] || python3 -c "import sys; sys.exit(0 if $d < $BEST else 1)"; then BEST=$d; fi
  done
}

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
# Warm the cache once so that every tool below sees the same memory state.
find "$TREE" -printf '' >/dev/null

echo "== scan of $ENTRIES entries ($FILES files, $FOLDERS folders) ==" >&2
measure find "$TREE" -printf '%p %i %m %n %U %G %s %b %A@ %T@ %C@ %y %D\n'
FIND_S=$SECS; FIND_KB=$KB
measure "$BIN" scan --force --db "$WORK/db" "$TREE"
SCAN_S=$SECS; SCAN_KB=$KB
"$BIN" scan --force --json --db "$WORK/db" "$TREE" > "$WORK/scan.json" 2>/dev/null
measure "$BIN" scan --force --one-thread --db "$WORK/db" "$TREE"
SCAN1_S=$SECS; SCAN1_KB=$KB
measure "$BIN" scan --force --cache-mib 0 --db "$WORK/db" "$TREE"
SCAN64_S=$SECS; SCAN64_KB=$KB
"$BIN" scan --force --db "$WORK/db" "$TREE" >/dev/null 2>&1
DB_BYTES=$(( $(stat -c %s "$WORK/db/.db.qz") + $(stat -c %s "$WORK/db/.fid.qz") ))

UPD_S=n/a; UPD_KB=n/a
if [ $HAVE_UPDATEDB = 1 ]; then
  measure "$UPDATEDB" -U "$TREE" -o "$WORK/plocate.db" -l 0 --prunepaths "" --prunefs "" --prunenames "" \
    && { UPD_S=$SECS; UPD_KB=$KB; } || true
fi

WM_S=n/a
if [ $HAVE_WATCHMAN = 1 ]; then
  WMDIR=$WORK/watchman; mkdir -p "$WMDIR"
  wm() { watchman --no-save-state --sockname="$WMDIR/sock" --logfile="$WMDIR/log" --statefile="$WMDIR/state" "$@"; }
  wm shutdown-server >/dev/null 2>&1 || true
  wm get-sockname >/dev/null 2>&1 || true   # starts the server
  s=$(date +%s.%N)
  # The query waits until the initial crawl has settled.
  if wm watch "$TREE" >/dev/null 2>&1 &&
     wm -- query "$TREE" '{"expression":["false"],"fields":["name"],"sync_timeout":600000}' >/dev/null 2>&1; then
    e=$(date +%s.%N); WM_S=$(python3 -c "print('%.2f' % ($e-$s))")
  fi
  wm watch-del "$TREE" >/dev/null 2>&1 || true
  wm shutdown-server >/dev/null 2>&1 || true
fi

# --- changed ----------------------------------------------------------------
echo "== changed with $CHANGED changed files ==" >&2
sleep 2
REF=$WORK/ref; touch "$REF"; SINCE=$(stat -c %Y "$REF"); sleep 1
# The j-th change goes to folder j modulo the folders.
python3 "$HERE/scale_changes.py" "$TREE" "$CHANGED" "$WORK/changes.swap" /dev/null "$PER" 1
measure "$BIN" apply "$TREE" "$WORK/changes.swap" --db "$WORK/db"
APPLY_S=$SECS
N_DCC=$("$BIN" changed --since "$SINCE" --db "$WORK/db" "$TREE" | wc -l)
N_FIND=$(find "$TREE" -newer "$REF" -type f | wc -l)
best_of 3 "$BIN" changed --since "$SINCE" --db "$WORK/db" "$TREE"; CH_S=$BEST
best_of 3 find "$TREE" -newer "$REF"; FN_S=$BEST

# --- report -----------------------------------------------------------------
cat <<EOF

Scan and changed ($ENTRIES entries, $FOLDERS folders, $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg))
| what | seconds | peak RSS (KiB) |
|---|---|---|
| find -printf (13 fields) | $FIND_S | $FIND_KB |
| dccatalog scan (two threads) | $SCAN_S | $SCAN_KB |
| dccatalog scan --one-thread | $SCAN1_S | $SCAN1_KB |
| dccatalog scan --cache-mib 0 (library's 64 MiB caches) | $SCAN64_S | $SCAN64_KB |
| plocate updatedb | $UPD_S | $UPD_KB |
| watchman initial crawl | $WM_S | - |
| dccatalog apply ($CHANGED SETATTR records) | $APPLY_S | - |
| dccatalog changed ($N_DCC paths) | $CH_S | - |
| find -newer ($N_FIND files) | $FN_S | - |

database size: $DB_BYTES bytes ($(python3 -c "print('%.0f' % ($DB_BYTES/$ENTRIES))") bytes per entry)
scan / find walk:          $(ratio "$SCAN_S" "$FIND_S")   (target <= 1.5)
scan / watchman crawl:     $( [ "$WM_S" = n/a ] && echo n/a || ratio "$SCAN_S" "$WM_S")   (target < 1)
scan RSS / updatedb RSS:   $( [ "$UPD_KB" = n/a ] && echo n/a || ratio "$SCAN_KB" "$UPD_KB")   (target <= 1)
find -newer / changed:     $(ratio "$FN_S" "$CH_S")   (target >= 10)
scan summary: $(cat "$WORK/scan.json")
EOF
if [ $KEEP = 0 ]; then rm -rf "$WORK"; fi
