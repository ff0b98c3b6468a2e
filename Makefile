# waryfox: front door. `make test` and `make demo` work on a fresh Debian 12.
JOBS ?= $(shell nproc)
# No "Entering directory" lines from the builds' own make runs.
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=
# Sanitizer builds: light optimisation and line tables only, to keep CI short.
SAN_FLAGS ?= -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1"

.PHONY: all deps deps-fuzz deps-bench build test demo install package fuzz fuzz-run asan tsan test-asan test-tsan bench format clean

all: build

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
	cd build && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash scripts/demo.sh

# Installs the programs, the systemd unit, the example configuration
# (/etc/waryfox) and the documentation under PREFIX, into DESTDIR when given.
PREFIX ?= /usr/local
install: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target programs
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The Debian package (installs to /usr): build/waryfox_<version>_<arch>.deb
package: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target programs
	cd build && cpack -G DEB

# AddressSanitizer + UndefinedBehaviorSanitizer
asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARYFOX_SANITIZE=address -DWARYFOX_BENCH=OFF $(SAN_FLAGS)
	cmake --build build-asan -j $(JOBS)

test-asan: asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARYFOX_SANITIZE=thread -DWARYFOX_BENCH=OFF $(SAN_FLAGS)
	cmake --build build-tsan -j $(JOBS)

test-tsan: tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  setarch $$(uname -m) -R ctest --output-on-failure -j $(JOBS)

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
