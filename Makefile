# Top-level entry points. `make run` and `make test` install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench loadgen clean test-asan test-tsan

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@./scripts/run-dev-node.sh $(BUILD)/vantrel

test: build
	@cd $(BUILD) && ctest --output-on-failure -j 2

bench: build
	@for b in $(BUILD)/*_bench; do echo "== $$b"; $$b; done

# Drives a real node over loopback and prints the figures of docs/performance.md.
# Other modes and sizes: make loadgen LOADGEN_ARGS="scale" (see --help).
loadgen: build
	@$(BUILD)/vantrel-loadgen $(LOADGEN_ARGS)

clean:
	rm -rf $(BUILD)
