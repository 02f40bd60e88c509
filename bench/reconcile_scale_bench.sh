#!/usr/bin/env bash
# Scale benchmark of the reconcile pass: time and peak resident set of
# `dccatalog scan --reconcile` on an existing tree (for example a tree of
# bench/scale_bench.sh, 1M or 10M entries), against a `find -printf` walk of
# the same tree, alternating the order each round, on a warm cache. With
# --anchor-bin, the pass of that binary (an older build) is timed in the same
# rounds on the same databases. The databases are built once by a full scan
# of ours into DIR/db (kept for later runs with --keep-db). Every round first
# changes nothing: the pass then reads and compares every row and writes
# almost none, which is the restart's case after a short stop.
#
# Usage: bench/reconcile_scale_bench.sh --tree TREE [--bin PATH] [--anchor-bin PATH]
#        [--rounds 3] [--dir DIR] [--keep-db]
# Needs python3 and GNU time (/usr/bin/time). Writes only below DIR.
set -euo pipefail

BIN=""
ANCHOR=""
TREE=""
ROUNDS=3
DIR=/var/tmp/dccatalog-reconcile-scale
KEEP=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) BIN=$2; shift 2 ;;
    --anchor-bin) ANCHOR=$2; shift 2 ;;
    --tree) TREE=$2; shift 2 ;;
    --rounds) ROUNDS=$2; shift 2 ;;
    --dir) DIR=$2; shift 2 ;;
    --keep-db) KEEP=1; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "reconcile_scale_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"
bench_find_bin reconcile_scale_bench.sh
[ -d "$TREE" ] || { echo "reconcile_scale_bench.sh: --tree TREE is needed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "reconcile_scale_bench.sh: GNU time (/usr/bin/time) is needed" >&2; exit 1; }
mkdir -p "$DIR/state" "$DIR/registry/DataClassification"
export DCCATALOG_STATE_DIR=$DIR/state QZ_REGISTRY_ROOT=$DIR/registry
unset DCCATALOG_LOG_FILE || true

measure() {  # out-prefix command...: sets SECS and KB (the output of find goes to /dev/null)
  local out=$DIR/$1.out
  [ "$1" = find ] && out=/dev/null
  /usr/bin/time -f "%e %M" -o "$DIR/time.out" "${@:2}" >"$out" 2>"$DIR/$1.err" || { cat "$DIR/$1.err" >&2; return 1; }
  read -r SECS KB < "$DIR/time.out"
}
if [ $KEEP = 0 ] || [ ! -f "$DIR/db/.db.qz" ]; then
  rm -rf "$DIR/db"
  echo "full scan of $TREE ..." >&2
  measure scan "$BIN" scan --force --db "$DIR/db" "$TREE"
  echo "scan: $SECS s, $KB KiB" >&2
fi
ENTRIES=$(find "$TREE" -printf x | wc -c)
FS=(); OS=(); OK=(); AS=(); AK=()
ours() { measure ours "$BIN" scan --reconcile --db "$DIR/db" "$TREE"; OS+=("$SECS"); OK+=("$KB"); grep -h "reconciled " "$DIR/ours.out" "$DIR/ours.err" >&2 || true; }
anchor() { [ -z "$ANCHOR" ] && return 0; measure anchor "$ANCHOR" scan --reconcile --db "$DIR/db" "$TREE"; AS+=("$SECS"); AK+=("$KB"); }
walk() { measure find find "$TREE" -printf '%p %i %m %n %U %G %s %b %A@ %T@ %C@ %y %D\n'; FS+=("$SECS"); }
for r in $(seq "$ROUNDS"); do
  echo "== round $r ==" >&2
  if [ $((r % 2)) = 1 ]; then walk; ours; anchor; else anchor; ours; walk; fi
done
stats() { python3 -c "import sys,statistics; v=sorted(float(x) for x in sys.argv[1:]); print('%g / %g / %g' % (v[0], statistics.median(v), v[-1]))" "$@"; }
cat <<EOT

Reconcile pass on $ENTRIES entries ($TREE, $(nproc) cores, $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)); min / median / max of $ROUNDS rounds
| what | value |
|---|---|
| find -printf (13 fields), s | $(stats "${FS[@]}") |
| \`scan --reconcile\` (checks and pass), s | $(stats "${OS[@]}") |
| \`scan --reconcile\` peak RSS, KiB | $(stats "${OK[@]}") |
EOT
if [ -n "$ANCHOR" ]; then
  echo "| anchor \`scan --reconcile\`, s | $(stats "${AS[@]}") |"
  echo "| anchor \`scan --reconcile\` peak RSS, KiB | $(stats "${AK[@]}") |"
fi
