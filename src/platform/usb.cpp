/*
 * Joins the parts as given, without checking them; letter case is kept.
 */
#include "platform/usb.h"

namespace plat {

std::string UsbDevicePathFromInstanceId(const std::string& instanceId, const std::string& guid) {
  std::string path = "\\\\?\\";
  for (char c : instanceId) path += (c == '\\') ? '#' : c;
  path += '#';
  path += guid;
  return path;
}

}  // namespace plat
