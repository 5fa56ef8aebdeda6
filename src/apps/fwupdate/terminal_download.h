// fwupdate --send FILE: the window's download page driven from a shell, with the same
// checks, question, stall rule and verdicts; a bar on a terminal, progress lines otherwise.
#pragma once

#include <iosfwd>
#include <string>

#include "lptdownload/lpt_download.h"

namespace fwupdate {

struct TerminalDownloadOptions {
  bool bar = false;  // redraw one progress line (a terminal) instead of one line per step
  bool ask = false;  // ask the window's question on `in` (a terminal); otherwise go on
};

// Sends the image at `path` through `engine`; 0 when the printer took it, 1 otherwise.
int SendFromTerminal(lpt::CLptDownload& engine, const std::string& path, const TerminalDownloadOptions& options,
                     std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace fwupdate
