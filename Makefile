# Entry points for a fresh Debian machine: each installs what is missing, configures, builds.
BUILD ?= build
ARGS ?=
RUN_PKGS := g++ cmake make pkg-config libssl-dev
TEST_PKGS := $(RUN_PKGS) googletest libgtest-dev libgmock-dev python3-websocket

.PHONY: run test bench deps-run deps-test configure build clean

run: deps-run build
	./$(BUILD)/quillgate $(ARGS)

test: deps-test build
	ctest --test-dir $(BUILD) --output-on-failure -j2

# Release build of the link benchmark; prints frames per second against the pacing bound.
bench: deps-run
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build-release -j2 --target bench_link
	./build-release/bench_link

deps-run:
	@tools/ensure-packages $(RUN_PKGS)

deps-test:
	@tools/ensure-packages $(TEST_PKGS)

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j2

clean:
	rm -rf $(BUILD) build-*
