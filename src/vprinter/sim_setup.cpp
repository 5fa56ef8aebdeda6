/*
 * Builds a simulated world and one printer, puts the printer on the world's clock, then wires each
 * cable in both directions: attaching a peer yields a port, which goes back to the printer through
 * BindPort. The device ID also supplies the maker and model for the print-system entries.
 */
#include "vprinter/sim_setup.h"

#include <string_view>

namespace vprinter {

namespace {

// Takes the text after `name` up to the next ';', or to the end if none follows. In
// "MFG:Norvik;MDL:LM-7614;", "MFG:" ends at 4 and ';' is at 10, which gives "Norvik". A missing
// key gives an empty string.
std::string IdField(std::string_view id, std::string_view name) {
  size_t at = id.find(name);
  if (at == std::string_view::npos) return {};
  at += name.size();
  size_t end = id.find(';', at);
  return std::string(id.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

}  // namespace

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
  // The raw registers are served by direct calls, so no port is bound here.
  world->AttachRawParallel(1, p->RegisterPeer());
  // The printing system sees the printer on each cable, as CUPS's backends report it.
  const std::string maker = IdField(c.deviceId, "MFG:"), model = IdField(c.deviceId, "MDL:");
  world->memPrinters().AddDevice({"usb://" + maker + "/" + model + "?serial=" + c.serial,
                                  maker + " " + model + " (USB)", maker + " " + model, c.deviceId, "direct"});
  world->memPrinters().AddDevice({"parallel:/dev/lp0", "LPT #1", maker + " " + model, c.deviceId, "direct"});
  world->memPrinters().AddDevice({"serial:/dev/ttyS0?baud=9600", "Serial Port #1", "Unknown", "", "serial"});
  if (printer) *printer = std::move(p);
  return world;
}

}  // namespace vprinter
