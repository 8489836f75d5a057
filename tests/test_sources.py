"""The module's sources as a successor reads them: each file compiles on its own, from what it
includes, so that no file leans on another's being included before it."""

import re
import subprocess

import pytest

from conftest import TOP

SOURCES = sorted(p.relative_to(TOP) for folder in ("analysis", "selection", "display", "fullstats")
                 for p in (TOP / folder).glob("*.[Ch]"))


@pytest.mark.parametrize("source", SOURCES, ids=str)
def test_each_source_compiles_on_its_own(ROOT, source):
    standard = re.search(r"-std=\S+", str(ROOT.gSystem.GetMakeSharedLib()))
    flags = [standard.group(0) if standard else "-std=c++17", "-I" + str(ROOT.gROOT.GetIncludeDir())]
    language = ["-x", "c++"] if source.suffix == ".h" else []
    out = subprocess.run(["g++", *flags, "-fsyntax-only", *language, str(source)], cwd=TOP, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
