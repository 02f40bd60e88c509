#!/bin/sh
# Builds the fuzz preset (clang, libFuzzer + address + undefined) and runs
# every fuzz target, each for its share of N seconds (default 60), on a
# scratch copy of its seed corpus:
#   fuzz_decode    the bounded record decoder      fuzz/corpus/decode
#   fuzz_swap      the swap-file readers            fuzz/corpus/swap
#   fuzz_settings  the settings parser              fuzz/corpus/settings
# Exits non-zero when the build fails or a fuzzer finds a crash, a leak, a
# timeout or an out-of-memory input; the failing inputs are kept in the
# scratch folder printed at the end.
#
#   fuzz/run_fuzz.sh [seconds]
#   FUZZ_BUILD_DIR=build/mine fuzz/run_fuzz.sh 30   # another build folder
set -eu

secs=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac

# target:corpus; each gets an equal share of the time, at least 1 s.
targets="fuzz_decode:decode fuzz_swap:swap fuzz_settings:settings"
count=$(echo $targets | wc -w)
share=$((secs / count))
[ "$share" -ge 1 ] || share=1

cd "$root"
cmake --preset fuzz -B "$build" >/dev/null
# shellcheck disable=SC2046
cmake --build "$build" -j"${FUZZ_JOBS:-8}" --target $(for t in $targets; do printf '%s ' "${t%%:*}"; done)

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
failed=0
for t in $targets; do
    name=${t%%:*}
    corpus=${t#*:}
    mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
    cp "$root"/fuzz/corpus/"$corpus"/* "$work/$name/corpus/"
    status=0
    "$build/fuzz/$name" -max_total_time="$share" -print_final_stats=1 \
        -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" || status=$?
    found=$(find "$work/$name/artifacts" -type f | wc -l)
    if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
        echo "$name: FAILED (exit $status, $found artifact(s) in $work/$name/artifacts)" >&2
        failed=1
    else
        echo "$name: no crash in ${share}s; corpus grew to $(ls "$work/$name/corpus" | wc -l) inputs ($work/$name/corpus)"
        rm -rf "$work/$name/artifacts"
    fi
done
exit $failed
