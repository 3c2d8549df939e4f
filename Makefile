# The two set-up commands: `make run` and `make test` (see README.md).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: setup configure build run test test-cpp test-web test-e2e bench clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -G Ninja -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	ninja -C $(BUILD) -j $(JOBS) korvel

run: build
	./$(BUILD)/korvel serve

# Everything: the C++ suites (CTest), the web reader's type check, format
# check and unit tests, then the browser tests against the real binary.
test: configure
	ninja -C $(BUILD) -j $(JOBS)
	$(MAKE) --no-print-directory test-cpp test-web test-e2e

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-web:
	cd web && npm run typecheck && npm run format:check && npm test

test-e2e:
	cd web && KORVEL_BINARY=$(CURDIR)/$(BUILD)/korvel npm run e2e

bench: configure
	ninja -C $(BUILD) -j $(JOBS)
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
