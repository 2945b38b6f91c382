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

# The program's own failure line says what went wrong; its exit code is
# reported rather than turned into an error of make's.
run: build-release
	@status=0; build/release/app/qiv-desktop $(ARGS) || status=$$?; \
	if [ $$status -ne 0 ]; then echo "make run: qiv-desktop ended with exit code $$status"; fi

clean:
	rm -rf build
