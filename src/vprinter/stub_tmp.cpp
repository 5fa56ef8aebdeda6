// Placeholder until the printer logic lands.
#include "vprinter/sim_setup.h"
#include "vprinter/virtual_printer.h"

namespace vprinter {
struct VirtualPrinter::Impl {};
// Keeps the configuration, which is what config() returns; Impl holds no state.
VirtualPrinter::VirtualPrinter(PrinterConfig cfg) : cfg_(std::move(cfg)), impl_(std::make_unique<Impl>()) {}
// Has to follow the definition of Impl, because unique_ptr can only destroy a complete type.
VirtualPrinter::~VirtualPrinter() = default;
// This and the four functions below return null, so callers get no object to attach.
std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::UsbPeer() { return nullptr; }
std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::ParallelPeer() { return nullptr; }
std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::LptFilePeer() { return nullptr; }
std::shared_ptr<plat::sim::SimPeer> VirtualPrinter::SerialPeer() { return nullptr; }
std::shared_ptr<plat::sim::SimRegisterPeer> VirtualPrinter::RegisterPeer() { return nullptr; }
// Attaches nothing to the world. `p` is copied rather than moved, and a null `printer` simply lets
// it end here.
std::unique_ptr<plat::sim::SimWorld> MakeSimWorldWithPrinter(std::shared_ptr<VirtualPrinter>* printer,
                                                             plat::sim::SimOptions options, PrinterConfig cfg) {
  auto p = std::make_shared<VirtualPrinter>(std::move(cfg));
  auto w = std::make_unique<plat::sim::SimWorld>(std::move(options));
  if (printer) *printer = p;
  return w;
}
}  // namespace vprinter
