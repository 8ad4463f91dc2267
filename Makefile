# Two entry points: `make test` and `make run`. Both install what is missing,
# configure and build; CI runs `make test` through .ci/run.
#
# Checks by hand, each in a build directory of its own:
#   make asan    the whole suite under AddressSanitizer and UBSan (gcc)
#   make clang   the whole suite built with clang, warnings as errors
#   make fuzz    every fuzz target for FUZZ_SECONDS each (clang, libFuzzer)

BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ASAN_DIR ?= build-asan
CLANG_DIR ?= build-clang
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
CLANG_CMAKE_FLAGS = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

.PHONY: all deps configure build test run clean fuzz-deps asan clang fuzz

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

fuzz-deps:
	@bash scripts/install-deps.sh --fuzz

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DTARVIK_SANITIZE=ON $(CMAKE_FLAGS)

asan: deps $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

$(CLANG_DIR)/build.ninja:
	cmake -S . -B $(CLANG_DIR) -G Ninja $(CLANG_CMAKE_FLAGS) -DTARVIK_WERROR=ON $(CMAKE_FLAGS)

clang: fuzz-deps $(CLANG_DIR)/build.ninja
	cmake --build $(CLANG_DIR) -j $(JOBS)
	cd $(CLANG_DIR) && ctest --output-on-failure -j $(JOBS)

$(FUZZ_DIR)/build.ninja:
	cmake -S . -B $(FUZZ_DIR) -G Ninja $(CLANG_CMAKE_FLAGS) -DTARVIK_FUZZ=ON $(CMAKE_FLAGS)

fuzz: deps fuzz-deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	BUILD_DIR=$(FUZZ_DIR) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz.sh
