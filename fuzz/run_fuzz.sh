#!/bin/sh
# Builds the fuzz preset (clang, libFuzzer + address + undefined) and runs
# the record decoder's fuzz target for N seconds (default 60) on a scratch
# copy of its seed corpus. Exits non-zero when the build fails or the fuzzer
# finds a crash, a leak, a timeout or an out-of-memory input; the failing
# inputs are kept in the scratch folder printed at the end.
#
#   fuzz/run_fuzz.sh [seconds]
#   FUZZ_BUILD_DIR=build/mine fuzz/run_fuzz.sh 30   # another build folder
set -eu

secs=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac

cd "$root"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzz_decode -j"${FUZZ_JOBS:-8}"

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_decode.XXXXXX")
mkdir "$work/corpus" "$work/artifacts"
cp "$root"/fuzz/corpus/decode/* "$work/corpus/"

status=0
"$build/fuzz/fuzz_decode" -max_total_time="$secs" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" || status=$?

found=$(find "$work/artifacts" -type f | wc -l)
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "fuzz_decode: FAILED (exit $status, $found artifact(s) in $work/artifacts)" >&2
    exit 1
fi
echo "fuzz_decode: no crash in ${secs}s; corpus grew to $(ls "$work/corpus" | wc -l) inputs ($work/corpus)"
rm -rf "$work/artifacts"
