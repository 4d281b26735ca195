# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all setup build test test-asan test-tsan clean

all: build

setup:
	./scripts/setup

build/CMakeCache.txt: | setup
	cmake -S . -B build $(CMAKE_FLAGS)

build: setup build/CMakeCache.txt
	cmake --build build -j $(JOBS)

# The whole suite, then again under AddressSanitizer+UBSan, then the
# concurrency tests under ThreadSanitizer.
test: build
	cd build && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-asan
	$(MAKE) test-tsan

test-asan: setup
	cmake -S . -B build-asan -DQUELTA_ASAN=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

test-tsan: setup
	cmake -S . -B build-tsan -DQUELTA_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L concurrency

clean:
	rm -rf build build-asan build-tsan
