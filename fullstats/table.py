"""A row of the account of every input that a results file holds (the "inputs" tree, written and
read in C++: fullstats/results_file.h): its name, UUID, entries read, entries skipped by reason,
and whether it was read, taken from the checkpoint or left out (and why)."""

from __future__ import annotations

from dataclasses import dataclass

STATUSES = {"READ": "kInputRead", "CHECKPOINT": "kInputFromCheckpoint", "LEFT_OUT": "kInputLeftOut"}


def __getattr__(name: str) -> str:
    """READ, CHECKPOINT and LEFT_OUT: the statuses as the results file spells them."""
    if name not in STATUSES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import ROOT

    return str(getattr(ROOT.vostrel_impl, STATUSES[name]))


@dataclass
class InputRow:
    name: str
    uuid: str = ""
    entries: int = 0  # entries read (and counted)
    skipped: tuple = ()  # entries skipped, per skip row of the cut flow (none given: none skipped)
    status: str = ""  # READ, CHECKPOINT or LEFT_OUT, always given
    reason: str = ""  # why a file left out is, in the words of whoever refused it
