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

demo: build
	IMAGERENDERER_BUILD=$(BUILD_DIR) $(PYTHON2) examples/viewer.py --out $(BUILD_DIR)/demo

clean:
	rm -rf $(BUILD_DIR)
