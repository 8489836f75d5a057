# Electron reconstruction-efficiency analysis: set-up, demo and tests.
#   make demo   set up, write the toy-MC sample if absent, run vostrel on it, save the canvases
#   make test   set up and run the test suite

PYTHON_SYS ?= python3
VENV       := .venv
PY         := $(VENV)/bin/python
STAMP      := $(VENV)/.installed
# root.exe itself rather than the wheel's Python launcher, which only forwards to it (with ROOT=env,
# the environment's)
ROOTEXE     = $(abspath $(firstword $(wildcard $(VENV)/lib/python3*/site-packages/ROOT/bin/root.exe) $(shell command -v root.exe)))
ROOTRUN     = $(ROOTEXE) -l -b -q
SAMPLE     := out/sample.root
export PYTHONWARNINGS := ignore::UserWarning:ROOT

# ROOT=wheel (the default): the pinned ROOT wheel in .venv/. ROOT=env: the ROOT of the environment
# (its PyROOT importable by $(PYTHON_SYS), root-config and root on PATH, as thisroot.sh or conda set
# them); .venv/ then sees it through --system-site-packages and gets only the other packages.
ROOT       ?= wheel
export VOSTREL_ROOT := $(ROOT)
REQUIREMENTS := requirements.txt
ifeq ($(ROOT),env)
STAMP        := $(VENV)/.installed-env
REQUIREMENTS := $(VENV)/requirements-env.txt
VENV_OPTIONS := --system-site-packages
else ifneq ($(ROOT),wheel)
$(error ROOT=$(ROOT): wheel or env)
endif
TESTS      ?= tests
# the suite's workers: one per core this process may use, at most 4 (JOBS=0 runs it in one process)
JOBS       ?= $(shell $(PYTHON_SYS) -c 'import os; print(min(4, len(os.sched_getaffinity(0))))')

# AddressSanitizer run of the module over the malformed-input, damaged-file and event-loop tests.
# The sanitizer keeps its own SIGSEGV handler (the tests switch the framework's off in this run),
# so a crash fails the run with its report instead of hanging in the framework's handler; an
# allocation of gigabytes is an error too.
ASAN_LIB    = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so.6)
ASAN_TESTS := tests/test_chunk.py tests/test_bad_input.py tests/test_malformed_entries.py tests/test_damaged_files.py \
              tests/test_event_loop.py tests/test_scan.py tests/test_setup.py
ASAN_OPTIONS_RUN := detect_leaks=0:halt_on_error=1:allow_user_segv_handler=0:max_allocation_size_mb=4096
# the compact copies' writer and join, in-process
ASAN_TESTS += tests/test_slim.py::test_slim_chunks_joined_in_process_read_as_the_original \
              tests/test_slim.py::test_a_join_names_a_missing_or_short_part

SCALE      := out/scale
SCALE_SAMPLES := $(foreach seed,1 2 3 4 5 6 7 8,$(SCALE)/samples/sample-$(seed).root)

.PHONY: setup demo test bench bench-scale scale-demo asan clean

setup: $(STAMP)

$(STAMP): requirements.txt pyproject.toml Makefile
ifeq ($(ROOT),env)
	@command -v root-config >/dev/null && command -v root >/dev/null || \
	   { echo "ROOT=env: no root-config or root on PATH (source ROOT's thisroot.sh first)" >&2; exit 1; }
	@$(PYTHON_SYS) -c 'import ROOT' || { echo "ROOT=env: $(PYTHON_SYS) cannot import ROOT" >&2; exit 1; }
	@! test -e $(VENV)/.installed || { echo "ROOT=env: $(VENV)/ holds the wheel; remove it first" >&2; exit 1; }
endif
	test -x $(PY) || $(PYTHON_SYS) -m venv $(VENV_OPTIONS) $(VENV)
	grep -v '^ROOT==' requirements.txt > $(VENV)/requirements-env.txt
	$(PY) -m pip install --disable-pip-version-check --quiet --pre --only-binary=:all: -r $(REQUIREMENTS)
ifeq ($(ROOT),env)
	ln -sfn "$$(command -v root)" $(VENV)/bin/root
	# the folder that holds the environment's ROOT package, for processes started without its PYTHONPATH
	$(PYTHON_SYS) -c 'import os, ROOT; print(os.path.dirname(os.path.dirname(os.path.abspath(ROOT.__file__))))' \
	   > "$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/vostrel-env-root.pth"
	$(PY) -c 'import ROOT, sys; sys.exit(ROOT.__file__.startswith("$(abspath $(VENV))") and "ROOT=env: PyROOT came from $(VENV)/")'
endif
	$(PY) -c 'import ROOT; print("ROOT", ROOT.gROOT.GetVersion(), "from", ROOT.__file__.rsplit("/", 2)[0])'
	# the wheel's five-line notice that it is in an alpha stage, before every direct call of the
	# environment's Python programs (root, the samples' writer, ...): silenced as the suite silences it
	printf '%s\n' 'import warnings; warnings.filterwarnings("ignore", message=r"(?s).*alpha stage", category=UserWarning)' \
	   > "$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/vostrel-quiet-wheel.pth"
	# the full-statistics command and the figures, from any folder: this checkout, installed editable
	rm -f "$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/vostrel-checkout.pth"
	$(PY) -m pip install --disable-pip-version-check --quiet --no-deps --no-build-isolation --editable .
	touch $@

$(SAMPLE): samplegen/make_sample.py samplegen/eventfile.py | $(STAMP)
	mkdir -p out
	$(PY) samplegen/make_sample.py --events 1000 --seed 20261222 --output $@

# the demo's own build folder: a library left at analysis/vostrel_C.so by another loader is not its
demo: $(SAMPLE)
	cd out && $(ROOTRUN) -e 'gSystem->SetBuildDir("../build/demo", true)' -e '.L ../analysis/vostrel.C+' \
	   -e 'vostrel("sample.root")' '../demo/save_canvases.C(".")'

test: setup $(SAMPLE)
	$(PY) -m pytest -n $(JOBS) --dist loadfile $(TESTS)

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

# A million events of compact copies (made once under out/million/: 4 samples of 5000 events,
# their copies, 200 copies of those): the command with its defaults beside an RDataFrame peer
# (bench/rdf_peer.C) and a bare read on the pool (bench/million_floor.C), all cores; then ten
# million events of copies in 2000 files of 5000 and in 200 files of 50 000 (made once there too),
# the command against the floor; the peak memory of each; last lines
# `large 2000x5000: command X.XX s floor Y.YY s command/floor Z.ZZ` (and 200x50000), then
# `million: command X.XX s rdf Y.YY s floor Z.ZZ s command/rdf A.AA command/floor B.BB`
.PHONY: bench-million
bench-million: setup
	$(PY) bench/million_bench.py --files 200 --events 5000 --repeats 3

# What the efficiency study and three variations cost beside the module's seven histograms alone,
# on raw files and on a million events of compact copies; last line
# `study: raw study/plain X.XX varied/plain Y.YY copies study/plain Z.ZZ varied/plain W.WW`
.PHONY: bench-study
bench-study: setup
	$(PY) bench/study_bench.py --raw-files 4 --repeats 3

asan: setup
	@mkdir -p build && rm -f build/asan.log.*
	VOSTREL_SANITIZE=address LD_PRELOAD="$(ASAN_LIB)" \
	ASAN_OPTIONS=$(ASAN_OPTIONS_RUN):log_path=$(CURDIR)/build/asan.log \
	$(PY) -m pytest -p no:cacheprovider $(ASAN_TESTS); status=$$?; \
	if ls build/asan.log.* >/dev/null 2>&1; then cat build/asan.log.*; exit 1; fi; \
	test $$status = 0 && echo "asan: no reports"

# what ACLiC leaves beside a macro that the prompt loaded with .L file.C+
ACLIC_LEFT := $(foreach d,analysis selection display fullstats fullstats/engine bench,$(d)/*_C.so $(d)/*_C.d $(d)/*_C_ACLiC_dict*)

clean:
	rm -rf out build .pytest_cache $(ACLIC_LEFT)
	find . -path ./.venv -prune -o -name __pycache__ -type d -prune -exec rm -rf {} +

# The installed command over the script that pip writes: a program that blocks the signals that end
# a run before Python starts, and then runs Python's front (fullstats/engine/launcher.C)
LAUNCHER := $(VENV)/.launcher
setup: $(LAUNCHER)
$(LAUNCHER): fullstats/engine/launcher.C fullstats/engine/interrupt.h $(STAMP)
	g++ -O2 -o $(VENV)/bin/fullstats fullstats/engine/launcher.C
	touch $@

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

# ROOT=env on this machine: the wheel installed outside .venv/, reached only through the environment
.PHONY: check-env-root
check-env-root:
	.ci/env-root

# The thread pool writing copies of copies of damaged files, 200 runs, 4 at once; reading files
# damaged at the byte level with a checkpoint, 150 runs of 5 threads, 2 at once; runs over good
# and damaged files interrupted (Ctrl-C or kill -9) and run again with their checkpoint and copies,
# and pairs of commands on one output, 3 at once; the same on local Dask clusters of 2 workers,
# 16 runs and 4 pairs, 2 at once; SIGINT, SIGTERM or SIGHUP at random moments of runs writing
# copies (the first 100 ms included, twice in a row, to the process group), 150 on the pool, 4 at
# once, and 150 on local Dask clusters, 3 at once (forty minutes in all)
.PHONY: stress
stress: setup
	$(PY) stress/pool_slim.py --runs 200 --parallel 4
	$(PY) stress/pool_slim.py --damaged --runs 150 --parallel 2
	$(PY) stress/interrupted_runs.py --runs 60 --pairs 20 --parallel 3
	$(PY) stress/interrupted_runs.py --dask --runs 16 --pairs 4 --parallel 2
	$(PY) stress/signals.py --runs 150 --parallel 4
	$(PY) stress/signals.py --dask --runs 150 --parallel 3

# The damaged files' runs with the command built and run under AddressSanitizer, 30 runs, 2 at
# once (a few minutes); a report of the sanitizer fails it
.PHONY: stress-asan
stress-asan: setup
	LD_PRELOAD="$(ASAN_LIB)" ASAN_OPTIONS=$(ASAN_OPTIONS_RUN) \
	$(PY) stress/pool_slim.py --damaged --sanitize --runs 30 --parallel 2

# Every option against every other (executor, inputs, copies, checkpoint, variations, skipped
# files, merges), each row compared object by object with --serial; the suite runs a slice
.PHONY: combinations
combinations: setup
	VOSTREL_COMBINATIONS=all $(PY) -m pytest -n $(JOBS) --dist load tests/test_combinations.py

# Ctrl-C at random moments of local Dask runs, 60 runs, 3 at once, to the command, then 60 to its
# process group as a terminal sends it (a few minutes each)
.PHONY: stress-ctrl-c
stress-ctrl-c: setup
	$(PY) stress/dask_ctrl_c.py --runs 60 --parallel 3
	$(PY) stress/dask_ctrl_c.py --runs 60 --parallel 3 --group

# The peak memory of runs over a file with damaged baskets beside the same file intact (vostrel on one
# thread and under implicit MT, the command serially and on the pool); last line
# `memory: worst growth +N MB`
.PHONY: stress-memory
stress-memory: setup
	$(PY) stress/damaged_memory.py --entries 2000 --damaged 200
