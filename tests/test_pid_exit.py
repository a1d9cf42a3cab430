"""The interpreter exits while daemon threads are inside vorn.PID calls.

CPython ends such a thread with pthread_exit when it asks for the interpreter lock back, both
after a call that ran without it and while it waits for a controller another thread holds. The
process must exit normally, whatever the thread was doing when the main thread finished.
"""
import subprocess
import sys
import textwrap

import pytest

from conftest import SAFE_PATH

CHILD = textwrap.dedent("""
    import sys, threading, time
    import numpy as np
    from vorn import PID

    n = 2_000_000  # a call long enough to run without the interpreter lock at exit
    pid = PID(1.0, 0.5, 0.1, shape=n)
    target, current = np.ones(n), np.zeros(n)
    running = threading.Barrier(4)

    def calls():  # two of them: one holds the controller while the other waits for it
        running.wait()
        while True:
            pid(target, current, 0.01)

    def reads():
        running.wait()
        while True:
            pid.integral

    for f in (calls, calls, reads):
        threading.Thread(target=f, daemon=True).start()
    running.wait()
    time.sleep(float(sys.argv[1]))
    print("main done", flush=True)
""")


@pytest.mark.parametrize("delay", [0.0, 0.003, 0.01, 0.02, 0.05, 0.1])
def test_exit_with_daemon_threads_inside_calls(delay):
    proc = subprocess.run([sys.executable, *SAFE_PATH, "-c", CHILD, str(delay)],
                          capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr[-2000:]
    assert proc.stdout == "main done\n"
