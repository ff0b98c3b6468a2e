# waryfox: front door. `make test` and `make demo` work on a fresh Debian 12.
JOBS ?= $(shell nproc)
# No "Entering directory" lines from the builds' own make runs.
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=
# Sanitizer builds: light optimisation and line tables only, to keep CI short.
SAN_FLAGS ?= -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1"
# The test building the Debian package from scratch (ctest label `package`)
# runs by `make test-package` only: it compiles everything once more. The
# sanitizer runs leave out the packaging checks as well (label `packaging`):
# they run no code the sanitizers would watch, and `make test` has them.
NO_PACKAGE_BUILD := -LE '^package$$'
SAN_CTEST := -LE '^(package|packaging)$$'

.PHONY: all deps deps-fuzz deps-bench build test test-package demo install package fuzz fuzz-run asan tsan test-asan test-tsan bench format clean

all: build

# --- Architectures ---
# ARCH=arm64 or ARCH=armhf cross-builds into build-ARCH/ (toolchain files in
# cmake/toolchains/), runs that build's tests under qemu and writes that
# architecture's packages into build-ARCH/. `make deps ARCH=...` installs
# what it needs; without it, the build stops at once naming what is missing.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null || echo amd64)
ARCH ?= $(NATIVE_ARCH)
SUPPORTED_ARCHS := $(NATIVE_ARCH) arm64 armhf
ifeq ($(filter $(ARCH),$(SUPPORTED_ARCHS)),)
$(error Unknown ARCH '$(ARCH)'; supported: $(sort $(SUPPORTED_ARCHS)))
endif
ifneq ($(ARCH),$(NATIVE_ARCH))
.PHONY: cross-check test-unit
CROSS_BUILD := build-$(ARCH)
CROSS_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARYFOX_BENCH=OFF

deps:
	@bash scripts/install-deps.sh $(ARCH)

cross-check:
	@bash scripts/install-deps.sh --check $(ARCH)

build: cross-check
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake $(CROSS_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(CROSS_BUILD) -j $(JOBS)

# The whole suite under emulation; the broker is this machine's mosquitto.
test: build
	cd $(CROSS_BUILD) && ctest --output-on-failure -j $(JOBS) $(NO_PACKAGE_BUILD) $(CTEST_FLAGS)

package: cross-check
	@bash scripts/build-package.sh $(ARCH) $(CROSS_BUILD)

# The package built from scratch, checked with lintian and in a scratch root
# (it compiles what it needs itself: the build folder is only configured).
test-package: cross-check
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake $(CROSS_FLAGS) $(CMAKE_FLAGS)
	cd $(CROSS_BUILD) && ctest --output-on-failure -L '^package$$'

# What CI runs for an architecture under emulation: the unit tests and the
# store portability checks (with build/ present, the files of both builds
# are compared), building only those programs.
CROSS_UNIT_TESTS := util_test util_valuemap_test log_test gob_test gob_device_test gob_fixture_test \
  kv_test db_device_test db_mondb_test db_store_tool_test
empty :=
space := $(empty) $(empty)
test-unit: cross-check
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake $(CROSS_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(CROSS_BUILD) -j $(JOBS) --target $(CROSS_UNIT_TESTS) waryfox-store
	cd $(CROSS_BUILD) && ctest --output-on-failure -j $(JOBS) \
	  -L '^($(subst $(space),|,$(CROSS_UNIT_TESTS) store_cross_architecture))$$'

else
# --- end of the architectures block (the native rules follow) ---

deps:
	@bash scripts/install-deps.sh

# Only the fuzz targets (clang, its libFuzzer runtime) and the benchmarks
# (Google Benchmark) need these.
deps-fuzz:
	@bash scripts/install-deps.sh fuzz

deps-bench:
	@bash scripts/install-deps.sh bench

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS) $(NO_PACKAGE_BUILD)

# The package built from scratch, checked with lintian and in a scratch root
# (it compiles what it needs itself: the build folder is only configured).
test-package: deps
	@bash scripts/install-deps.sh package
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cd build && ctest --output-on-failure -L '^package$$'

demo: build
	@bash scripts/demo.sh

# Installs the programs, the systemd unit, the example configuration
# (/etc/waryfox) and the documentation under PREFIX, into DESTDIR when given.
PREFIX ?= /usr/local
install: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target programs
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The Debian packages (debian/, built with dpkg-buildpackage): build/waryfox_<version>_<arch>.deb
# and its debug symbols.
package: deps
	@bash scripts/build-package.sh $(NATIVE_ARCH) build

endif

# AddressSanitizer + UndefinedBehaviorSanitizer
asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARYFOX_SANITIZE=address -DWARYFOX_BENCH=OFF $(SAN_FLAGS)
	cmake --build build-asan -j $(JOBS)

test-asan: asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) $(SAN_CTEST)

tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARYFOX_SANITIZE=thread -DWARYFOX_BENCH=OFF $(SAN_FLAGS)
	cmake --build build-tsan -j $(JOBS)

test-tsan: tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  setarch $$(uname -m) -R ctest --output-on-failure -j $(JOBS) $(SAN_CTEST)

# libFuzzer targets (clang; also the -Wthread-safety build) into build-fuzz/bin/fuzz_<name>
fuzz: deps deps-fuzz
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DWARYFOX_FUZZ=ON -DWARYFOX_TESTS=OFF -DWARYFOX_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)

FUZZ_SECONDS ?= 30
fuzz-run: fuzz
	@bash scripts/run-fuzz.sh $(FUZZ_SECONDS)

bench: deps-bench build
	@for b in build/bin/bench_*; do [ -x "$$b" ] && "$$b"; done; true

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build build-asan build-tsan build-fuzz
