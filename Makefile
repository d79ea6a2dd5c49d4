# Thin front over scripts/ and CMake.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build program run test test-unit test-host test-page test-e2e bench screenshots clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# Everything: the program, the tests, the benchmarks and the fuzz target.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The program alone (its page is compiled into it, so it loads nothing else of ours).
program: configure
	cmake --build $(BUILD) -j $(JOBS) --target drevanto

run: program
	scripts/with-display $(BUILD)/host/drevanto

test: build
	scripts/run-tests all

test-unit: deps
	scripts/run-tests unit

test-host: build
	scripts/run-tests host

test-page: deps
	scripts/run-tests page

test-e2e: build
	scripts/run-tests e2e

bench: build
	scripts/with-display bench/run-all

screenshots: build
	scripts/with-display sh -c "scripts/screenshots && scripts/screenshots-window"

clean:
	rm -rf $(BUILD)
