/*
 * Stores printed sheets as numbered PNG files in one folder: Open moves next_ past the pages
 * already there and so must come before the first Write, which takes its file name from next_.
 */
#include "vprinter/page_folder.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "vprinter/page_png.h"

namespace vprinter {

namespace fs = std::filesystem;

bool PageFolder::Open(std::string* error) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (!fs::is_directory(dir_, ec)) {
    *error = "cannot make the folder " + dir_ + (ec ? ": " + ec.message() : std::string(": not a folder"));
    return false;
  }
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    unsigned long long n = 0;
    char tail[8] = {};
    // %4s reads one character more than "png" needs, so page-7.pngx is not taken for a page;
    // page-0007.png gives n = 7 and next_ = 8.
    if (std::sscanf(name.c_str(), "page-%llu.%4s", &n, tail) == 2 && std::string(tail) == "png" && n >= next_)
      next_ = n + 1;
  }
  return true;
}

bool PageFolder::Write(const PageImage& page, std::string* path, std::string* error) {
  const std::string file = (fs::path(dir_) / PageFileName(next_)).string();
  if (!WritePagePng(page, file, error)) return false;
  // Reached only after success, so a failed sheet's number is tried again.
  ++next_;
  ++written_;
  if (path) *path = file;
  return true;
}

std::string PrintedLine(const SheetInfo& info) {
  char t[80];
  std::snprintf(t, sizeof t, "page %llu printed in %.1f s", static_cast<unsigned long long>(info.number), info.seconds);
  return t;
}

}  // namespace vprinter
