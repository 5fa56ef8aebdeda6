// Runs a command line through the shell and collects what it prints on standard output
// (a test adds " 2>&1" to collect both). Its exit status, or -1 when it could not run or
// ended by a signal.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace kp_test {

inline int ShellRun(const std::string& command, std::string* out) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out->append(buf, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kp_test
