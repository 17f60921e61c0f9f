# The two commands that matter: `make demo` and `make test`. Both do their own set-up.
PYTHON ?= python3
BUILD ?= build
ASAN_BUILD ?= build-asan
# Let ccache hit across clones in different folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(shell command -v $(PYTHON))

.PHONY: deps build test demo asan clean

deps:
	scripts/install-deps

build: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD)
	scripts/place-modules $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j2
	PYTHONPATH=python $(PYTHON) -m pytest tests/python -q

demo: build
	PYTHONPATH=python $(PYTHON) examples/quickstart.py

asan: deps
	@test -f $(ASAN_BUILD)/build.ninja || cmake -S . -B $(ASAN_BUILD) $(CMAKE_FLAGS) -DZANDREL_SANITIZE=ON
	cmake --build $(ASAN_BUILD)
	scripts/place-modules $(ASAN_BUILD)
	ASAN_OPTIONS=detect_leaks=0 ctest --test-dir $(ASAN_BUILD) --output-on-failure -j2
	ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  PYTHONPATH=python $(PYTHON) -m pytest tests/python -q
	scripts/place-modules $(BUILD) 2>/dev/null || true

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) python/zandrel/*.so
