# Entry points: `make demo` runs the main job, `make test` sets up, builds and tests.
BUILD_DIR ?= build
PYTHON2 ?= $(shell scripts/find-python2.sh)
JOBS ?= $(shell nproc)
export BUILD_DIR PYTHON2

ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan

.PHONY: setup build test demo clean bench-tiles test-asan test-tsan

setup:
	scripts/setup.sh

build: setup
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Benchmarks (bench/README.md): one table, also written under bench/results/.
.PHONY: bench bench-build bench-profile
bench: bench-build
	/usr/bin/python3 bench/run.py --build $(BUILD_DIR) --python2 $(PYTHON2)

bench-build:
	scripts/setup.sh --bench
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target imagerenderer_bench imagerenderer_benchref

bench-profile: bench-build
	bench/profile.sh $(BUILD_DIR)

demo: build
	IMAGERENDERER_BUILD=$(BUILD_DIR) $(PYTHON2) examples/viewer.py --out $(BUILD_DIR)/demo

# Tile rendering speed, printed; not part of `make test`.
bench-tiles: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tile_bench
	$(BUILD_DIR)/bench/tile_bench

# The core tests under AddressSanitizer, with the scaler's scratch rectangles
# fenced by inaccessible pages on the right, then on the left.
test-asan: setup
	cmake -S . -B $(ASAN_BUILD_DIR) -DPYTHON2_EXECUTABLE="$(PYTHON2)" \
	  -DIMAGERENDERER_SANITIZE=ON -DIMAGERENDERER_SCRATCH_GUARDS=ON >/dev/null
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target core_tests
	for side in right left; do \
	  IMAGERENDERER_GUARD_SIDE=$$side $(ASAN_BUILD_DIR)/tests/core_tests \
	    >$(ASAN_BUILD_DIR)/core_tests.$$side.log 2>&1 || \
	    { tail -40 $(ASAN_BUILD_DIR)/core_tests.$$side.log; exit 1; }; \
	done
	@echo "test-asan: passed with guards on both sides"

# The core tests under ThreadSanitizer: the oracles share every region among
# the worker pool's threads there. glib's slice allocator hands blocks from
# one thread to another under locks that an uninstrumented glib hides from
# the sanitizer, so it is told to use malloc, which the sanitizer sees.
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD_DIR) -DPYTHON2_EXECUTABLE="$(PYTHON2)" \
	  -DIMAGERENDERER_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target core_tests presentation_tests
	G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(TSAN_BUILD_DIR)/tests/core_tests >$(TSAN_BUILD_DIR)/core_tests.log 2>&1 || \
	  { tail -60 $(TSAN_BUILD_DIR)/core_tests.log; exit 1; }
	G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1" $(TSAN_BUILD_DIR)/tests/presentation_tests \
	  --gtest_filter='PresentedPicture.*' >$(TSAN_BUILD_DIR)/presentation_tests.log 2>&1 || \
	  { tail -60 $(TSAN_BUILD_DIR)/presentation_tests.log; exit 1; }
	@echo "test-tsan: passed"

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(TSAN_BUILD_DIR)
