// The application's own pieces: its device URIs (outside input: a URI names a port, never a
// file), the status a printer's bytes and lines mean, and its models against the shipped
// catalogue.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "apps/printer-app/device_uri.h"
#include "apps/printer-app/devices.h"
#include "apps/printer-app/models.h"
#include "platform/device.h"

namespace {

using printerapp::DeviceUri;

// Calls the application's parts directly, with no server running: device URIs are parsed and
// written back, status bits become state reasons, and models are found by name, driver and device
// ID. The cases mostly stand in tables, with the row named in the trace when it fails. The models
// are held against the catalogue file, which is parsed here on its own, so the two lists cannot
// drift apart unnoticed.
TEST(PrinterAppDeviceUri, TakesOnlyItsOwnFormsAndWritesThemBack) {
  struct Case {
    const char* uri;
    bool ok;
    const char* device;   // the platform's device name of a port
    const char* again;    // the URI written back (when it differs)
  };
  // The accepted rows show the normal form: port names in capitals, the baud rate written out
  // (9600 when none is given) and %2B as a plain "+". The refused ones include numbers out of
  // range, a rate too large for 32 bits, a slash hidden as %2F and an escape cut short.
  const Case cases[] = {
      {"norvik-lpt://LPT1", true, "LPT1:", nullptr},
      {"norvik-lpt://lpt2", true, "LPT2:", "norvik-lpt://LPT2"},
      {"norvik-com://COM1?baud=9600", true, "COM1", nullptr},
      {"norvik-com://COM12", true, "COM12", "norvik-com://COM12?baud=9600"},
      {"norvik-com://COM1?baud=115200", true, "COM1", nullptr},
      {"norvik-usb://Norvik/LM-7614%2B?serial=VP000001", true, "", "norvik-usb://Norvik/LM-7614+?serial=VP000001"},
      {"norvik-usb://Norvik/LM-7614+?serial=VP000001", true, "", nullptr},
      // Not ours, or not a port: refused.
      {"usb://Norvik/LM-7614?serial=1", false, "", nullptr},
      {"norvik-lpt:///dev/sda", false, "", nullptr},
      {"norvik-lpt://LPT0", false, "", nullptr},
      {"norvik-lpt://LPT1?x=1", false, "", nullptr},
      {"norvik-com://COM1?baud=12345", false, "", nullptr},
      {"norvik-com://COM1?baud=96000000000", false, "", nullptr},
      {"norvik-com://COM100", false, "", nullptr},
      {"norvik-usb://Norvik/LM-7614?serial=../../etc", false, "", nullptr},
      {"norvik-usb://Norvik/LM%2F7614?serial=1", false, "", nullptr},
      {"norvik-usb://Norvik/LM-7614?serial=", false, "", nullptr},
      {"norvik-usb://Norvik/LM-7614?serial=%4", false, "", nullptr},
      {"norvik-usb://Norvik?serial=1", false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // New for each row, so no field of the URI before it can make this one pass.
    DeviceUri d;
    ASSERT_EQ(printerapp::ParseDeviceUri(c.uri, &d), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(printerapp::PortDeviceName(d), c.device);
    EXPECT_EQ(printerapp::FormatDeviceUri(d), c.again ? c.again : c.uri);
  }
}

TEST(PrinterAppStatus, PrinterSignalsBecomeStateReasons) {
  // USB port status: Select 0x10, Not Error 0x08, Paper Empty 0x20.
  EXPECT_EQ(printerapp::UsbStatusReasons(0x18), PAPPL_PREASON_NONE);
  // 0x38 is 0x10 + 0x08 + 0x20: selected, no error, out of paper. Only the paper is reported.
  EXPECT_EQ(printerapp::UsbStatusReasons(0x38), PAPPL_PREASON_MEDIA_EMPTY);
  // Without Select the printer is offline, even though no error is signalled.
  EXPECT_EQ(printerapp::UsbStatusReasons(0x08), PAPPL_PREASON_OFFLINE);
  // Selected but without Not Error, and the paper is not to blame: an error of unknown kind.
  EXPECT_EQ(printerapp::UsbStatusReasons(0x10), PAPPL_PREASON_OTHER);
  // Parallel: Selected 0x80, Offline 0x08, Paper Empty 0x04, Power Off 0x10, no cable 0x20.
  EXPECT_EQ(printerapp::ParallelStatusReasons(plat::kParStatusSelected), PAPPL_PREASON_NONE);
  EXPECT_EQ(printerapp::ParallelStatusReasons(plat::kParStatusSelected | plat::kParStatusPaperEmpty),
            PAPPL_PREASON_MEDIA_EMPTY);
  EXPECT_EQ(printerapp::ParallelStatusReasons(plat::kParStatusOffline), PAPPL_PREASON_OFFLINE);
  EXPECT_EQ(printerapp::ParallelStatusReasons(plat::kParStatusPowerOff), PAPPL_PREASON_OFFLINE);
  // A missing cable outweighs the Selected bit set beside it.
  EXPECT_EQ(printerapp::ParallelStatusReasons(plat::kParStatusNotConnected | plat::kParStatusSelected),
            PAPPL_PREASON_OFFLINE);
  // Serial: DSR is the printer being there.
  EXPECT_EQ(printerapp::SerialStatusReasons(plat::kModemDsrOn | plat::kModemCtsOn), PAPPL_PREASON_NONE);
  // CTS alone does not stand for a printer; DSR is needed.
  EXPECT_EQ(printerapp::SerialStatusReasons(plat::kModemCtsOn), PAPPL_PREASON_OFFLINE);
  EXPECT_EQ(printerapp::SerialStatusReasons(0), PAPPL_PREASON_OFFLINE);
}

TEST(PrinterAppModels, OneDriverPerCatalogueModelWithItsPins) {
  // The catalogue's [PRINTER_TYPE] section: "Norvik LM-7614=9".
  std::ifstream in(KP_CATALOGUE);
  ASSERT_TRUE(in.good());
  std::map<std::string, int> catalogue;
  std::string line, section;
  while (std::getline(in, line)) {
    // getline leaves the "\r" of a CRLF line, and with it no section name would match below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2 && line.front() == '[') section = line;
    else if (section == "[PRINTER_TYPE]" && line.find('=') != std::string::npos)
      catalogue[line.substr(0, line.find('='))] = std::stoi(line.substr(line.find('=') + 1));
  }
  ASSERT_FALSE(catalogue.empty());
  // Equal counts, together with a match for each catalogue name below, leave no room for a surplus
  // or doubled model.
  EXPECT_EQ(printerapp::Models().size(), catalogue.size());
  for (const auto& [name, pins] : catalogue) {
    SCOPED_TRACE(name);
    const printerapp::Model* found = nullptr;
    for (const printerapp::Model& m : printerapp::Models())
      if (name == m.name) found = &m;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->pins, pins);
    // Compared by address: two models sharing a driver name could not both get themselves back.
    EXPECT_EQ(printerapp::ModelByDriver(found->driver), found);
    for (const escp::Resolution& r : printerapp::Resolutions(pins)) EXPECT_TRUE(escp::Supported(r));
  }
}

TEST(PrinterAppModels, DeviceIdsFindTheirModel) {
  struct Case {
    const char* id;
    const char* driver;  // null: none
  };
  // Short and long field names both work and case does not matter, but the maker has to match as
  // well as the model. The "+" of a model becomes "p" in its driver's name.
  for (const Case& c : {Case{"MFG:Norvik;MDL:LM-7614;CMD:ESC/P;CLS:PRINTER;", "norvik_lm-7614"},
                        Case{"MANUFACTURER:Norvik;MODEL:NX-2480;", "norvik_nx-2480"},
                        Case{"MFG:NORVIK;MDL:lm-7625+;", "norvik_lm-7625p"},
                        Case{"MFG:Norvik;MDL:LM-7614", nullptr},  // a field without its ";"
                        Case{"MFG:Epson;MDL:LM-7614;", nullptr}, Case{"MFG:Norvik;MDL:LM-9999;", nullptr},
                        Case{"", nullptr}}) {
    SCOPED_TRACE(c.id);
    const printerapp::Model* m = printerapp::ModelByDeviceId(c.id);
    // EXPECT_STREQ accepts null and finds it equal only to null, so "no model" is compared like
    // any name.
    EXPECT_STREQ(m ? m->driver : nullptr, c.driver);
  }
}

}  // namespace
