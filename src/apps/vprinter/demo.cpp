// `vprinter --demo`: a simulated world with one printer on every cable, and a few
// exchanges through its devices, printed as they happen.
#include "demo.h"

#include <cstdio>
#include <string>
#include <vector>

#include "vprinter/formats.h"
#include "platform/world.h"
#include "vprinter/virtual_printer.h"

namespace vprinter::app {

namespace {

using Bytes = std::vector<uint8_t>;

// Gathers up to n bytes over several reads, each with its own wait of ms, so the whole can take
// longer than ms. An error or an empty read ends it early and the result is shorter, which is why
// callers compare its size; n of 0 returns at once without touching the device.
Bytes ReadSome(plat::Device& d, size_t n, uint32_t ms) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    uint32_t k = 0;
    plat::Err e = d.Read(out.data() + got, static_cast<uint32_t>(n - got), &k, ms);
    // Counted before the error is looked at, so bytes delivered along with an error are kept.
    got += k;
    if (e != plat::Err::Ok || k == 0) break;
  }
  out.resize(got);
  return out;
}

// A write that succeeds but takes only part of the bytes counts as failed too.
bool Send(plat::Device& d, const Bytes& b) {
  uint32_t n = 0;
  return d.Write(b.data(), static_cast<uint32_t>(b.size()), &n, 2000) == plat::Err::Ok && n == b.size();
}

std::string Hex(const Bytes& b) { return HexBytes(b.data(), b.size()); }

std::unique_ptr<plat::Device> OpenDevice(plat::World& w, const std::string& name) {
  std::unique_ptr<plat::Device> d;
  plat::Err e = w.OpenDevice(name, plat::OpenOptions{}, &d);
  if (e != plat::Err::Ok) std::printf("  cannot open %s: %s\n", name.c_str(), plat::ErrName(e));
  return d;
}

}  // namespace

int RunDemo(plat::World& world, VirtualPrinter* printer) {
  // The first nine bytes also begin the panel frames below; the tenth tells them apart: 0x00 here,
  // 0x15 to enter, 0x7A for a page request, 0x16 to leave.
  const Bytes handshake = {0x1D, 0x1A, 0x1B, 0x1C, 0x1D, 0x4D, 0x4F, 0x44, 0x45, 0x00};
  std::printf("Virtual printer %s (%d pins), device ID \"%s\"\n", printer->config().model.c_str(), printer->Pins(),
              printer->config().deviceId.c_str());
  std::printf("Wired to USB, LPT1 (class driver, lpt1 file, registers) and COM1 of a simulated machine.\n\n");

  std::string usbPath = plat::UsbDevicePathFromInstanceId(
      "USB\\VID_1FC9&PID_7614\\" + printer->config().serial, plat::kUsbPrintInterfaceGuid);
  int failures = 0;
  for (const std::string& name : {usbPath, std::string("LPT1:"), std::string("COM1")}) {
    // The device is released at the end of each pass, before the USB path is opened again below.
    auto d = OpenDevice(world, name);
    if (!d) {
      ++failures;
      continue;
    }
    std::printf("%s\n  sent   %s\n", name.c_str(), Hex(handshake).c_str());
    // A failed send leaves the echo empty, so it counts as a failure without waiting for a read.
    Bytes echo = Send(*d, handshake) ? ReadSome(*d, handshake.size(), 1000) : Bytes{};
    std::printf("  echoed %s%s\n", Hex(echo).c_str(), echo == handshake ? "" : "   (no proper echo!)");
    if (echo != handshake) ++failures;
  }

  auto usb = OpenDevice(world, usbPath);
  if (usb) {
    Bytes q = {0x1D, 0x03, 0x02};
    Send(*usb, q);
    Bytes a = ReadSome(*usb, 5, 1000);
    // The length is the last two bytes of the five-byte head, high byte first: 00 0C gives 12. A
    // short head gives 0, and nothing more is read.
    size_t n = a.size() == 5 ? (a[3] << 8 | a[4]) : 0;
    Bytes v = ReadSome(*usb, n, 1000);
    std::printf("\nFirmware version query 1D 03 02: \"%s\"\n", std::string(v.begin(), v.end()).c_str());

    // Web-panel mode: vendor request, the 64-byte enter command, one page.
    uint8_t in[3] = {0x1D, 0x1A, 0x01};
    uint32_t got = 0;
    usb->Request(plat::req::kUsbVendorSetCommand, in, 3, nullptr, 0, &got);
    Bytes enter(handshake.begin(), handshake.end() - 1);
    enter.push_back(0x15);
    enter.resize(64, 0);
    Send(*usb, enter);
    Bytes head = ReadSome(*usb, 4, 1000);
    // The answer's body is read and dropped; left unread, it would be taken for the head of the
    // page's answer.
    ReadSome(*usb, head.size() == 4 ? (head[0] << 8 | head[1]) : 0, 1000);
    std::string http = "GET /status.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Bytes frame(handshake.begin(), handshake.end() - 1);
    frame.push_back(0x7A);
    // The request's length goes high byte first: these 45 characters give 00 2D, and the whole
    // frame is 59 bytes.
    frame.push_back(static_cast<uint8_t>(http.size() >> 8));
    frame.push_back(static_cast<uint8_t>(http.size()));
    frame.insert(frame.end(), http.begin(), http.end());
    frame.push_back(0x1B);
    frame.push_back(0x5C);
    Send(*usb, frame);
    head = ReadSome(*usb, 4, 1000);
    Bytes page = ReadSome(*usb, head.size() == 4 ? (head[0] << 8 | head[1]) : 0, 1000);
    std::printf("Web panel over USB: /status.htm answered with %zu bytes of HTML\n", page.size());
    Bytes leave(handshake.begin(), handshake.end() - 1);
    leave.push_back(0x16);
    leave.resize(64, 0);
    Send(*usb, leave);
  }

  auto lpt = OpenDevice(world, "lpt1");
  if (lpt) {
    std::string job = "\x1b@Invoice 0001   total 12.50\r\n\x0c";
    Send(*lpt, Bytes(job.begin(), job.end()));
  }
  Counters c = printer->GetCounters();
  std::printf("Print data received on lpt1: %llu bytes\n", static_cast<unsigned long long>(c.printBytes));
  std::printf("Commands recognised: %llu, panel requests: %llu\n", static_cast<unsigned long long>(c.commands),
              static_cast<unsigned long long>(c.panelRequests));
  std::printf("\nRun `vprinter --help` to serve this printer on a pseudo-terminal.\n");
  // Only the echo loop adds to failures; the later exchanges show their outcome in the printed
  // text alone.
  return failures ? 1 : 0;
}

}  // namespace vprinter::app
