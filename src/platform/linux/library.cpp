/*
 * Loads shared libraries through the dynamic linker, looks up the paths of loaded modules and of
 * the running program, and replaces the process image. A loaded library's handle belongs to the
 * returned object, which closes it on destruction.
 */
#include "platform/library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

namespace {

class DlLibrary final : public Library {
 public:
  DlLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  // Pointers obtained from Symbol must not be used once this object is gone.
  ~DlLibrary() override { ::dlclose(handle_); }
  void* Symbol(const char* name) override { return ::dlsym(handle_, name); }
  const std::string& Path() const override { return path_; }

 private:
  void* handle_;
  std::string path_;
};

}  // namespace

std::unique_ptr<Library> LoadLibrary(const std::string& path, std::string* error) {
  // A bare name would be searched along the system's library path; only paths are loaded.
  if (path.find('/') == std::string::npos) {
    if (error) *error = "not a path: " + path;
    return nullptr;
  }
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the library's symbols out of the lookup for libraries loaded later.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    if (error) {
      const char* e = ::dlerror();
      *error = e ? e : "cannot load " + path;
    }
    return nullptr;
  }
  return std::make_unique<DlLibrary>(h, path);
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || !info.dli_fname) return {};
  // Keep the name it was loaded by (a version link stays a link); only make it absolute.
  if (info.dli_fname[0] == '/') return info.dli_fname;
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length comes from its result.
  return std::string(buf, static_cast<size_t>(n));
}

bool IsRunnableFile(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

void ReplaceProgram(const std::string& path, const std::vector<std::string>& args, std::string* error) {
  // The array borrows the strings of args and must end in a null pointer; execv returns only when
  // it fails.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  if (error) *error = std::string(::strerror(errno));
}

}  // namespace plat
