# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all setup build run test test-asan test-tsan fuzz windows test-windows clean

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
# clone ids c1 and c2). The app servers stop when qrvhost stops. The sample's
# paths are relative to this directory; the demo runs an absolute copy of it,
# build/run/plugin-cfg.xml, so that nothing depends on where it is started.
PEER = python3 $(CURDIR)/tests/peers/appserver.py --max-hang 5
RUN = $(CURDIR)/build/run
run: build
	mkdir -p $(RUN)
	sed -e 's|Name="build/|Name="$(CURDIR)/build/|' -e 's|Value="build"|Value="$(CURDIR)/build"|' \
	  examples/plugin-cfg.xml > $(RUN)/plugin-cfg.xml
	printf '%s\n' "$(RUN)/plugin-cfg.xml" > build/lib/plugin-cfg.loc
	@rm -f $(RUN)/app1.port $(RUN)/app2.port; \
	$(PEER) --port 9081 --name app1 --clone-id c1 --log $(RUN)/app1.jsonl --ready-file $(RUN)/app1.port \
	  >$(RUN)/app1.out 2>&1 & app1=$$!; \
	$(PEER) --port 9082 --name app2 --clone-id c2 --log $(RUN)/app2.jsonl --ready-file $(RUN)/app2.port \
	  >$(RUN)/app2.out 2>&1 & app2=$$!; \
	trap 'kill $$app1 $$app2 2>/dev/null; wait $$app1 $$app2 2>/dev/null' EXIT; \
	trap 'exit 0' INT TERM; \
	for i in $$(seq 50); do [ -s $(RUN)/app1.port ] && [ -s $(RUN)/app2.port ] && break; sleep 0.1; done; \
	if ! [ -s $(RUN)/app1.port ] || ! [ -s $(RUN)/app2.port ]; then \
	  echo "The demo app servers did not start (ports 9081/9082 in use?); see $(RUN)/app1.out and app2.out."; exit 1; fi; \
	echo "App servers app1 (127.0.0.1:9081) and app2 (127.0.0.1:9082) are up."; \
	echo "Open http://127.0.0.1:8080/app/hello (or run: curl -si http://127.0.0.1:8080/app/hello) a few times:"; \
	echo "  the answer is the app server's echo of the request it got, and its \"server\" field and the"; \
	echo "  X-Peer-Server header alternate between app1 and app2 (round robin)."; \
	echo "Session affinity: curl -si -b 'JSESSIONID=0000A:c2' http://127.0.0.1:8080/app/hello always reaches app2,"; \
	echo "  curl -si 'http://127.0.0.1:8080/app/hello;jsessionid=0000A:c1' always app1."; \
	echo "http://127.0.0.1:8080/ is served from examples/docroot by qrvhost itself."; \
	echo "Logs: $(RUN)/quelta.log (module), access.log, app1.jsonl and app2.jsonl beside it. Ctrl-C stops."; \
	$(CURDIR)/build/bin/qrvhost --module $(CURDIR)/build/lib/iisQRVPlugin_http.so --listen 127.0.0.1:8080 \
	  --docroot $(CURDIR)/examples/docroot --access-log $(RUN)/access.log

# The whole suite, then again under AddressSanitizer+UBSan, then the
# concurrency tests and the end-to-end tests of the fibers (label fibers) under
# ThreadSanitizer.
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
	cd build-tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) -L 'concurrency|fibers'

# Every fuzz target for 30 seconds (clang 14, libFuzzer); see fuzz/README.md.
fuzz: setup
	./fuzz/run 30

# The module cross-built as a Windows x64 DLL, build-win/iisQRVPlugin_http.dll
# (MinGW-w64, installed by scripts/setup --windows).
windows:
	./scripts/setup --windows
	cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake $(CMAKE_FLAGS)
	cmake --build build-win -j $(JOBS)

# The unit tests that need no POSIX, cross-built with the DLL and run under
# wine64 in a throwaway prefix (tests/CMakeLists.txt lists them, and says why
# the others are left out), then the end-to-end smoke test through
# qrvhost-win.exe (tests/windows/smoke-test); fails when any of them fails.
test-windows: windows
	./tests/windows/run-tests build-win
	./tests/windows/smoke-test build-win

clean:
	rm -rf build build-asan build-tsan build-win
