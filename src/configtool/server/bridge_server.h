// The page bridge's HTTP server: 127.0.0.1 only, on a port the system picks, a small pool
// of threads, bounded requests, connections kept alive between requests. Every request goes to the browser wrapper (explorer.h),
// which decides; a POST is checked before its body is read.
#pragma once

#include <memory>
#include <string>

#include "configtool/explorer.h"

namespace configtool {

class CBridgeServer {
 public:
  explicit CBridgeServer(CExplorer1& explorer);
  ~CBridgeServer();
  CBridgeServer(const CBridgeServer&) = delete;
  CBridgeServer& operator=(const CBridgeServer&) = delete;

  // Binds and starts serving on its own thread; the explorer learns the port. False when
  // no port could be bound.
  bool Start();
  void Stop();
  int Port() const;
  // The address to open first (it carries the secret of the run).
  std::string EntryUrl() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace configtool
