// A program run to its end by a test, in an environment that names nothing but a home
// folder (no XDG folders, so every default lies below it), PATH, TMPDIR and the words
// the test adds; its standard input comes from a file, its output goes to one.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kp_test {

class CleanRun {
 public:
  // `work` is the current folder of the run (and holds its input, output and TMPDIR).
  CleanRun(std::filesystem::path home, std::filesystem::path work)
      : home_(std::move(home)), work_(std::move(work)) {}

  // Runs `command` (bounded to 120 s) with `env` (VAR=value words) added to the
  // environment; the exit status, or -1 when it did not end normally.
  int Run(const std::string& command, const std::string& input = "", const std::string& env = "") const {
    const std::filesystem::path in = work_ / "in.txt";
    std::ofstream(in) << input;
    const std::string line = "cd '" + work_.string() + "' && timeout 120 env -i HOME='" + home_.string() +
                             "' PATH=/usr/bin:/bin TMPDIR='" + work_.string() + "' " + env + " " + command +
                             " <'" + in.string() + "' >'" + (work_ / "out.txt").string() + "' 2>&1";
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // What the last run wrote on its standard output and error.
  std::string Output() const {
    std::ifstream f(work_ / "out.txt");
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path home_, work_;
};

}  // namespace kp_test
