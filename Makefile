# Thin wrapper over CMake + Ninja. `make run` installs what building and
# running need, builds the program alone and starts the service; `make test`
# installs the test tools as well, and builds and runs the whole test suite
# (release, ASan+UBSan, and the ring's suite under TSan).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps deps-test deps-package deb check-deb build build-tests run test test-release test-sanitize test-threads check-locks fuzz bench clean install

deps:
	@scripts/install-deps

deps-test:
	@scripts/install-deps --test

deps-package:
	@scripts/install-deps --package

# The program only. A fresh build tree is configured without the test suite,
# so neither GoogleTest nor the test tools are needed, and with each library
# compiled in a few large units (AURALITH_UNITY), which halves a cold build; a
# tree configured before keeps its settings (only the program is built either way).
build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  $(if $(wildcard build/release/CMakeCache.txt),,-DAURALITH_TESTS=OFF -DAURALITH_UNITY=ON) $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS) --target auralith

build-tests: deps-test
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DAURALITH_TESTS=ON $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/auralith serve $(ARGS)

test: test-threads test-sanitize test-release

test-release: build-tests
	ctest --test-dir build/release --output-on-failure -j $(JOBS) --timeout 300

test-sanitize: deps-test
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAURALITH_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS) --timeout 600

# The ring is where threads meet (capture appends while readers cut windows):
# its suite also runs under ThreadSanitizer.
test-threads: deps-test
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAURALITH_SANITIZE_THREAD=ON $(CMAKE_FLAGS)
	cmake --build build/tsan -j $(JOBS) --target tests_ring tests_readers
	TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/ring/tests_ring
	TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/readers/tests_readers

# The libraries and the program built with clang's thread-safety analysis:
# a field used without the lock that guards it fails the build. The tree is
# the fuzzers' (scripts/configure-clang), so the libraries compile once for both.
check-locks: deps-test
	scripts/configure-clang $(CMAKE_FLAGS)
	cmake --build build/fuzz -j $(JOBS) --target auralith

fuzz: deps-test
	scripts/run-fuzzers

bench:
	@scripts/install-deps --bench
	scripts/run-benchmarks

clean:
	rm -rf build

# The program, its manual page, bash and zsh completion and the systemd user
# unit, through CMake's install rules (doc/install.md). Builds only what it
# installs; packagers stage with DESTDIR.
PREFIX ?= /usr/local
install:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS) --target auralith auralith_docs
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

# The Debian package, built by dpkg-buildpackage from a clean copy of the tree
# into build/deb/ (doc/install.md). DEB_BUILD_OPTIONS="nocheck" leaves out the
# suites dh_auto_test runs; "parallel=N" sets the jobs.
deb: deps-package
	scripts/build-deb

# The package's checks: lintian, the system unit's sandbox rating, and in a
# Debian chroot an install, a run of the unit's command under its sandbox
# with a window read from it, a reinstall and a purge (tests/package/check-deb).
# The run records from the test suite's fake ALSA device.
check-deb: deps-package deps-test
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DAURALITH_TESTS=ON $(CMAKE_FLAGS)
	cmake --build build/release -j $(JOBS) --target fake_alsa_pcm
	tests/package/check-deb build/release/tests/fixtures/libfake_alsa_pcm.so
