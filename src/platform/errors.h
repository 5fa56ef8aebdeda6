// Error vocabulary of the platform layer. The port code above it depends on a few of
// these by meaning (pending, incomplete, not connected, no more items, file not found),
// so every backend maps its native failures onto this one enum.
#pragma once

#include <cstdint>

namespace plat {

enum class Err : int32_t {
  Ok = 0,
  Pending,           // an asynchronous transfer was started and has not finished
  Incomplete,        // a completion check without waiting found the transfer still running
  NotConnected,      // the device (or the printer behind it) is not connected
  NoMoreItems,       // enumeration past the last item
  FileNotFound,      // unknown device name, missing registry key or value, missing file
  AccessDenied,      // no permission, or an exclusive device already open elsewhere
  Busy,              // the device is held by another program
  InvalidHandle,     // operation on a closed or never-opened object
  InvalidParameter,  // bad argument (size, value out of range, malformed name)
  InvalidFunction,   // request code the device does not know
  NotSupported,      // the operation does not exist for this kind of device
  Timeout,           // a blocking transfer ran out of time
  Cancelled,         // the transfer was cancelled (CancelIo, close)
  MoreData,          // the output buffer is too small; the needed size is reported
  GenFailure,        // the device failed or went away in the middle of a transfer
  Io,                // any other I/O error
};

const char* ErrName(Err e);

inline bool Ok(Err e) { return e == Err::Ok; }

// Parallel class requests treat "not connected" as an answer: a port without a printer
// still takes requests such as INIT. Callers that follow that rule use this test.
inline bool OkOrNotConnected(Err e) { return e == Err::Ok || e == Err::NotConnected; }

}  // namespace plat
