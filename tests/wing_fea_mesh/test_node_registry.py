"""The wingbox node registry: points that agree to ten decimals (ties to
even, -0.0 as 0.0) are one node, stored as first registered."""
import random

import pytest


@pytest.fixture
def register(cpp_checks):
    def run(points):
        text = "".join(" ".join(float(c).hex() for c in p) + "\n" for p in points)
        out = cpp_checks("node_registry_check", text).split("\n")
        ids = [int(v) for v in out[:len(points)]]
        n = int(out[len(points)].split()[1])
        stored = [tuple(float.fromhex(v) for v in line.split()) for line in out[len(points) + 1:len(points) + 1 + n]]
        return ids, stored

    return run


def key(c):
    return round(c * 1e10) / 1e10 + 0.0


@pytest.mark.parametrize("first, second, same", [
    (0.30000000001, 0.29999999999, True),
    (4e-11, 6e-11, False),        # keys 0.0 and 1e-10
    (2.5e-10, 2e-10, True),       # the tie goes to even
    (3.5e-10, 4e-10, True),
    (1.00000000005, 1.0, True),
    (-4e-11, 0.0, True),          # rounds to -0.0, which is 0.0
    (-0.0, 0.0, True),
    (1.00000000015, 1.0000000001, False),  # 1.00000000015 is just above the tie in binary
])
def test_merging_by_rounded_key(register, first, second, same):
    assert (key(first) == key(second)) == same  # the host's own arithmetic agrees
    ids, stored = register([(first, 1.0, 2.0), (second, 1.0, 2.0)])
    assert ids == ([1, 1] if same else [1, 2])
    assert stored[0] == (first, 1.0, 2.0)  # unrounded, as first registered


def test_ids_dense_in_first_registration_order_through_table_growth(register):
    rng = random.Random(3)
    base = [(rng.uniform(-5, 5), rng.uniform(0, 10), rng.uniform(-1, 1)) for _ in range(500)]
    points = [p for i, p in enumerate(base) for _ in range(1 + i % 3)]
    rng.shuffle(points)
    ids, stored = register(points)
    first_seen = {}
    for p in points:
        first_seen.setdefault(tuple(map(key, p)), len(first_seen) + 1)
    assert ids == [first_seen[tuple(map(key, p))] for p in points]
    assert len(stored) == len(base)
