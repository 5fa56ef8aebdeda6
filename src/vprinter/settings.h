// The printer's panel settings: what its web pages show and change, what "/conf.cfg"
// lists and what a configuration file sets. Values are text, checked against each
// setting's kind. The administrator password is kept only as a salted hash.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vprinter {

enum class SettingKind : uint8_t { Choice, Number, Text, Address };

struct SettingDef {
  std::string name;   // as in "/conf.cfg" and in the forms
  std::string label;  // shown on the page
  std::string page;   // "/printer.htm"
  SettingKind kind = SettingKind::Text;
  std::vector<std::string> choices;  // Choice
  int min = 0, max = 0;              // Number
  size_t maxLen = 32;                // Text
  std::string def;
  bool restart = false;  // takes effect only after a restart
};

class Settings {
 public:
  // Defaults that come from the printer's build (model, pins, serial line, address).
  struct Boot {
    std::string model = "LM-7614";
    int pins = 9;
    uint32_t baud = 9600;
    std::string frame = "8N1";
    bool xonXoff = false;
    std::string ip = "192.168.1.120";
  };
  explicit Settings(const Boot& boot);

  const std::vector<SettingDef>& Defs() const { return defs_; }
  const SettingDef* Find(const std::string& name) const;
  std::string Get(const std::string& name) const;
  const std::map<std::string, std::string>& Values() const { return values_; }

  // Checks one value; *why says what is wrong.
  bool Validate(const std::string& name, const std::string& value, std::string* why) const;
  // All or nothing: every change must name a known setting with a valid value. Unknown
  // names are refused unless `ignoreUnknown`. *restart tells whether a changed value
  // needs a restart to take effect.
  bool Apply(const std::map<std::string, std::string>& changes, bool ignoreUnknown, bool* restart,
             std::string* error);
  // Factory values for every setting (the password stays). *restart as for Apply.
  void ResetDefaults(bool* restart);
  // Stored sets 1 to 4 (what "/svcfg.htm" saves and "/ldcfg.htm" loads).
  bool SaveSlot(int slot);
  bool LoadSlot(int slot, bool* restart);
  bool SlotUsed(int slot) const;

  // The text of "/conf.cfg" (name=value lines) and its reading back.
  std::string ConfText() const;
  bool ParseConfText(const std::string& text, std::map<std::string, std::string>* changes,
                     std::string* error) const;

  bool HasPassword() const { return !passwordHash_.empty(); }
  bool CheckPassword(const std::string& pw) const;
  void SetPassword(const std::string& pw);  // empty: no password

  // Serial line of the "baud", "frame" and "handshake" settings.
  uint32_t Baud() const;
  bool Frame(uint8_t* byteSize, uint8_t* parity, uint8_t* stopBits) const;
  bool XonXoff() const { return Get("handshake") == "xon/xoff"; }

 private:
  std::vector<SettingDef> defs_;
  std::map<std::string, std::string> values_;
  std::map<int, std::map<std::string, std::string>> slots_;
  std::string passwordSalt_;
  std::string passwordHash_;
};

// Frame text ("8N1", "7E1", ...) <-> data bits, parity code and stop-bit code.
bool ParseFrame(const std::string& frame, uint8_t* byteSize, uint8_t* parity, uint8_t* stopBits);
std::string FrameText(uint8_t byteSize, uint8_t parity, uint8_t stopBits);

// SHA-256 of `data` as 64 lower-case hex digits.
std::string Sha256Hex(const std::string& data);

}  // namespace vprinter
