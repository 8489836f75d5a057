"""Full-statistics electron reconstruction efficiency: the analysis of vostrel over many files and
every entry, with RDataFrame on all cores or on a Dask cluster.

    python -m fullstats FILES... [--threads N | --dask-workers N | --scheduler ADDRESS]
                        [--npartitions N] [--entries N] [--output results.root] [--plots DIR]

FILES are file names, shell-style patterns ('data/*.root') or text files (.txt, .list) naming one
file per line; root:// names pass through. Every file is checked before any event is read.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text}: must be at least 1")
    return value


def parse(argv) -> argparse.Namespace:
    ap = argparse.ArgumentParser(prog="python -m fullstats", description=__doc__.split("\n\n")[0])
    ap.add_argument("files", nargs="+", help="event files, patterns or lists of files")
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--threads", type=positive, default=0, help="threads of implicit MT (default: all cores)")
    where.add_argument("--dask-workers", type=positive, default=0, help="a local Dask cluster of N worker processes")
    where.add_argument("--scheduler", help="the address of a running Dask scheduler")
    ap.add_argument("--npartitions", type=positive, help="partitions of the dataset on a Dask cluster")
    ap.add_argument("--dask-scratch", help="working folder of the local Dask cluster (default: build/fullstats/dask)")
    ap.add_argument("--entries", type=positive, help="stop after N entries in all (default: every entry)")
    ap.add_argument("--output", help="ROOT file for the histograms, the efficiency, the counts and the cut flow")
    ap.add_argument("--plots", help="folder for the five canvases as PNG and PDF")
    return ap.parse_args(argv)


def main(argv=None) -> int:
    args = parse(argv)
    import warnings

    warnings.filterwarnings("ignore", message=r"(?s).*alpha stage", category=UserWarning)
    import ROOT

    from . import inputs, run

    ROOT.gROOT.SetBatch(True)
    ROOT.gErrorIgnoreLevel = ROOT.kWarning  # the canvases' "file created" lines stay quiet
    build = Path(run.TOP) / "build" / "fullstats" / "aclic"
    try:
        library = run.build_module(ROOT, build)
        run.load_module(library, str(run.HEADER))
        options = run.Options(files=args.files, threads=args.threads, dask_workers=args.dask_workers,
                              scheduler=args.scheduler, npartitions=args.npartitions, entries=args.entries,
                              progress=sys.stderr.isatty(), scratch=args.dask_scratch)
        results = run.analyse(ROOT, options, library)
    except inputs.InputError as exc:
        print(f"fullstats: {exc}; nothing written", file=sys.stderr)
        return 1
    plots = run.draw(ROOT, results)
    if args.plots:
        run.save_plots(ROOT, args.plots)
    if args.output:
        run.write_output(ROOT, args.output, results, plots)
    width = max(len(label) for label, _ in run.cut_flow(results))
    print(f"cut flow over {results.files} file(s):")
    for label, n in run.cut_flow(results):
        print(f"  {label:<{width}}  {n:>12}")
    print(f"truth e: {results.counts['truth e']}; reco e: {results.counts['reco e']}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
