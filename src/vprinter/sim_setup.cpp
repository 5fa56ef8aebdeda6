#include "vprinter/sim_setup.h"

namespace vprinter {

std::unique_ptr<plat::sim::SimWorld> MakeSimWorldWithPrinter(std::shared_ptr<VirtualPrinter>* printer,
                                                             plat::sim::SimOptions options, PrinterConfig cfg) {
  auto world = std::make_unique<plat::sim::SimWorld>(std::move(options));
  auto p = std::make_shared<VirtualPrinter>(std::move(cfg));
  p->SetClock(world->clock());
  const PrinterConfig& c = p->config();
  p->BindPort(Transport::Usb, &world->AttachUsb(c.vid, c.pid, c.serial, p->UsbPeer()));
  p->BindPort(Transport::Parallel, &world->AttachParallel(1, p->ParallelPeer()));
  p->BindPort(Transport::LptFile, &world->AttachLptFile(1, p->LptFilePeer()));
  p->BindPort(Transport::Serial, &world->AttachSerial(1, p->SerialPeer()));
  world->AttachRawParallel(1, p->RegisterPeer());
  if (printer) *printer = std::move(p);
  return world;
}

}  // namespace vprinter
