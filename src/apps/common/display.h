// Programs with a window and no display: a clear message and exit status instead of Qt's
// own abort. DisplayNamed() looks before Qt starts; QtDisplayGuard (display_guard.h)
// catches a named display that cannot be opened.
#pragma once

#include <string>

namespace apps {

// True when a display is named (DISPLAY, WAYLAND_DISPLAY) or Qt is told its platform
// (QT_QPA_PLATFORM); otherwise false with the reason in `*why`.
bool DisplayNamed(std::string* why);

}  // namespace apps
