"""Where the checkout, its build folder for tests, the demo's sample and the framework are."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
BUILD = TOP / "build" / "tests"
SAMPLE = TOP / "out" / "sample.root"
SAMPLE_SEED = 20261222  # the Makefile's seed for out/sample.root
# the compiler's flags of a build under AddressSanitizer (make asan, make stress-asan)
SANITIZE_FLAGS = "-O1 -g -fsanitize=address -fno-omit-frame-pointer"

# what make, ACLiC and the tests write; a fresh checkout holds none of it
NOT_SOURCES = (".git", ".venv", "build", "out", "__pycache__", ".pytest_cache", "*_C.so", "*_C.d", "*.pcm",
               "*_ACLiC_*", "AutoDict_*")


def root_exe() -> Path:
    """root.exe of the wheel in .venv/ or, after make setup ROOT=env, the environment's."""
    found = sorted((TOP / ".venv" / "lib").glob("python3*/site-packages/ROOT/bin/root.exe"))
    if found:
        return found[0]
    which = shutil.which("root.exe")
    assert which, "no root.exe: neither the wheel in .venv/ nor one on PATH"
    return Path(which)


def fresh_checkout(where):
    """The checkout's sources with their times, the project's environment linked in and the demo's
    sample; nothing built."""
    top = where / "checkout"
    shutil.copytree(TOP, top, ignore=shutil.ignore_patterns(*NOT_SOURCES), symlinks=True)
    os.symlink(TOP / ".venv", top / ".venv")
    (top / "out").mkdir()
    shutil.copy2(SAMPLE, top / "out" / "sample.root")
    return top
