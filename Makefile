# Two commands for a newcomer: `make run` and `make test`. Each installs what
# is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test test-asan test-tsan soak run bench bench-quick bench-readme bench-each clean fuzz

all: build

setup:
	@bash scripts/setup

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The suites again under AddressSanitizer and UndefinedBehaviorSanitizer, in
# a build folder of their own (the normal build stays for the window tests
# and `make run`); `make test` ends with it. Only the lower modules' suites:
# with app/ and tiles/ as well the whole run passes 30 minutes on two cores.
SAN_BUILD_DIR ?= build-asan
SAN_TARGETS ?= core_tests storage_tests ingest_wkb_tests ingest_tests algorithms_tests
SAN_LABELS ?= ^(core|storage|ingest|ingest_wkb|algorithms)$$
# ThreadSanitizer over the threaded suites, app/ and tiles/ (not in `make test`).
TSAN_BUILD_DIR ?= build-tsan
TSAN_TARGETS ?= app_tests tiles_tests
TSAN_LABELS ?= ^(app|tiles)$$

# What failed runs once more, alone, as a net: its RERUN line names the
# entries, each a fault to mend, since every suite waits on conditions. The
# long soaks (labels window_soak and harness_soak, `ctest -L _soak`) are
# scheduled on their own.
test: build
	@cd $(BUILD_DIR) && { ctest --output-on-failure -j $(JOBS) -LE _soak || \
	  { echo "RERUN: $$(cut -d: -f2- Testing/Temporary/LastTestsFailed.log | paste -sd ' ')"; \
	    ctest --output-on-failure --rerun-failed; }; }
	@$(MAKE) --no-print-directory test-asan

test-asan: setup
	@cmake -S . -B $(SAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKORV_SANITIZE=address,undefined >/dev/null
	@cmake --build $(SAN_BUILD_DIR) -j $(JOBS) --target $(SAN_TARGETS)
	@cd $(SAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '$(SAN_LABELS)'

test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKORV_TSAN=ON >/dev/null
	@cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	@cd $(TSAN_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '$(TSAN_LABELS)' -E 'harness|node_decode'

# The kill test at 100 kills per operation; prints "N/N intact" for each.
soak: build
	@KORV_CRASH_KILLS=100 $(BUILD_DIR)/bin/crash_tests

run: build
	@$(BUILD_DIR)/bin/korvel

# The benchmark set: one table of ratios and BENCH lines; it measures, it
# never fails on a short target. bench-quick takes the 1 M-row survey (and
# the 5 M-row ingest's memory), bench-readme writes the full table into the
# README, bench-each runs every single benchmark executable.
bench: build
	@bash scripts/bench-suite $(BUILD_DIR) full

bench-quick: build
	@bash scripts/bench-suite $(BUILD_DIR) quick

bench-readme: build
	@bash scripts/bench-suite $(BUILD_DIR) full --readme README.md

bench-each: build
	@bash scripts/run-benches $(BUILD_DIR)

# Fuzz targets under libFuzzer (clang-16), FUZZ_SECONDS each, in their own
# build folder; `make fuzz FUZZ_SECONDS=600` for a long run.
FUZZ_SECONDS ?= 60
FUZZ_BUILD_DIR ?= build-fuzz
fuzz: setup
	@bash scripts/run-fuzz $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR)
