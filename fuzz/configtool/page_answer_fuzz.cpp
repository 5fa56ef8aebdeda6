// A printer's answer as the page bridge takes it: the missing-page check and the two
// rewrites of a saved page, on any bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "configtool/page_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the payload is caught by the sanitizer.
  std::vector<uint8_t> answer(data, data + size);
  const bool missing = configtool::IsMissingPageAnswer(answer.data(), answer.size());
  // Only the head decides.
  if (size > 512 && configtool::IsMissingPageAnswer(answer.data(), 512) != missing) std::abort();
  for (const char* page : {"/printer.htm", "/action.htm"}) {
    std::vector<uint8_t> saved = answer;
    configtool::RewriteAnswer(saved.data(), saved.size(), page);
    // The rewrites only blank bytes out; they never move or add any.
    for (size_t i = 0; i < size; ++i)
      if (saved[i] != answer[i] && saved[i] != ' ') std::abort();
  }
  return 0;
}
