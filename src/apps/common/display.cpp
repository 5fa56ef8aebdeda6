/*
 * Looks only at environment variables, so a named display that does not answer still passes here.
 */
#include "apps/common/display.h"

#include <cstdlib>

namespace apps {

namespace {

// An empty value counts as unset.
bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

bool DisplayNamed(std::string* why) {
  if (Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY")) return true;
  *why = "no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  return false;
}

}  // namespace apps
