# make run   installs what is missing, builds and starts the studio
# make test  the same, then every test
# make fuzz  the parsers' fuzz targets in their own clang tree, FUZZ_SECONDS each
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300
export LANG := en_US.UTF-8
export LC_ALL := en_US.UTF-8

.PHONY: deps configure build run test bench fuzz clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/bin/halvora

test: build
	cd $(BUILD_DIR) && xvfb-run -a ctest --output-on-failure -j $(JOBS)

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@for b in $(BUILD_DIR)/bench/*; do if [ -f "$$b" ] && [ -x "$$b" ]; then "$$b" || exit 1; fi; done

fuzz: deps
	bash fuzz/run.sh $(abspath $(BUILD_DIR))/fuzz-tree $(FUZZ_SECONDS) filter formula dp

clean:
	rm -rf $(BUILD_DIR)
