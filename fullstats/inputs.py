"""The input files of a full-statistics run: names, shell-style patterns and lists, each file
checked with the module's own layout check before any event is read."""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass

TREE = "qorselection/T_PFDump"
LIST_SUFFIXES = (".txt", ".list")


class InputError(Exception):
    """An input that cannot be used; the message names it."""


def is_remote(name: str) -> bool:
    return "://" in name


def expand(arguments: list[str]) -> list[str]:
    """File names in the order given: a pattern gives its matches sorted, a text file (.txt,
    .list) the names it lists one per line (blank lines and # comments skipped), a remote name
    (root://, https://) passes through. The same file named twice is an error: its events would
    count twice."""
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
            names += expand(listed)
        elif glob.has_magic(arg):
            matches = sorted(glob.glob(arg))
            if not matches:
                raise InputError(f"{arg}: no file matches the pattern")
            names += matches
        else:
            names.append(arg)
    seen = set()
    for name in names:
        key = name if is_remote(name) else os.path.realpath(name)
        if key in seen:
            raise InputError(f"{name}: named more than once")
        seen.add(key)
    return names


@dataclass(frozen=True)
class CheckedFile:
    name: str
    entries: int
    truth_rows: int  # tracks per entry that the truth arrays hold
    reco_rows: int


def check(ROOT, names: list[str]) -> list[CheckedFile]:
    """Opens every file with the module's own setup and layout check; the first file that fails
    stops the run (the module has said why, naming the file)."""
    checked = []
    for name in names:
        if not is_remote(name) and not os.path.isfile(name):
            raise InputError(f"{name}: no such file")
        tree = ROOT.open_event_tree(name)
        if not tree:
            raise InputError(f"{name}: not an event file (see the error above)")
        rows = ROOT.TrackRows()
        try:
            if not ROOT.check_layout(tree, name, rows):
                raise InputError(f"{name}: the layout does not fit the event record (see the error above)")
            checked.append(CheckedFile(name, int(tree.GetEntries()), int(rows.truth), int(rows.reco)))
        finally:
            tree.GetCurrentFile().Close()
    return checked
