# make test   - install what is missing, build, run the C++ and Python tests
# make demo   - install what is missing, build, run the control-loop demo
# make armhf  - cross-build for 32-bit Arm (arm-linux-gnueabihf), run the tests under qemu-arm
# make wheel  - portable manylinux wheels for x86-64 and armv7l in dist/, tested installed
SHELL := /bin/bash
.DEFAULT_GOAL := test

PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= 2
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages: compiler, pkg-config, the C++ libraries and the test framework
# (tools/debian/libraries, shared with the armhf build); headless Chromium for the
# live view's browser test.
LIBRARY_PACKAGES := $(shell sed -e 's/\#.*//' tools/debian/libraries | awk 'NF {print $$1}')
APT_PACKAGES := g++ make pkgconf $(LIBRARY_PACKAGES) chromium

CORE_BUILD := build/core

.PHONY: test demo deps system-deps venv core ctest sanitize install install-release abi3audit stubtest pytest bench fuzz clean
.PHONY: armhf armhf-deps wheel wheel-check

test: deps core ctest install abi3audit stubtest pytest

# make demo DEMO_ARGS=--live also serves the run to MCAP viewers on ws://localhost:8765.
demo: deps install-release
	$(PY) examples/demo.py $(DEMO_ARGS)

deps: system-deps venv

# Installs the Debian packages that are missing (apt-get update only when needed).
system-deps:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages: $$missing"; \
	  $(SUDO) apt-get install -y -q $$missing || { $(SUDO) apt-get update -q && $(SUDO) apt-get install -y -q $$missing; }; \
	fi

venv: $(VENV)/.installed

$(VENV)/.installed: requirements-dev.txt
	[ -x $(PY) ] || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

# The C++ libraries with their tests, and the module with the binding test,
# which runs the binding conventions in an embedded interpreter.
core:
	$(VENV)/bin/cmake -S . -B $(CORE_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DKIV_BUILD_PYTHON=ON -DKIV_BUILD_TESTS=ON -DKIV_WARNINGS_AS_ERRORS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build $(CORE_BUILD) -j $(JOBS)

ctest:
	$(VENV)/bin/ctest --test-dir $(CORE_BUILD) -j $(JOBS) --output-on-failure

# The core tests again under ThreadSanitizer, then under AddressSanitizer with
# UndefinedBehaviorSanitizer, each in its own build directory. Address-space
# randomisation is turned off for the runs where the system allows it: the
# sanitizers' fixed shadow layout clashes with the wide randomisation of some kernels.
SANITIZERS := tsan:thread asan:address,undefined
sanitize: deps
	@set -e; norand=$$(setarch $$(uname -m) -R true 2>/dev/null && echo "setarch $$(uname -m) -R" || true); \
	for s in $(SANITIZERS); do \
	  dir=build/$${s%%:*}; \
	  $(VENV)/bin/cmake -S . -B $$dir -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	    -DKIV_BUILD_PYTHON=OFF -DKIV_BUILD_TESTS=ON -DKIV_WARNINGS_AS_ERRORS=ON -DKIV_SANITIZE=$${s#*:} \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo; \
	  $(VENV)/bin/cmake --build $$dir -j $(JOBS); \
	  $$norand $(VENV)/bin/ctest --test-dir $$dir -j $(JOBS) --output-on-failure; \
	done

# Installs the extension into the venv from the build `core` makes (scikit-build-core
# reuses build/core with the same settings), so that `make test` compiles it once.
install:
	PATH=$(abspath $(VENV)/bin):$$PATH $(PY) -m pip install -q --no-build-isolation --no-deps \
	  -C build-dir=$(CORE_BUILD) -C cmake.build-type=RelWithDebInfo \
	  -C cmake.define.KIV_BUILD_TESTS=ON -C cmake.define.KIV_WARNINGS_AS_ERRORS=ON .

# Installs the extension as the wheel builds it (Release, in build/<wheel tag>), for
# the demo's and the benchmarks' figures; warnings are errors here as in every make
# build (plain wheel builds keep them warnings).
install-release:
	PATH=$(abspath $(VENV)/bin):$$PATH $(PY) -m pip install -q --no-build-isolation --no-deps \
	  -C cmake.define.KIV_WARNINGS_AS_ERRORS=ON .

# The extension must use nothing outside CPython 3.11's stable ABI.
abi3audit:
	$(VENV)/bin/abi3audit --strict --assume-minimum-abi3 3.11 -s \
	  "$$($(PY) -c 'import kiv_native; print(kiv_native.__file__)')"

# The type stubs shipped in the wheel match the built module.
stubtest:
	MYPYPATH=kiv-py/stubs $(PY) -m mypy.stubtest kiv_native

pytest:
	$(PY) -m pytest -q tests

# Cross build for arm-linux-gnueabihf: the core tests and the pytest suite run
# under qemu-arm with Debian's armhf CPython (tools/armhf/).
ARMHF_OUT := build/armhf
armhf: armhf-deps
	tools/armhf/check.sh $(ARMHF_OUT) $(abspath $(VENV)/bin/cmake) $(abspath $(VENV)/bin/ninja) $(JOBS) $(PY)

armhf-deps: deps
	tools/armhf/deps.sh $(ARMHF_OUT) $(PY)

# cp311-abi3 wheels for x86-64 and armv7l, repaired by auditwheel into
# manylinux wheels in dist/, then installed and tested with the system copies
# of the libraries they carry hidden (tools/wheel/).
wheel: armhf-deps
	tools/wheel/build.sh $(PY) $(ARMHF_OUT) $(JOBS)
	$(MAKE) wheel-check

wheel-check:
	tools/wheel/check.sh $(PYTHON) $(PY) $(ARMHF_OUT)

bench: deps install-release
	@failed=; for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || failed="$$failed $$b"; done; \
	if [ -n "$$failed" ]; then echo "missed a target:$$failed"; exit 1; fi

# Fuzzes the JSON readers with libFuzzer under address and undefined-behaviour
# sanitizers, FUZZ_SECONDS per target; the corpus grows in build/fuzz/corpus.
FUZZ_SECONDS ?= 120
FUZZ_CLANG := 19
FUZZ_BUILD := build/fuzz
fuzz: deps
	@$(MAKE) -s system-deps APT_PACKAGES="clang-$(FUZZ_CLANG) libclang-rt-$(FUZZ_CLANG)-dev"
	CC=clang-$(FUZZ_CLANG) CXX=clang++-$(FUZZ_CLANG) $(VENV)/bin/cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DKIV_BUILD_PYTHON=OFF -DKIV_BUILD_TESTS=OFF \
	  -DKIV_WARNINGS_AS_ERRORS=ON -DKIV_FUZZ=ON -DKIV_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(VENV)/bin/cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_json_parse fuzz_cycle_record
	@for t in json_parse cycle_record; do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=16384 -timeout=10 \
	    -rss_limit_mb=2048 -dict=fuzz/cycle_record.dict -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

clean:
	rm -rf build
