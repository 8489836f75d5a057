"""Compact copies of the inputs (--slim DIR), written in the same pass as the analysis: the
destinations checked before anything runs (destinations.h, copies.h), a part file per chunk in
a scratch folder inside DIR, and a file's parts joined into DIR/<name>.part and renamed once all
its chunks are in."""

from __future__ import annotations

import os
import shutil
import tempfile
from dataclasses import dataclass, field

# The framework's compression algorithms (ROOT::RCompressionSetting::EAlgorithm) and the level
# taken when none is given.
ALGORITHMS = {"zlib": 1, "lzma": 2, "lz4": 4, "zstd": 5}
DEFAULT_LEVELS = {"zlib": 1, "lzma": 1, "lz4": 4, "zstd": 5}
DEFAULT_COMPRESSION = "lz4:4"  # chosen by measurement: see docs/slim.md


def compression_setting(text: str) -> int:
    """'zstd:5', 'lz4', ... as the framework's setting (algorithm * 100 + level)."""
    name, _, level = text.lower().partition(":")
    if name not in ALGORITHMS:
        raise ValueError(f"{text}: the algorithm is one of {', '.join(ALGORITHMS)}")
    level = int(level) if level else DEFAULT_LEVELS[name]
    if not 1 <= level <= 9:
        raise ValueError(f"{text}: the level is 1 to 9")
    return ALGORITHMS[name] * 100 + level


@dataclass
class Slimming:
    """The copies of one run: where each goes, the parts in flight, the copies done."""

    copies: dict[str, str]  # input name: its copy
    compression: int
    scratch: str = ""
    done: list = field(default_factory=list)  # copies renamed into place, in order
    created: str = ""  # DIR, when this run made it

    def parts(self, chunks) -> list[str]:
        return [os.path.join(self.scratch, f"{c.file}-{c.first}.root") for c in chunks]


def start(slimming: Slimming, folder: str) -> None:
    if not os.path.isdir(folder):
        os.makedirs(folder)
        slimming.created = folder
    # absolute: the workers of a cluster write the parts wherever they run
    slimming.scratch = tempfile.mkdtemp(prefix=".fullstats-parts-", dir=os.path.abspath(folder))


def clean_up(slimming: Slimming) -> None:
    """The scratch folder goes on every way out, and DIR too when this run made it for nothing."""
    if slimming.scratch:
        shutil.rmtree(slimming.scratch, ignore_errors=True)
    if slimming.created and not slimming.done:
        try:
            os.rmdir(slimming.created)
        except OSError:
            pass
