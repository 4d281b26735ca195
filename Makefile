# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all setup build run test test-asan test-tsan fuzz clean

all: build

setup:
	./scripts/setup

build/CMakeCache.txt: | setup
	cmake -S . -B build $(CMAKE_FLAGS)

build: setup build/CMakeCache.txt
	cmake --build build -j $(JOBS)

# The front server stand-in on 127.0.0.1:8080 with the module and the sample
# configuration; the module finds it through the location file beside it.
run: build
	mkdir -p build/run
	printf '%s\n' "$(CURDIR)/examples/plugin-cfg.xml" > build/lib/plugin-cfg.loc
	@echo "Open http://127.0.0.1:8080/ (served from examples/docroot) and"
	@echo "http://127.0.0.1:8080/app/hello (taken by the module's route)."
	@echo "Module log: build/run/quelta.log, access log: build/run/access.log. Ctrl-C stops."
	./build/bin/qrvhost --module build/lib/iisQRVPlugin_http.so --listen 127.0.0.1:8080 \
	  --docroot examples/docroot --access-log build/run/access.log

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

# Every fuzz target for 30 seconds (clang 14, libFuzzer); see fuzz/README.md.
fuzz: setup
	./fuzz/run 30

clean:
	rm -rf build build-asan build-tsan
