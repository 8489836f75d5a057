"""Waits with an end: a test that a fault leaves waiting fails, saying for what, instead of hanging."""

from __future__ import annotations

import threading


def readline_within(stream, seconds: float = 300, what: str = "a line") -> str:
    """The next line of `stream` (b"" or "" at its end), or a failed assertion after `seconds`: a
    blocked read cannot be given a time-out, so a thread of its own reads it."""
    got = []
    reader = threading.Thread(target=lambda: got.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    assert got, f"no {what} within {seconds:.0f} s"
    return got[0]
