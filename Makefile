# Front door: every target wraps a CMake preset, and first installs the
# Debian packages it needs (scripts/deps.sh GROUP..., the groups of
# scripts/packages.txt), which touches nothing when they are all there.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_ARGS ?=
DEPS = @sh scripts/deps.sh

.PHONY: all build demo test test-asan test-clang clean
.PHONY: test-cross test-musl install size examples bench
.PHONY: fuzz test-tsan test-valgrind test-fresh soak format format-check

# Installation: make install PREFIX=/usr DESTDIR=/tmp/stage
PREFIX ?= /usr/local
DESTDIR ?=
# Emulated 32-bit big-endian targets (CMake presets with their toolchains).
CROSS_TARGETS ?= ppc mips

all: build

build:
	$(DEPS) build test
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

# Only what the tour runs: the library, the platform stand-ins and a tool with
# only its demo command (the full tool: make build).
demo:
	$(DEPS) build
	cmake --preset demo >/dev/null
	cmake --build --preset demo -j $(JOBS)
	./build/demo/tools/quor demo

# The test suites: `make test` builds and runs the dev preset's, `make
# test-NAME` preset NAME's. DEPS_<preset> names the package groups each needs,
# CTEST_<preset> what it leaves out; a group of tests that could not run is
# named in one line at the end (scripts/skipped.sh).
TEST_PRESETS = dev asan clang tsan $(CROSS_TARGETS)
DEPS_dev = build test
DEPS_asan = build test
DEPS_tsan = build test
DEPS_clang = build test clang
$(foreach target,$(CROSS_TARGETS),$(eval DEPS_$(target) = build test cross))
# ThreadSanitizer over the unit and load suites, which run the library in many
# threads at once. Left out: the tool's and the docs' suites (they run other
# programs) and the death tests (a fork without exec in a threaded parent).
CTEST_tsan = -L '^(unit|load)$$' -E '^(Tool|Docs)|DeathTest'
test_preset = $(if $(filter test,$@),dev,$(@:test-%=%))
test $(addprefix test-,$(filter-out dev,$(TEST_PRESETS))):
	$(DEPS) $(DEPS_$(test_preset))
	cmake --preset $(test_preset)
	cmake --build --preset $(test_preset) -j $(JOBS)
	ctest --preset $(test_preset) -j $(JOBS) $(CTEST_$(test_preset)) $(CTEST_ARGS); \
	  status=$$?; sh scripts/skipped.sh build/$(test_preset); exit $$status

# valgrind memcheck over the unit tests (ctest label "unit"), each test in its
# own process as ctest runs it: any error or definite leak fails the test. A
# plain build of its own whose timing tolerances know that valgrind is slow.
# Left out: the load tests (valgrind runs one thread at a time, too slow for
# 64 clients that must be accepted within a second); the test that binds a
# path filling the whole address field at the end of a page (valgrind's own
# check of bind() reads the path as a string past the field and crashes); and
# the full descriptor table (valgrind keeps descriptors of its own at the top
# of the table and emulates the limit, so the table is not the one the test
# arranged).
VALGRIND_DIR = build/valgrind
VALGRIND_EXCLUDE = ^(SocketInit.PathFillingTheWholeFieldIsBoundWithoutReadingPastIt|Descriptors.FullTableGivesCleanResultsAndLeaksNothing)$$
VALGRIND_OPTIONS = --error-exitcode=97 --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --child-silent-after-fork=yes --num-callers=30
test-valgrind:
	$(DEPS) build test valgrind
	cmake --preset dev -B $(VALGRIND_DIR) -DQUOR_TEST_TIMEOUT_MULTIPLIER=10 \
	  -DMEMORYCHECK_COMMAND_OPTIONS="$(VALGRIND_OPTIONS)"
	cmake --build $(VALGRIND_DIR) -j $(JOBS)
	cd $(VALGRIND_DIR) && ctest -T memcheck -j $(JOBS) -L '^unit$$' -E '$(VALGRIND_EXCLUDE)' \
	  --output-on-failure $(CTEST_ARGS)

# libFuzzer: each target runs for FUZZ_SECONDS from its seeds in fuzz/corpus/;
# what it learns is kept in build/fuzz/corpus/, crashes in build/fuzz/artifacts/.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = recv recv_cred header transaction decode capture schema_load schema_decode acl
FUZZ_ARGS ?=
# The capture reader on larger files and under a tighter memory limit, so that a
# reader that makes far more of a file than it holds fails the run.
FUZZ_CAPTURE_LIMITS = -max_len=1048576 -rss_limit_mb=1024 -malloc_limit_mb=128
fuzz:
	$(DEPS) build sanitize
	cmake --preset fuzz
	cmake --build --preset fuzz --target $(addprefix fuzz_,$(FUZZ_TARGETS)) -j $(JOBS)
	@mkdir -p build/fuzz/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  echo "fuzz_$$t: $(FUZZ_SECONDS) s"; \
	  limits="-max_len=65536 -rss_limit_mb=4096"; \
	  [ $$t = capture ] && limits="$(FUZZ_CAPTURE_LIMITS)"; \
	  build/fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) $$limits -timeout=10 \
	    -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/$$t- $(FUZZ_ARGS) \
	    build/fuzz/corpus/$$t fuzz/corpus/$$t > build/fuzz/$$t.log 2>&1 \
	    || { tail -n 80 build/fuzz/$$t.log; echo "fuzz_$$t failed: build/fuzz/$$t.log"; exit 1; }; \
	  grep '^Done' build/fuzz/$$t.log; \
	done

# The load test at full size (64 clients, 1000 transactions each, payloads up
# to the largest) in the sanitizer build, repeated for SOAK_SECONDS over a Unix
# path and then as long over TCP (at least one round each).
SOAK_SECONDS ?= 600
soak:
	$(DEPS) build test
	cmake --preset asan
	cmake --build --preset asan --target load_test -j $(JOBS)
	QUOR_LOAD_SCALE=full QUOR_SOAK_SECONDS=$(SOAK_SECONDS) \
	  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 build/asan/tests/load_test

# The whole suite on each target, run through qemu-user.
test-cross: $(addprefix test-,$(CROSS_TARGETS))

# The README's two commands on a clean Debian 12 root made with mmdebstrap
# (kept as build/fresh/bookworm.tar), from a clone of the committed HEAD, and
# the unprivileged user's view of them. Needs root.
test-fresh:
	@sh scripts/test-fresh.sh $(JOBS)

# The library and the stand-ins on musl, built by gcc and by clang, and the
# tree's C programs run against them and against the glibc tool
# (tests/musl/check.sh, which ends with a PASS/FAIL summary).
test-musl:
	$(DEPS) build clang musl
	bash tests/musl/check.sh

install:
	$(DEPS) build
	cmake --preset package -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build --preset package -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install build/package

# Stripped size of libquor.so as it ships, for the host, each target and the
# musl builds: the file (with the linker's page padding) and what it loads (text
# and data). PowerPC twice: with the linker's default 64 KiB pages and with
# QUOR_MAX_PAGE_SIZE=0x1000, for a kernel with 4 KiB pages.
SIZE_PRESETS = package $(addsuffix -package,$(CROSS_TARGETS)) musl-gcc musl-clang
SIZE_PPC_4K = build/ppc-package-4k
size:
	$(DEPS) build cross clang musl
	@for preset in $(SIZE_PRESETS); do \
	  cmake --preset $$preset >/dev/null && cmake --build --preset $$preset --target quor -j $(JOBS) >/dev/null || exit 1; \
	done
	@cmake --preset ppc-package -B $(SIZE_PPC_4K) -DQUOR_MAX_PAGE_SIZE=0x1000 >/dev/null && \
	  cmake --build $(SIZE_PPC_4K) --target quor -j $(JOBS) >/dev/null
	@printf 'stripped libquor.so      %11s %11s\n' "file bytes" "text+data"
	@for dir in $(addprefix build/,$(SIZE_PRESETS)) $(SIZE_PPC_4K); do \
	  strip=$$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' $$dir/CMakeCache.txt); \
	  cpu=$$(sed -n 's/^set(CMAKE_SYSTEM_PROCESSOR "\(.*\)")/\1/p' $$dir/CMakeFiles/*/CMakeSystem.cmake | head -n 1); \
	  case $$dir in \
	    *musl-*) cpu="$$cpu, musl, $${dir##*musl-}";; \
	    $(SIZE_PPC_4K)) cpu="$$cpu, 4 KiB pages";; \
	  esac; \
	  $$strip -o $$dir/libquor.stripped.so $$dir/src/libquor.so || exit 1; \
	  loaded=$$($${strip%strip}size $$dir/libquor.stripped.so | awk 'NR == 2 { print $$1 + $$2 }'); \
	  printf '  %-22s %11s %11s\n' "$$cpu" "$$(wc -c < $$dir/libquor.stripped.so)" "$$loaded"; \
	done

# The examples built out of the tree against a staged install, natively
# through pkg-config and find_package, and for PowerPC through find_package
# under qemu; each pair runs against each other.
EXAMPLES_PREFIX = /opt/quor
EXAMPLES_WORK = $(CURDIR)/build/examples
examples:
	$(DEPS) build cross
	rm -rf $(EXAMPLES_WORK)
	$(MAKE) --no-print-directory install PREFIX=$(EXAMPLES_PREFIX) DESTDIR=$(EXAMPLES_WORK)/stage
	sh examples/check_installed.sh $(EXAMPLES_WORK)/stage $(EXAMPLES_PREFIX) $(EXAMPLES_WORK)/native
	cmake --preset ppc-package -DCMAKE_INSTALL_PREFIX=$(EXAMPLES_PREFIX)
	cmake --build --preset ppc-package -j $(JOBS)
	DESTDIR=$(EXAMPLES_WORK)/stage-ppc cmake --install build/ppc-package
	sh examples/check_installed.sh $(EXAMPLES_WORK)/stage-ppc $(EXAMPLES_PREFIX) $(EXAMPLES_WORK)/ppc \
	  $(CURDIR)/cmake/toolchains/powerpc-linux-gnu.cmake

# Benchmarks, never part of the tests: micro benchmarks, then the comparison
# with the raw floor, ZeroMQ and nng (their packages installed where missing),
# which prints its table and writes bench/results/latest.{txt,json,svg}.
BENCH_DIR = build/bench
BENCH_ARGS ?=
bench:
	$(DEPS) build
	@sh bench/setup.sh
	cmake --preset release -B $(BENCH_DIR) -DQUOR_BUILD_BENCH=ON -DQUOR_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BENCH_DIR) --target quor_micro quor_compare -j $(JOBS)
	$(BENCH_DIR)/bench/quor_micro --benchmark_min_time=0.05 \
	  --benchmark_out=$(BENCH_DIR)/micro.json --benchmark_out_format=json
	$(BENCH_DIR)/bench/quor_compare --micro $(BENCH_DIR)/micro.json --out bench/results $(BENCH_ARGS)

# The C++ outside src/ in the layout of .clang-format: format rewrites it,
# format-check (run by CI) fails on any difference.
format:
	$(DEPS) format
	sh scripts/format.sh
format-check:
	$(DEPS) format
	sh scripts/format.sh --check

clean:
	rm -rf build
