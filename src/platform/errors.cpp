#include "platform/errors.h"

namespace plat {

const char* ErrName(Err e) {
  switch (e) {
    case Err::Ok: return "ok";
    case Err::Pending: return "pending";
    case Err::Incomplete: return "incomplete";
    case Err::NotConnected: return "not connected";
    case Err::NoMoreItems: return "no more items";
    case Err::FileNotFound: return "file not found";
    case Err::AccessDenied: return "access denied";
    case Err::Busy: return "busy";
    case Err::InvalidHandle: return "invalid handle";
    case Err::InvalidParameter: return "invalid parameter";
    case Err::InvalidFunction: return "invalid function";
    case Err::NotSupported: return "not supported";
    case Err::Timeout: return "timeout";
    case Err::Cancelled: return "cancelled";
    case Err::MoreData: return "more data";
    case Err::GenFailure: return "device failure";
    case Err::Io: return "i/o error";
  }
  return "unknown error";
}

}  // namespace plat
