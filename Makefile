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

.PHONY: setup demo test clean

setup: $(STAMP)

$(STAMP): requirements.txt
	test -x $(PY) || $(PYTHON_SYS) -m venv $(VENV)
	$(PY) -m pip install --disable-pip-version-check --quiet --pre --only-binary=:all: -r requirements.txt
	$(PY) -c 'import ROOT; print("ROOT", ROOT.gROOT.GetVersion())'
	touch $@

$(SAMPLE): | $(STAMP)
	mkdir -p out
	$(PY) samplegen/make_sample.py --events 1000 --seed 20261222 --output $@

demo: $(SAMPLE)
	cd out && $(ROOTRUN) -e '.L ../analysis/vostrel.C+' -e 'vostrel("sample.root")' '../demo/save_canvases.C(".")'

test: setup
	$(PY) -m pytest tests

clean:
	rm -rf out build analysis/*_C.* .pytest_cache
