// The yardstick of the property-read benchmark: Python's own attribute access to a C++
// member, through the same binding library as the korprn module.
#include <pybind11/pybind11.h>

#include <cstdint>

namespace {
struct Probe {
  uint32_t Timeout = 60000;
};
}  // namespace

PYBIND11_MODULE(korprn_bench_probe, m) {
  pybind11::class_<Probe>(m, "Probe").def(pybind11::init<>()).def_readwrite("Timeout", &Probe::Timeout);
}
