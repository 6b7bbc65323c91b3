# Entry points: `make demo` runs the main job, `make test` sets up, builds and tests.
BUILD_DIR ?= build
PYTHON2 ?= $(shell scripts/find-python2.sh)
JOBS ?= $(shell nproc)
export BUILD_DIR PYTHON2

.PHONY: setup build test demo clean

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
	IMAGERENDERER_BUILD=$(BUILD_DIR) $(PYTHON2) examples/demo.py

clean:
	rm -rf $(BUILD_DIR)
