# Top-level entry points. `make run` and `make test` install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench loadgen clean test-asan test-tsan fuzz fuzz-replay fuzz-build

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

# ---- sanitizers -------------------------------------------------------------
# test-asan: AddressSanitizer + UndefinedBehaviorSanitizer (every finding is
# fatal); test-tsan: ThreadSanitizer. Each builds with clang into its own
# directory and runs the unit and end-to-end tests through ctest. Every
# instrumented process (test programs, the nodes and wallets the end-to-end
# tests start) writes its reports to <dir>/sanitizer-logs, and any report
# there fails the run even when no test noticed it. Tests see
# VANTREL_SANITIZER=address|thread, and check no memory figures then (shadow
# memory and quarantined blocks grow by design). Left out (SAN_EXCLUDE): the
# browser tests, which exercise the pages rather than the node's code.
SAN_JOBS ?= 2
SAN_EXCLUDE ?= ^browser_
SAN_CTEST_ARGS ?=
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_CMAKE = CC=clang CXX=clang++ cmake -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_ENV = VANTREL_SANITIZER=address ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_string_checks=1:log_path=$(CURDIR)/$(ASAN_BUILD)/sanitizer-logs/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(CURDIR)/$(ASAN_BUILD)/sanitizer-logs/ubsan
TSAN_ENV = VANTREL_SANITIZER=thread TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitizers/tsan.supp:log_path=$(CURDIR)/$(TSAN_BUILD)/sanitizer-logs/tsan

# What marks a report in a log file (a file may also hold mere notices, such
# as the symbolizer's "buffer too small" warnings).
SAN_REPORT = ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:|SUMMARY: [A-Za-z]+Sanitizer

# $(1): build dir; $(2): environment for ctest. Fails on a failed test or on
# any report in the log files.
define san_ctest
	@rm -rf $(1)/sanitizer-logs && mkdir -p $(1)/sanitizer-logs
	@cd $(1) && env $(2) ctest --output-on-failure -j 2 -E '$(SAN_EXCLUDE)' $(SAN_CTEST_ARGS); \
	  status=$$?; \
	  for f in sanitizer-logs/*; do [ -e "$$f" ] && { echo "==== $(1)/$$f"; cat "$$f"; }; done; \
	  if grep -qlE "$(SAN_REPORT)" sanitizer-logs/* 2>/dev/null; then \
	    echo "sanitizer reports found in $(1)/sanitizer-logs"; status=1; \
	  fi; \
	  exit $$status
endef

test-asan: deps
	@$(SAN_CMAKE) -B $(ASAN_BUILD) -DVANTREL_SANITIZE=address >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(SAN_JOBS)
	$(call san_ctest,$(ASAN_BUILD),$(ASAN_ENV))

test-tsan: deps
	@$(SAN_CMAKE) -B $(TSAN_BUILD) -DVANTREL_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(SAN_JOBS)
	$(call san_ctest,$(TSAN_BUILD),$(TSAN_ENV))

# ---- fuzzing ----------------------------------------------------------------
# One libFuzzer program per fuzz/<name>_fuzz.cpp, built with clang, ASan and
# UBSan into build-fuzz. fuzz-replay runs each over its committed corpus in
# fuzz/corpus/<name> (what CI does); fuzz runs each for FUZZ_SECONDS, one after
# another, adding what it finds to a scratch corpus in build-fuzz/corpus
# (seeded from the committed one). Crashes are saved in build-fuzz/findings.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
# Silence the node's own log lines; sanitizer and libFuzzer reports still show.
FUZZ_FLAGS ?= -close_fd_mask=3

fuzz-build: deps
	@$(SAN_CMAKE) -B $(FUZZ_BUILD) -DVANTREL_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(SAN_JOBS) --target fuzzers

fuzz-replay: fuzz-build
	@set -e; mkdir -p $(FUZZ_BUILD)/findings; for t in $(FUZZ_TARGETS); do \
	  echo "== $$t: replaying fuzz/corpus/$$t"; \
	  $(FUZZ_BUILD)/$${t}_fuzz $(FUZZ_FLAGS) -runs=0 \
	    -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- fuzz/corpus/$$t; \
	done

fuzz: fuzz-build
	@set -e; mkdir -p $(FUZZ_BUILD)/findings; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "== $$t: fuzzing for $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/$${t}_fuzz $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t; \
	done
