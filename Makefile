# Two commands do all the set-up on a fresh Debian 12 machine:
#   make run    builds, starts the broker and the demo web application on
#               their own prefix and prints the URL to open
#   make test   builds and passes every test, plain and under the sanitizers
#               (the concurrency tests also under ThreadSanitizer)
#   make check  builds plainly and runs the tests once: for day-to-day work
#   make bench  builds and runs the benchmarks, which print their figures
#   make soak   builds and runs the soak benchmark (SOAK_SECONDS, 600 by default)
#   make package  builds the Debian package $(BUILD)/dvzel-broker_*.deb

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
PREFIX_DIR ?= $(CURDIR)/$(BUILD)/run-prefix
GENERATOR  := -G Ninja

.PHONY: all deps build run test check bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD)

WEBAPP_PORT ?= 8443

# A second make run refuses before it builds or writes anything. Ctrl-C ends
# it as an interrupt (status 130) once the demo has stopped what it started.
run:
	@scripts/demo-ports-free.sh 19877 "$(WEBAPP_PORT)"
	@$(MAKE) --no-print-directory build
	@scripts/run-demo.sh "$(BUILD)" "$(PREFIX_DIR)" "$(WEBAPP_PORT)"

test: deps
	@scripts/run-tests.sh "$(BUILD)" "$(ASAN_BUILD)" "$(TSAN_BUILD)"

# The plain build and its tests alone, without the browser, sanitizer and
# fuzzing stages of make test. Tests that start a broker take the fixed port
# one at a time; another broker already on it fails them.
check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $$(nproc 2>/dev/null || echo 2)

# Benchmarks print their figures; they are not tests and assert no timings.
bench: build
	$(BUILD)/tests/relay_bench
	$(BUILD)/tests/upload_bench
	$(BUILD)/tests/session_open_bench
	$(BUILD)/tests/printer_list_bench
	$(BUILD)/tests/connection_memory_bench
	cd tests/e2e && npm ci --prefer-offline --no-audit --no-fund --loglevel=error
	node tests/bench/page_upload_bench.mjs $(BUILD)

# make soak: one broker under 200 page sessions and pipe clients for
# SOAK_SECONDS (600 by default); prints its figures and a verdict, and fails
# on a lost or corrupted file, a leaked descriptor or session folder, more
# than 5 MiB of memory growth or any error. Not part of bench or test.
SOAK_SECONDS ?= 600

.PHONY: soak
soak: build
	$(BUILD)/tests/soak_bench $(SOAK_SECONDS)

# make fuzz: builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and
# runs each for FUZZ_SECONDS; make test runs them for 20 s. Reuses the plain
# build's secrets. What the fuzzers find stays in $(FUZZ_BUILD).
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 300

.PHONY: fuzz
fuzz: build
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DDVZEL_FUZZ=ON -DDVZEL_BUILD_TESTS=OFF -DDVZEL_SECRETS_DIR=$(CURDIR)/$(BUILD)/dev-secrets
	cmake --build $(FUZZ_BUILD) --target fuzz_targets
	scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The Debian package of the plain build, left in $(BUILD).
.PHONY: package
package: build
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
