import pytest


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Runs the test in its own working directory."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
