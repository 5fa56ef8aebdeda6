// The korprn script line parser: any line parses or is refused with a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "apps/korprn/script_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  korprn::Statement st;
  std::string error;
  const bool ok = korprn::ParseStatement(line, &st, &error);
  if (!ok && error.empty()) std::abort();
  if (ok && (st.kind == korprn::Statement::Kind::Call || st.kind == korprn::Statement::Kind::Put) &&
      st.member.empty())
    std::abort();
  // Without an object every line is reported or ignored, never a crash.
  std::ostringstream out;
  korprn::ScriptHost host(nullptr, out);
  std::string runError;
  host.RunLine(line, &runError);
  return 0;
}
