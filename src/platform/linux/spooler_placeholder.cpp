// The Linux world's spooler until the CUPS backend lands: no local printers, so opening a
// port re-points nothing.
#include "platform/linux/linux_world.h"

namespace plat::linux_world {

std::unique_ptr<Spooler> MakeLinuxSpooler() { return std::make_unique<MemSpooler>(); }

}  // namespace plat::linux_world
