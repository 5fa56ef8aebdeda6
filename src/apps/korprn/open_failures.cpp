/*
 * Sits between the caller and a wrapped world, passes each device open on unchanged and remembers
 * the ones that failed as not found, denied or busy. Clear empties that record before a new
 * attempt, and Explain then words what has gathered since. The record is shared under mu_.
 */
#include "apps/korprn/open_failures.h"

namespace korprn {

void OpenFailureWorld::Clear() {
  plat::MutexLock lock(mu_);
  failures_.clear();
}

std::vector<OpenFailureWorld::Failure> OpenFailureWorld::Failures() const {
  plat::MutexLock lock(mu_);
  return failures_;
}

plat::Err OpenFailureWorld::OpenDevice(std::string_view name, const plat::OpenOptions& options,
                                       std::unique_ptr<plat::Device>* out) {
  const plat::Err e = inner_->OpenDevice(name, options, out);
  if (e == plat::Err::FileNotFound || e == plat::Err::AccessDenied || e == plat::Err::Busy) {
    Failure f{std::string(name), e, {}, {}};
    // Asked before mu_ is taken, so the wrapped world is not called with the lock held.
    if (e == plat::Err::AccessDenied) {
      const DeviceAccess a = inner_->DescribeDevice(name);
      f.node = a.node;
      f.group = a.group;
    }
    plat::MutexLock lock(mu_);
    // A port tried again (a retry, the next speed) is told once.
    for (const Failure& seen : failures_) {
      if (seen.device == f.device && seen.error == f.error) return e;
    }
    // At most 16 different failures are kept; later ones are dropped, though their error is still
    // returned.
    if (failures_.size() < 16) failures_.push_back(std::move(f));
  }
  return e;
}

std::string OpenFailureWorld::Explain() const {
  std::string s;
  for (const Failure& f : Failures()) {
    if (!s.empty()) s += "; ";
    s += f.device + (f.node.empty() ? "" : " (" + f.node + ")") + ": ";
    switch (f.error) {
      case plat::Err::FileNotFound: s += "no such device"; break;
      case plat::Err::Busy: s += "busy, another program has it open"; break;
      default:
        s += "access denied";
        if (!f.group.empty())
          s += ", only the group " + f.group + " may open it (sudo usermod -aG " + f.group +
               " $USER, then log in again)";
        break;
    }
  }
  return s;
}

}  // namespace korprn
