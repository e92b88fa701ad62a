"""_accumulate_timing: the one writer of a stage-timing mapping."""
import pytest

from vorlix_mesh import _accumulate_timing


def test_samples_add_up_and_keep_order():
    timings = {"b_s": 1.0}
    assert _accumulate_timing(timings, "a_s", 0.25) is None
    _accumulate_timing(timings, "a_s", 0.5)
    _accumulate_timing(timings, "b_s", -2)  # negative and integer samples are added unchanged
    _accumulate_timing(timings=timings, name="c_s", dt=True)
    assert timings == {"b_s": -1.0, "a_s": 0.75, "c_s": 1.0}
    assert list(timings) == ["b_s", "a_s", "c_s"]
    assert all(type(v) is float for v in timings.values())


def test_previous_value_is_the_left_operand():
    class Acc:
        def __init__(self):
            self.seen = []

        def __add__(self, other):
            self.seen.append(other)
            return self

    acc = Acc()
    timings = {"x_s": acc}
    _accumulate_timing(timings, "x_s", 2)
    assert timings["x_s"] is acc and acc.seen == [2.0] and type(acc.seen[0]) is float


@pytest.mark.parametrize(
    "args",
    [(dict, "a", 1.0), (None, "a", 1.0), ({}, b"a", 1.0), ({}, None, 1.0)],
)
def test_wrong_kinds_leave_the_mapping_unchanged(args):
    timings, name, dt = args
    if timings is dict:
        class Sub(dict):
            pass
        timings = Sub()
    with pytest.raises(TypeError):
        _accumulate_timing(timings, name, dt)
    if isinstance(timings, dict):
        assert timings == {}
