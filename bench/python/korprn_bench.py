"""The Python side of component_python_bench (bench/python/driver.cpp), which prints the
figures: a property read through korprn (p.Timeout) and Python's own attribute access to a
C++ member (a pybind11 field of the probe module), then getEDS on the virtual USB printer,
each the best per-call time of several runs, in microseconds on one line."""
import sys
import time
import timeit

import korprn
import korprn_bench_probe

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 4000
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
READS = 200_000


def best(stmt, glob):
    return min(timeit.repeat(stmt, number=READS, repeat=RUNS, globals=glob)) / READS * 1e6


korprn.virtual_printer()
p = korprn.PrnCtrl()
ours = best("p.Timeout", {"p": p})
plain = best("probe.Timeout", {"probe": korprn_bench_probe.Probe()})

p.Timeout = 2000
assert p.Connect(3) == 1
per_call = []
for _ in range(RUNS):
    t0 = time.perf_counter()
    for _ in range(CALLS):
        p.getEDS(0, 1)
    per_call.append((time.perf_counter() - t0) / CALLS * 1e6)
print("%.4f %.4f %.4f" % (ours, plain, min(per_call)))
