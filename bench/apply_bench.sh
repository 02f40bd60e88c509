#!/usr/bin/env bash
# Journal application of a real recorded watch journal (needs root):
#  1. A tree of FILES small files (default 100,000) on an ext4 volume of its
#     own (a loop image mounted in a private mount namespace, so nothing but
#     the workload writes to the watched file system) is scanned, and the
#     catalogue is kept as the snapshot.
#  2. `dccatalog watch` runs on the tree with its database thread held (the
#     test seam), so every record stays in its journal buffer, while a
#     workload runs: tar x of FILES/4 files into a new folder, chmod of
#     FILES/20 files, rm of FILES/8 and ln of FILES/22 (about the watch's mix:
#     SETATTR 50 %, CREATE 31 %, REMOVE 14 %, LINK 5 %). The watch is stopped
#     with --drain-seconds 0 and saves the records to swap files, which are
#     joined in order into one journal.
#  3. ROUNDS rounds (default 5), the order of the variants turned round each
#     round: `dccatalog apply` of the journal to a fresh copy of the snapshot,
#     the anchor (bench_apply_bare: the same row changes with bare prepared
#     statements, one transaction per database), ours with the change store
#     off (nostore: the FILES and FIDS work alone, what the anchor does) and,
#     with --compare BIN, another build's `dccatalog apply`. Whole-process wall time, records/s
#     min / median / max, and the median of the rounds' ratios.
#  4. End checks: every FILES column but TIME and every FIDS column of ours
#     against the anchor's, every column against nostore's and the other
#     build's (the change store's rows too against the other build; TIME
#     where neither wrote the current time), and `verify` of ours against the
#     disk.
# Usage: bench/apply_bench.sh [--files N] [--rounds N] [--compare BIN] [--bare BIN] [--bin BIN] [--keep DIR]
# --keep DIR keeps the journal and the snapshot there (journal.swap, snap/),
# for profiling one side alone.
# Prints one "figure: value" line per result. Uses a temporary folder under
# $BENCH_TMP (default /tmp), removed at the end.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib.sh"

files=100000 rounds=5 cmp_bin= bare= BIN= keep=
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --compare) cmp_bin=$(readlink -f "$2"); shift 2 ;;
    --bare) bare=$(readlink -f "$2"); shift 2 ;;
    --bin) BIN=$(readlink -f "$2"); shift 2 ;;
    --keep) keep=$(readlink -f "$2"); shift 2 ;;
    *) echo "usage: $0 [--files N] [--rounds N] [--compare BIN] [--bare BIN] [--bin BIN] [--keep DIR]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then echo "$0: needs root (fanotify marks, a loop mount)" >&2; exit 1; fi
# The loop mount lives in a namespace of this run only.
if [ -z "${APPLY_BENCH_NS:-}" ]; then
  APPLY_BENCH_NS=1 exec unshare -m --propagation private "$0" "${args[@]}"
fi
bench_find_bin apply_bench
[ -n "$bare" ] || bare=$HERE/../build/default/bench/bench_apply_bare
[ -x "$bare" ] || { echo "apply_bench: $bare not found (build bench_apply_bare or use --bare)" >&2; exit 1; }

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-apply-bench.XXXXXX")
export DCCATALOG_STATE_DIR="$tmp/state" QZ_REGISTRY_ROOT="$tmp/registry"
mkdir -p "$DCCATALOG_STATE_DIR" "$QZ_REGISTRY_ROOT" "$tmp/vol"
watch_pid=
cleanup() {
  [ -z "$watch_pid" ] || { kill -TERM "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; }
  umount "$tmp/vol" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

truncate -s $(( files / 1000 * 12 + 256 ))M "$tmp/vol.img"
mkfs.ext4 -q -N $(( files * 3 + 10000 )) "$tmp/vol.img"
mount -o loop "$tmp/vol.img" "$tmp/vol"
root=$tmp/vol/root

echo "== tree of $files files, scan"
make_tree "$root" "$files"
make_tree "$tmp/src" $(( files / 4 ))
tar cf "$tmp/new.tar" -C "$tmp/src" .
rm -rf "$tmp/src"
"$BIN" scan --db "$tmp/db" "$root" | head -n 1
cp -a "$tmp/db" "$tmp/snap"

echo "== recording the watch's journal"
touch "$tmp/hold"
DCCATALOG_WATCH_TEST_SEAMS=$tmp/hold "$BIN" watch --db "$tmp/db" --drain-seconds 0 --stats-interval 0 "$root" \
  2> "$tmp/watch.log" &
watch_pid=$!
for _ in $(seq 1 600); do
  grep -q "watching " "$tmp/watch.log" 2>/dev/null && break
  kill -0 "$watch_pid" 2>/dev/null || { cat "$tmp/watch.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "watching " "$tmp/watch.log" || { echo "apply_bench: the watch did not start" >&2; exit 1; }
mkdir "$root/new" "$root/links"
tar xf "$tmp/new.tar" -C "$root/new"
python3 - "$root" "$files" <<'EOF'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
old = [os.path.join(root, "d%04d" % (i // 1000), "f%06d" % i) for i in range(n)]
for p in old[0:n // 20]:
    os.chmod(p, 0o600)
for p in old[n // 2:n // 2 + n // 8]:
    os.unlink(p)
for i, p in enumerate(old[n - n // 22:]):
    os.link(p, os.path.join(root, "links", "l%06d" % i))
EOF
# The watch's end reads what the kernel still holds before it saves.
sync
kill -TERM "$watch_pid"; wait "$watch_pid" || true; watch_pid=
tail -n 2 "$tmp/watch.log"
buf=$(ls -d "$DCCATALOG_STATE_DIR"/watch/*/buffer)
journal=$tmp/journal.swap
: > "$journal"
for f in $(ls "$buf" | grep '^swap\.[0-9]*$' | sort -t. -k2 -n); do cat "$buf/$f" >> "$journal"; done
echo "journal: $(stat -c %s "$journal") bytes; $("$BIN" dump "$journal" | awk '/^cmd\./ { n[$2]++ } END { for (c in n) printf "%s %d, ", c, n[c] }')"

if [ -n "$keep" ]; then mkdir -p "$keep"; cp "$journal" "$keep/"; rm -rf "$keep/snap"; cp -a "$tmp/snap" "$keep/snap"; fi

# run_one VARIANT DB: applies the journal to DB; sets SECS and N (records).
run_one() {
  local t0 t1 out
  t0=$(now)
  case "$1" in
    ours) out=$("$BIN" apply --db "$2" "$root" "$journal" 2>/dev/null) ;;
    nostore) out=$(QZ_REGISTRY_ROOT=$tmp/registry-nostore "$BIN" apply --db "$2" "$root" "$journal" 2>/dev/null) ;;
    old) out=$("$cmp_bin" apply --db "$2" "$root" "$journal" 2>/dev/null) ;;
    bare) out=$("$bare" "$2" "$journal") ;;
  esac
  t1=$(now)
  SECS=$(elapsed "$t0" "$t1")
  N=$(echo "$out" | awk '{ print $2 + 0 }')
}

# nostore: ours with the change store off (nChangeRetentionDays=0), which
# leaves the FILES and FIDS work alone, the part the anchor does.
mkdir -p "$tmp/registry-nostore"
printf '[DataClassification]\nnChangeRetentionDays=0\n' > "$tmp/registry-nostore/settings.ini"
variants=(ours nostore bare)
[ -z "$cmp_bin" ] || variants=(ours nostore old bare)
declare -A rates
ratios=() nsratios=() oldratios=()
T0=$(date +%s)
for r in $(seq 1 "$rounds"); do
  order=("${variants[@]}")
  if [ $(( r % 2 )) = 0 ]; then order=(); for (( i=${#variants[@]}-1; i>=0; i-- )); do order+=("${variants[$i]}"); done; fi
  declare -A rate=()
  for v in "${order[@]}"; do
    rm -rf "$tmp/run-$v"; cp -a "$tmp/snap" "$tmp/run-$v"; sync
    run_one "$v" "$tmp/run-$v"
    rate[$v]=$(awk -v n="$N" -v s="$SECS" 'BEGIN { printf "%.0f", n / s }')
    rates[$v]="${rates[$v]:-} ${rate[$v]}"
  done
  ratios+=("$(awk -v a="${rate[ours]}" -v b="${rate[bare]}" 'BEGIN { printf "%.3f", a / b }')")
  nsratios+=("$(awk -v a="${rate[nostore]}" -v b="${rate[bare]}" 'BEGIN { printf "%.3f", a / b }')")
  [ -z "$cmp_bin" ] || oldratios+=("$(awk -v a="${rate[old]}" -v b="${rate[bare]}" 'BEGIN { printf "%.3f", a / b }')")
  echo "round $r ($(echo "${order[@]}")): $(for v in "${variants[@]}"; do printf '%s %s/s  ' "$v" "${rate[$v]}"; done)records $N"
done

# stats NAME V...: "NAME: min / median / max" over the values.
stats() {
  local name=$1; shift
  printf '%s\n' "$@" | sort -g | awk -v n="$name" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s: %g / %g / %g (min / median / max of %d)\n", n, v[1], m, v[NR], NR }'
}
for v in "${variants[@]}"; do
  # shellcheck disable=SC2086
  stats "records/s $v" ${rates[$v]}
done
stats "ours / bare" "${ratios[@]}"
stats "nostore / bare" "${nsratios[@]}"
[ -z "$cmp_bin" ] || stats "old / bare" "${oldratios[@]}"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

dump() { dump_catalogue "$1" "$2" "$T0" "${3:-}"; }
if cmp -s <(dump "$tmp/run-ours" none) <(dump "$tmp/run-bare" none) &&
   cmp -s <(dump "$tmp/run-ours" now) <(dump "$tmp/run-nostore" now); then
  echo "rows, ours against the anchor: the same (every column but TIME; nostore: every column)"
else
  echo "rows, ours against the anchor: DIFFERENT"
fi
if [ -n "$cmp_bin" ]; then
  if cmp -s <(dump "$tmp/run-ours" now store) <(dump "$tmp/run-old" now store); then
    echo "rows, ours against $cmp_bin: the same (every column, the change store's too; TIME where neither wrote the current time)"
  else
    echo "rows, ours against $cmp_bin: DIFFERENT"
  fi
fi
if "$BIN" verify --db "$tmp/run-ours" "$root" > "$tmp/verify.out" 2>&1; then
  echo "verify of ours against the disk: clean"
else
  echo "verify of ours against the disk: $(tail -n 1 "$tmp/verify.out")"
  grep -v "^dccatalog: verify: databases" "$tmp/verify.out" | head -n 8
fi
