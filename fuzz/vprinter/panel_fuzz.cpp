// Request texts for the web panel, and the same bytes as form bodies, configuration text,
// configuration and firmware files.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vprinter/formats.h"
#include "vprinter/panel.h"
#include "vprinter/settings.h"

namespace {

// Keeps real settings, so that requests and configuration files work on actual state, while the
// printer state is empty and keys do nothing.
class Host final : public vprinter::PanelHost {
 public:
  vprinter::Settings settings{vprinter::Settings::Boot{}};
  vprinter::Settings& PanelSettings() override { return settings; }
  vprinter::PanelStatus PanelState() override { return {}; }
  void PanelKey(const std::string&) override {}
  bool PanelFirmware(const std::vector<uint8_t>& f, std::string*) override { return vprinter::CheckFirmwareFile(f); }
  bool PanelConfig(const std::vector<uint8_t>& f, std::string* why) override {
    std::string content;
    std::map<std::string, std::string> changes;
    // The text is parsed only when the file check has passed, since content is filled by that
    // check.
    return vprinter::CheckConfigFile(f, &content) && settings.ParseConfText(content, &changes, why);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Host host;
  vprinter::PanelAnswer a = vprinter::HandlePanelRequest(host, text);
  // The largest body let through is 65534 bytes; 65535 already traps.
  if (a.body.size() >= 0xFFFF) __builtin_trap();  // a page must fit one answer block
  std::map<std::string, std::string> fields;
  std::string name, file;
  vprinter::ParseMultipart(text, &fields, &name, &file);
  // Works on text in place, so the configuration parser below gets the masked text, while bytes is
  // copied afresh from the input.
  vprinter::MaskSecretFields(&text);
  std::map<std::string, std::string> changes;
  std::string why;
  host.settings.ParseConfText(text, &changes, &why);
  std::vector<uint8_t> bytes(data, data + size);
  vprinter::CheckConfigFile(bytes, nullptr);
  vprinter::ImageReceiver r(4096);
  size_t used = r.Feed(data, size);
  // The receiver may take fewer bytes than offered, but must not report more.
  if (used > size) __builtin_trap();
  r.EndByIdle();
  (void)r.Valid();
  (void)vprinter::CheckExchangeTable(bytes);
  return 0;
}
