"""The input files of a full-statistics run: names, shell-style patterns and lists, made absolute,
each file checked with the module's own setup and layout check before any event is read, and
split into chunks along the tree's clusters."""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass

LIST_SUFFIXES = (".txt", ".list")


class InputError(Exception):
    """An input that cannot be used; the message names it."""


def is_remote(name: str) -> bool:
    return "://" in name


def expand(arguments: list[str]) -> list[str]:
    """Absolute file names in the order given. A name that exists is taken literally (a file
    called 'run[1].root' is that file); otherwise a pattern gives its matches sorted. A text file
    (.txt, .list) gives the names it lists one per line (blank lines and # comments skipped),
    relative to the list's own folder; a remote name (root://, https://) passes through. The
    same file named twice is an error: its events would count twice."""
    names: list[str] = []
    for arg in arguments:
        if is_remote(arg):
            names.append(arg)
        elif arg.endswith(LIST_SUFFIXES) and os.path.isfile(arg):
            with open(arg, encoding="utf-8") as listing:
                lines = [line.strip() for line in listing]
            listed = [line for line in lines if line and not line.startswith("#")]
            if not listed:
                raise InputError(f"{arg}: the list names no file")
            here = os.path.dirname(os.path.abspath(arg))
            names += expand([n if is_remote(n) else os.path.join(here, n) for n in listed])
        elif not os.path.lexists(arg) and glob.has_magic(arg):
            matches = sorted(glob.glob(arg))
            if not matches:
                raise InputError(f"{arg}: no file matches the pattern")
            names += [os.path.abspath(m) for m in matches]
        else:
            names.append(os.path.abspath(arg))
    seen = set()
    for name in names:
        key = name if is_remote(name) else os.path.realpath(name)
        if key in seen:
            raise InputError(f"{name}: named more than once")
        seen.add(key)
    return names


@dataclass(frozen=True)
class InputFile:
    name: str
    entries: int
    cluster_starts: tuple[int, ...]
    notes: tuple[tuple[int, str], ...] = ()  # a compact copy's: (entry, how it was written)


@dataclass(frozen=True)
class Chunk:
    file: int  # index into the run's files
    first: int
    last: int  # one past the chunk's last entry


def inspect(ROOT, name: str) -> InputFile | str:
    """The file's facts, or why it cannot be used (the module has said what is wrong)."""
    if not is_remote(name) and not os.path.isfile(name):
        return "no such file"
    facts = ROOT.InputFacts()
    ROOT.note_chunk(name, 0, 0)  # a crash inside the framework's reader names the file
    readable = ROOT.inspect_input(name, facts)
    ROOT.note_chunk("", 0, 0)
    if not readable:
        return "not an event file of the expected layout (see the error above)"
    return InputFile(name, int(facts.entries), tuple(int(s) for s in facts.cluster_starts),
                     tuple((int(n.first), str(n.second)) for n in facts.notes))


def chunks(files: list[InputFile], size: int, limit: int | None = None) -> list[Chunk]:
    """Chunks of about `size` entries, each a run of whole clusters where the clusters allow
    (a cluster much larger than `size` is cut); at most `limit` entries in all, from the first."""
    out: list[Chunk] = []
    budget = limit if limit is not None else sum(f.entries for f in files)
    for k, f in enumerate(files):
        end = min(f.entries, budget)
        budget -= end
        bounds = sorted({s for s in f.cluster_starts if 0 < s < end} | {0, end})
        first = 0
        for stop in bounds[1:]:
            # a cluster far beyond the size is cut into pieces of the size
            while stop - first >= 2 * size:
                out.append(Chunk(k, first, first + size))
                first += size
            if stop - first >= size or stop == end:
                if stop > first:
                    out.append(Chunk(k, first, stop))
                first = stop
    return out
