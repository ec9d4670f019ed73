# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# The crash test kills the server 50 times in `make test`; the slower sanitizer builds
# run it with fewer kills.
SANITIZER_CRASH_KILLS ?= 10
WINDOWS_DIR ?= build-windows
# The Windows cross build compiles Beast with a heavy compiler; keep it to two jobs.
WINDOWS_JOBS ?= 2
JOBS ?= $(shell nproc)
# Let ccache share objects between clones and build folders of this tree.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
CMAKE_FLAGS ?=

.PHONY: all deps deps-windows configure build test run test-sanitize test-tsan fuzz bench windows test-windows test-builtin-keys package test-package package-windows format format-check tidy clean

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

run: build
	@bash scripts/run.sh $(BUILD_DIR)/calvorent-license-server

test-sanitize: deps
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCALVORENT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		CALVORENT_CRASH_KILLS=$(SANITIZER_CRASH_KILLS) ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer: the unit tests and the end-to-end tests (the browser test adds nothing
# here). Findings in third-party code only are suppressed in tests/tsan.supp.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCALVORENT_TSAN=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		CALVORENT_CRASH_KILLS=$(SANITIZER_CRASH_KILLS) ctest --output-on-failure -j $(JOBS) -E '^browser\.'

# libFuzzer targets (clang) in $(FUZZ_DIR), each run for FUZZ_SECONDS from its seeds.
fuzz: deps
	CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCALVORENT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(FUZZ_DIR)

# Release build and benchmarks; writes docs/PERFORMANCE.md and docs/heartbeat-cost.svg.
BENCH_DIR ?= build-release
bench:
	@bash scripts/install-deps.sh bench
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCALVORENT_BENCH=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS) --target calvorent-license-server micro_bench rewrite_floor paced_load client_bench usage_report
	python3 bench/run.py $(BENCH_DIR)

# A second build with a vendor key built in (a fresh key pair made here), and its tests.
BUILTIN_DIR ?= build-builtin-keys
test-builtin-keys: deps
	mkdir -p $(BUILTIN_DIR)
	[ -f $(BUILTIN_DIR)/vendor.pub ] || { (umask 077 && openssl genpkey -algorithm EC \
		-pkeyopt ec_paramgen_curve:P-256 -out $(BUILTIN_DIR)/vendor.key) \
		&& openssl pkey -in $(BUILTIN_DIR)/vendor.key -pubout -out $(BUILTIN_DIR)/vendor.pub; }
	cmake -S . -B $(BUILTIN_DIR) -G Ninja -DBUILD_TESTING=OFF \
		"-DCALVORENT_VENDOR_KEYS=$(CURDIR)/$(BUILTIN_DIR)/vendor.pub" $(CMAKE_FLAGS)
	cmake --build $(BUILTIN_DIR) -j $(JOBS) --target calvorent-license-server
	cd tests/builtin_keys && CALVORENT_BIN=$(CURDIR)/$(BUILTIN_DIR)/calvorent-license-server \
		CALVORENT_VENDOR_PREFIX=$(CURDIR)/$(BUILTIN_DIR)/vendor PYTHONDONTWRITEBYTECODE=1 \
		python3 -m unittest -v check_builtin_keys

# Windows: cross-compiled with MinGW-w64, tested under Wine (see README).
deps-windows:
	@bash scripts/install-deps.sh windows

$(WINDOWS_DIR)/build.ninja:
	cmake -S . -B $(WINDOWS_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

windows: deps-windows $(WINDOWS_DIR)/build.ninja
	cmake --build $(WINDOWS_DIR) -j $(WINDOWS_JOBS) --target calvorent-license-server
	@echo "windows: $(WINDOWS_DIR)/calvorent-license-server.exe"

test-windows: windows
	cmake --build $(WINDOWS_DIR) -j $(WINDOWS_JOBS)
	bash scripts/wine-run.sh $(CURDIR)/$(WINDOWS_DIR)/wineprefix --init
	cd $(WINDOWS_DIR) && ctest --output-on-failure -j 1; status=$$?; \
		bash $(CURDIR)/scripts/wine-run.sh $(CURDIR)/$(WINDOWS_DIR)/wineprefix --stop; exit $$status

# The Debian package, built from the executable of $(BUILD_DIR); its version is the
# program's own unless PACKAGE_VERSION is given.
PACKAGE_VERSION ?=
package: build
	@bash scripts/install-deps.sh package
	@bash scripts/build-deb.sh $(BUILD_DIR)/calvorent-license-server $(BUILD_DIR) $(PACKAGE_VERSION)

# The Windows zip: the executable, the sample licenses and the Windows README.
package-windows: windows
	@bash scripts/install-deps.sh package
	@bash scripts/build-windows-zip.sh $(WINDOWS_DIR)/calvorent-license-server.exe $(WINDOWS_DIR) $(PACKAGE_VERSION)

# Installs the package on this machine (needs root), runs the unit's own command as the
# service user, upgrades, removes and purges it again; lint and unit checks included.
test-package: build
	@bash scripts/install-deps.sh package
	python3 tests/package/test_package.py $(BUILD_DIR)

FORMAT_FILES = $(shell git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp')

format:
	clang-format -i $(FORMAT_FILES)

# clang-tidy (.clang-tidy: the naming rule and bug-prone patterns) over the sources under
# src/, with the compile commands of the build folder. Clang 14 reads C++23 as c++2b and
# takes std::expected from the fuzzing build's stand-in.
TIDY_FILES = $(shell git ls-files 'src/*.cpp' | grep -v '_windows\.cpp$$')
tidy: build
	run-clang-tidy-14 -quiet -j $(JOBS) -p $(BUILD_DIR) -extra-arg=-std=c++2b \
		-extra-arg=-I$(CURDIR)/tests/fuzz/compat $(TIDY_FILES) > $(BUILD_DIR)/tidy.log 2>&1 \
		|| { grep -v '^clang-tidy-14 \|warnings generated\|^Suppressed\|^Use -header-filter\|NOLINT' \
		$(BUILD_DIR)/tidy.log; exit 1; }
	@echo "tidy: ok"

format-check:
	@clang-format --dry-run --Werror $(FORMAT_FILES) && echo "format-check: ok"

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(WINDOWS_DIR)
