// Block framing on arbitrary printer bytes, delivered in arbitrary pieces.
//
// Input: byte 0 picks the capacity, byte 1 seeds the piece sizes, the rest is what the
// printer sends. The source ends with a time-out when the bytes run out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "transport/tool/block.h"

namespace {

class FuzzSource final : public tool::ByteSource {
 public:
  FuzzSource(const uint8_t* data, size_t size, uint8_t seed) : data_(data), size_(size), seed_(seed) {}
  plat::Err Read(void* buf, uint32_t len, uint32_t* n, uint32_t) override {
    *n = 0;
    if (pos_ == size_) return plat::Err::Timeout;
    seed_ = static_cast<uint8_t>(seed_ * 37 + 11);
    size_t piece = 1 + seed_ % 64;
    if (piece > len) piece = len;
    if (piece > size_ - pos_) piece = size_ - pos_;
    std::memcpy(buf, data_ + pos_, piece);
    pos_ += piece;
    *n = static_cast<uint32_t>(piece);
    return plat::Err::Ok;
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint8_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static plat::ScaledClock clock(1000.0);
  const int capacity = data[0] * 97;
  FuzzSource src(data + 2, size - 2, data[1]);
  // Two blocks in a row, as a session reads them.
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + 1, 0xA5);
    const size_t start = src.pos();
    int length = capacity;
    uint8_t marker = 0xFF;
    const bool ok = tool::ReadFramedBlock(src, 10, 10, buffer.data(), &length, &marker, &clock);
    if (!ok) break;
    if (length < 0 || length > capacity) __builtin_trap();
    if (buffer[static_cast<size_t>(capacity)] != 0xA5) __builtin_trap();  // nothing past the capacity
    const uint8_t* wire = data + 2 + start;
    if (((wire[0] << 8) | wire[1]) != length) __builtin_trap();
    if (marker != ((wire[2] == 0x55 && wire[3] == 0xAA) ? 1 : 0)) __builtin_trap();
    if (std::memcmp(buffer.data(), wire + 4, static_cast<size_t>(length)) != 0) __builtin_trap();
  }
  return 0;
}
