#!/usr/bin/env bash
# Benchmarks of `dccatalog watch` (needs root):
#  1. `tar x` of an archive of FILES small files (default 100,000) into a
#     watched ROOT, ROUNDS times (default 5), each round one unwatched and
#     one watched extraction, their order alternating: tar's wall and CPU
#     time watched versus unwatched, the time from tar's exit until the
#     catalogue has applied the last record (a `changed` request, which the
#     watch answers only after applying every event so far), and whether any
#     event was lost (entry count and `verify`, every round).
#  2. Steady resident memory of the watch on a tree of BIG files (default
#     1,000,000) against watchman's on the same tree in the same run
#     (watchman is installed with apt-get when missing).
# Usage: bench/watch_bench.sh [--files N] [--big N] [--rounds N] [--compare BIN] [--bare] [--tree DIR]
#        [--image-dir DIR] [--changed N] [--skip-tar] [--skip-memory] [--skip-startup]
#  3. Start-up of the watch on the BIG tree until it answers (no databases
#     yet: a full scan, then a `changed` request) against watchman's initial
#     crawl (`watch` and a query), alternating, ROUNDS times each, every
#     round ending with `verify` of the running watch; then `changed` for
#     CHANGED (default 10,000) touched files of the tree, asked of the
#     running watch (against watchman's since-query, which first syncs with
#     the tree through a cookie file in its root) and of the databases alone
#     (watch stopped; against the same query without the sync, which would
#     change the root under the stopped watch), alternating, every round
#     ending with `verify`; and `changed` with nothing to list (the fixed
#     cost of a run). --tree DIR uses an existing tree instead of building
#     BIG files (only the touched files' times change); --image-dir DIR the
#     BIG-entry tree of bench/scale_bench.sh on its ext4 loop image in DIR
#     (built there once and kept, mounted for the run), where no other work
#     on the machine touches the volume the watch marks.
# --compare BIN adds, in every round, a watched extraction with another
# build of dccatalog (an earlier version), in the same alternating order.
# --bare adds, in every round, an extraction watched by a bare reader: the
# same fanotify group, mark and events as the watch's, read every 5 ms and
# thrown away. It shows what the kernel's own work for these events costs
# the writer, which no reader can take away; the rest is the watch's.
# Prints one "figure: value" line per result. Uses a temporary folder under
# $BENCH_TMP (default /tmp), removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

files=100000 big=1000000 rounds=5 do_tar=1 do_mem=1 do_start=1 cmp_bin= tree= changed=10000 bare=0 image_dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files=$2; shift 2 ;;
    --big) big=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --compare) cmp_bin=$(readlink -f "$2"); shift 2 ;;
    --bare) bare=1; shift ;;
    --skip-tar) do_tar=0; shift ;;
    --skip-memory) do_mem=0; shift ;;
    --skip-startup) do_start=0; shift ;;
    --tree) tree=$(readlink -f "$2"); shift 2 ;;
    --image-dir) image_dir=$(readlink -f "$2"); shift 2 ;;
    --changed) changed=$2; shift 2 ;;
    *) echo "usage: $0 [--files N] [--big N] [--rounds N] [--compare BIN] [--bare] [--tree DIR] [--image-dir DIR] [--changed N] [--skip-tar] [--skip-memory] [--skip-startup]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then echo "$0: needs root (fanotify file-system marks)" >&2; exit 1; fi

bin=${DCCATALOG_BIN:-build/default/tools/dccatalog}
if [ ! -x "$bin" ]; then
  cmake --preset default >/dev/null && cmake --build --preset default -j "$(nproc)" --target dccatalog_tool >/dev/null
fi
bin=$(readlink -f "$bin")

tmp=$(mktemp -d "${BENCH_TMP:-/tmp}/dccatalog-watch-bench.XXXXXX")
export DCCATALOG_STATE_DIR="$tmp/state" QZ_REGISTRY_ROOT="$tmp/registry"
mkdir -p "$DCCATALOG_STATE_DIR" "$QZ_REGISTRY_ROOT"
pids=() mounted=
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
  if [ -n "$mounted" ]; then umount "$mounted" || true; fi
}
trap cleanup EXIT

# elapsed, make_tree and scale_tree. Times are read from $EPOCHREALTIME
# (bash 5): no process is started to read the clock around what is timed.
. "$(cd "$(dirname "$0")" && pwd)/lib.sh"
[ -n "${EPOCHREALTIME:-}" ] || { echo "$0: needs bash 5 (EPOCHREALTIME)" >&2; exit 1; }
echo "load at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

# start_watch ROOT LOG: starts the watch and waits until it watches.
start_watch() {
  "${watch_bin:-$bin}" watch --stats-interval 0 "$1" 2> "$2" &
  pids+=($!)
  watch_pid=$!
  for _ in $(seq 1 6000); do
    grep -q "watching " "$2" 2>/dev/null && return 0
    kill -0 "$watch_pid" 2>/dev/null || { cat "$2" >&2; exit 1; }
    sleep 0.1
  done
  echo "watch did not start" >&2; exit 1
}

stop_watch() {
  kill -TERM "$watch_pid"; wait "$watch_pid" || true
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# stats NAME V...: "NAME: min / median / max" over the values.
stats() {
  local name=$1; shift
  printf '%s\n' "$@" | sort -g | awk -v n="$name" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s: %.3f / %.3f / %.3f (min / median / max of %d)\n", n, v[1], m, v[NR], NR }'
}

if [ "$do_tar" = 1 ]; then
  echo "== tar x of $files files, $rounds rounds (unwatched and watched, order alternating)"
  make_tree "$tmp/src" "$files"
  tar cf "$tmp/archive.tar" -C "$tmp/src" .
  rm -rf "$tmp/src"
  # Warm-up: the first extraction fills the caches.
  mkdir "$tmp/plain"; tar xf "$tmp/archive.tar" -C "$tmp/plain"; rm -rf "$tmp/plain"; sync
  # timed_tar DIR: extracts into DIR; sets CPU (tar's user + system seconds),
  # which the machine's other load moves less than the wall time.
  timed_tar() {
    /usr/bin/time -f "%U %S" -o "$tmp/tar.time" tar xf "$tmp/archive.tar" -C "$1"
    CPU=$(awk '{ printf "%.3f", $1 + $2 }' "$tmp/tar.time")
  }
  # tar_plain / tar_watched: one extraction each; set T (tar's seconds) and,
  # for the watched one, LAG (tar's exit until the catalogue has caught up).
  tar_plain() {
    rm -rf "$tmp/plain"; mkdir "$tmp/plain"; sync
    local t0 t1; t0=$EPOCHREALTIME; timed_tar "$tmp/plain"; t1=$EPOCHREALTIME
    T=$(elapsed "$t0" "$t1")
    rm -rf "$tmp/plain"; sync
  }
  tar_watched() {
    rm -rf "$tmp/root" "$DCCATALOG_STATE_DIR"; mkdir -p "$tmp/root" "$DCCATALOG_STATE_DIR"
    start_watch "$tmp/root" "$tmp/watch-tar.log"
    sync
    local t0 t1 t2; t0=$EPOCHREALTIME; timed_tar "$tmp/root"; t1=$EPOCHREALTIME
    # The future time lists nothing: the answer only waits for the catalogue.
    "$bin" changed --since "$(( $(date +%s) + 100000 ))" "$tmp/root" > /dev/null
    t2=$EPOCHREALTIME
    T=$(elapsed "$t0" "$t1"); LAG=$(elapsed "$t1" "$t2")
    local rows expected
    rows=$("$bin" changed --since 0 "$tmp/root" | wc -l)
    expected=$(find "$tmp/root" | wc -l)
    if [ "$rows" = "$expected" ] && "$bin" verify --quiet "$tmp/root" > "$tmp/verify.out" 2>&1; then
      echo "round $r: rows $rows for $expected entries, verify clean"
    else
      echo "round $r: rows $rows for $expected entries, verify: $(tail -n 1 "$tmp/verify.out")"; lost=1
    fi
    stop_watch
    grep "records read" "$tmp/watch-tar.log" | tail -n 1 | sed "s/^dccatalog: watch: /round $r counters: /"
    rm -rf "$tmp/root"; sync
  }
  if [ "$bare" = 1 ]; then
    # The bare reader: the watch's fanotify group and mark (fan_source.cc),
    # nothing done with the events.
    cat > "$tmp/bare.c" <<'EOF_BARE'
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <time.h>
#include <unistd.h>
static volatile sig_atomic_t stop;
static void on_term(int s) { (void)s; stop = 1; }
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    signal(SIGTERM, on_term);
    int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME_TARGET |
                           FAN_UNLIMITED_QUEUE, O_RDONLY | O_LARGEFILE);
    if (fd < 0 || fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                                FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ATTRIB | FAN_MODIFY | FAN_ONDIR,
                                AT_FDCWD, argv[1]) != 0) { perror("fanotify"); return 1; }
    static char buf[256 * 1024];
    puts("ready"); fflush(stdout);
    while (!stop) {
        while (read(fd, buf, sizeof buf) > 0) {}
        struct timespec slice = {0, 5000000};
        nanosleep(&slice, NULL);
    }
    return 0;
}
EOF_BARE
    cc -O2 -o "$tmp/bare" "$tmp/bare.c"
  fi
  # tar_bare: one extraction watched by the bare reader; sets T and CPU.
  tar_bare() {
    rm -rf "$tmp/bareroot"; mkdir "$tmp/bareroot"
    "$tmp/bare" "$tmp/bareroot" > "$tmp/bare.out" &
    local bpid=$! t0 t1
    pids+=($bpid)
    until grep -q ready "$tmp/bare.out" 2>/dev/null; do kill -0 "$bpid" || exit 1; sleep 0.05; done
    sync
    t0=$EPOCHREALTIME; timed_tar "$tmp/bareroot"; t1=$EPOCHREALTIME
    T=$(elapsed "$t0" "$t1")
    kill -TERM "$bpid"; wait "$bpid" || true
    rm -rf "$tmp/bareroot"; sync
  }
  plains=() watcheds=() ratios=() cpuratios=() lags=() cratios=() ccpuratios=() clags=() bratios=() bcpuratios=() lost=0
  for r in $(seq 1 "$rounds"); do
    cmp_round() {
      [ -n "$cmp_bin" ] || return 0
      watch_bin=$cmp_bin; tar_watched; watch_bin=
      ct=$T cc=$CPU cl=$LAG
    }
    bare_round() {
      [ "$bare" = 1 ] || return 0
      tar_bare; bt=$T bc=$CPU
    }
    # Odd rounds: unwatched, bare, watched, the other build; even rounds
    # reversed.
    if [ $(( r % 2 )) = 1 ]; then tar_plain; p=$T pc=$CPU; bare_round; tar_watched; w=$T wc=$CPU; l=$LAG; cmp_round
    else cmp_round; tar_watched; w=$T wc=$CPU; l=$LAG; bare_round; tar_plain; p=$T pc=$CPU; fi
    if [ "$bare" = 1 ]; then
      echo "round $r: bare reader $bt s (cpu $bc s)"
      bratios+=("$(awk -v a="$bt" -v b="$p" 'BEGIN { printf "%.4f", a / b }')")
      bcpuratios+=("$(awk -v a="$bc" -v b="$pc" 'BEGIN { printf "%.4f", a / b }')")
    fi
    if [ -n "$cmp_bin" ]; then
      echo "round $r: watched by $cmp_bin $ct s (cpu $cc s), caught up $cl s after tar"
      cratios+=("$(awk -v a="$ct" -v b="$p" 'BEGIN { printf "%.4f", a / b }')")
      ccpuratios+=("$(awk -v a="$cc" -v b="$pc" 'BEGIN { printf "%.4f", a / b }')")
      clags+=("$cl")
    fi
    echo "round $r: unwatched $p s (cpu $pc s), watched $w s (cpu $wc s), caught up $l s after tar"
    plains+=("$p"); watcheds+=("$w"); lags+=("$l")
    ratios+=("$(awk -v a="$w" -v b="$p" 'BEGIN { printf "%.4f", a / b }')")
    cpuratios+=("$(awk -v a="$wc" -v b="$pc" 'BEGIN { printf "%.4f", a / b }')")
  done
  stats tar_unwatched_seconds "${plains[@]}"
  stats tar_watched_seconds "${watcheds[@]}"
  stats tar_watched_ratio "${ratios[@]}"
  stats tar_watched_cpu_ratio "${cpuratios[@]}"
  stats catalogue_caught_up_after_tar_seconds "${lags[@]}"
  if [ "$bare" = 1 ]; then
    stats bare_reader_tar_ratio "${bratios[@]}"
    stats bare_reader_tar_cpu_ratio "${bcpuratios[@]}"
  fi
  if [ -n "$cmp_bin" ]; then
    stats compare_tar_watched_ratio "${cratios[@]}"
    stats compare_tar_watched_cpu_ratio "${ccpuratios[@]}"
    stats compare_caught_up_after_tar_seconds "${clags[@]}"
  fi
  echo "events_lost: $([ "$lost" = 0 ] && echo none || echo YES)"
  rm -f "$tmp/archive.tar"
fi

if [ "$do_mem" = 1 ]; then
  echo "== steady memory on $big files"
  if ! command -v watchman > /dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq watchman > /dev/null
  fi
  make_tree "$tmp/big" "$big"
  dirs=$(( big / 1000 + 10 ))
  if [ "$(cat /proc/sys/fs/inotify/max_user_watches)" -lt "$dirs" ]; then
    sysctl -q fs.inotify.max_user_watches=$(( dirs * 2 ))
  fi
  start_watch "$tmp/big" "$tmp/watch-big.log"
  scan=$(grep -o "full scan of .* done: .*" "$tmp/watch-big.log" | head -n 1)
  sleep 5
  watch_rss=$(rss_kib "$watch_pid")

  wm="$tmp/watchman"
  mkdir -p "$wm"
  watchman --foreground --sockname="$wm/sock" --statefile="$wm/state" --logfile="$wm/log" \
    --pidfile="$wm/pid" --no-save-state > /dev/null 2>&1 &
  wm_pid=$!
  pids+=($wm_pid)
  for _ in $(seq 1 100); do [ -S "$wm/sock" ] && break; sleep 0.1; done
  t0=$EPOCHREALTIME
  watchman --sockname="$wm/sock" watch "$tmp/big" > /dev/null
  # A query waits until the crawl is complete.
  watchman --sockname="$wm/sock" -j > /dev/null <<EOF
["query", "$tmp/big", {"expression": ["false"], "fields": ["name"]}]
EOF
  t1=$EPOCHREALTIME
  sleep 5
  wm_rss=$(rss_kib "$wm_pid")
  kill -TERM "$wm_pid"; wait "$wm_pid" 2>/dev/null || true
  stop_watch
  echo "watch_scan: $scan"
  echo "watchman_crawl_seconds: $(elapsed "$t0" "$t1")"
  echo "watch_rss_kib: $watch_rss"
  echo "watchman_rss_kib: $wm_rss"
  echo "watch_to_watchman_rss_ratio: $(awk -v a="$watch_rss" -v b="$wm_rss" 'BEGIN { printf "%.3f", a / b }')"
fi

if [ "$do_start" = 1 ]; then
  if ! command -v watchman > /dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq watchman > /dev/null
  fi
  big_tree=$tree
  if [ -z "$big_tree" ] && [ -n "$image_dir" ]; then
    scale_tree "$image_dir" "$big" 50
    mounted=$SCALE_MOUNTED big_tree=$TREE
  fi
  if [ -z "$big_tree" ]; then big_tree="$tmp/big2"; make_tree "$big_tree" "$big"; fi
  dirs=$(find "$big_tree" -type d | wc -l)
  if [ "$(cat /proc/sys/fs/inotify/max_user_watches)" -lt "$dirs" ]; then
    sysctl -q fs.inotify.max_user_watches=$(( dirs * 2 ))
  fi
  # Warm caches for both (inodes too: -printf '' alone stats nothing).
  find "$big_tree" -printf '%i %s\n' > /dev/null
  echo "== start-up on $big_tree ($(find "$big_tree" | wc -l) entries), $rounds rounds, order alternating"
  db="$tmp/bigdb"
  wm="$tmp/watchman2"
  wm_start() {
    rm -rf "$wm"; mkdir -p "$wm"
    watchman --foreground --sockname="$wm/sock" --statefile="$wm/state" --logfile="$wm/log" \
      --pidfile="$wm/pid" --no-save-state > /dev/null 2>&1 &
    wm_pid=$!; pids+=($wm_pid)
    for _ in $(seq 1 100); do [ -S "$wm/sock" ] && break; sleep 0.1; done
  }
  wm_stop() { kill -TERM "$wm_pid"; wait "$wm_pid" 2>/dev/null || true; }
  wmq() { watchman --sockname="$wm/sock" -j; }
  future() { echo $(( $(date +%s) + 100000 )); }
  # verified LABEL: `verify` of the databases (asking the watch while one
  # runs); counts a round that is not clean.
  unclean=0
  verified() {
    if "$bin" verify --db "$db" --quiet "$big_tree" > "$tmp/verify.out" 2>&1; then echo "round $r ($1): verify clean"
    else echo "round $r ($1): verify NOT CLEAN: $(tail -n 1 "$tmp/verify.out")"; unclean=$(( unclean + 1 )); fi
  }
  # watch_up: a watch without databases, until its first answer; sets T.
  watch_up() {
    rm -rf "$db" "$DCCATALOG_STATE_DIR"; mkdir -p "$DCCATALOG_STATE_DIR"
    local t0 t1; t0=$EPOCHREALTIME
    "$bin" watch --db "$db" --stats-interval 0 "$big_tree" 2> "$tmp/watch-up.log" &
    watch_pid=$!; pids+=($watch_pid)
    until "$bin" changed --db "$db" --since "$(future)" "$big_tree" > /dev/null 2>&1; do
      kill -0 "$watch_pid" 2>/dev/null || { cat "$tmp/watch-up.log" >&2; exit 1; }
      sleep 0.02
    done
    t1=$EPOCHREALTIME; T=$(elapsed "$t0" "$t1")
  }
  # wm_up: a fresh watchman server, `watch` and a query (which waits for
  # the crawl); sets T (the server's own start is not counted).
  wm_up() {
    wm_start
    local t0 t1; t0=$EPOCHREALTIME
    watchman --sockname="$wm/sock" watch "$big_tree" > /dev/null
    echo "[\"query\", \"$big_tree\", {\"expression\": [\"false\"], \"fields\": [\"name\"]}]" | wmq > /dev/null
    t1=$EPOCHREALTIME; T=$(elapsed "$t0" "$t1")
  }
  ups=() wms=() upratios=()
  for r in $(seq 1 "$rounds"); do
    if [ $(( r % 2 )) = 1 ]; then watch_up; u=$T; verified start-up; stop_watch; wm_up; m=$T; wm_stop
    else wm_up; m=$T; wm_stop; watch_up; u=$T; verified start-up; stop_watch; fi
    echo "round $r: watch answers after $u s, watchman crawl $m s; $(grep -o "full scan of .* done: .*" "$tmp/watch-up.log" | head -n 1); load $(cut -d' ' -f1 /proc/loadavg)"
    ups+=("$u"); wms+=("$m"); upratios+=("$(awk -v a="$u" -v b="$m" 'BEGIN { printf "%.4f", a / b }')")
  done
  stats watch_startup_seconds "${ups[@]}"
  stats watchman_crawl_seconds "${wms[@]}"
  stats watch_startup_to_watchman_crawl_ratio "${upratios[@]}"

  echo "== changed for $changed touched files, $rounds rounds, order alternating"
  # An orderly restart (no rescan), with watchman watching beside it.
  "$bin" watch --db "$db" --stats-interval 0 "$big_tree" 2> "$tmp/watch-changed.log" &
  watch_pid=$!; pids+=($watch_pid)
  wm_up
  until "$bin" changed --db "$db" --since "$(future)" "$big_tree" > /dev/null 2>&1; do sleep 0.1; done
  sleep 1.1
  since=$(date +%s)
  clock=$(watchman --sockname="$wm/sock" clock "$big_tree" | python3 -c 'import json, sys; print(json.load(sys.stdin)["clock"])')
  sleep 1.1
  total=$(find "$big_tree" -type f | wc -l)
  find "$big_tree" -type f | awk -v n="$changed" -v t="$total" \
    'BEGIN { step = int(t / n); if (step < 1) step = 1 } (NR - 1) % step == 0 && c < n { print; c++ }' |
    xargs -d '\n' touch
  sincequery="[\"query\", \"$big_tree\", {\"since\": \"$clock\", \"fields\": [\"name\"]}]"
  nosyncquery="[\"query\", \"$big_tree\", {\"since\": \"$clock\", \"fields\": [\"name\"], \"sync_timeout\": 0}]"
  ours_changed() { # sets T and N
    local t0 t1; t0=$EPOCHREALTIME
    "$bin" changed --db "$db" --since "$since" "$big_tree" > "$tmp/changed.out"
    t1=$EPOCHREALTIME; T=$(elapsed "$t0" "$t1"); N=$(wc -l < "$tmp/changed.out")
  }
  wm_since() { # $1: the query; sets T and N
    local t0 t1; t0=$EPOCHREALTIME
    wmq <<< "$1" > "$tmp/since.out"
    t1=$EPOCHREALTIME; T=$(elapsed "$t0" "$t1")
    N=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["files"]))' "$tmp/since.out")
  }
  changed_rounds() { # $1: label, $2: watchman's query; fills chs, whs, chratios
    chs=() whs=() chratios=()
    for r in $(seq 1 "$rounds"); do
      if [ $(( r % 2 )) = 1 ]; then ours_changed; c=$T cn=$N; wm_since "$2"; m=$T mn=$N
      else wm_since "$2"; m=$T mn=$N; ours_changed; c=$T cn=$N; fi
      echo "round $r: changed ($1) $c s for $cn paths, watchman since-query $m s for $mn files; load $(cut -d' ' -f1 /proc/loadavg)"
      verified "$1"
      chs+=("$c"); whs+=("$m"); chratios+=("$(awk -v a="$c" -v b="$m" 'BEGIN { printf "%.4f", a / b }')")
    done
  }
  ours_changed; wm_since "$sincequery" # both have caught up after this
  changed_rounds "asking the watch" "$sincequery"
  stats changed_via_watch_seconds "${chs[@]}"
  stats watchman_since_seconds "${whs[@]}"
  stats changed_via_watch_to_watchman_ratio "${chratios[@]}"
  stop_watch
  changed_rounds "databases alone" "$nosyncquery"
  stats changed_alone_seconds "${chs[@]}"
  stats watchman_since_without_sync_seconds "${whs[@]}"
  stats changed_alone_to_watchman_without_sync_ratio "${chratios[@]}"
  nothing=()
  for r in $(seq 1 "$rounds"); do
    f=$(future); t0=$EPOCHREALTIME; "$bin" changed --db "$db" --since "$f" "$big_tree" > /dev/null; t1=$EPOCHREALTIME
    nothing+=("$(elapsed "$t0" "$t1")")
  done
  stats changed_alone_nothing_to_list_seconds "${nothing[@]}"
  wm_stop
  echo "rounds not clean: $unclean; load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
fi
