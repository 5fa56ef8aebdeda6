// Run-time loading of shared libraries (automation servers such as the control component
// are loaded by path from their registration).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace plat {

class Library {
 public:
  virtual ~Library() = default;  // unloads (the system keeps it while other loads hold it)
  // Address of an exported symbol; nullptr when there is none.
  virtual void* Symbol(const char* name) = 0;
  virtual const std::string& Path() const = 0;
};

// Loads the library at `path` with all its symbols resolved now and kept private to it.
// nullptr when it cannot be loaded; *error then says why.
std::unique_ptr<Library> LoadLibrary(const std::string& path, std::string* error = nullptr);

// Absolute path of the loaded library (or program) that holds `address`; empty when
// unknown.
std::string ModulePathOf(const void* address);

// Absolute path of the running program file; empty when unknown.
std::string ExecutablePath();

// Whether `path` names a file this process may run.
bool IsRunnableFile(const std::string& path);

// Runs the program at `path` in this process's place, with `args` (the program's name
// first), the same environment and the same standard streams. Returns only when it could
// not be started; *error then says why.
void ReplaceProgram(const std::string& path, const std::vector<std::string>& args, std::string* error);

}  // namespace plat
