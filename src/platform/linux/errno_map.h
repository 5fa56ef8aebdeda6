// System error numbers onto the platform's error vocabulary.
#pragma once

#include <cerrno>

#include "platform/errors.h"

namespace plat::linux_world {

// Opening a device node.
inline Err ErrFromOpen(int e) {
  switch (e) {
    case ENOENT: case ENODEV: case ENXIO: case ENOTDIR: return Err::FileNotFound;
    case EACCES: case EPERM: case EROFS: return Err::AccessDenied;
    case EBUSY: case EWOULDBLOCK: return Err::Busy;
    case EINVAL: return Err::InvalidParameter;
    default: return Err::Io;
  }
}

// A transfer or request on an open device.
inline Err ErrFromIo(int e) {
  switch (e) {
    case EIO: case ENODEV: case ENXIO: case EPIPE: case ESHUTDOWN: return Err::GenFailure;
    case EACCES: case EPERM: return Err::AccessDenied;
    case EBUSY: return Err::Busy;
    case EINVAL: return Err::InvalidParameter;
    case ETIMEDOUT: return Err::Timeout;
    case ENOTTY: case EOPNOTSUPP: return Err::NotSupported;
    default: return Err::Io;
  }
}

}  // namespace plat::linux_world
