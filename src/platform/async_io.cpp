#include "platform/device.h"
#include "platform/world.h"

namespace plat {

void AsyncIo::Begin() {
  plat::MutexLock g(mu_);
  state_ = State::Pending;
  result_ = Err::Ok;
  transferred_ = 0;
}

void AsyncIo::Complete(Err result, uint32_t transferred) {
  // Notify under the lock: a caller that sees the completion (Check or Wait) may destroy
  // the record at once, so nothing may touch it after the lock is released.
  plat::MutexLock g(mu_);
  state_ = State::Done;
  result_ = result;
  transferred_ = transferred;
  cv_.notify_all();
}

bool AsyncIo::Pending() {
  plat::MutexLock g(mu_);
  return state_ == State::Pending;
}

Err AsyncIo::Check(uint32_t* transferred) {
  plat::MutexLock g(mu_);
  if (transferred) *transferred = 0;
  switch (state_) {
    case State::Idle: return Err::InvalidParameter;
    case State::Pending: return Err::Incomplete;
    case State::Done:
      if (transferred) *transferred = transferred_;
      return result_;
  }
  return Err::InvalidParameter;
}

Err AsyncIo::Wait(uint32_t ms, uint32_t* transferred) {
  MutexLock lk(mu_);
  if (transferred) *transferred = 0;
  if (state_ == State::Idle) return Err::InvalidParameter;
  if (state_ == State::Pending && ms != 0) {
    world().clock().WaitUntil(cv_, lk.native(), ms, [this] {
      mu_.AssertHeld();  // condition checks run with the lock held
      return state_ != State::Pending;
    });
  }
  if (state_ == State::Pending) return Err::Incomplete;
  if (transferred) *transferred = transferred_;
  return result_;
}

}  // namespace plat
