"""The module's sources as a successor reads them: each file compiles on its own, from what it
includes, so that no file leans on another's being included before it; the tests share their
helpers through one package."""

import ast
import re
import subprocess

import pytest

from support.places import TOP

SOURCES = sorted(p.relative_to(TOP) for folder in ("analysis", "selection", "display", "fullstats/engine")
                 for p in (TOP / folder).glob("*.[Ch]"))


@pytest.mark.parametrize("source", SOURCES, ids=str)
def test_each_source_compiles_on_its_own(ROOT, source):
    standard = re.search(r"-std=\S+", str(ROOT.gSystem.GetMakeSharedLib()))
    flags = [standard.group(0) if standard else "-std=c++17", "-I" + str(ROOT.gROOT.GetIncludeDir())]
    language = ["-x", "c++"] if source.suffix == ".h" else []
    out = subprocess.run(["g++", *flags, "-fsyntax-only", *language, str(source)], cwd=TOP, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]


def test_test_modules_share_helpers_only_through_support():
    """A helper that one test module imports from another, or from conftest.py, ties the two
    together: moving or renaming a test breaks the other. Shared helpers live in support/."""
    leaning = []
    for path in sorted((TOP / "tests").glob("*.py")) + sorted((TOP / "stress").glob("*.py")):
        for node in ast.walk(ast.parse(path.read_text())):
            names = [node.module or ""] if isinstance(node, ast.ImportFrom) else \
                [a.name for a in node.names] if isinstance(node, ast.Import) else []
            leaning += [f"{path.relative_to(TOP)}:{node.lineno} {n}" for n in names
                        if n == "conftest" or n.startswith("test_")]
    assert leaning == []
