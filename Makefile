# Thin wrapper over CMake + Ninja. `make run` builds a release and starts the
# service; `make test` builds and runs the whole test suite (also the sanitizer build).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test test-release test-sanitize fuzz bench clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/auralith serve $(ARGS)

test: test-release test-sanitize

test-release: build
	ctest --test-dir build/release --output-on-failure -j $(JOBS) --timeout 300

test-sanitize: deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAURALITH_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS) --timeout 600

fuzz: deps
	scripts/run-fuzzers

bench:
	@scripts/install-deps --bench
	scripts/run-benchmarks

clean:
	rm -rf build
