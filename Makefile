# make run   installs what is missing, builds and starts the studio
# make test  the same, then every test
# make fuzz  the parsers' fuzz targets in their own clang tree, FUZZ_SECONDS each
# make sources starts local S3, PostgreSQL and MariaDB servers with the sample
#            data in SOURCES_DIR and makes them known to the studio
# make bench every benchmark in bench/ (each one's output in BENCH_OUT/<name>.log),
#            then one table of their measures beside the plain library calls
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 300
export LANG := en_US.UTF-8
export LC_ALL := en_US.UTF-8
# Paths relative to the source tree in ccache's keys, so a clone in another
# folder reuses what an earlier build compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps configure build run test bench fuzz sources clean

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

SOURCES_DIR ?= $(HOME)/.halvora/local-sources

sources: build
	@mkdir -p $(HOME)/.halvora && chmod 0700 $(HOME)/.halvora
	@bash scripts/local-sources.sh start --dir $(SOURCES_DIR)
	@PYTHONPATH=$(CURDIR)/halvoracore/python:$(abspath $(BUILD_DIR))/lib/python \
	  /usr/bin/python3 scripts/seed_local_sources.py $(SOURCES_DIR)/sources.json
	@$(BUILD_DIR)/bin/halvora --register-local-sources $(SOURCES_DIR)/sources.json
	@echo "stop them with: bash scripts/local-sources.sh stop --dir $(SOURCES_DIR)"

BENCH_OUT ?= $(BUILD_DIR)/bench-results

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@rm -rf $(BENCH_OUT) && mkdir -p $(BENCH_OUT)
	@status=0; load="$$(uptime | sed 's/.*load average: //')"; for b in $(BUILD_DIR)/bench/*; do \
	  if [ -f "$$b" ] && [ -x "$$b" ]; then \
	    n=$$(basename "$$b"); echo "running $$n"; \
	    HALVORA_BENCH_RESULTS=$(abspath $(BENCH_OUT)) "$$b" --benchmark_out=$(BENCH_OUT)/$$n.json \
	      --benchmark_out_format=json >$(BENCH_OUT)/$$n.log 2>&1 || { echo "$$n failed: see $(BENCH_OUT)/$$n.log"; status=1; }; \
	  fi; done; \
	echo "machine load (1, 5, 15 min): $$load at the start, $$(uptime | sed 's/.*load average: //') at the end"; \
	/usr/bin/python3 scripts/bench_table.py $(BENCH_OUT)/*.json || status=1; exit $$status

fuzz: deps
	bash fuzz/run.sh $(abspath $(BUILD_DIR))/fuzz-tree $(FUZZ_SECONDS) filter formula dp parquet pages

clean:
	rm -rf $(BUILD_DIR)
