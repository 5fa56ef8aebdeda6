/*
 * Counts the holders of each node key in one process-wide table under a mutex, so that claims are
 * either one exclusive holder or several shared ones.
 */
#include "platform/linux/node_claims.h"
#include "platform/mutex.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <mutex>

namespace plat::linux_world {

namespace {

struct Holders {
  int count = 0;
  bool exclusive = false;
};

plat::Mutex& Mu() {
  static plat::Mutex mu;
  return mu;
}

std::map<std::string, Holders>& Table() {
  static std::map<std::string, Holders> t;
  return t;
}

}  // namespace

bool NodeClaim::Acquire(const std::string& key, bool exclusive) {
  // Comes before the lock because Release takes the same mutex; the old claim is gone even if the
  // new one is refused.
  Release();
  plat::MutexLock g(Mu());
  Holders& h = Table()[key];
  if (h.count > 0 && (exclusive || h.exclusive)) return false;
  ++h.count;
  // Changes nothing for existing holders: joining them requires both sides to be shared.
  h.exclusive = exclusive;
  key_ = key;
  held_ = true;
  return true;
}

void NodeClaim::Release() {
  if (!held_) return;
  plat::MutexLock g(Mu());
  auto it = Table().find(key_);
  if (it != Table().end() && --it->second.count <= 0) Table().erase(it);
  held_ = false;
}

std::string NodeKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    return "chr:" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  }
  return "path:" + path;
}

}  // namespace plat::linux_world
