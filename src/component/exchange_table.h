// The character exchange table: one "CTSR" image in memory (one per process), loaded from
// the printer or built item by item and entry by entry, and shown to the host as text.
//
// Image (numbers big-endian): "CTSR", 0, checksum (sum of the bytes from 20 on), length,
// item count; then items (272-byte head: id, name length, 256 name bytes, item size,
// entry count) each followed by its entries (28-byte head: size, 8 zeros, attribute word,
// 0, F9, F5, F6, key length, value length, 0; then key and value bytes, padded to 4).
//
// Every walk over an image checks each size against what is left of its container, so a
// crafted image from the printer ends the walk instead of leading it outside the image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp {

// The ten fields of an entry text ("key;F2;value;F4;F5;F6;F7;F8;F9;F10", hex pairs).
struct ExchgEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
  uint8_t f2 = 0, f4 = 0, f7 = 0, f8 = 0, f10 = 0;
  std::array<uint8_t, 2> f5{}, f6{}, f9{};
  bool keyBroken = false;  // a stray character inside the key: the entry is refused
};

// Reads an entry text. Digit pairs give bytes, a lone last digit a byte of its value;
// fixed fields drop what is beyond their size and are zero-filled; a character that is no
// hex digit and no ";" ends the reading there (the key then breaks the entry, a value
// counts as empty, and every later field reads as zero).
ExchgEntry ParseEntryText(std::u16string_view text);
// The attribute word: F2 AND 0F, OR F4 << 4, F7 << 7, F10 << 10, F8 << 12 (unmasked).
uint32_t AttributeWord(const ExchgEntry& e);
// The entry text of a stored entry (upper-case hex, no separator after the last field).
std::u16string EntryTextOf(const uint8_t* entry, size_t size);

class CExchgTbl {
 public:
  static constexpr size_t kCapacity = 65536;
  static constexpr size_t kHeaderSize = 20;
  static constexpr size_t kItemHeadSize = 272;
  static constexpr size_t kEntryHeadSize = 28;

  CExchgTbl();

  // Magic, length from 20 to below 65536 and not past `n`, checksum.
  static bool Validate(const uint8_t* image, size_t n);
  // An image from the printer: loaded only when it fits and validates; then valid.
  bool Load(const uint8_t* image, size_t n);

  // Building (the member's retVal: true 2, false 1). Every refusal leaves the image as it was.
  void Begin();
  bool AddItem(int id);
  bool SetName(std::u16string_view hexText);
  bool AddEntry(std::u16string_view entryText);
  bool Finish();

  bool valid() const { return valid_; }
  bool building() const { return building_; }
  // The finished or loaded image (empty unless valid).
  std::vector<uint8_t> Image() const;

  // Host texts; nothing unless valid (and for a walk that meets a malformed image).
  std::optional<std::u16string> ItemList() const;
  std::optional<std::u16string> ItemName(int id) const;
  std::optional<std::u16string> EntryText(int id, int index) const;

 private:
  struct ItemRef {
    size_t offset = 0;
    size_t size = 0;
  };
  // Walks the items of a valid image; false when the image is malformed (a size of 0,
  // past its container, an id above 4).
  bool WalkItems(std::vector<ItemRef>* items) const;
  uint32_t Length() const;

  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  bool valid_ = false;
  bool building_ = false;
  size_t currentItem_ = 0;  // offset of the current item's head, 0 = none
  size_t lastEntry_ = 0;    // offset of the last entry added to it, 0 = none
};

}  // namespace kp
