// Program and user folders, and the named single-instance lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace plat {

class Folders {
 public:
  virtual ~Folders() = default;
  // Folder of the program's shipped files (page folder, settings and catalogue files,
  // drivers, manuals). On Linux: the installed data folder (<prefix>/share/norvik-printers,
  // found from the program's own place in <prefix>/bin) when the program runs from an
  // installed tree, else the folder of the program file itself (the build tree).
  virtual std::string ProgramFolder() = 0;
  // True when ProgramFolder() is an installed data folder: it belongs to the package and
  // is never written, whatever the permissions (programs then keep their own copy in the
  // user data folder).
  virtual bool ProgramFolderIsInstalled() { return false; }
  // Per-user configuration and data folders of the suite (created on demand).
  virtual std::string UserConfigFolder() = 0;
  virtual std::string UserDataFolder() = 0;
  virtual std::string TempFolder() = 0;
};

// Held while alive. Acquire through World::AcquireInstanceLock.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

}  // namespace plat
