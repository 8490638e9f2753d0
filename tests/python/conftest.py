import pytest


@pytest.fixture(scope="session")
def testing():
    """The test extension: the module's bridge, binder and error mapping behind small helpers."""
    return pytest.importorskip("_vantrel_testing")
