# The two commands of the README are `make run` and `make test`; each installs
# what is missing, configures and builds first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test soak run demo bench package check-packages clean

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
	@scripts/run-bench $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
