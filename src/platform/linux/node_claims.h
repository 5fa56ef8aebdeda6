// Which device nodes this process has open, and how: a second open of a node that is open
// without sharing (or a non-shared open of one already open) fails with AccessDenied,
// as the device contract asks, before the kernel is asked at all.
#pragma once

#include <string>

namespace plat::linux_world {

class NodeClaim {
 public:
  NodeClaim() = default;
  ~NodeClaim() { Release(); }
  NodeClaim(const NodeClaim&) = delete;
  NodeClaim& operator=(const NodeClaim&) = delete;

  // `key` names the node (see NodeKey). False when the sharing rule refuses.
  bool Acquire(const std::string& key, bool exclusive);
  void Release();

 private:
  std::string key_;
  bool held_ = false;
};

// A key that is the same for every path to one device node (symlinks, /dev/serial/by-id):
// the character device's numbers when the path names one, else the path itself.
std::string NodeKey(const std::string& path);

}  // namespace plat::linux_world
