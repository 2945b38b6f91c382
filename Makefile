# make test   installs what is missing, configures, builds and runs every test
# make run    builds the program and serves the page (ARGS="..." replaces the default --serve)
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

# Without ARGS the program serves the page on loopback. When the person
# names no model (no --model in ARGS, no QIV_PROVIDER of their own), the mock
# model plays the demo script, so the page works without any account. It is
# named with --model: a model remembered in the home folder comes before
# QIV_PROVIDER, and would otherwise be the one that opens.
ARGS ?= --serve
DEMO_SCRIPT := $(CURDIR)/page/demo/mock-script.json

# The program's own failure line says what went wrong; its exit code is
# reported rather than turned into an error of make's. The token command
# takes every argument after it, so it is given none of make's.
run: build-release
	@status=0; demo=; \
	case " $(ARGS) " in *" --model"*|" token "*) ;; *) if [ -z "$${QIV_PROVIDER:-}" ]; then \
	  export QIV_MOCK_SCRIPT="$${QIV_MOCK_SCRIPT:-$(DEMO_SCRIPT)}"; demo="--model mock:demo"; fi;; esac; \
	build/release/app/qiv-desktop $(ARGS) $$demo || status=$$?; \
	if [ $$status -ne 0 ]; then echo "make run: qiv-desktop ended with exit code $$status"; fi

clean:
	rm -rf build
