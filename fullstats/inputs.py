"""The input files of a full-statistics run, as the engine (fullstats/engine/inputs.C) reads them; here
what must be set before the framework starts, and the names as Python strings."""

from __future__ import annotations

CONNECT_S = 30  # the default of --connect-timeout


def client_settings(seconds: float, environ) -> dict[str, str]:
    """The framework's remote client told to give up a server that does not take the connection
    within `seconds`, its one retry included (its own default retries for minutes); settings of
    the user's own environment stand unless the option was given (`seconds` not None). Read by
    the client as it starts: set before the framework is imported."""
    window = (CONNECT_S if seconds is None else seconds) / 2
    wanted = {"XRD_CONNECTIONWINDOW": str(max(1, round(window))), "XRD_CONNECTIONRETRY": "2"}
    return wanted if seconds is not None else {k: environ.get(k, v) for k, v in wanted.items()}
