"""The pages of docs/ as the tests read their recipes: a section under its heading, the code
blocks of a language, a shell block's commands."""

from __future__ import annotations

import re


def section(path, heading: str) -> str:
    text = path.read_text()
    start = text.index(heading)
    following = re.search(r"^#{1,3} ", text[start + len(heading):], re.M)
    return text[start:start + len(heading) + following.start()] if following else text[start:]


def blocks(text: str, language: str) -> list[str]:
    return re.findall(rf"^```{language}\n(.*?)^```", text, re.M | re.S)


def lines_of(block: str) -> list[str]:
    """A shell block's commands, continuations joined, comments dropped."""
    return [line.split("  #")[0].strip() for line in re.sub(r"\\\n\s*", "", block).splitlines()]
