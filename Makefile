# The two commands of the README: `make run` and `make test`. Both install what is missing first.
PRESET ?= default
# The tests build with the ci preset, whose warnings are errors.
TEST_PRESET ?= ci
BUILD_DIR = build/$(PRESET)

.PHONY: all deps build run package test test-core test-asan test-web test-e2e test-desktop \
  test-lint test-fuzz test-tsan test-package format clean

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

run: build
	./$(BUILD_DIR)/src/desktop/quorvane-tarnel

# The Debian package: build/default/quorvane-tarnel_<version>_<arch>.deb.
package: build
	cd $(BUILD_DIR) && cpack

test test-%: PRESET = $(TEST_PRESET)

# Every test level, headless: the quick checks (formatting, type checks) before anything is
# built, so that they fail fast; then core (also under AddressSanitizer and UBSan), the threaded
# parts under ThreadSanitizer, front-end units, end-to-end in Chromium through the browser host,
# the desktop window under Xvfb, the Debian package made from the same build, and a short run
# of every fuzz target.
test: test-lint build
	TARNEL_SKIP_LEVELS=lint TARNEL_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) ./scripts/run-tests.sh

test-lint: deps
	./scripts/run-tests.sh lint

test-core test-asan test-web test-e2e test-desktop test-fuzz test-tsan test-package: build
	TARNEL_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) ./scripts/run-tests.sh $(@:test-%=%)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
