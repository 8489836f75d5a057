"""Figures for a talk, as PNG and PDF, from a results file of the full-statistics command or from
an event file (vostrel is run on it first).

    python -m figures RESULTS.root|EVENTS.root --output DIR [--edges 0,0.5,1,2,4]
"""

from __future__ import annotations

import argparse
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


def main(argv=None) -> int:
    args = parse(argv)
    hush_wheel_warning()
    try:
        return figures_of(args)
    except KeyboardInterrupt:  # the figures are put in place all together, or none
        print("figures: interrupted; nothing written", file=sys.stderr)
        return 130


def figures_of(args) -> int:
    import ROOT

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
        figures = make.make_figures(ROOT, histograms, Path(args.output), args.edges, study)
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


if __name__ == "__main__":
    sys.exit(main())
