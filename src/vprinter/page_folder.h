// A folder that receives the printer's sheets as PNG files, page-0001.png and on. Numbers
// go on after the highest page file already there, so a second run never overwrites the
// pictures of the first.
#pragma once

#include <cstdint>
#include <string>

#include "vprinter/escp_interpreter.h"

namespace vprinter {

class PageFolder {
 public:
  explicit PageFolder(std::string dir) : dir_(std::move(dir)) {}
  // Creates the folder when missing and finds the first free number. False and *error
  // when the folder cannot be made or is not a folder.
  bool Open(std::string* error);
  // Writes one sheet; *path receives its file name. False and *error on failure.
  bool Write(const PageImage& page, std::string* path, std::string* error);
  const std::string& Dir() const { return dir_; }
  uint64_t Written() const { return written_; }

 private:
  std::string dir_;
  uint64_t next_ = 1;
  uint64_t written_ = 0;
};

// "page 3 printed in 4.2 s" (the wording of the record and the status).
std::string PrintedLine(const SheetInfo& info);

}  // namespace vprinter
