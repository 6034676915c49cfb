# The two commands of the README are `make run` and `make test`; each installs
# what is missing, configures and builds first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test soak run demo bench package check-packages fuzz clean

deps:
	@scripts/install-deps

configure: deps
	@start=$$(date +%s); \
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null; \
	echo "configure: $$(( $$(date +%s) - start )) s"

build: configure
	@scripts/timed build cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test, two per core; an end-to-end file that fails runs once more and
# is named in the output (scripts/run-tests).
test: build
	@scripts/timed test scripts/run-tests $(BUILD_DIR) $(JOBS)

# The whole suite RUNS times from the current build, no reruns, then the
# entries that failed with their counts. JOBS=2 with `taskset -c 0,1` shows
# what a two-core machine sees.
RUNS ?= 5
soak:
	@JOBS=$(JOBS) scripts/soak $(RUNS) $(BUILD_DIR)

# The Debian and RPM packages of the program, from the same build, into
# $(BUILD_DIR)/packages; check-packages checks them (scripts/check-packages).
package: build
	@start=$$(date +%s); \
	cmake --build $(BUILD_DIR) -j $(JOBS) --target package || exit $$?; \
	echo "package: $$(( $$(date +%s) - start )) s"

check-packages: package
	@scripts/check-packages $(BUILD_DIR)

run: build
	$(BUILD_DIR)/src-vorel/lunaric-desktop

# The application against the CLI stand-in and a real QEMU, in a temporary
# home: a way to try the VM controls without the product CLI.
demo: build
	@scripts/demo $(BUILD_DIR)

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@scripts/run-bench $(BUILD_DIR)

# The fuzz targets of fuzz/ (clang with libFuzzer, AddressSanitizer and
# UBSan) in their own build directory, each run FUZZ_SECONDS over its seeds
# in fuzz/corpus/<target>; a finding stops it with the input saved in
# $(FUZZ_DIR)/findings. What a run adds to the corpus stays in
# $(FUZZ_DIR)/corpus, out of the tree.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_JOBS ?= 3
FUZZ_TARGETS = event_lines mcp_http acp_messages rpm_metadata yaml_edit control_plane allow_list
fuzz:
	@start=$$(date +%s); \
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DLUNARIC_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" >/dev/null || exit $$?; \
	cmake --build $(FUZZ_DIR) -j $(FUZZ_JOBS) --target fuzz_targets || exit $$?; \
	mkdir -p $(FUZZ_DIR)/findings $(FUZZ_DIR)/logs; \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t; \
	  log=$(FUZZ_DIR)/logs/$$t.log; \
	  if ! $(FUZZ_DIR)/fuzz/fuzz_$$t $(FUZZ_DIR)/corpus/$$t fuzz/corpus/$$t -max_total_time=$(FUZZ_SECONDS) \
	      -timeout=10 -rss_limit_mb=2048 -max_len=8192 -close_fd_mask=2 -print_final_stats=1 \
	      -artifact_prefix=$(FUZZ_DIR)/findings/$$t- >$$log 2>&1; then \
	    tail -n 60 $$log; echo "fuzz: $$t found a fault (input in $(FUZZ_DIR)/findings, log $$log)"; exit 1; \
	  fi; \
	  echo "$$t: $$(grep -E '^#[0-9]+' $$log | tail -n 1)"; \
	  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' $$log | tr '\n' ' '; echo; \
	done; \
	echo "fuzz: $$(( $$(date +%s) - start )) s"

clean:
	rm -rf $(BUILD_DIR)
