/*
 * Keeps the exchange table as one big-endian byte image in a fixed 64 KB buffer and converts
 * entries between host text and stored bytes. A build runs in a set order: Begin, then AddItem,
 * then SetName and AddEntry, which act on the item added last, and at last Finish, which fills in
 * the checksum and length. The flags valid_ and building_ are never both true, so a half-built
 * table can't be read and a finished or loaded one can't be extended. Readers first pass through
 * WalkItems, because the checksum says nothing about whether the item sizes fit together.
 */
#include "component/exchange_table.h"

#include <algorithm>
#include <cstring>

#include "component/command_protocol.h"

namespace kp {

namespace {

constexpr size_t kMaxVarBytes = 255;  // key and value lengths are one byte
constexpr uint8_t kMagic[4] = {'C', 'T', 'S', 'R'};

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

std::u16string Hex(const uint8_t* p, size_t n) { return BytesToHexPairs(p, n); }

// Four upper-case digits from the low 16 bits, so 0x1A gives "001A"; higher bits are dropped.
std::u16string Hex4(uint32_t v) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string s;
  for (int shift = 12; shift >= 0; shift -= 4) s += kDigits[(v >> shift) & 0xF];
  return s;
}

}  // namespace

// ---- entry texts ----------------------------------------------------------------------------

ExchgEntry ParseEntryText(std::u16string_view text) {
  ExchgEntry e;
  const size_t n = text.size();
  size_t i = 0;
  bool stopped = false;  // a stray character ended the reading
  // All ten rounds run even when the text has ended or reading has stopped, so missing fields are
  // still set, to empty or zero.
  for (int field = 0; field < 10; ++field) {
    std::vector<uint8_t> bytes;
    bool stray = false;
    if (!stopped) {
      int high = -1;
      while (i < n && text[i] != u';') {
        const int v = HexDigit(text[i]);
        if (v < 0) {
          stray = true;
          break;
        }
        if (high < 0) {
          high = v;
        } else {
          // Past the longest field nothing more is kept: one byte over is enough to tell
          // "too long".
          if (bytes.size() <= kMaxVarBytes) bytes.push_back(static_cast<uint8_t>(high << 4 | v));
          high = -1;
        }
        ++i;
      }
      if (stray) {
        stopped = true;
      } else {
        // A digit left without a partner becomes a byte of its own: "ABC" gives AB, 0C. After a
        // stray character this step is skipped and the pending digit is lost.
        if (high >= 0 && bytes.size() <= kMaxVarBytes) bytes.push_back(static_cast<uint8_t>(high));
        if (i < n) ++i;  // the separator
      }
    }
    // Whole bytes read before a stray character still count here; only the missing rest becomes
    // zero.
    auto fixed = [&](uint8_t* out, size_t size) {
      for (size_t k = 0; k < size; ++k) out[k] = k < bytes.size() ? bytes[k] : 0;
    };
    switch (field) {
      case 0:
        if (stray || bytes.size() > kMaxVarBytes) e.keyBroken = true;
        e.key = std::move(bytes);
        break;
      case 1: fixed(&e.f2, 1); break;
      case 2:
        if (stray) bytes.clear();
        // A value longer than its length byte can say would be cut silently: refused.
        if (bytes.size() > kMaxVarBytes) e.keyBroken = true;
        e.value = std::move(bytes);
        break;
      case 3: fixed(&e.f4, 1); break;
      case 4: fixed(e.f5.data(), 2); break;
      case 5: fixed(e.f6.data(), 2); break;
      case 6: fixed(&e.f7, 1); break;
      case 7: fixed(&e.f8, 1); break;
      case 8: fixed(e.f9.data(), 2); break;
      case 9: fixed(&e.f10, 1); break;
    }
  }
  return e;
}

uint32_t AttributeWord(const ExchgEntry& e) {
  // With F2=3, F4=2, F7=1, F10=1 and F8=5 the parts are 3, 20, 80, 400 and 5000 hex, together
  // 54A3. EntryTextOf gives the fields back unchanged as long as F2 and F8 are at most 15, F4 and
  // F7 at most 7, and F10 at most 3.
  return (e.f2 & 0x0Fu) | static_cast<uint32_t>(e.f4) << 4 | static_cast<uint32_t>(e.f7) << 7 |
         static_cast<uint32_t>(e.f10) << 10 | static_cast<uint32_t>(e.f8) << 12;
}

std::u16string EntryTextOf(const uint8_t* entry, size_t size) {
  if (size < CExchgTbl::kEntryHeadSize) return {};
  const uint32_t attr = Be32(entry + 12);
  const size_t keyLen = entry[24];
  const size_t valueLen = entry[25];
  // The two length bytes come from the image, so they must fit the entry's size before key or
  // value is read. The empty result tells EntryText that the entry is malformed.
  if (CExchgTbl::kEntryHeadSize + keyLen + valueLen > size) return {};
  const uint8_t* key = entry + CExchgTbl::kEntryHeadSize;
  const uint8_t* value = key + keyLen;
  auto byte = [](uint32_t v) {
    const uint8_t b = static_cast<uint8_t>(v);
    return Hex(&b, 1);
  };
  std::u16string s;
  s += Hex(key, keyLen) + u";";
  s += byte(attr & 0xF) + u";";
  s += Hex(value, valueLen) + u";";
  s += byte(attr >> 4 & 0x7) + u";";
  s += Hex(entry + 20, 2) + u";";
  s += Hex(entry + 22, 2) + u";";
  s += byte(attr >> 7 & 0x7) + u";";
  s += byte(attr >> 12 & 0xF) + u";";
  // The stored order differs from the text order: F9 lies before F5 and F6 in the entry but comes
  // ninth in the text.
  s += Hex(entry + 18, 2) + u";";
  s += byte(attr >> 10 & 0x3);
  return s;
}

// ---- the table ------------------------------------------------------------------------------

CExchgTbl::CExchgTbl() : buf_(kCapacity, 0) {}

bool CExchgTbl::Validate(const uint8_t* image, size_t n) {
  // The size test has to come first, since the magic and the header numbers are read only once 20
  // bytes are known to be there.
  if (!image || n < kHeaderSize || std::memcmp(image, kMagic, 4) != 0) return false;
  const uint32_t length = Be32(image + 12);
  // With length held to n, the sum below stays inside the image. Being under 65536 bytes, it also
  // can't overflow 32 bits.
  if (length < kHeaderSize || length >= kCapacity || length > n) return false;
  uint32_t sum = 0;
  for (size_t i = kHeaderSize; i < length; ++i) sum += image[i];
  return sum == Be32(image + 8);
}

bool CExchgTbl::Load(const uint8_t* image, size_t n) {
  // Both tests come before the buffer is touched, so a refused image leaves the present table and
  // its state in place.
  if (n > kCapacity || !Validate(image, n)) return false;
  std::fill(buf_.begin(), buf_.end(), 0);
  std::memcpy(buf_.data(), image, n);
  valid_ = true;
  building_ = false;
  used_ = Length();
  currentItem_ = lastEntry_ = 0;
  return true;
}

void CExchgTbl::Begin() {
  std::fill(buf_.begin(), buf_.end(), 0);
  std::memcpy(buf_.data(), kMagic, 4);
  PutBe32(&buf_[12], kHeaderSize);
  used_ = kHeaderSize;
  // Whatever table was held before is gone from here on, and the readers return nothing until
  // Finish succeeds.
  valid_ = false;
  building_ = true;
  currentItem_ = lastEntry_ = 0;
}

bool CExchgTbl::AddItem(int id) {
  if (!building_ || id < 1 || id > 4) return false;
  // Refusing equality too keeps used_ below kCapacity, which Validate demands of the length in
  // Finish.
  if (used_ + kItemHeadSize >= kCapacity) return false;
  // Items of this build lie one after another from offset 20.
  for (size_t off = kHeaderSize; off + kItemHeadSize <= used_;) {
    if (Be32(&buf_[off]) == static_cast<uint32_t>(id)) return false;
    const uint32_t size = Be32(&buf_[off + 264]);
    // A size below the head's would let the walk stall on the same offset, so it ends here.
    if (size < kItemHeadSize) break;
    off += size;
  }
  uint8_t* item = &buf_[used_];
  std::memset(item, 0, kItemHeadSize);
  PutBe32(item, static_cast<uint32_t>(id));
  PutBe32(item + 264, kItemHeadSize);
  PutBe32(&buf_[16], Be32(&buf_[16]) + 1);
  currentItem_ = used_;
  // The key order starts afresh with each item; its first entry is compared with nothing.
  lastEntry_ = 0;
  used_ += kItemHeadSize;
  return true;
}

bool CExchgTbl::SetName(std::u16string_view hexText) {
  if (!building_ || !currentItem_) return false;
  const std::vector<uint8_t> name = HexTextToBytes(hexText, hexText.size());
  if (name.size() >= 255) return false;
  uint8_t* item = &buf_[currentItem_];
  // Clearing the whole field lets a second call replace a longer name without leaving its tail
  // behind.
  std::memset(item + 8, 0, 256);
  if (!name.empty()) std::memcpy(item + 8, name.data(), name.size());
  PutBe32(item + 4, static_cast<uint32_t>(name.size()));
  return true;
}

bool CExchgTbl::AddEntry(std::u16string_view entryText) {
  if (!building_ || !currentItem_) return false;
  const ExchgEntry e = ParseEntryText(entryText);
  if (e.keyBroken || e.key.empty() || e.key.size() > kMaxVarBytes || e.value.size() > kMaxVarBytes) return false;
  // Rounds up to a multiple of 4: a 2-byte key and a 1-byte value need 31 bytes and take 32.
  const size_t size = (kEntryHeadSize + e.key.size() + e.value.size() + 3) / 4 * 4;
  if (used_ + size >= kCapacity) return false;
  if (lastEntry_) {
    // Keys of an item are kept in strictly rising order.
    const uint8_t* prev = &buf_[lastEntry_];
    const size_t prevLen = prev[24];
    const uint8_t* prevKey = prev + kEntryHeadSize;
    const size_t common = std::min(prevLen, e.key.size());
    const int cmp = std::memcmp(e.key.data(), prevKey, common);
    // When the common part is equal, the longer key ranks higher: after 41, key 4142 is accepted,
    // while 41 after 4142 is refused, as is a repeated key.
    if (cmp < 0 || (cmp == 0 && e.key.size() <= prevLen)) return false;
  }
  uint8_t* p = &buf_[used_];
  std::memset(p, 0, size);
  PutBe32(p, static_cast<uint32_t>(size));
  PutBe32(p + 12, AttributeWord(e));
  std::memcpy(p + 18, e.f9.data(), 2);
  std::memcpy(p + 20, e.f5.data(), 2);
  std::memcpy(p + 22, e.f6.data(), 2);
  p[24] = static_cast<uint8_t>(e.key.size());
  p[25] = static_cast<uint8_t>(e.value.size());
  std::memcpy(p + kEntryHeadSize, e.key.data(), e.key.size());
  if (!e.value.empty()) std::memcpy(p + kEntryHeadSize + e.key.size(), e.value.data(), e.value.size());
  uint8_t* item = &buf_[currentItem_];
  // The item's size has to grow with each entry, because walks add it to the item's offset to find
  // the next item.
  PutBe32(item + 264, Be32(item + 264) + static_cast<uint32_t>(size));
  PutBe32(item + 268, Be32(item + 268) + 1);
  lastEntry_ = used_;
  used_ += size;
  return true;
}

bool CExchgTbl::Finish() {
  if (!building_) return false;
  uint32_t sum = 0;
  // The sum starts after the header, so writing checksum and length below doesn't alter it. A
  // table without items sums to 0 and is accepted with length 20.
  for (size_t i = kHeaderSize; i < used_; ++i) sum += buf_[i];
  PutBe32(&buf_[8], sum);
  PutBe32(&buf_[12], static_cast<uint32_t>(used_));
  if (!Validate(buf_.data(), used_)) return false;
  valid_ = true;
  building_ = false;
  return true;
}

uint32_t CExchgTbl::Length() const { return Be32(&buf_[12]); }

std::vector<uint8_t> CExchgTbl::Image() const {
  if (!valid_) return {};
  return std::vector<uint8_t>(buf_.begin(), buf_.begin() + Length());
}

bool CExchgTbl::WalkItems(std::vector<ItemRef>* items) const {
  const size_t length = std::min<size_t>(Length(), buf_.size());
  const uint32_t count = Be32(&buf_[16]);
  size_t off = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    // The head must fit before its size field is read. It also ensures that length - off below
    // can't wrap around.
    if (off + kItemHeadSize > length) return false;
    if (Be32(&buf_[off]) > 4) return false;
    const uint32_t size = Be32(&buf_[off + 264]);
    // The minimum size makes each step advance by at least 272 bytes, so even a huge item count
    // ends at the image's length.
    if (size < kItemHeadSize || size > length - off) return false;
    items->push_back({off, size});
    off += size;
  }
  return true;
}

std::optional<std::u16string> CExchgTbl::ItemList() const {
  if (!valid_) return std::nullopt;
  std::vector<ItemRef> items;
  if (!WalkItems(&items)) return std::nullopt;
  std::u16string s;
  for (const ItemRef& it : items) {
    if (!s.empty()) s += u";";
    // Each item adds its id and entry count: item 1 with 3 entries and item 2 with 1 give
    // "0001;0003;0002;0001". A valid table without items gives an empty text, not nullopt.
    s += Hex4(Be32(&buf_[it.offset])) + u";" + Hex4(Be32(&buf_[it.offset + 268]));
  }
  return s;
}

std::optional<std::u16string> CExchgTbl::ItemName(int id) const {
  if (!valid_) return std::nullopt;
  std::vector<ItemRef> items;
  if (!WalkItems(&items)) return std::nullopt;
  for (const ItemRef& it : items) {
    if (Be32(&buf_[it.offset]) != static_cast<uint32_t>(id)) continue;
    const uint32_t len = Be32(&buf_[it.offset + 4]);
    // The length is read from the image and must stay within the 256-byte name field. An unnamed
    // item gives nothing, just like an unknown id.
    if (len == 0 || len > 256) return std::nullopt;
    return Hex(&buf_[it.offset + 8], len);
  }
  return std::nullopt;
}

std::optional<std::u16string> CExchgTbl::EntryText(int id, int index) const {
  if (!valid_ || index < 0) return std::nullopt;
  std::vector<ItemRef> items;
  if (!WalkItems(&items)) return std::nullopt;
  for (const ItemRef& it : items) {
    if (Be32(&buf_[it.offset]) != static_cast<uint32_t>(id)) continue;
    const size_t end = it.offset + it.size;
    const uint32_t entries = Be32(&buf_[it.offset + 268]);
    if (static_cast<uint32_t>(index) >= entries) return std::nullopt;
    size_t e = it.offset + kItemHeadSize;
    // Entries vary in size, so reaching the zero-based index means stepping over each one before
    // it, checking every size against the end of the item.
    for (int k = 0;; ++k) {
      if (e + kEntryHeadSize > end) return std::nullopt;
      const uint32_t size = Be32(&buf_[e]);
      if (size < kEntryHeadSize || size > end - e) return std::nullopt;
      if (k == index) {
        std::u16string text = EntryTextOf(&buf_[e], size);
        if (text.empty()) return std::nullopt;
        return text;
      }
      e += size;
    }
  }
  return std::nullopt;
}

}  // namespace kp
