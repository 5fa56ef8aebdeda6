// What the tool's logic needs from its window. The Qt window and the window-less front end
// implement it; the logic never touches a toolkit.
#pragma once

#include <string>

namespace configtool {

class IToolView {
 public:
  virtual ~IToolView() = default;
  // Sets the status line's text; `alert` shows it in the alert colour (connection and
  // communication failures), otherwise the normal colour. Called from the window's thread
  // and from the workers; the view makes it reach its own thread.
  virtual void SetStatus(const std::string& text, bool alert) = 0;
  // The text the status line shows now (the restart countdown builds on it).
  virtual std::string StatusText() = 0;
};

}  // namespace configtool
