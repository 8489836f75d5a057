# Electron reconstruction-efficiency analysis: set-up, demo and tests.
#   make demo   set up, write the toy-MC sample if absent, run vostrel on it, save the canvases
#   make test   set up and run the test suite

PYTHON_SYS ?= python3
VENV       := .venv
PY         := $(VENV)/bin/python
STAMP      := $(VENV)/.installed
# root.exe itself rather than the wheel's Python launcher, which only forwards to it
ROOTEXE     = $(abspath $(firstword $(wildcard $(VENV)/lib/python3*/site-packages/ROOT/bin/root.exe)))
ROOTRUN     = $(ROOTEXE) -l -b -q
SAMPLE     := out/sample.root
export PYTHONWARNINGS := ignore::UserWarning:ROOT

# AddressSanitizer run of the module over the malformed-input and event-loop tests
ASAN_LIB    = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so.6)
ASAN_TESTS := tests/test_bad_input.py tests/test_malformed_entries.py tests/test_event_loop.py tests/test_scan.py tests/test_setup.py

SCALE      := out/scale
SCALE_SAMPLES := $(foreach seed,1 2 3 4 5 6 7 8,$(SCALE)/samples/sample-$(seed).root)

.PHONY: setup demo test bench bench-scale scale-demo asan clean

setup: $(STAMP)

$(STAMP): requirements.txt
	test -x $(PY) || $(PYTHON_SYS) -m venv $(VENV)
	$(PY) -m pip install --disable-pip-version-check --quiet --pre --only-binary=:all: -r requirements.txt
	$(PY) -c 'import ROOT; print("ROOT", ROOT.gROOT.GetVersion())'
	touch $@

$(SAMPLE): samplegen/make_sample.py samplegen/eventfile.py | $(STAMP)
	mkdir -p out
	$(PY) samplegen/make_sample.py --events 1000 --seed 20261222 --output $@

# the demo's own build folder: a library left at analysis/vostrel_C.so by another loader is not its
demo: $(SAMPLE)
	cd out && $(ROOTRUN) -e 'gSystem->SetBuildDir("../build/demo", true)' -e '.L ../analysis/vostrel.C+' \
	   -e 'vostrel("sample.root")' '../demo/save_canvases.C(".")'

test: setup $(SAMPLE)
	$(PY) -m pytest tests

bench: $(SAMPLE)
	$(PY) bench/run_bench.py --sample $(SAMPLE) --repeats 5

# Full statistics: eight samples (make -j8 writes them side by side), every entry, all cores
$(SCALE)/samples/sample-%.root: samplegen/make_sample.py samplegen/eventfile.py | $(STAMP)
	mkdir -p $(dir $@)
	$(PY) samplegen/make_sample.py --events 1000 --seed $* --output $@

scale-demo: $(SCALE_SAMPLES)
	$(PY) -m fullstats $(SCALE_SAMPLES) --output $(SCALE)/results.root --plots $(SCALE)/plots

bench-scale: setup
	$(PY) bench/scale_bench.py --files 16 --repeats 3

asan: setup
	@mkdir -p build && rm -f build/asan.log.*
	VOSTREL_SANITIZE=address LD_PRELOAD="$(ASAN_LIB)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:log_path=$(CURDIR)/build/asan.log \
	$(PY) -m pytest -p no:cacheprovider $(ASAN_TESTS); status=$$?; \
	if ls build/asan.log.* >/dev/null 2>&1; then cat build/asan.log.*; exit 1; fi; \
	test $$status = 0 && echo "asan: no reports"

clean:
	rm -rf out build analysis/*_C.* .pytest_cache

# The wheel's CMake export and root-config name its files under lib/python3.X/mock_site_packages/
# (a fault of the wheel's packaging); a link there lets find_package(ROOT) take them.
.PHONY: wheel-cmake-link cmake
setup: wheel-cmake-link
wheel-cmake-link: $(STAMP)
	@for site in $(VENV)/lib/python3*/site-packages; do \
	   if test -d $$site/ROOT/cmake && ! test -e $$site/../mock_site_packages; then \
	      ln -s site-packages $$site/../mock_site_packages; fi; done

# The module as a shared library (build/cmake/libvostrel.so, its dictionary and rootmap) and the
# example program build/cmake/run_vostrel, with CMake and find_package(ROOT)
cmake: setup
	cmake -S . -B build/cmake
	cmake --build build/cmake -j4

# Figures for a talk from the demo's sample: out/figures/*.png and .pdf
.PHONY: figures
figures: $(SAMPLE)
	$(PY) -m figures $(SAMPLE) --output out/figures

# The notebook, executed on the project's kernel and rendered: out/notebook/efficiency.html
.PHONY: notebook
notebook: $(SAMPLE)
	JUPYTER_PATH=$(CURDIR)/$(VENV)/share/jupyter $(VENV)/bin/jupyter nbconvert --to html --execute \
	   --ExecutePreprocessor.timeout=600 --output-dir out/notebook notebooks/efficiency.ipynb
