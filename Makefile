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
# the compact copies' writer and join, in-process
ASAN_TESTS += tests/test_slim.py::test_slim_chunks_joined_in_process_read_as_the_original \
              tests/test_slim.py::test_a_join_names_a_missing_or_short_part

SCALE      := out/scale
SCALE_SAMPLES := $(foreach seed,1 2 3 4 5 6 7 8,$(SCALE)/samples/sample-$(seed).root)

.PHONY: setup demo test bench bench-scale scale-demo asan clean

setup: $(STAMP)

$(STAMP): requirements.txt Makefile
	test -x $(PY) || $(PYTHON_SYS) -m venv $(VENV)
	$(PY) -m pip install --disable-pip-version-check --quiet --pre --only-binary=:all: -r requirements.txt
	$(PY) -c 'import ROOT; print("ROOT", ROOT.gROOT.GetVersion())'
	# the full-statistics command, from any folder: the checkout on the environment's path, and a launcher
	$(PY) -c 'import site, sys; open(site.getsitepackages()[0] + "/vostrel-checkout.pth", "w").write(sys.argv[1] + "\n")' "$(CURDIR)"
	printf '#!/bin/sh\nexec "%s" -m fullstats "$$@"\n' "$(abspath $(PY))" > $(VENV)/bin/fullstats
	chmod +x $(VENV)/bin/fullstats
	touch $@

$(SAMPLE): samplegen/make_sample.py samplegen/eventfile.py | $(STAMP)
	mkdir -p out
	$(PY) samplegen/make_sample.py --events 1000 --seed 20261222 --output $@

demo: $(SAMPLE)
	cd out && $(ROOTRUN) -e '.L ../analysis/vostrel.C+' -e 'vostrel("sample.root")' '../demo/save_canvases.C(".")'

test: setup $(SAMPLE)
	$(PY) -m pytest tests

bench: $(SAMPLE)
	$(PY) bench/run_bench.py --sample $(SAMPLE) --repeats 5

# Full statistics: eight samples (make -j8 writes them side by side), every entry, all cores
$(SCALE)/samples/sample-%.root: samplegen/make_sample.py samplegen/eventfile.py | $(STAMP)
	mkdir -p $(dir $@)
	$(PY) samplegen/make_sample.py --events 1000 --seed $* --output $@

scale-demo: $(SCALE_SAMPLES)
	$(VENV)/bin/fullstats $(SCALE_SAMPLES) --output $(SCALE)/results.root --plots $(SCALE)/plots

bench-scale: setup
	$(PY) bench/scale_bench.py --files 16 --repeats 3

# Compact copies: full statistics over 16 samples of 5000 events and over their copies, the slimming
# run, one vostrel call on an original and on its copy (bench/slim_bench.py --compression: the
# compression settings compared)
.PHONY: bench-slim
bench-slim: setup
	$(PY) bench/slim_bench.py --files 16 --events 5000

asan: setup
	@mkdir -p build && rm -f build/asan.log.*
	VOSTREL_SANITIZE=address LD_PRELOAD="$(ASAN_LIB)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:log_path=$(CURDIR)/build/asan.log \
	$(PY) -m pytest -p no:cacheprovider $(ASAN_TESTS); status=$$?; \
	if ls build/asan.log.* >/dev/null 2>&1; then cat build/asan.log.*; exit 1; fi; \
	test $$status = 0 && echo "asan: no reports"

clean:
	rm -rf out build analysis/*_C.* .pytest_cache
