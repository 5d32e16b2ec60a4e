# Front door: every target wraps a CMake preset.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_ARGS ?=

.PHONY: all build demo test test-asan test-clang clean

all: build

build:
	cmake --preset dev
	cmake --build --preset dev

demo:
	cmake --preset release >/dev/null
	cmake --build --preset release
	./build/release/tools/quor demo

test:
	cmake --preset dev
	cmake --build --preset dev
	ctest --preset dev -j $(JOBS) $(CTEST_ARGS)

test-asan:
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan -j $(JOBS) $(CTEST_ARGS)

test-clang:
	cmake --preset clang
	cmake --build --preset clang
	ctest --preset clang -j $(JOBS) $(CTEST_ARGS)

clean:
	rm -rf build
