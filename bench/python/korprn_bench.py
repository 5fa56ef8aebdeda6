"""korprn from Python against the same things in C++ terms, as ratios of one run.

1. A property read through the module (p.Timeout: dispatch by dispid, variant to int)
   against Python's own attribute access to a C++ member (a pybind11 def_readwrite
   field of the probe module): the difference in microseconds.
2. getEDS on the virtual USB printer from Python against the same call from the korprn
   script host: per-call time of each, from processes with N calls and with none (so
   that start-up cancels), the best of several runs.
"""
import os
import subprocess
import sys
import time
import timeit

import korprn
import korprn_bench_probe

KORPRN_EXE = os.environ["KORPRN_EXE"]
N_READS = 200_000
N_CALLS = 3000
RUNS = 5


def best(stmt, number, glob):
    return min(timeit.repeat(stmt, number=number, repeat=RUNS, globals=glob)) / number


def property_read():
    korprn.virtual_printer()
    p = korprn.PrnCtrl()
    probe = korprn_bench_probe.Probe()
    ours = best("p.Timeout", N_READS, {"p": p})
    plain = best("probe.Timeout", N_READS, {"probe": probe})
    korprn.release(p)
    return ours, plain


PY_CALLS = """
import sys, korprn
korprn.virtual_printer()
p = korprn.PrnCtrl()
p.Timeout = 2000
assert p.Connect(3) == 1
for _ in range(int(sys.argv[1])):
    p.getEDS(0, 1)
"""


def timed(cmd, stdin_text=None):
    t0 = time.perf_counter()
    subprocess.run(cmd, input=stdin_text, text=True, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


def per_call(run):
    with_calls = min(run(N_CALLS) for _ in range(RUNS))
    without = min(run(0) for _ in range(RUNS))
    return (with_calls - without) / N_CALLS


def get_eds():
    py = per_call(lambda n: timed([sys.executable, "-c", PY_CALLS, str(n)]))
    kp = per_call(lambda n: timed([KORPRN_EXE, "--virtual-printer", "-"],
                                  "Timeout = 2000\nConnect 3\n" + "getEDS 0 1\n" * n))
    return py, kp


def main():
    ours, plain = property_read()
    print("property read: korprn %.3f us, C++ member %.3f us, difference %.3f us (target <= 2 us)"
          % (ours * 1e6, plain * 1e6, (ours - plain) * 1e6))
    py, kp = get_eds()
    print("getEDS on the virtual USB printer: Python %.2f us, korprn %.2f us per call, "
          "Python/korprn %.3f (target <= 1.05)" % (py * 1e6, kp * 1e6, py / kp))


if __name__ == "__main__":
    main()
