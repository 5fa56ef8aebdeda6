// The registry: a tree of keys with typed values. Key paths use "\\" between names;
// names compare without regard to letter case. The port code reads the USB printer lists
// here; the control component writes its registration here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/mutex.h"

namespace plat {

enum class Hive : uint8_t { LocalMachine, ClassesRoot, CurrentUser };

enum class RegType : uint8_t { Sz, ExpandSz, MultiSz, Dword, Binary };

struct RegValue {
  RegType type = RegType::Sz;
  std::string str;              // Sz, ExpandSz (UTF-8); MultiSz entries joined by '\0'
  uint32_t dword = 0;           // Dword
  std::vector<uint8_t> bytes;   // Binary

  static RegValue Sz(std::string s) { RegValue v; v.type = RegType::Sz; v.str = std::move(s); return v; }
  static RegValue Dword(uint32_t d) { RegValue v; v.type = RegType::Dword; v.dword = d; return v; }
  // Size in bytes the value has in a wide-character registry: strings as UTF-16 with
  // their terminating null, Dword 4, Binary its length.
  uint32_t WideSize() const;
  bool operator==(const RegValue&) const = default;
};

inline constexpr const char* kUsbPrintEnumKey = "SYSTEM\\CurrentControlSet\\Services\\usbprint\\Enum";
inline constexpr const char* kUsbPrintInterfaceGuid = "{28d78fad-5a12-11d1-ae5b-0000f803a8c2}";
// Key under LocalMachine of a device-interface class (what the class-key open gives).
std::string InterfaceClassKey(std::string_view guid);

class Registry {
 public:
  virtual ~Registry() = default;
  // FileNotFound when the key or the value is missing. An empty name is the default value.
  virtual Err GetValue(Hive hive, std::string_view key, std::string_view name, RegValue* out) = 0;
  // The index-th subkey name in a stable order (sorted without regard to case);
  // NoMoreItems past the last, FileNotFound when the key is missing.
  virtual Err EnumSubkey(Hive hive, std::string_view key, uint32_t index, std::string* name) = 0;
  // The index-th value of a key, same rules.
  virtual Err EnumValue(Hive hive, std::string_view key, uint32_t index, std::string* name,
                        RegValue* value) = 0;
  virtual bool KeyExists(Hive hive, std::string_view key) = 0;
  // Creates the key and every missing parent.
  virtual Err CreateKey(Hive hive, std::string_view key) = 0;
  // Creates the key if needed.
  virtual Err SetValue(Hive hive, std::string_view key, std::string_view name, const RegValue& v) = 0;
  virtual Err DeleteValue(Hive hive, std::string_view key, std::string_view name) = 0;
  // Deletes the key with everything below it.
  virtual Err DeleteTree(Hive hive, std::string_view key) = 0;
};

// An in-memory registry; thread-safe. Optionally backed by a file (Load / Save) in a
// plain text format of our own.
class MemRegistry : public Registry {
 public:
  MemRegistry();
  ~MemRegistry() override;
  Err GetValue(Hive hive, std::string_view key, std::string_view name, RegValue* out) override;
  Err EnumSubkey(Hive hive, std::string_view key, uint32_t index, std::string* name) override;
  Err EnumValue(Hive hive, std::string_view key, uint32_t index, std::string* name, RegValue* value) override;
  bool KeyExists(Hive hive, std::string_view key) override;
  Err CreateKey(Hive hive, std::string_view key) override;
  Err SetValue(Hive hive, std::string_view key, std::string_view name, const RegValue& v) override;
  Err DeleteValue(Hive hive, std::string_view key, std::string_view name) override;
  Err DeleteTree(Hive hive, std::string_view key) override;

  // File backing: Load replaces the content (a missing file gives an empty registry and
  // Ok); Save writes atomically (temporary file, then rename).
  Err Load(const std::string& path);
  Err Save(const std::string& path);
  void Clear();

 private:
  struct Node;
  Node* Find(Hive hive, std::string_view key) KP_REQUIRES(mu_);
  Node* Make(Hive hive, std::string_view key) KP_REQUIRES(mu_);
  Mutex mu_;
  std::unique_ptr<Node> roots_[3] KP_GUARDED_BY(mu_);
};

}  // namespace plat
