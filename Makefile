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
# configuration (the module finds it through the location file beside it),
# in front of two demo app servers on 127.0.0.1:9081 and 9082 (app1 and app2,
# clone ids c1 and c2). The app servers stop when qrvhost stops.
PEER = python3 tests/peers/appserver.py --max-hang 5
run: build
	mkdir -p build/run
	printf '%s\n' "$(CURDIR)/examples/plugin-cfg.xml" > build/lib/plugin-cfg.loc
	@rm -f build/run/app1.port build/run/app2.port; \
	$(PEER) --port 9081 --name app1 --clone-id c1 --log build/run/app1.jsonl --ready-file build/run/app1.port \
	  >build/run/app1.out 2>&1 & app1=$$!; \
	$(PEER) --port 9082 --name app2 --clone-id c2 --log build/run/app2.jsonl --ready-file build/run/app2.port \
	  >build/run/app2.out 2>&1 & app2=$$!; \
	trap 'kill $$app1 $$app2 2>/dev/null; wait $$app1 $$app2 2>/dev/null' EXIT; \
	trap 'exit 0' INT TERM; \
	for i in $$(seq 50); do [ -s build/run/app1.port ] && [ -s build/run/app2.port ] && break; sleep 0.1; done; \
	if ! [ -s build/run/app1.port ] || ! [ -s build/run/app2.port ]; then \
	  echo "The demo app servers did not start (ports 9081/9082 in use?); see build/run/app1.out and app2.out."; exit 1; fi; \
	echo "App servers app1 (127.0.0.1:9081) and app2 (127.0.0.1:9082) are up."; \
	echo "Open http://127.0.0.1:8080/app/hello (or run: curl -si http://127.0.0.1:8080/app/hello) a few times:"; \
	echo "  the answer is the app server's echo of the request it got, and its \"server\" field and the"; \
	echo "  X-Peer-Server header alternate between app1 and app2 (round robin)."; \
	echo "http://127.0.0.1:8080/ is served from examples/docroot by qrvhost itself."; \
	echo "Logs: build/run/quelta.log (module), build/run/access.log, build/run/app1.jsonl and app2.jsonl. Ctrl-C stops."; \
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
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) -L concurrency

# Every fuzz target for 30 seconds (clang 14, libFuzzer); see fuzz/README.md.
fuzz: setup
	./fuzz/run 30

clean:
	rm -rf build build-asan build-tsan
