"""Fixtures that several of the package's test files share."""

import pytest

from quor.testing import find_tool


@pytest.fixture
def tool():
    """The quor program's path; skips the test where it is not found."""
    path = find_tool()
    if path is None:
        pytest.skip("the quor program was not found: set QUOR_TOOL or put quor on PATH")
    return path
