// Runs korprn_bench.py with the system's Python, the build's korprn module, the probe and
// the component: the figures are printed by the script.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main() {
  const std::string path = std::string(KP_PYTHON_DIR) + ":" + KP_PROBE_DIR;
  ::setenv("PYTHONPATH", path.c_str(), 1);
  ::setenv("KORPRN_LIBRARY", KP_KORPRN_LIBRARY, 1);
  ::setenv("KORPRN_EXE", KP_KORPRN_EXE, 1);
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  ::execl(KP_PYTHON, KP_PYTHON, KP_SCRIPT, static_cast<char*>(nullptr));
  std::perror("korprn python benchmark: cannot start python");
  return 1;
}
