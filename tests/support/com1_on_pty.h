// Points the Linux world's COM1 at a pseudo-terminal for one test: writes devices.conf in
// `configHome`/norvik-printers and sets XDG_CONFIG_HOME to `configHome` until destroyed.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kp_test {

class Com1OnPty {
 public:
  Com1OnPty(const std::filesystem::path& configHome, const std::string& ptyNode) {
    std::filesystem::create_directories(configHome / "norvik-printers");
    std::ofstream(configHome / "norvik-printers" / "devices.conf") << "com1 = " << ptyNode << "\n";
    const char* old = std::getenv("XDG_CONFIG_HOME");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
  }
  ~Com1OnPty() {
    if (hadOld_) ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  Com1OnPty(const Com1OnPty&) = delete;
  Com1OnPty& operator=(const Com1OnPty&) = delete;

 private:
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace kp_test
