"""The parallel loops of the native code: on any thread count they give what a serial pass gives."""
import pytest


@pytest.fixture(scope="module")
def serial(cpp_checks):
    return cpp_checks("parallel_check", "", "1").splitlines()


@pytest.mark.parametrize("threads", ["2", "5", "8"])
def test_errors_reductions_and_early_exits_match_the_serial_pass(cpp_checks, serial, threads):
    assert cpp_checks("parallel_check", "", threads).splitlines() == serial


def test_serial_pass_meets_the_first_event(serial):
    lines = dict(line.split(" ", 1) for line in serial)
    assert lines["first_error"] == "item 30000"
    assert lines["pyramid_valid"] == "false"
    assert lines["pyramid_inverted_first"] == "true"
    assert lines["pyramid_bad_id_first"].startswith("error ") and "2000000" in lines["pyramid_bad_id_first"]
