"""The compression of the compact copies (--slim DIR, --slim-compression), as the command line
gives it. The copies themselves are the engine's (copies.h, chunk_run.h): a part file per chunk in a
scratch folder inside DIR, and a file's parts joined into DIR/<name>.part and renamed once all
its chunks are in."""

from __future__ import annotations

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
