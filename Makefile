# `make run` and `make test` do all the set-up on a fresh machine: install the
# Debian packages that are missing, configure into build/, build, then run.
BUILD ?= build
JOBS  ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps configure build run test stress bench sanitize tsan fuzz clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tolvane

# The window tests need a display: one virtual X server serves the whole run.
test: build
	cd $(BUILD) && xvfb-run -a -s "-screen 0 1600x1000x24" \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The test suites STRESS_RUNS times while stress-ng keeps every core busy
# (scripts/stress): what a busy CI machine does to them. CTEST_ARGS narrows it.
STRESS_RUNS ?= 5
stress: build
	BUILD=$(BUILD) JOBS=$(JOBS) scripts/stress $(STRESS_RUNS) $(CTEST_ARGS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

# The unit and net suites under AddressSanitizer and UndefinedBehaviorSanitizer,
# in a build folder of their own; a finding fails the test.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

sanitize: deps
	@test -f build-asan/build.ninja || cmake -S . -B build-asan -G Ninja -DTOLVANE_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) -L 'unit|net' $(CTEST_ARGS)

# The suites of the code that runs on several threads (the runtime, the
# network clients and the HTTP client's thread, the feed loop, the market
# actor, the trade actor, the scanner and telemetry tasks, the MCP server)
# under ThreadSanitizer.
TSAN_TESTS = ^(platform/rt/|platform/net/|core/feeds/feed|core/market_|core/trade/actor|core/scanner/task|omnera/telemetry/task|omnera/mcp/|src/mcp/)

# Configured on every run, so a build-tsan folder made before TSAN_TESTS last
# changed picks up the new list.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DTOLVANE_SANITIZE=thread '-DTOLVANE_TESTS=$(TSAN_TESTS)'
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# Every fuzz program for FUZZ_SECONDS each (scripts/fuzz).
FUZZ_SECONDS ?= 60
fuzz: deps
	JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
