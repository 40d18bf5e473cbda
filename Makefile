# The two commands of the README: `make run` and `make test`. Both install what is missing first.
PRESET ?= default
BUILD_DIR := build/$(PRESET)

.PHONY: all deps build run test test-core test-asan test-web test-e2e test-desktop format clean

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

run: build
	./$(BUILD_DIR)/src/desktop/quorvane-tarnel

# Every test level, headless: core (also under sanitizers), front-end units, end-to-end in
# Chromium through the browser host, and the desktop window under Xvfb.
test: build
	TARNEL_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) ./scripts/run-tests.sh

test-core test-asan test-web test-e2e test-desktop: build
	TARNEL_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) ./scripts/run-tests.sh $(@:test-%=%)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
