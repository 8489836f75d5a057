"""The module's cut flow as the command uses it: its rows, read once from the loaded module's
table (analysis/cuts.h) before any chunk runs."""

from __future__ import annotations

import functools
from dataclasses import dataclass


@dataclass(frozen=True)
class CutFlow:
    labels: tuple  # per row, as printed
    keys: tuple  # per row, for machines
    skips: tuple  # the rows of skipped entries
    read: int
    truth_e: int
    reco_e: int


@functools.cache
def flow(ROOT) -> CutFlow:
    impl = ROOT.vostrel_impl
    rows = range(int(impl.kCutCount))
    return CutFlow(tuple(str(impl.cut_label(k)) for k in rows), tuple(str(impl.cut_key(k)) for k in rows),
                   tuple(k for k in rows if impl.cut_is_skip(k)), int(impl.kCutRead), int(impl.kCutTruthE),
                   int(impl.kCutRecoE))
