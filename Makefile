# Entry points for a fresh Debian machine: each installs what is missing, configures, builds.
BUILD ?= build
ARGS ?=
PORT ?= 8082
PREFIX ?= /usr/local
RUN_PKGS := g++ cmake make pkg-config libssl-dev libmosquitto-dev libcrypt-dev libsystemd-dev libtomlplusplus-dev
TEST_PKGS := $(RUN_PKGS) googletest libgtest-dev libgmock-dev python3-websocket python3-prometheus-client systemd openssl \
	mosquitto mosquitto-clients rabbitmq-server dpkg-dev lintian man-db
# dpkg-shlibdeps (dpkg-dev) writes the package's Depends; lintian checks the package.
PACKAGE_PKGS := $(RUN_PKGS) dpkg-dev lintian
BENCH_PKGS := $(RUN_PKGS) libbenchmark-dev wrk nginx ser2net mosquitto mosquitto-clients

.PHONY: demo run test install package bench deps-run deps-test deps-package deps-browser deps-bench \
	configure build clean

# The gateway on a simulated board with the bundled console at http://localhost:$(PORT)/.
demo: deps-run configure
	cmake --build $(BUILD) -j2 --target quillgate boardsim quillgate-passwd
	@PORT=$(PORT) tools/demo $(BUILD)

run: deps-run build
	./$(BUILD)/quillgate $(ARGS)

test: deps-test build
	ctest --test-dir $(BUILD) --output-on-failure -j2

# The programs, the console, the systemd unit template and the manual pages under $(PREFIX)
# (bin/, share/quillgate/w, lib/systemd/system, share/man), the settings in
# $(PREFIX)/etc/quillgate and the served web root in $(PREFIX)/var/lib/quillgate/w; with
# PREFIX=/usr, /etc/quillgate and /var/lib/quillgate, as in the package.
install: deps-run build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The same as a Debian package under /usr, in $(BUILD), which lintian must pass.
package: deps-package build
	cd $(BUILD) && cpack -G DEB
	lintian --fail-on error,warning $(BUILD)/quillgate_*.deb

# Release build; starts the gateway on a pseudo-terminal board, nginx and ser2net on loopback, and
# prints one markdown table of measured figures. Numbers never fail the target.
bench: deps-bench
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build-release -j2 --target quillgate bench_gateway bench_link
	./build-release/bench_gateway

deps-run:
	@tools/ensure-packages $(RUN_PKGS)

deps-test:
	@tools/ensure-packages $(TEST_PKGS)

deps-package:
	@tools/ensure-packages $(PACKAGE_PKGS)

# Chromium, Node.js and playwright-core for the browser test (skipped without them).
deps-browser:
	@tools/ensure-browser

# wrk, nginx, ser2net and Google Benchmark for `make bench`.
deps-bench:
	@tools/ensure-packages $(BENCH_PKGS)

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j2

clean:
	rm -rf $(BUILD) build-*
