__version__ = "2.1.0"


class RunError(Exception):
    """The run cannot go on; the message says why in one line, naming its cause (a file, an
    option, the cluster). Its catchers say it: the command's front (main, for what it checks
    itself) and the Dask executor (chunk_executor), which hands it to the engine's run."""


def engine_header(name: str) -> str:
    """The text of one of the engine's headers (fullstats/engine/), where the front reads the
    constants that the engine states, without the framework."""
    from pathlib import Path

    return (Path(__file__).resolve().parent / "engine" / name).read_text(encoding="utf-8")


def say(text: str) -> None:
    """A line of the command on the error stream, in one write: print() writes the text and its
    end apart, and the framework's messages from the pool's threads land between them."""
    import sys

    sys.stderr.write(f"fullstats: {text}\n")
    sys.stderr.flush()


def hush_wheel_warning() -> None:
    """Called before ROOT is imported: the ROOT wheel warns at each import that it is in an alpha
    stage, four lines in every command's output that tell a user of this project nothing."""
    import warnings

    warnings.filterwarnings("ignore", message=r"(?s).*alpha stage", category=UserWarning)
