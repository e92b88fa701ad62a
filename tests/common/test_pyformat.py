"""Number text of the C++ code against the host's repr() and format()."""
import math
import random
import struct

import pytest

FLOAT_FORMATS = ["", ".12g", ".6e", ".2f", ".5g", ".6f", ".12f", ".0f", ">8.1e", ">5.1f", ".3", "+.3e", "10.4g", "<9.2f", "#.3g"]
INT_FORMATS = ["", ">3d", ">6", "d", "+d", "<5d"]


def _values():
    rng = random.Random(20261214)
    vals = [0.0, -0.0, 1.0, -1.0, 0.5, 0.1, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 123456789.123,
            2.5, 0.125, 1e300, -1e-300, 5e-324, 1.7976931348623157e308, math.pi, 1.2856, 9.5, 99.95,
            0.00015, 1e22, 1.25e-7, 65.0, 1e-14, 3.361256943730474e-05,
            math.inf, -math.inf, math.nan, -math.nan]
    for _ in range(3000):
        bits = rng.getrandbits(64)
        x = struct.unpack("<d", bits.to_bytes(8, "little"))[0]
        vals.append(x)
        vals.append(rng.uniform(-1000, 1000))
        vals.append(rng.choice([1, -1]) * 10 ** rng.uniform(-20, 20))
        vals.append(round(rng.uniform(-100, 100), rng.randint(0, 4)))
    return vals


@pytest.fixture
def checker(cpp_checks):
    def run(lines):
        return cpp_checks("pyformat_check", "\n".join(lines) + "\n").split("\n")[:-1]

    return run


def test_floats_match_the_host(checker):
    lines, expected = [], []
    for x in _values():
        h = x.hex()
        lines.append(f"r - {h}")
        expected.append(repr(x))
        for fmt in FLOAT_FORMATS:
            lines.append(f"f {fmt or '-'} {h}")
            expected.append(format(x, fmt))
    got = checker(lines)
    mismatches = [(line, e, g) for line, e, g in zip(lines, expected, got) if e != g]
    assert len(got) == len(expected)
    assert mismatches[:10] == []


def test_integers_match_the_host(checker):
    values = [0, 1, -1, 7, 42, 999, 1000, -1234, 2**31, -(2**63), 2**63 - 1]
    lines = [f"i {fmt or '-'} {v}" for v in values for fmt in INT_FORMATS]
    expected = [format(v, fmt) for v in values for fmt in INT_FORMATS]
    assert checker(lines) == expected
