"""The engine's plain functions called in a process of their own, which loads the command's
libraries (the suite's processes hold the module built elsewhere): many calls, one process."""

from __future__ import annotations

import json
import os
import subprocess
import sys

from .places import TOP
from .waits import readline_within

CALLS = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import ROOT
from fullstats import build
build.load(build.libraries(ROOT, build.TOP / "build" / "fullstats"))
impl = ROOT.vostrel_impl


def files(made):
    out = ROOT.std.vector("vostrel_impl::InputFile")()
    for name, entries, clusters, size in made:
        f = impl.InputFile()
        f.name, f.entries, f.bytes = name, entries, size
        f.cluster_starts = ROOT.std.vector("Long64_t")(clusters)
        out.push_back(f)
    return out


def cost(held, entries):  # the vector held while its file is read
    return float(impl.cost(held[0], entries))


def chunks(found):
    return [(int(c.file), int(c.first), int(c.last)) for c in found]


CALL = {
    "chunks": lambda made, size, limit: chunks(impl.chunks(files(made), size, limit)),
    "chunks_by_cost": lambda made, workers, limit: chunks(impl.chunks_by_cost(files(made), workers, limit)),
    "cost": lambda made, entries: cost(files([made]), entries),
    "expand": lambda args: [str(n) for n in impl.expand(ROOT.std.vector("std::string")(args))],
    "constant": lambda name: float(getattr(impl, name)),
    "chdir": os.chdir,
}
for line in sys.stdin:
    name, args = json.loads(line)
    try:
        print(json.dumps(["ok", CALL[name](*args)]), flush=True)
    except impl.RunError as exc:
        print(json.dumps(["RunError", exc.what()]), flush=True)
"""


class Engine:
    """One process that answers calls as they come, for the tests of a module."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", CALLS, str(TOP)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def calls(self, calls: list, cwd=None) -> list:
        """Each (name, args) of CALL's, from the folder `cwd` if given, answered ("ok", value) or
        ("RunError", its message)."""
        calls = ([("chdir", [str(cwd)])] if cwd else []) + list(calls)
        self.process.stdin.write("".join(json.dumps(c) + "\n" for c in calls))
        self.process.stdin.flush()
        answers = []
        while len(answers) < len(calls):
            line = readline_within(self.process.stdout, what="answer of the engine's process")
            assert line, "the engine's process ended"
            if line.startswith("["):
                answers.append(tuple(json.loads(line)))
        return answers[1:] if cwd else answers

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait(timeout=60)


def engine_calls(calls: list, cwd=None) -> list:
    """The calls in a process of their own."""
    engine = Engine()
    try:
        return engine.calls(calls, cwd)
    finally:
        engine.close()


def input_file(name: str, entries: int, clusters: tuple, size: int = 0) -> list:
    """An input's facts as CALL's `files` takes them: name, entries, cluster starts, bytes."""
    return [name, entries, list(clusters), size]
