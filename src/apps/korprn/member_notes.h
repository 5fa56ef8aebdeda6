// What each member of KorPrn.PrnCtrl does, in English: shown by `korprn help` and made
// into the Python module's docstrings and type stubs, so both say the same.
#pragma once

#include <string_view>

namespace korprn {

// The note of a member (by its exact name), or null.
const char* MemberNote(std::string_view name);

}  // namespace korprn
