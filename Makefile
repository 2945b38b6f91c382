# make test   installs what is missing, configures, builds and runs every test
# make run    builds the program and starts it (ARGS="--serve" etc. are passed on)
JOBS ?= $(shell nproc)

.PHONY: test run deps build-dev build-release clean

deps:
	@scripts/install-deps

build-dev: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

build-release: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target qiv-desktop

test: build-dev
	@ctest --preset dev

run: build-release
	build/release/app/qiv-desktop $(ARGS)

clean:
	rm -rf build
