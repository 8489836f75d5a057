"""Results files read back: described (`--describe`), and the results of runs over disjoint
inputs added into those of the whole (`--merge`): histograms, cut flow, counts and tables, the
ratio and the efficiency made anew from the summed histograms. `hadd` would add the ratios too,
keep each file's command line beside the others, and never see an input counted twice."""

from __future__ import annotations

from . import RunError, run


def describe(ROOT, path: str) -> str:
    """The lines of --describe: the command line, the module version and the table of inputs."""
    try:
        return str(ROOT.vostrel_impl.describe_results(path))
    except ROOT.vostrel_impl.RunError as exc:
        raise RunError(exc.what()) from None


def merged(ROOT, paths: list[str], command_line: str) -> run.Outcome:
    """The outcome of the runs that wrote `paths`, as one run over all their inputs."""
    total = ROOT.vostrel_impl.ChunkResult()
    try:
        record = ROOT.vostrel_impl.merge_results(paths, command_line, total)
    except ROOT.vostrel_impl.RunError as exc:
        raise RunError(exc.what()) from None
    return run.Outcome(total, [], record=record)
