# The two commands of the README are `make run` and `make test`; each installs
# what is missing, configures and builds first.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test run demo bench clean

deps:
	@scripts/install-deps

configure: deps
	@start=$$(date +%s); \
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS) >/dev/null; \
	echo "configure: $$(( $$(date +%s) - start )) s"

build: configure
	@start=$$(date +%s); \
	cmake --build $(BUILD_DIR) -j $(JOBS) || exit $$?; \
	echo "build: $$(( $$(date +%s) - start )) s"

test: build
	@start=$$(date +%s); \
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 300 -j $$(( $(JOBS) * 2 )); rc=$$?; \
	echo "test: $$(( $$(date +%s) - start )) s"; exit $$rc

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
