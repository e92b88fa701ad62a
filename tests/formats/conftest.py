import pytest


@pytest.fixture
def file_lines():
    """The lines of an ASCII text file that ends every line with one "\\n"."""

    def read(path):
        text = path.read_bytes().decode("ascii")
        assert text.endswith("\n") and not text.endswith("\n\n")
        return text.split("\n")[:-1]

    return read
