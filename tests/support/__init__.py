"""What the test modules share: where things are (places), event files and byte-level damage
(files), the events and damaged files that several modules run (cases), running the command and
reading its results (runs), and the processes and servers a test starts (processes, xrootd).

A test module imports from here, never from another test module or from conftest.py."""

import sys
from pathlib import Path

# the toy-MC generator and the event writer, which the tests build their files with
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "samplegen"))
