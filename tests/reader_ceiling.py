"""The self-imposed ceiling of the independent readers' scripts
(tecplot_by_meshio.py, bdf_by_pynastran.py): run as `python SCRIPT FILE
[SECONDS]`, a script ends after SECONDS whatever becomes of the test run that
started it, since a SIGKILL of pytest leaves its reader orphaned, reading on
a file it may never finish."""
import signal
import sys


def arm():
    if len(sys.argv) > 2:
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGALRM])
        signal.alarm(int(sys.argv[2]))
