#!/bin/sh
# Runs every fuzz target of a fuzz build (configured with -DDVZEL_FUZZ=ON and
# its targets built) for SECONDS each, one after the other, each on a copy of
# its committed seeds in BUILD/fuzz-corpus (plus the seeds that depend on the
# build's secrets, made by fuzz/make-seeds.sh), so that what the fuzzer finds
# stays out of the source tree. Inputs that crash go to BUILD/fuzz-crashes.
# Prints the CPU time of each target and fails on the first crash.
# usage: scripts/run-fuzzers.sh BUILD SECONDS [TARGET...]  (default: all)
set -eu

build=$1
seconds=$2
shift 2
targets="fuzz_base64 fuzz_origin fuzz_token fuzz_legacy fuzz_session fuzz_pipe_request \
fuzz_registry fuzz_file_version fuzz_code_signature fuzz_dat_file fuzz_printer_type"
[ $# -gt 0 ] && targets="$*"

corpus="$build/fuzz-corpus"
crashes="$build/fuzz-crashes"
mkdir -p "$corpus" "$crashes"
cp -R fuzz/corpus/. "$corpus/"
fuzz/make-seeds.sh "$build" "$corpus"

for target in $targets; do
    mkdir -p "$corpus/$target" "$crashes/$target"
    echo "--- $target: $seconds s"
    # The subshell's `times` gives the CPU time of the fuzzer it ran.
    (
        "$build/fuzz/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
            -print_final_stats=1 -artifact_prefix="$crashes/$target/" "$corpus/$target" \
            > "$build/fuzz-$target.log" 2>&1 || {
            tail -n 60 "$build/fuzz-$target.log"
            echo "--- $target FAILED; input and log in $crashes/$target/ and $build/fuzz-$target.log"
            exit 1
        }
        grep -a -E '^stat::number_of_executed_units|^Done' "$build/fuzz-$target.log" || true
        times > "$build/fuzz-$target.times"
        tail -n 1 "$build/fuzz-$target.times" | awk -v t="$target" '{ print "--- " t ": CPU user " $1 ", system " $2 }'
    )
done
