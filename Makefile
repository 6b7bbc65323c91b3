# Entry points: `make demo` runs the main job, `make test` sets up, builds and tests.
BUILD_DIR ?= build
# Quiet here: scripts/setup.sh, which every build runs, says what is missing.
PYTHON2 ?= $(shell scripts/find-python2.sh 2>/dev/null)
# The Python 3 interpreters, as a CMake list; PYTHON3='a b' names others.
PYTHON3_LIST := $(shell PYTHON3='$(PYTHON3)' scripts/find-python3.sh 2>/dev/null | paste -sd ';' -)
JOBS ?= $(shell nproc)
export BUILD_DIR PYTHON2 PYTHON3

ASAN_BUILD_DIR ?= build-asan
SANITIZE_BUILD_DIR ?= build-sanitize
CROSS_BUILD_DIR ?= build-cross
TSAN_BUILD_DIR ?= build-tsan

.PHONY: setup build test demo clean bench-tiles test-asan test-cross test-sanitize test-tsan

setup:
	scripts/setup.sh

build: setup
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-sanitize

# Every test again on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (the Python tests with their runtimes preloaded).
test-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD_DIR) -DPYTHON2_EXECUTABLE="$(PYTHON2)" \
	  -DPYTHON3_EXECUTABLES="$(PYTHON3_LIST)" -DIMAGERENDERER_SANITIZE=ON >/dev/null
	cmake --build $(SANITIZE_BUILD_DIR) -j $(JOBS)
	cd $(SANITIZE_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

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

# The viewer against feh and nsxiv on a private Xvfb with openbox
# (bench/README.md); a table, also written under bench/results/.
.PHONY: bench-viewer
bench-viewer: build
	scripts/setup.sh --bench-viewer
	/usr/bin/python3 bench/viewer_bench.py --build $(BUILD_DIR) --python2 $(PYTHON2)

# Source distributions, one for each installer, in folders of their own (both
# are no_vantrel_imagerenderer-1.0.tar.gz); pip installs either offline.
.PHONY: sdist
sdist: setup
	rm -rf dist/python2.7 dist/python3
	$(PYTHON2) setup.py sdist -d dist/python2.7
	$(firstword $(subst ;, ,$(PYTHON3_LIST))) python3/cmake_backend.py sdist dist/python3

demo: build
	PYTHONPATH=$(BUILD_DIR):platform:viewer $(PYTHON2) -m imagerenderer_viewer --out $(BUILD_DIR)/demo

# Tile rendering speed, printed; not part of `make test`.
bench-tiles: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tile_bench
	$(BUILD_DIR)/bench/tile_bench

# The core tests under AddressSanitizer and UndefinedBehaviorSanitizer, with
# the scaler's scratch rectangles fenced by inaccessible pages on the right,
# then on the left.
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

# The graphics layer, the engine and the module built for aarch64 Linux with
# Debian's cross compiler (installed by `scripts/setup.sh --cross`): their
# symbol tables are checked as the native build's are, and the C++ tests run
# under user-mode emulation.
test-cross:
	scripts/setup.sh --cross
	cmake -S . -B $(CROSS_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DPYTHON2_EXECUTABLE="$(PYTHON2)" >/dev/null
	cmake --build $(CROSS_BUILD_DIR) -j $(JOBS)
	for f in $(CROSS_BUILD_DIR)/*.so; do \
	  aarch64-linux-gnu-readelf -h $$f | grep -q 'Machine: *AArch64' || \
	    { echo "test-cross: $$f is not an aarch64 object" >&2; exit 1; }; \
	done
	IMAGERENDERER_BUILD=$(CROSS_BUILD_DIR) NM=aarch64-linux-gnu-nm $(PYTHON2) tests/py/test_exports.py
	cd $(CROSS_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The core tests under ThreadSanitizer: the oracles share every region among
# the worker pool's threads there; and a Python host with two threads, one
# painting and one using the graphics layer, with the sanitizer's runtime
# preloaded into the interpreter; and threads racing `free` against every
# other call (not the pace test: under the sanitizer it measures the
# sanitizer). glib's slice allocator hands blocks from one thread to another
# under locks that an uninstrumented glib hides from the sanitizer, so it is
# told to use malloc, which the sanitizer sees.
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD_DIR) -DPYTHON2_EXECUTABLE="$(PYTHON2)" \
	  -DIMAGERENDERER_TSAN=ON >/dev/null
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target core_tests presentation_tests \
	  _no_vantrel_imagerenderer imagerenderer_platform
	G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(TSAN_BUILD_DIR)/tests/core_tests >$(TSAN_BUILD_DIR)/core_tests.log 2>&1 || \
	  { tail -60 $(TSAN_BUILD_DIR)/core_tests.log; exit 1; }
	G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1" $(TSAN_BUILD_DIR)/tests/presentation_tests \
	  --gtest_filter='PresentedPicture.*:LayerThreads.*' >$(TSAN_BUILD_DIR)/presentation_tests.log 2>&1 || \
	  { tail -60 $(TSAN_BUILD_DIR)/presentation_tests.log; exit 1; }
	G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1" IMAGERENDERER_THREAD_ROUNDS=3 \
	  LD_PRELOAD=$$(realpath $$($(CXX) -print-file-name=libtsan.so)) \
	  IMAGERENDERER_BUILD=$(TSAN_BUILD_DIR) $(PYTHON2) tests/py/test_threads.py \
	  >$(TSAN_BUILD_DIR)/test_threads.log 2>&1 || \
	  { tail -60 $(TSAN_BUILD_DIR)/test_threads.log; exit 1; }
	G_SLICE=always-malloc TSAN_OPTIONS="halt_on_error=1" IMAGERENDERER_THREAD_ROUNDS=4 \
	  LD_PRELOAD=$$(realpath $$($(CXX) -print-file-name=libtsan.so)) \
	  IMAGERENDERER_BUILD=$(TSAN_BUILD_DIR) $(PYTHON2) tests/py/test_host_threads.py \
	  RaceTest HostCodeFreesTheRendererTest \
	  >$(TSAN_BUILD_DIR)/test_host_threads.log 2>&1 || \
	  { tail -60 $(TSAN_BUILD_DIR)/test_host_threads.log; exit 1; }
	@echo "test-tsan: passed"

clean:
	rm -rf $(BUILD_DIR) $(ASAN_BUILD_DIR) $(SANITIZE_BUILD_DIR) $(CROSS_BUILD_DIR) $(TSAN_BUILD_DIR)
