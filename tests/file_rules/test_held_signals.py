"""Held signals: a signal that would end the writer during a hold ends it when
the hold ends, whichever thread takes it and however late its handler runs;
faults are never held; a handler of the host's own stays and runs after the
hold. Each case runs in a child of the check program, which reports how the
child ended."""
import signal

import pytest

HELD = [signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF,
        signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGRTMIN + 3, signal.SIGRTMAX]
FAULTS = [signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT, signal.SIGTRAP, signal.SIGSYS]
# Default action "ignore", or a stop that no key sends: nothing to hold.
NOT_ENDING = [signal.SIGCHLD, signal.SIGWINCH, signal.SIGURG, signal.SIGCONT, signal.SIGTTIN]


def name(sig):
    return signal.Signals(sig).name if sig in signal.Signals.__members__.values() else f"SIGRT{sig}"


@pytest.fixture
def hold(cpp_checks):
    def run(case, sig):
        return cpp_checks("held_signals_check", "", case, str(int(sig))).splitlines()

    return run


@pytest.mark.parametrize("sig", HELD, ids=name)
@pytest.mark.parametrize("case, lines", [
    # the only thread blocks it: it waits, pending, for the hold's end
    ("pending", ["holding", "arrived", "survived the hold"]),
    # a second thread takes it and the catching handler runs there
    ("other_thread", ["holding", "arrived", "survived the hold"]),
    # the catching handler runs during the hold
    ("early", ["holding", "arrived", "survived the hold"]),
    # the hold ends first, then the catching handler runs
    ("late", ["holding", "survived the hold"]),
])
def test_a_held_signal_ends_the_process_when_the_hold_ends(hold, sig, case, lines):
    assert hold(case, sig) == [*lines, f"status signal {int(sig)}"]


@pytest.mark.parametrize("sig", HELD[:8], ids=name)
def test_a_handler_of_the_host_stays_and_runs_after_the_hold(hold, sig):
    assert hold("host_handler", sig) == ["holding", "arrived", "own handler kept", "own handler waits",
                                          "survived the hold", "own handler ran 1 times", "outlived the hold",
                                          "status exit 0"]


# Ctrl-Z's SIGTSTP is held too: a writer stopped in a hold would keep its
# locks and leases.
@pytest.mark.parametrize("sig", HELD + [signal.SIGTSTP] + FAULTS + NOT_ENDING, ids=name)
def test_the_held_set_is_the_signals_that_end_the_process_less_the_faults(hold, sig):
    expected = "held" if sig in HELD + [signal.SIGTSTP] else "not held"
    assert hold("held_set", sig) == [f"{expected} {int(sig)}", "status exit 0"]


@pytest.mark.parametrize("sig", [signal.SIGABRT, signal.SIGTRAP, signal.SIGSYS], ids=name)
def test_a_fault_during_a_hold_acts_at_once(hold, sig):
    assert hold("fault", sig) == ["holding", f"status signal {int(sig)}"]
