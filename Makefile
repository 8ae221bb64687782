# The two commands of the README: `make run` and `make test`.
# Both install what is missing (scripts/setup), then build with CMake.

JOBS ?= $(shell nproc)
BUILD_TEST ?= build
BUILD_RELEASE ?= build-release
PORT ?= 7654

# The build's own makes are nested under this one; their "Entering directory"
# lines only bury what matters.
MAKEFLAGS += --no-print-directory

.PHONY: all setup build test run bench clean

all: build

setup:
	@scripts/setup

$(BUILD_TEST)/CMakeCache.txt:
	@cmake -S . -B $(BUILD_TEST) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: setup $(BUILD_TEST)/CMakeCache.txt
	@cmake --build $(BUILD_TEST) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(JOBS) --timeout 300

$(BUILD_RELEASE)/CMakeCache.txt:
	@cmake -S . -B $(BUILD_RELEASE) -DCMAKE_BUILD_TYPE=Release >/dev/null

run: setup $(BUILD_RELEASE)/CMakeCache.txt
	@cmake --build $(BUILD_RELEASE) -j $(JOBS) --target vellicor vellicor-cli
	@exec $(BUILD_RELEASE)/cmd/vellicor/vellicor --port $(PORT)

bench: setup $(BUILD_RELEASE)/CMakeCache.txt
	@cmake --build $(BUILD_RELEASE) -j $(JOBS) --target benches
	@scripts/run-benches $(BUILD_RELEASE)

clean:
	rm -rf $(BUILD_TEST) $(BUILD_RELEASE)
