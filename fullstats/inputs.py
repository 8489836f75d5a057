"""The input files of a full-statistics run: names, shell-style patterns and lists, made absolute,
each file checked with the module's own setup and layout check before any event is read, and
split into chunks along the tree's clusters."""

from __future__ import annotations

import glob
import os
from dataclasses import dataclass
from urllib.parse import urlsplit

LIST_SUFFIXES = (".txt", ".list")


class InputError(Exception):
    """Inputs that cannot be used; the message names each."""


def is_remote(name: str) -> bool:
    return "://" in name


CONNECT_S = 30  # the default of --connect-timeout


def client_settings(seconds: float, environ) -> dict[str, str]:
    """The framework's remote client told to give up a server that does not take the connection
    within `seconds`, its one retry included (its own default retries for minutes); settings of
    the user's own environment stand unless the option was given (`seconds` not None)."""
    window = (CONNECT_S if seconds is None else seconds) / 2
    wanted = {"XRD_CONNECTIONWINDOW": str(max(1, round(window))), "XRD_CONNECTIONRETRY": "2"}
    return wanted if seconds is not None else {k: environ.get(k, v) for k, v in wanted.items()}


def unopened(name: str, error: str) -> str:
    """What is said of a remote input that did not open: its server, and the client's words."""
    words = error.split("; cannot open input file")[0].strip() or "no answer"
    return f"cannot be opened from its server {urlsplit(name).netloc or name} ({words})"


def expand(arguments: list[str]) -> list[str]:
    """Absolute file names in the order given. A name that exists is taken literally (a file
    called 'run[1].root' is that file); otherwise a pattern gives its matches sorted. A text file
    (.txt, .list) gives the names it lists one per line (blank lines and # comments skipped),
    relative to the list's own folder; a remote name (root://, https://) passes through. The
    same file named twice is an error: its events would count twice."""
    names, problems = named(arguments)
    if problems:
        raise InputError("; ".join(problems))
    return names


def named(arguments: list[str]) -> tuple[list[str], list[str]]:
    """The names of expand(), each once, and every problem of them (a line each), so that all
    are said in one go."""
    names, problems = expanded(arguments)
    seen, once = set(), []
    for name in names:
        key = name if is_remote(name) else os.path.realpath(name)
        if key in seen:
            problems.append(f"{name}: named more than once")
        else:
            once.append(name)
        seen.add(key)
    return once, problems


def expanded(arguments: list[str]) -> tuple[list[str], list[str]]:
    """The names that the arguments give, and what of them gives none."""
    names: list[str] = []
    problems: list[str] = []
    for arg in arguments:
        if is_remote(arg):
            names.append(arg)
        elif arg.endswith(LIST_SUFFIXES) and os.path.isfile(arg):
            with open(arg, encoding="utf-8") as listing:
                lines = [line.strip() for line in listing]
            listed = [line for line in lines if line and not line.startswith("#")]
            if not listed:
                problems.append(f"{arg}: the list names no file")
            here = os.path.dirname(os.path.abspath(arg))
            more, wrong = expanded([n if is_remote(n) else os.path.join(here, n) for n in listed])
            names += more
            problems += wrong
        elif not os.path.lexists(arg) and glob.has_magic(arg):
            matches = sorted(glob.glob(arg))
            if not matches:
                problems.append(f"{arg}: no file matches the pattern")
            names += [os.path.abspath(m) for m in matches]
        else:
            names.append(os.path.abspath(arg))
    return names, problems


@dataclass(frozen=True)
class InputFile:
    name: str
    entries: int
    cluster_starts: tuple[int, ...]
    notes: tuple[tuple[int, str], ...] = ()  # a compact copy's: (entry, how it was written)
    bytes: int = 0  # the tree's bytes before compression, from its metadata (0: unknown)
    uuid: str = ""  # the ROOT file's own


@dataclass(frozen=True)
class Refused:
    """A file that the module's check refused: the line the command says, and the module's own
    words (its errors while checking the file), which the results keep."""

    said: str
    error: str = ""
    uuid: str = ""

    def __str__(self) -> str:
        return self.said


@dataclass(frozen=True)
class Chunk:
    file: int  # index into the run's files
    first: int
    last: int  # one past the chunk's last entry


def inspect_all(ROOT, names: list[str], threads: int) -> list[InputFile | Refused]:
    """Each file's facts, or why it cannot be used (the module has said what is wrong), checked
    side by side: on two threads for local files, whose opens mostly wait for the framework's
    global lock (15 threads took ten times as long as two), on all for remote ones, which mostly
    wait for their server."""
    threads = threads if any(is_remote(n) for n in names) else min(threads, 2)
    found: list[InputFile | Refused | None] = [None if is_remote(n) or os.path.isfile(n) else Refused("no such file")
                                               for n in names]
    todo = [n for n, f in zip(names, found) if f is None]
    # The framework's remote client starts up on its first open, reading the environment as
    # another thread's open does (a crash in about 30 runs): one remote file is checked alone first.
    first = [n for n in todo if is_remote(n)][:1]
    at = {n: k for k, n in enumerate(names)}
    for batch, on in ((first, 1), ([n for n in todo if n not in first], threads)):
        facts, ok = ROOT.std.vector("vostrel_impl::InputFacts")(), ROOT.std.vector("int")()
        ROOT.vostrel_impl.inspect_inputs.__release_gil__ = True  # C++ alone: Ctrl-C is heard meanwhile
        ROOT.vostrel_impl.inspect_inputs(ROOT.std.vector("std::string")(batch), on, facts, ok)
        for name, fact, readable in zip(batch, facts, ok):
            found[at[name]] = InputFile(
                name, int(fact.entries), tuple(int(s) for s in fact.cluster_starts),
                tuple((int(n.first), str(n.second)) for n in fact.notes), int(fact.bytes), str(fact.uuid)) \
                if readable else refused(name, str(fact.error), str(fact.uuid))
    return found


def refused(name: str, error: str, uuid: str) -> Refused:
    if is_remote(name) and not uuid:  # never opened: its server, not its layout
        return Refused(unopened(name, error), error, uuid)
    return Refused(refusal(name, error), error, uuid)


def refusal(name: str, error: str) -> str:
    """Why the module refused a local file, from its errors (those said while checking it): a
    file that is not ROOT's at all, a missing directory or tree, or the layout's first fault."""
    if is_remote(name):
        return "not an event file of the expected layout (see the error above)"
    try:
        with open(name, "rb") as f:
            if f.read(4) != b"root":
                return "not a ROOT file"
    except OSError as exc:
        return f"cannot be read ({exc.strerror})"
    errors = error.split("; ") if error else []
    own = [e[len(name) + 2:] for e in errors if e.startswith(f"{name}: ")]  # the module's, naming the file
    if not own:  # the framework's own words on a ROOT file that does not open
        framework = [e for e in errors if "cannot open input file" not in e]
        return "cannot be opened as a ROOT file" + (f": {framework[0]}" if framework else "")
    first = own[0]
    return f"layout: {first}" if first.startswith(("branch ", "tree ")) else first


def chunks(files: list[InputFile], size: int, limit: int | None = None) -> list[Chunk]:
    """Chunks of about `size` entries, each a run of whole clusters where the clusters allow
    (a cluster much larger than `size` is cut); at most `limit` entries in all, from the first."""
    return split(files, lambda f: lambda first, stop: stop - first, size, limit)


# What a chunk costs to analyse, measured on the pool (see docs): a part per entry, and a part per
# byte of the branches before compression; the bytes of a cluster are its share of its tree's.
ENTRY_COST_S = 4.5e-6
BYTE_COST_S = 0.65e-9
CHUNKS_PER_WORKER = 4  # enough for the last chunks to even out, few enough to stay cheap
MIN_CHUNK_S = 0.05  # below this the chunk's own cost (a result, a merge) starts to show
MAX_CHUNK_S = 5.0  # progress, and the work that a lost worker takes with it


def cost(f: InputFile, entries: int) -> float:
    per_entry = f.bytes / f.entries if f.entries else 0
    return entries * (ENTRY_COST_S + BYTE_COST_S * per_entry)


def chunks_by_cost(files: list[InputFile], workers: int, limit: int | None = None) -> list[Chunk]:
    """Chunks of whole clusters sized by what they cost to read, so that every worker gets about
    CHUNKS_PER_WORKER of them, within MIN_CHUNK_S and MAX_CHUNK_S each; raw files and compact
    copies alike. At most `limit` entries in all, from the first."""
    budget = limit if limit is not None else sum(f.entries for f in files)
    total, left = 0.0, budget
    for f in files:
        take = min(f.entries, left)
        total, left = total + cost(f, take), left - take
    target = min(max(total / (CHUNKS_PER_WORKER * max(workers, 1)), MIN_CHUNK_S), MAX_CHUNK_S)
    # in entries of each file: the same target whatever its layout
    return split(files, lambda f: lambda first, stop: cost(f, stop - first), target, limit)


def split(files: list[InputFile], measure, size: float, limit: int | None) -> list[Chunk]:
    """Runs of whole clusters of at least `size` by `measure(file)(first, stop)`; a cluster of
    twice the size or more is cut into pieces of about the size."""
    out: list[Chunk] = []
    budget = limit if limit is not None else sum(f.entries for f in files)
    for k, f in enumerate(files):
        end = min(f.entries, budget)
        budget -= end
        bounds = sorted({s for s in f.cluster_starts if 0 < s < end} | {0, end})
        of = measure(f)
        first = 0
        for stop in bounds[1:]:
            # a cluster far beyond the size is cut into pieces of the size
            if of(first, stop) >= 2 * size:
                step = max(1, round((stop - first) * size / of(first, stop)))
                while stop - first >= 2 * step:
                    out.append(Chunk(k, first, first + step))
                    first += step
            if of(first, stop) >= size or stop == end:
                if stop > first:
                    out.append(Chunk(k, first, stop))
                first = stop
    return out
