"""Compact copies of the inputs (--slim DIR), written in the same pass as the analysis: the
destinations checked before anything runs, a part file per chunk in a scratch folder inside DIR,
and a file's parts joined into DIR/<name>.part and renamed once all its chunks are in."""

from __future__ import annotations

import os
import shutil
import tempfile
from dataclasses import dataclass, field
from urllib.parse import urlsplit

from . import inputs

# The framework's compression algorithms (ROOT::RCompressionSetting::EAlgorithm) and the level
# taken when none is given.
ALGORITHMS = {"zlib": 1, "lzma": 2, "lz4": 4, "zstd": 5}
DEFAULT_LEVELS = {"zlib": 1, "lzma": 1, "lz4": 4, "zstd": 5}
DEFAULT_COMPRESSION = "lz4:4"  # chosen by measurement: see docs/slim.md
NOTES = "slim_notes"  # a copy's TObjArray of TNamed: entry, and how it was written


class SlimError(Exception):
    """The copies cannot be made; the message names the file."""


def compression_setting(text: str) -> int:
    """'zstd:5', 'lz4', ... as the framework's setting (algorithm * 100 + level)."""
    name, _, level = text.lower().partition(":")
    if name not in ALGORITHMS:
        raise ValueError(f"{text}: the algorithm is one of {', '.join(ALGORITHMS)}")
    level = int(level) if level else DEFAULT_LEVELS[name]
    if not 1 <= level <= 9:
        raise ValueError(f"{text}: the level is 1 to 9")
    return ALGORITHMS[name] * 100 + level


JOINED = ".part"  # the suffix of a copy's name while the engine joins its parts


def copy_name(name: str) -> str:
    return os.path.basename(urlsplit(name).path if inputs.is_remote(name) else name)


def destinations(folder: str, names: list[str], force: bool, taken: dict[str, str],
                 resumable: frozenset = frozenset()) -> dict[str, str]:
    """The copy of each input, DIR/<its file name>, checked before anything runs: never an input
    (not even with --force), an output, or another input's copy; an existing file only with
    --force, or when it is `resumable` (a copy that this run's checkpoint records, as it was
    made). `taken`: the real path of each other file the run writes, and what it is."""
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise SlimError(f"--slim {folder} is not a folder")
    parent = folder if os.path.isdir(folder) else os.path.dirname(os.path.abspath(folder))
    if not os.path.isdir(parent) or not os.access(parent, os.W_OK | os.X_OK):
        raise SlimError(f"--slim {folder}: the folder {parent} does not exist or is not writable")
    local = {os.path.realpath(n): n for n in names if not inputs.is_remote(n)}
    copies, seen, joining = {}, {}, {}
    for name in names:
        copy = os.path.join(os.path.abspath(folder), copy_name(name))
        real = os.path.realpath(copy)
        if real in local:
            raise SlimError(f"--slim {folder}: the copy of {name} would replace the input {local[real]}")
        if real in taken:
            raise SlimError(f"--slim {folder}: the copy of {name} would replace {taken[real]}")
        if real in seen:
            raise SlimError(f"--slim {folder}: {seen[real]} and {name} would both be copied to {copy}")
        # the pool joins a copy's parts under this name and renames it when whole: written over,
        # that file would be lost, and the run would not know
        joined = copy + JOINED
        real_joined = os.path.realpath(joined)
        if real_joined in local:
            raise SlimError(f"--slim {folder}: the copy of {name} is joined as {joined}, which is the input "
                            f"{local[real_joined]}")
        if real_joined in taken:
            raise SlimError(f"--slim {folder}: the copy of {name} is joined as {joined}, which would replace "
                            f"{taken[real_joined]}")
        other = seen.get(real_joined) or joining.get(real)
        if other:
            raise SlimError(f"--slim {folder}: the copies of {other} and {name} would both be written to "
                            f"{joined if real_joined in seen else copy} (a copy is joined as its name with "
                            f"{JOINED} before it is renamed)")
        if os.path.isdir(copy):
            raise SlimError(f"--slim {folder}: {copy} is a folder")
        if os.path.lexists(copy) and not force and real not in resumable:
            raise SlimError(f"--slim {folder}: {copy} exists; --force replaces it")
        seen[real] = name
        joining[real_joined] = name
        copies[name] = copy
    return copies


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
