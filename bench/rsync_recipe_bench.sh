#!/usr/bin/env bash
# The copier's options of the documented rsync recipe (`rsync -a --from0
# --files-from=- --delete-missing-args --force` plus one of the options
# below), measured on one round: a tree of FILES small files (default 5,000
# of 4 KiB) and two large ones (default 256 MiB each), a mirror equal to it,
# then a few changes and the list of the changed paths, as `changed --all
# --names-only -0` names them:
#   - 4 small files appended to (the size differs),
#   - 3 small files rewritten in place with their size and mtime put back,
#     then chmod (the quick check of size and mtime sees nothing),
#   - 3 small files chmod only,
#   - large file 1 chmod only (content unchanged),
#   - large file 2 rewritten in place (one byte) with its mtime put back, chmod
#   (--large attrs: both large files chmod only; content: both rewritten).
# Each run copies the list onto a fresh copy of the mirror with each option
# set, alternating which goes first, and checks that the mirror then equals
# the tree (`diff -r`): "plain" (no option: what the quick check skips),
# "--ignore-times" (every listed file copied) and "--checksum" (every listed
# file of equal size read on both sides, copied when its content differs).
# Usage: bench/rsync_recipe_bench.sh [--files N] [--big-mib N] [--runs N] [--large both|attrs|content]
# Prints "option: min/median/max seconds, mirror equal: yes|no" lines. Warm
# page cache; a temporary folder under $BENCH_TMP (default /tmp) is removed
# at the end.
set -euo pipefail

files=5000 big_mib=256 runs=5 large=both
while [ $# -gt 0 ]; do
  case "$1" in
    --large) large=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --big-mib) big_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--files N] [--big-mib N] [--runs N] [--large both|attrs|content]" >&2; exit 2 ;;
  esac
done
command -v rsync > /dev/null || { echo "$0: needs rsync" >&2; exit 1; }

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-rsync-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
src=$tmp/src base=$tmp/base mirror=$tmp/mirror list=$tmp/list

python3 - "$src" "$files" <<'EOF_TREE'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(os.urandom(4096))
EOF_TREE
head -c $(( big_mib * 1024 * 1024 )) /dev/urandom > "$src/big1"
head -c $(( big_mib * 1024 * 1024 )) /dev/urandom > "$src/big2"
# The mirror was made a while ago: its times are the tree's (rsync -a).
rsync -a "$src/" "$base/"
sleep 1.1

names=()
for i in 0 1 2 3; do p=d000/f0000$i; printf more >> "$src/$p"; names+=("$p"); done
for i in 4 5 6; do
  p=d000/f0000$i
  cp -p "$src/$p" "$tmp/ref"
  printf Z | dd of="$src/$p" bs=1 seek=100 conv=notrunc status=none
  touch -r "$tmp/ref" "$src/$p"
  chmod 600 "$src/$p"
  names+=("$p")
done
for i in 7 8 9; do p=d000/f0000$i; chmod 640 "$src/$p"; names+=("$p"); done
rewrite() {
  cp -p "$src/$1" "$tmp/ref"
  printf Z | dd of="$src/$1" bs=1 seek=1000 conv=notrunc status=none
  touch -r "$tmp/ref" "$src/$1"; rm -f "$tmp/ref"
}
case $large in
  both) rewrite big2 ;;
  content) rewrite big1; rewrite big2 ;;
  attrs) ;;
  *) echo "$0: --large both|attrs|content" >&2; exit 2 ;;
esac
chmod 600 "$src/big1" "$src/big2"; names+=(big1 big2)
printf '%s\0' "${names[@]}" > "$list"

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
stats() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { printf "%.3f/%.3f/%.3f", a[1], a[int((NR + 1) / 2)], a[NR] }'; }

declare -A secs equal
options=(plain --ignore-times --checksum)
for o in "${options[@]}"; do secs[$o]=""; equal[$o]=yes; done
one() {
  local o=$1 extra=() t0 t1
  [ "$o" = plain ] || extra=("$o")
  rm -rf "$mirror"
  cp -a "$base" "$mirror"
  sync
  t0=$(now)
  rsync -a "${extra[@]}" --from0 --files-from="$list" --delete-missing-args --force "$src/" "$mirror/"
  t1=$(now)
  secs[$o]+=" $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')"
  diff -r "$src" "$mirror" > /dev/null 2>&1 || equal[$o]=no
}
for run in $(seq 1 "$runs"); do
  # Alternate the order: each option set goes first in some runs.
  order=("${options[@]}")
  for _ in $(seq 1 $(( run % ${#options[@]} ))); do order=("${order[@]:1}" "${order[0]}"); done
  for o in "${order[@]}"; do one "$o"; done
done
echo "tree: $files files of 4 KiB and 2 of $big_mib MiB (large: $large); ${#names[@]} listed; $runs runs"
for o in "${options[@]}"; do
  # shellcheck disable=SC2086
  echo "$o: $(stats ${secs[$o]}) seconds, mirror equal: ${equal[$o]}"
done
