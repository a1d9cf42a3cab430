"""A vorn.PID in use by another thread when the process forks.

The child of fork() has only the thread that forked: a controller whose lock another thread held
(inside a long call, without the interpreter lock) or waited for stays locked there, and its
state may be half-written. Every use of it in the child must raise a RuntimeError instead of
hanging; fresh and unpickled controllers work. Each case runs in a subprocess, and each child
under an alarm: a hang kills it and fails the test.
"""

import subprocess
import sys
import textwrap

import pytest

from conftest import SAFE_PATH

SCRIPT = """
import copy, os, pickle, signal, sys, threading, warnings
import numpy as np
from vorn import PID

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
N = 2_000_000
CALLERS = {callers}
# Each call adds exactly 1.0 to every element's integral (small integers are exact).
pid = PID(0.0, 1.0, shape=N, anti_windup="none", threads=1)
target, current = np.ones(N), np.zeros(N)
saved = pickle.dumps(PID(2.0, shape=N))
stop = threading.Event()
calls = [0] * CALLERS


def caller(k):
    while not stop.is_set():
        pid(target, current, 1.0)
        calls[k] += 1


USES = {{
    "call": lambda: pid(target, current, 1.0),
    "call with out": lambda: pid(target, current, 1.0, out=np.empty(N)),
    "read": lambda: pid.integral,
    "components": lambda: pid.components,
    "limits": lambda: pid.output_limits,
    "setter": lambda: setattr(pid, "kp", 2.0),
    "threads setter": lambda: setattr(pid, "threads", 2),
    "reset": lambda: pid.reset(),
    "copy": lambda: copy.copy(pid),
    "deepcopy": lambda: copy.deepcopy(pid),
    "pickle": lambda: pickle.dumps(pid),
    "repr": lambda: repr(pid),
    "setstate": lambda: pid.__setstate__(pickle.loads(saved).__reduce__()[2]),
}}


def child():
    signal.alarm(30)  # a hang ends the child with SIGALRM
    try:
        pid.has_last
    except RuntimeError:
        pass
    else:
        os._exit(1)  # forked while nobody held the controller: the parent tries again
    for name, use in USES.items():
        try:
            use()
        except RuntimeError as e:
            if "forked" not in str(e) or "new controller" not in str(e):
                os.write(2, f"{{name}}: {{e}}\\n".encode())
                os._exit(4)
        else:
            os.write(2, f"{{name}} did not raise\\n".encode())
            os._exit(5)
    # Controllers made or unpickled in the child work, the pool's threads included.
    fresh = PID(2.0, shape=N, threads=4)
    u = fresh(target, current, 0.1)
    v = pickle.loads(saved)(target, current, 0.1)
    os._exit(0 if bool(np.all(u == 2.0)) and bool(np.all(v == 2.0)) else 6)


threads = [threading.Thread(target=caller, args=(k,)) for k in range(CALLERS)]
for t in threads:
    t.start()
while sum(calls) < 2:
    stop.wait(0.001)
code = 1
try:
    for attempt in range(50):
        child_pid = os.fork()
        if child_pid == 0:
            child()
        code = os.waitstatus_to_exitcode(os.waitpid(child_pid, 0)[1])
        if code != 1:
            break
finally:
    stop.set()
    for t in threads:
        t.join()
if code not in (0, 1):
    sys.exit(f"child exit code {{code}}")  # -14: SIGALRM, the child hung
held = code == 0
# The parent's controller is untouched by the fork: no call was lost.
assert bool(np.all(pid.integral == sum(calls))), (pid.integral[0], sum(calls))
print("held" if held else "never held")
"""


@pytest.mark.parametrize("callers", [1, 2], ids=["held", "held-and-awaited"])
def test_a_controller_in_use_when_the_process_forks_raises_in_the_child(tmp_path, callers):
    # With two callers, one thread may be waiting for the lock (or be handed it) at the fork.
    done = subprocess.run(
        [sys.executable, *SAFE_PATH, "-c", textwrap.dedent(SCRIPT).format(callers=callers)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
        check=False,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "held", "no fork happened while a call held the controller"
