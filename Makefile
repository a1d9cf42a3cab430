# Developer entry points. `make test` and `make demo` work on a fresh clone.
SHELL := /bin/bash
PYTHON_SYS := $(shell tools/find-python.sh)
VENV := .venv
PY := $(VENV)/bin/python
# The build and test dependencies are pyproject.toml's dependency groups (pip >= 25.1 reads
# them with --group; every venv here upgrades its pip first).
PIP := $(PY) -m pip --disable-pip-version-check -q

.PHONY: test test-versions demo install venv sanitize fuzz bench lint clean typecheck wheel build-clang docs

# Rebuilt when the dependency lists change, so an existing .venv picks up new ones: the build,
# the tests, the stubs' type check, the plots, the docs site and the examples, which the test
# suite runs too.
$(VENV)/.ready: Makefile pyproject.toml
	test -n "$(PYTHON_SYS)"
	$(PYTHON_SYS) -m venv $(VENV)
	$(PIP) install --upgrade pip
	$(PIP) install --group dev
	touch $@

venv: $(VENV)/.ready

# Builds and installs the extension into the venv (incremental: build/ is kept).
install: venv
	$(PIP) install --no-build-isolation --no-deps .

# The stub checks (mypy, stubtest) are `make typecheck`'s, not repeated here. The kernel tests
# then run again on each narrower instruction set (VORN_ISA, core/kernel.hpp): one build holds
# every kernel table, and otherwise only the CPU's widest would be tested.
KERNEL_TESTS := tests/test_fused.py tests/test_differential.py tests/test_kernel_blocks.py
test: install
	$(VENV)/bin/pytest -q
	VORN_ISA=sse2 $(VENV)/bin/pytest -q -p no:cacheprovider $(KERNEL_TESTS)
	VORN_ISA=portable $(VENV)/bin/pytest -q -p no:cacheprovider $(KERNEL_TESTS)

demo: install
	$(PY) -P -m vorn

clean:
	rm -rf build dist $(VENV) .venv-* .pytest_cache .hypothesis docs/_build docs/generated

# The documentation site, warnings as errors; its tuning plots come from real runs of vorn.PID.
docs: install
	$(VENV)/bin/sphinx-build -E -W --keep-going -n -q -b html docs docs/_build/html
	@echo "docs: docs/_build/html/index.html"

sanitize:
	tools/sanitize.sh

FUZZ_SECONDS ?= 60
fuzz:
	bash fuzz/run.sh $(FUZZ_SECONDS)

# Optional peers (the `bench` group); the numpy pin keeps pip from replacing the NumPy the
# package was built with.
# One interleaved run (a few minutes): benchmarks/results.{json,md,png}, and the README's tables
# rewritten from that run.
bench: install
	-$(PIP) install --group bench "numpy==$$($(PY) -c 'import numpy; print(numpy.__version__)')"
	$(PY) benchmarks/bench.py --plot benchmarks/results.png --markdown benchmarks/results.md
	$(PY) benchmarks/readme_table.py

# The extension built by clang with warnings as errors (CI builds with both compilers).
build-clang: venv
	$(VENV)/bin/cmake -S . -B build/clang -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
	  -DVORN_WERROR=ON -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build build/clang

lint: venv
	tools/lint.sh

typecheck: install
	$(PY) -m mypy --strict vorn tests/typed_usage_check.py tests/typed_usage_pid.py
	cd /tmp && MYPYPATH=$(CURDIR) $(CURDIR)/$(PY) -m mypy.stubtest vorn.native_pid vorn._pid

# sdist and a manylinux wheel per supported Python into dist/, each checked in a fresh venv.
wheel: venv
	tools/check_wheel.sh

# vorn.PID's tests (and the packaging and example tests) on every supported Python found, each
# with its oldest and its newest NumPy, from the wheels of `make wheel` (built first if missing).
test-versions: venv
	tools/test_versions.sh

# aarch64 Linux: every native unit cross-built with warnings as errors, and the kernels' test
# program run under qemu-user (tools/aarch64.sh; fetches what it needs into build/aarch64/).
.PHONY: build-aarch64 test-aarch64
build-aarch64: venv
	tools/aarch64.sh build

test-aarch64: venv
	tools/aarch64.sh test

# vorn.PID's law and differential tests in an aarch64 CPython 3.11 under qemu-user, with
# NumPy's aarch64 wheel (about 9 minutes here; PY311_TESTS picks other test files).
.PHONY: test-aarch64-python
test-aarch64-python: venv
	tools/aarch64.sh python
