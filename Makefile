# Thin front end over CMake + Ninja. Every target first installs what is missing.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
LINT_BUILD ?= build-lint
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
CMAKE_ARGS ?=

.PHONY: all deps dev-deps configure configure-dev build build-dev install test test-sanitize fuzz-smoke demo demo-comment demo-web demo-comment-web demo-cluster bench format format-check lint clean

# What the demos run: scripts/run-demo starts the server trusting both agents.
DEMO_TARGETS = dvreader dvcomment dravik-server
# Development builds: the tests and benchmarks are required, warnings are errors. A user's
# configure (make demo, make build) passes none of these, so it keeps what the cache holds:
# after make test the shared build/ stays a development build and nothing is rebuilt when
# switching between make demo and make test.
DEV_CMAKE_ARGS = -DDV_TESTS=ON -DDV_BENCH=ON -DDV_WERROR=ON

all: build

deps:
	@scripts/install-deps

dev-deps:
	@scripts/install-deps --dev

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

configure-dev: dev-deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV_CMAKE_ARGS) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

build-dev: configure-dev
	@cmake --build $(BUILD) -j $(JOBS)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

test: build-dev
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize: dev-deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDV_SANITIZE=ON -DDV_TESTS=ON -DDV_WERROR=ON -DDV_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=handle_segv=0:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE no-sanitize

fuzz-smoke: dev-deps
	@FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) scripts/fuzz-smoke

demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo reader

demo-comment: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo comment

# The same agents with the web frontend: open the URL they print (osk: windows at ...).
demo-web: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo reader web

demo-comment-web: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/demo comment web

# The reader through nginx on 127.0.0.1:8080, in front of three servers on one PostgreSQL.
demo-cluster: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	@scripts/cluster --dir $(BUILD)/cluster --bin $(BUILD)/bin --demo reader

bench: build-dev
	@scripts/bench

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Names every file that .clang-format would change, without changing it.
format-check:
	@bad=$$(git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run 2>&1 | grep 'warning:' | cut -d: -f1 | sort -u); \
	  if [ -n "$$bad" ]; then echo "format-check: not formatted:" $$bad; exit 1; fi; echo "format-check: clean"

# clang-tidy reads the compile commands, so lint has a clang-configured directory of its own.
lint: dev-deps
	@CC=clang CXX=clang++ cmake -S . -B $(LINT_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDV_TESTS=ON $(CMAKE_ARGS) >/dev/null
	@scripts/lint $(LINT_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(LINT_BUILD)
