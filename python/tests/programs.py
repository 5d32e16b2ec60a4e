"""The built programs the tests run beside the tool: the examples of the tree."""

import os

import pytest


def example(name):
    """The path of the built example program ``name``; skips the test when QUOR_EXAMPLES_DIR does not hold it."""
    directory = os.environ.get("QUOR_EXAMPLES_DIR")
    path = os.path.join(directory, name) if directory else None
    if path is None or not os.access(path, os.X_OK):
        pytest.skip("%s not found: set QUOR_EXAMPLES_DIR to the built examples" % name)
    return path
