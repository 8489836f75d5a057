"""Figures for a talk, as PNG and PDF, from a results file of the full-statistics command or from
an event file (vostrel is run on it first).

    python -m figures RESULTS.root|EVENTS.root --output DIR [--edges 0,0.5,1,2,4]
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
from pathlib import Path

from fullstats import build, hush_wheel_warning


def edges(text: str) -> list[float]:
    try:
        return [float(e) for e in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text}: comma-separated numbers") from None


def parse(argv) -> argparse.Namespace:
    ap = argparse.ArgumentParser(prog="python -m figures", description=__doc__.split("\n\n")[0],
                                 allow_abbrev=False)
    ap.add_argument("input", help="results file (python -m fullstats --output) or event file")
    ap.add_argument("--output", required=True, help="folder for the figures")
    ap.add_argument("--edges", type=edges, help="efficiency bin edges in GeV, on edges of the 20 MeV bins "
                                                "(default: at least 100 true electrons a bin)")
    return ap.parse_args(argv)


def build_module(ROOT):
    build.load_module(ROOT, build.TOP / "build" / "figures" / "aclic")


class Stopped(Exception):
    """A signal asked the figures to stop: they are put in place all together, or none."""


SIGNALS = {signal.SIGINT: "", signal.SIGTERM: " (SIGTERM)", signal.SIGHUP: " (SIGHUP)"}


def take_signals(asked: list) -> None:
    """Each signal noted, never raised where it lands: a KeyboardInterrupt raised inside one of the
    framework's calls from Python ended the process in a crash (exit 129) or a traceback."""
    for number in SIGNALS:
        signal.signal(number, lambda n, _: asked.append(n))


def main(argv=None) -> int:
    args = parse(argv)
    asked: list = []
    take_signals(asked)

    def between():
        if asked:
            raise Stopped

    hush_wheel_warning()
    try:
        return figures_of(args, asked, between)
    except Stopped:
        print(f"figures: interrupted{SIGNALS[asked[0]]}; nothing written", file=sys.stderr)
        return 128 + asked[0]


def figures_of(args, asked: list, between) -> int:
    import ROOT

    take_signals(asked)  # again: the framework's start may have set its own
    between()
    from . import make

    ROOT.gROOT.SetBatch(True)
    try:
        make.check_output(Path(args.output), build.TOP)
        study = {}
        if make.is_event_file(ROOT, args.input):
            histograms = make.from_events(ROOT, args.input, lambda: build_module(ROOT))
        else:
            histograms = make.from_results(ROOT, args.input)
            study = make.study_from_results(ROOT, args.input)
        between()
        figures = make.make_figures(ROOT, histograms, Path(args.output), args.edges, study, between)
    except make.FigureError as exc:
        print(f"figures: {exc}", file=sys.stderr)
        return 1
    for fig in figures.values():
        line = f"{args.output}/{fig.name}.png, .pdf"
        if fig.fit is not None:
            line += f"  core fit: mean {fig.fit.mean:.4g}, sigma {fig.fit.sigma:.4g}"
        if fig.contained:
            line += "  " + ", ".join(f"{100 * c.fraction:.0f}% within {c.angle:.4g}" for c in fig.contained)
        print(line)
    return 0


def exit_now(status: int) -> None:
    """The figures are in place (or none are): the process ends here, its signal handlers still set.
    Python's own exit sets them back to the defaults first, and a signal in that moment killed a
    run whose figures were all written."""
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


if __name__ == "__main__":
    exit_now(main())
