"""Full-statistics electron reconstruction efficiency: vostrel's analysis over many files and
every entry, chunk by chunk, on all cores or on a Dask cluster."""

from __future__ import annotations

from . import interrupt

# first of all, before the imports below: a signal from here on waits, blocked, for the command to
# take it, and is never raised as a traceback inside an import
interrupt.block()

import argparse  # noqa: E402
import os  # noqa: E402
import shlex  # noqa: E402
import sys  # noqa: E402
from contextlib import nullcontext  # noqa: E402

from . import (RunError, __version__, build, credentials, engine_header, hush_wheel_warning, lock, say,  # noqa: E402
               slim)
from .executors import WAIT_WORKERS_S  # noqa: E402
from .inputs import CONNECT_S, client_settings  # noqa: E402

BUILD = build.TOP / "build" / "fullstats"  # the compiled code's versions


def exit_statuses() -> dict[str, int]:
    """The exit statuses as the engine states them (docs/fullstats.md lists them), read from its
    header without the framework: 2 is a usage error (argparse's too), 128 + the signal an
    interrupted run."""
    import re

    return {name: int(value) for name, value in re.findall(r"constexpr int (kRun\w+) = (\d+);", engine_header("run.h"))}


_STATUS = exit_statuses()
OK, FAILED, SKIPPED_FILES = _STATUS["kRunOk"], _STATUS["kRunFailed"], _STATUS["kRunSkippedFiles"]

EXAMPLES = """examples:
  fullstats 'data/*.root' --output results.root --plots plots/
  fullstats 'data/*.root' --output results.root --slim slim/    # then: fullstats 'slim/*.root' ...
  fullstats --new-credentials ~/.vostrel-dask                   # once: TLS for a cluster of your own
  fullstats files.txt --scheduler tls://head:8786 --credentials ~/.vostrel-dask --output results.root
  fullstats files.txt --checkpoint ckpt/ --output results.root   # stopped? the same again goes on
  fullstats --describe results.root                              # every input, and what became of it
  fullstats --merge all.root half1.root half2.root               # runs over disjoint inputs, added up

FILES are file names (taken literally when such a file exists), shell-style patterns (quoted),
text files (.txt, .list) naming one file per line, and root:// names. Standard output ends with
the cut flow, the matching efficiency with its 68.3% interval and the summary line; the last line
on the error stream says what was written where. Without --output, --plots, --slim or
--checkpoint nothing is kept. Exit status:
0 complete, 3 complete but files skipped (--skip-bad-files), 1 failed (nothing written),
2 usage, 130, 143 and 129 interrupted (SIGINT, SIGTERM, SIGHUP)."""

RUN_ONLY = ("threads", "dask_workers", "scheduler", "dask_scratch", "chunk_entries", "entries", "skip_bad_files",
            "output", "slim", "checkpoint", "wait_workers", "serial", "vary", "connect_timeout", "credentials",
            "insecure_scheduler")


def positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text}: must be at least 1")
    return value


def seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text}: not a number of seconds") from None
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text}: must be a number of seconds, 0 or more")
    return value


def compression(text: str) -> int:
    try:
        return slim.compression_setting(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def parse(argv) -> argparse.Namespace:
    ap = argparse.ArgumentParser(prog="fullstats", description=__doc__.split("\n\n")[0], epilog=EXAMPLES,
                                 formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
    ap.add_argument("files", nargs="*", metavar="FILES",
                    help="event files, patterns or lists of files (with --merge: results files)")
    where = ap.add_mutually_exclusive_group()
    where.add_argument("--threads", type=positive, default=0,
                       help="threads of the framework's pool (default: all cores this process may use)")
    where.add_argument("--dask-workers", type=positive, default=0, metavar="N",
                       help="a local Dask cluster of N worker processes on 127.0.0.1")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="the address of a running Dask scheduler, secured with TLS (tls://HOST:PORT)")
    where.add_argument("--serial", action="store_true",
                       help="every chunk on the command's own thread, one after another (for a debugger)")
    ap.add_argument("--wait-workers", type=seconds, metavar="S",
                    help=f"with Dask: how long to wait for workers while none is connected, at the start or after "
                         f"all have left, before the run gives up (default: {WAIT_WORKERS_S:g})")
    ap.add_argument("--connect-timeout", type=seconds, metavar="S",
                    help=f"how long the server of a root:// input may take to take the connection, its retry "
                         f"included, before its files cannot be opened (default: {CONNECT_S:g}; more for slow sites)")
    ap.add_argument("--credentials", metavar="DIR",
                    help="with --scheduler: the private folder of your cluster's TLS key and certificate (default: "
                         f"those of Dask's configuration, distributed.comm.tls.*, else {credentials.FOLDER})")
    ap.add_argument("--new-credentials", metavar="DIR",
                    help="make DIR, a private folder holding a new TLS key and certificate for a cluster of your "
                         "own, and exit")
    ap.add_argument("--insecure-scheduler", action="store_true",
                    help="run on a --scheduler that is not secured (tcp://), which any user who reaches it can join")
    ap.add_argument("--dask-scratch", metavar="DIR",
                    help="working folder of the local Dask cluster (default: build/fullstats/dask)")
    ap.add_argument("--chunk-entries", type=positive, metavar="N",
                    help="entries per chunk, a task of the executor (default: chunks of whole clusters sized by what "
                         "they cost to read, several per thread or worker)")
    ap.add_argument("--entries", type=positive, metavar="N", help="stop after N entries in all (default: every entry)")
    ap.add_argument("--skip-bad-files", action="store_true",
                    help="leave out a file that cannot be read instead of stopping the run")
    ap.add_argument("--output", metavar="FILE", help="ROOT file for the histograms, the efficiency and the cut flow")
    ap.add_argument("--plots", metavar="DIR", help="folder for the five canvases as PNG and PDF")
    ap.add_argument("--slim", metavar="DIR",
                    help="write, in the same pass, a compact copy of every input as DIR/<its file name>")
    ap.add_argument("--slim-compression", type=compression, default=slim.DEFAULT_COMPRESSION, metavar="ALG[:LEVEL]",
                    help=f"compression of the copies: zstd, lz4, zlib or lzma (default: {slim.DEFAULT_COMPRESSION})")
    ap.add_argument("--checkpoint", metavar="DIR",
                    help="keep each file's result in DIR as soon as it is whole; the same command run again with "
                         "the same DIR takes those still valid instead of reading their files again")
    ap.add_argument("--vary", action="append", default=[], metavar="NAME=KEY:VALUE,...",
                    help="a systematic variation evaluated on every entry of the same pass: match windows x_bias, "
                         "x, y, z, theta, phi and a fiducial box within the nominal one, x_low ... z_high "
                         "(e.g. tight=x:0.25,y:0.5,z:0.5); repeatable")
    ap.add_argument("--describe", metavar="RESULTS",
                    help="print the command line, module version and table of inputs of a results file, and exit")
    ap.add_argument("--merge", metavar="OUT",
                    help="add up the results files FILES of runs over disjoint inputs into OUT, and exit")
    ap.add_argument("--force", action="store_true",
                    help="replace an --output that is no results file of this command, an existing OUT of "
                         "--merge, and existing copies (never a link or another user's file)")
    ap.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    args = ap.parse_args(argv)
    if args.describe and (args.merge or args.files):
        ap.error("--describe takes one results file and nothing else")
    if args.merge:
        given = [f"--{o.replace('_', '-')}" for o in RUN_ONLY if getattr(args, o) not in (None, False, 0, [])]
        if given:
            ap.error(f"--merge adds up results files: it does not go with {', '.join(given)}")
    if args.new_credentials and (args.files or args.describe or args.merge or args.scheduler or args.dask_workers):
        ap.error("--new-credentials DIR makes the folder and exits: it takes no run")
    if (args.credentials or args.insecure_scheduler) and not args.scheduler:
        ap.error("--credentials and --insecure-scheduler go with --scheduler: a local cluster makes its own")
    if not args.files and not (args.describe or args.new_credentials):
        ap.error("the following arguments are required: FILES")
    if args.slim and args.entries:
        ap.error("--slim copies every entry: it does not go with --entries")
    return args


def main(argv=None) -> int:
    """The command's status; a run's process ends here, without the framework's teardown."""
    argv = sys.argv[1:] if argv is None else list(argv)
    args = parse(argv)
    command_line = shlex.join(["fullstats", *argv])
    if args.new_credentials:
        return new_credentials(args.new_credentials)
    on_dask = bool(args.dask_workers or args.scheduler)
    try:
        security = credentials.for_scheduler(args.scheduler, args.credentials, args.insecure_scheduler) \
            if args.scheduler else None
        ctrl_c = interrupt.CtrlC(build.ctrl_c_library(BUILD))
    except (RunError, RuntimeError, OSError) as exc:
        say(f"{exc}; nothing written")
        return FAILED
    if not on_dask:
        ctrl_c.exit(run_locally(ctrl_c, args, command_line))
    try:
        with lock.held(args.output, command_line, ctrl_c) if args.output else nullcontext():
            ctrl_c.hold(hear=True)
            hush_wheel_warning()
            status = run_on_dask(ctrl_c, args, command_line, security)
    except lock.Busy as exc:
        say(f"{exc}; nothing written")
        status = FAILED
    ctrl_c.exit(status)


def runner_words(args, command_line: str, module_version: str, lock_fd: int | None) -> list[str]:
    """The parsed command line as the engine takes it (the runner's words): --name=value, the
    files after --."""
    output = args.merge or args.output
    given = {"describe": args.describe, "merge": args.merge, "threads": args.threads, "serial": args.serial,
             "chunk-entries": args.chunk_entries, "entries": args.entries, "skip-bad-files": args.skip_bad_files,
             "output": args.output, "plots": args.plots, "force": args.force, "progress": sys.stderr.isatty(),
             "slim": args.slim, "slim-compression": args.slim_compression, "checkpoint": args.checkpoint,
             "command-line": command_line, "module-version": module_version, "command-version": __version__,
             "lock-fd": lock_fd, "lock-path": lock.path_of(output) if output else None}
    words = [f"--{k}" if v is True else f"--{k}={v}" for k, v in given.items() if v not in (None, False, "")]
    return [*words, *(f"--vary={v}" for v in args.vary), "--", *args.files]


def run_locally(ctrl_c: interrupt.CtrlC, args, command_line: str) -> int:
    """A run on the pool or serially, a merge or a description: its output locked, the runner
    built if need be, then the runner in this process's place (the lock and the signals' pipe
    carry over; the framework is never loaded here)."""
    output = args.merge or args.output
    try:
        fd = lock.claimed(output, command_line) if output else None
    except lock.Busy as exc:
        say(f"{exc}; nothing written")
        return FAILED
    ctrl_c.hold(hear=False)
    try:
        built = build.build(BUILD, build.command_flags(), ctrl_c.check)
        os.environ.update(client_settings(args.connect_timeout, os.environ))  # read as the client starts
        if fd is not None:
            os.set_inheritable(fd, True)
        sys.stdout.flush()
        ctrl_c.check()
        ctrl_c.hand_over()  # a signal from here on waits in the pipe for the runner
        os.execv(built.runner, [built.runner, *runner_words(args, command_line, built.version, fd)])
    except interrupt.Interrupted:
        status = None
    except (RuntimeError, OSError) as exc:
        say(f"{exc}; nothing written")
        status = FAILED
    if fd is not None:
        lock.release(output, fd)
    return ctrl_c.interrupted() if status is None else status


def new_credentials(folder: str) -> int:
    try:
        made = credentials.make(folder)
    except RunError as exc:
        say(f"{exc}; nothing written")
        return FAILED
    say(f"TLS credentials for a cluster of your own made in {made}: {credentials.CERT} and {credentials.KEY}, "
        "readable by you alone, valid for a year")
    return OK


def run_on_dask(ctrl_c: interrupt.CtrlC, args, command_line: str, security) -> int:
    """A run whose chunks go to Dask workers: the engine's run in this process, with the Dask
    executor of fullstats/executors.py and this process's CtrlC. A local cluster starts first,
    beside the rest of the start: its workers load the libraries while this process loads them
    and checks the inputs."""
    from contextlib import ExitStack

    from . import executors

    # read as the client starts, here and in the local cluster's workers
    os.environ.update(client_settings(args.connect_timeout, os.environ))
    scratch = args.dask_scratch or str(BUILD / "dask")
    patience = WAIT_WORKERS_S if args.wait_workers is None else args.wait_workers
    status = None
    try:
        with ExitStack() as stack:
            try:
                # the plain build: this process runs under no sanitizer, and neither do its workers
                libraries = build.build(BUILD, between=ctrl_c.check).libraries
                early = stack.enter_context(executors.EarlyCluster(args.dask_workers, scratch, libraries, ctrl_c)) \
                    if args.dask_workers else None
                if early:
                    early.spawned(ctrl_c.check)
                ROOT = engine(ctrl_c, libraries)
            except (RuntimeError, OSError) as exc:
                say(f"{exc}; nothing written")
                return FAILED
            impl = ROOT.vostrel_impl
            native = ROOT.bind_object(ctrl_c.address, impl.CtrlC)
            words = runner_words(args, command_line, os.path.basename(os.path.dirname(libraries[0])), None)
            options = impl.read_options(ROOT.std.vector("std::string")(words))
            dask = executors.Dask(libraries, args.dask_workers, args.scheduler, scratch, patience, args.checkpoint,
                                  ctrl_c, stack, security=security, early=early)
            status = int(impl.run_command(options, native, executors.chunk_executor(ROOT, dask)))
            ctrl_c.ended(status)
            if ctrl_c.asked():
                raise KeyboardInterrupt  # through the cluster's context, which then ends it at once
    except KeyboardInterrupt:
        ctrl_c.kill()
    return ctrl_c.interrupted() if status is None else status


def engine(ctrl_c: interrupt.CtrlC, libraries: list[str]):
    """The framework in this process, the libraries loaded: the framework's module."""
    ctrl_c.check()
    import ROOT

    ROOT.gROOT.SetBatch(True)
    # the framework's messages go straight to the error stream as at the prompt: through Python
    # they would need the interpreter lock, which the engine's run goes without
    ROOT.gInterpreter.ProcessLine("SetErrorHandler(DefaultErrorHandler);")
    ctrl_c.check()
    build.load(libraries)
    # the engine's signal thread, and Dask's threads, run meanwhile
    ROOT.vostrel_impl.run_command.__release_gil__ = True
    return ROOT


def console() -> None:
    """The installed `fullstats` command, and `python -m fullstats` (the signals blocked above)."""
    sys.exit(main())


if __name__ == "__main__":
    console()
