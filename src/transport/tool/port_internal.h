// Internal to the tool's port family: what the port kinds' files share.
#pragma once

#include <cstdio>
#include <string>

#include "platform/device.h"
#include "transport/tool/block.h"

namespace tool::detail {

// A device as the byte source of the block framing.
class DeviceSource final : public ByteSource {
 public:
  explicit DeviceSource(plat::Device& d) : d_(d) {}
  plat::Err Read(void* buf, uint32_t len, uint32_t* n, uint32_t timeoutMs) override {
    return d_.Read(buf, len, n, timeoutMs);
  }

 private:
  plat::Device& d_;
};

inline std::string NumberedName(const char* prefix, int n, const char* suffix) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%d%s", prefix, n, suffix);
  return buf;
}

}  // namespace tool::detail
