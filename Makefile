# Entry points for a fresh Debian machine: each installs what is missing, configures, builds.
BUILD ?= build
ARGS ?=
RUN_PKGS := g++ cmake make pkg-config libssl-dev
TEST_PKGS := $(RUN_PKGS) googletest libgtest-dev libgmock-dev

.PHONY: run test deps-run deps-test configure build clean

run: deps-run build
	./$(BUILD)/quillgate $(ARGS)

test: deps-test build
	ctest --test-dir $(BUILD) --output-on-failure -j2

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
