# Thin wrappers around CMake/CTest; see README.md.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test deps build configure clean bench package

run: build
	scripts/run-desktop.sh $(BUILD)/bin/tarnwick

test: build
	scripts/run-tests.sh $(BUILD)
	scripts/fuzz-smoke.sh

deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

package: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnwick_deb
	@ls $(BUILD)/package/*.deb

bench: build
	bench/run-all.sh $(BUILD)

clean:
	rm -rf $(BUILD)
