// The korprn script line parser: any line parses or is refused with a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "apps/korprn/script_host.h"
#include "apps/korprn/script_parser.h"
#include "platform/sim/sim_world.h"
#include "platform/world.h"

namespace {
// `pause N` sleeps on the world's clock, so a world must be selected. A very fast clock
// keeps the longest pause (an hour) well under a millisecond of real time.
void SelectFastWorld() {
  static const bool selected = [] {
    plat::sim::SimOptions so;
    so.timeScale = 1e7;
    plat::SelectWorld(std::make_unique<plat::sim::SimWorld>(so));
    return true;
  }();
  (void)selected;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SelectFastWorld();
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
