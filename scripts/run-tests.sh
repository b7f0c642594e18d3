#!/bin/sh
# Builds and runs the whole test suite twice: plain, then with AddressSanitizer
# and UndefinedBehaviorSanitizer (any report fails the run); between the two,
# the browser tests drive the demo page and the client package in headless
# Chromium and Firefox ESR against the plain build and an installed broker's
# own certificate in both, and make run is ended by Ctrl-C under a
# pseudo-terminal; the package stage builds the Debian package, checks it with
# lintian and its unit with systemd-analyze and runs the package test; then
# the tests labelled "concurrency" run a third time under ThreadSanitizer.
# Prints the minutes of each stage.
set -eu

plain=${1:-build}
asan=${2:-build-asan}
tsan=${3:-build-tsan}
jobs=$(nproc 2>/dev/null || echo 2)

stage_start=0
stage() {
    stage_name=$1
    stage_start=$(date +%s)
    echo "=== $stage_name"
}
stage_done() {
    now=$(date +%s)
    awk -v s="$((now - stage_start))" -v n="$stage_name" \
        'BEGIN { printf "=== %s: %.1f min\n", n, s / 60 }'
}

stage "plain build"
cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$plain" -j "$jobs"
stage_done

# The package test runs in the package stage.
stage "plain tests"
ctest --test-dir "$plain" --output-on-failure -j "$jobs" -LE package
stage_done

# playwright-core and puppeteer-core come at the versions of the committed
# lockfile; they drive Debian's chromium and firefox-esr and download no
# browser. The test bounds itself; the
# timeout is the last guard.
stage "browser test"
plain_dir=$(cd "$plain" && pwd)
(cd tests/e2e && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
(cd tests/e2e && DVZEL_BUILD="$plain_dir" timeout 300 node demo_page_test.mjs)
# The browser client package against the real broker, each typed error
# produced for real; in a network namespace of its own, as it stops and
# starts the broker.
(cd tests/e2e && unshare -n sh -c "ip link set lo up && DVZEL_BUILD='$plain_dir' timeout 300 node client_test.mjs")
# The demo page and the client in Debian's Firefox ESR, driven by
# puppeteer-core over WebDriver BiDi.
(cd tests/e2e && unshare -n sh -c "ip link set lo up && DVZEL_BUILD='$plain_dir' timeout 300 node firefox_test.mjs")
# The installed broker's own certificate in real Chromium and Firefox ESR
# (puppeteer-core from the same lockfile drives Debian's firefox-esr); in a
# network namespace of its own, since it binds the broker's port.
(cd tests/e2e && DVZEL_BUILD="$plain_dir" timeout 420 \
    unshare -n sh -c 'ip link set lo up && exec node trust_browsers_test.mjs')
# make run as a user runs it, under a pseudo-terminal, ended by Ctrl-C; in a
# network namespace of its own.
timeout 900 python3 tests/e2e/make_run_interrupt_test.py "$plain_dir"
stage_done

stage "package"
scripts/check-package.sh "$plain"
ctest --test-dir "$plain" --output-on-failure -L package
stage_done

# The sanitizer build reuses the plain build's secrets, so both embed the same.
stage "sanitizer build"
cmake -S . -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDVZEL_SANITIZE=ON \
    -DDVZEL_SECRETS_DIR="$(cd "$plain" && pwd)/dev-secrets"
cmake --build "$asan" -j "$jobs"
stage_done

stage "sanitizer tests"
ctest --test-dir "$asan" --output-on-failure -j "$jobs"
stage_done

# ThreadSanitizer: only the tests labelled "concurrency" (log writer, bridge,
# platform processes and pipes, the end-to-end road against a real broker),
# whose threads and processes meet. The broker they start is built here too
# and inherits TSAN_OPTIONS from ctest, so its reports fail the test. Debug
# (-O0) like the sanitizer build, which compiles cleanly with -Werror.
stage "thread sanitizer build"
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDVZEL_TSAN=ON \
    -DDVZEL_SECRETS_DIR="$(cd "$plain" && pwd)/dev-secrets"
cmake --build "$tsan" -j "$jobs" --target concurrency_tests
stage_done

stage "thread sanitizer tests"
ctest --test-dir "$tsan" --output-on-failure -j "$jobs" -L concurrency
stage_done

# Fuzzing: the fuzz targets built with clang (libFuzzer, ASan, UBSan), each
# run for 20 s on a copy of its seeds; any crash fails the run. Same secrets
# as the plain build.
fuzz=${FUZZ_BUILD:-build-fuzz}
stage "fuzz build"
CC=clang CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDVZEL_FUZZ=ON \
    -DDVZEL_BUILD_TESTS=OFF -DDVZEL_SECRETS_DIR="$(cd "$plain" && pwd)/dev-secrets"
cmake --build "$fuzz" -j "$jobs" --target fuzz_targets
stage_done

stage "fuzzing"
scripts/run-fuzzers.sh "$fuzz" 20
stage_done
