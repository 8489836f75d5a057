__version__ = "2.1.0"


def hush_wheel_warning() -> None:
    """Called before ROOT is imported: the ROOT wheel warns at each import that it is in an alpha
    stage, four lines in every command's output that tell a user of this project nothing."""
    import warnings

    warnings.filterwarnings("ignore", message=r"(?s).*alpha stage", category=UserWarning)
