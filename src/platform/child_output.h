// A helper program whose standard output the caller reads as a stream (a document
// converter): started with an argument list, never through a shell, with its standard
// input on /dev/null. Both worlds run the same converters; this is the one place that
// starts them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace plat {

class ChildOutput {
 public:
  virtual ~ChildOutput() = default;
  // Up to `size` bytes of the output; 0 at its end, -1 on a read error.
  virtual long Read(void* buf, size_t size) = 0;
  // Ends the program (a job cancelled half way).
  virtual void Stop() = 0;
  // Waits for the program's end: its exit status, -1 when it was killed or did not start.
  virtual int Wait() = 0;
};

// `argv[0]` is looked up on the PATH. FileNotFound when it is not installed.
Err StartChildOutput(const std::vector<std::string>& argv, std::unique_ptr<ChildOutput>* out);

}  // namespace plat
