// The uploaded file of a multipart form (the bridge's use of the one form-data parser): the content type is the first line, the rest is
// the body. A file part found lies inside the body, and the boundary follows it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "configtool/bridge_http.h"
#include "platform/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  const size_t typeLength = nl ? static_cast<size_t>(nl - data) : size;
  const std::string contentType(reinterpret_cast<const char*>(data), typeLength);
  std::vector<uint8_t> body;
  if (nl) body.assign(nl + 1, data + size);
  const auto part = configtool::ParseMultipartUpload(contentType, body.data(), body.size());
  if (part) {
    if (part->offset > body.size() || part->size > body.size() - part->offset) std::abort();
    const auto boundary = plat::MultipartBoundary(contentType);
    if (!boundary) std::abort();
    const std::string next = "\r\n--" + *boundary;
    const size_t end = part->offset + part->size;
    if (body.size() - end < next.size() || std::memcmp(body.data() + end, next.data(), next.size()) != 0)
      std::abort();
    if (part->fileName.find('"') != std::string::npos) std::abort();
  }
  return 0;
}
