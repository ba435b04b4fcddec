import pytest

from norvik import pask


@pytest.fixture
def open_device():
    """Opens devices by URL and closes them when the test ends."""
    opened = []

    def open_(url):
        device = pask.Device.Open(url)
        opened.append(device)
        return device

    yield open_
    for device in opened:
        try:
            pask.Device.Close(device)
        except Exception:  # closed by the test itself
            pass
    opened.clear()
