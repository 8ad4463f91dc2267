# Two entry points: `make test` and `make run`. Both install what is missing,
# configure and build; CI runs `make test` through .ci/run.

BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The demo needs only the program and the stand-in gateway, not the tests.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tarvik tarvik-gateway
	BUILD_DIR=$(BUILD_DIR) bash scripts/run-demo.sh

clean:
	rm -rf $(BUILD_DIR)
