"""Shared fixtures: ROOT in batch mode, the ACLiC-compiled module, the toy-MC sample."""

from __future__ import annotations

import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[1]
BUILD = TOP / "build" / "tests"
SAMPLE = TOP / "out" / "sample.root"
SAMPLE_SEED = 20261222  # the Makefile's seed for out/sample.root
NAN = math.nan

sys.path.insert(0, str(TOP / "samplegen"))


@pytest.fixture(scope="session")
def ROOT():
    """The framework, in batch mode, with the working directory in build/ so that the files the
    framework writes there (the vector<vector<int> > dictionary) stay out of the sources."""
    work = BUILD / "work"
    work.mkdir(parents=True, exist_ok=True)
    old = os.getcwd()
    os.chdir(work)
    import ROOT as root

    root.gROOT.SetBatch(True)
    yield root
    os.chdir(old)


@pytest.fixture(scope="session")
def module(ROOT):
    """analysis/vostrel.C compiled and loaded by ACLiC, as `.L analysis/vostrel.C+` does."""
    ROOT.gSystem.SetBuildDir(str(BUILD / "aclic"), True)
    assert ROOT.gSystem.CompileMacro(str(TOP / "analysis" / "vostrel.C"), "k") == 1, "ACLiC failed"
    return ROOT


@pytest.fixture(scope="session")
def sample_path(ROOT) -> Path:
    """The 1000-event toy-MC sample that the demo uses, written when absent."""
    if not SAMPLE.exists():
        SAMPLE.parent.mkdir(exist_ok=True)
        make_sample(SAMPLE, 1000, SAMPLE_SEED)
    return SAMPLE


def make_sample(path: Path, events: int, seed: int) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(TOP / "samplegen" / "make_sample.py"), "--events", str(events), "--seed", str(seed),
         "--output", str(path)],
        check=True, capture_output=True, text=True)
