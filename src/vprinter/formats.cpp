/*
 * Recognises, checks and builds the printer's byte formats, working on raw buffers with fixed
 * offsets. An image that arrives in pieces goes through ImageReceiver, which picks a format from
 * the first byte and then asks either FirmwareFileSize or SRecordChecker where the image ends.
 * Both feeding methods return how many bytes they took, so the caller keeps whatever follows the
 * image. Completion and validity are separate: a spoiled image is still followed to its end, and
 * Valid judges it afterwards. The Make, Fill and Sample functions write the layouts that the Check
 * functions accept.
 */
#include "vprinter/formats.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vprinter/protocol.h"

namespace vprinter {

using proto::kEndMark;
using proto::kEsc;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Be32(const uint8_t* p) {
  // The cast comes before the shift because a byte promotes to signed int, where 0x80 << 24 would
  // not fit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::string HexBytes(const uint8_t* d, size_t n, const char* sep) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    if (i && sep) s += sep;
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `hi` holds a high digit waiting for its partner, -1 when there is none. Separators may stand
// only between whole bytes, so "1D 01" passes and "1 D" fails. On failure `out` keeps the bytes
// parsed so far; empty text succeeds with no bytes.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  int hi = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == ',' || c == ':') {
      if (hi >= 0) return false;  // a lone digit inside the text
      continue;
    }
    int v = HexValue(c);
    if (v < 0) return false;
    if (hi < 0) {
      hi = v;
    } else {
      out->push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return hi < 0;
}

// ---- firmware and configuration files -------------------------------------------------

namespace {
// `lengthAt` is the offset of the four-byte, low-byte-first body length; `extra` is the file size
// without the body. For FLA the body starts at 33 + 4 = 37, equal to `extra`, so it ends the file;
// MON has 46 - 38 = 8 bytes after the body.
struct FwType {
  const char* name;
  size_t lengthAt;
  uint64_t extra;
};
constexpr FwType kFwTypes[] = {{"FLA", 33, 37}, {"FLM", 34, 38}, {"MON", 34, 46}, {"FRM", 33, 41}};

uint32_t Le32(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

bool FirmwareFileSize(const uint8_t* d, size_t n, uint64_t* total, bool* needMore) {
  *total = 0;
  *needMore = false;
  // Compares only what has arrived, so a wrong byte is refused at once while a correct beginning
  // goes on to ask for more.
  size_t headN = std::min(n, sizeof kFirmwareHead);
  if (std::memcmp(d, kFirmwareHead, headN) != 0) return false;
  if (n < 16) {
    *needMore = true;
    return true;
  }
  for (const FwType& t : kFwTypes) {
    if (std::memcmp(d + 13, t.name, 3) != 0) continue;
    // The length field must be complete before it is read: 37 bytes for FLA and FRM, 38 for FLM
    // and MON. An FLA length of 100 then gives a total of 137, added in 64 bits so that a huge
    // length cannot wrap.
    if (n < t.lengthAt + 4) {
      *needMore = true;
      return true;
    }
    *total = static_cast<uint64_t>(Le32(d + t.lengthAt)) + t.extra;
    return true;
  }
  return false;
}

bool CheckFirmwareFile(const std::vector<uint8_t>& f) {
  uint64_t total = 0;
  bool more = false;
  // A file too short to state its size counts as wrong here, since no more bytes will come.
  if (!FirmwareFileSize(f.data(), f.size(), &total, &more) || more) return false;
  return total == f.size();
}

std::string FirmwareFileVersion(const std::vector<uint8_t>& f) {
  std::string v;
  // A zero byte ends the text early, while one unprintable byte discards all of it.
  for (size_t i = 16; i < 33 && i < f.size(); ++i) {
    uint8_t c = f[i];
    if (c == 0) break;
    if (c < 0x20 || c > 0x7E) return {};
    v += static_cast<char>(c);
  }
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

std::vector<uint8_t> MakeFirmwareFile(const std::string& type, const std::vector<uint8_t>& body,
                                      const std::string& version) {
  // An unknown type name falls back to the first entry, FLA.
  const FwType* t = &kFwTypes[0];
  for (const FwType& k : kFwTypes)
    if (type == k.name) t = &k;
  uint64_t headSize = t->extra;  // everything but the N body bytes
  std::vector<uint8_t> f(headSize + body.size(), 0);
  std::memcpy(f.data(), kFirmwareHead, sizeof kFirmwareHead);
  std::memcpy(f.data() + 13, t->name, 3);
  // At most 16 characters are copied, so byte 32 stays zero and ends the text for
  // FirmwareFileVersion.
  for (size_t i = 0; i < version.size() && i < 16; ++i) f[16 + i] = static_cast<uint8_t>(version[i]);
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) f[t->lengthAt + i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(body.begin(), body.end(), f.begin() + static_cast<std::ptrdiff_t>(t->lengthAt + 4));
  return f;
}

bool CheckConfigFile(const std::vector<uint8_t>& f, std::string* content) {
  if (f.size() < 15 || std::memcmp(f.data(), kConfigHead, sizeof kConfigHead) != 0) return false;
  size_t n = f[11] | (static_cast<size_t>(f[12]) << 8);
  // 15 is the 13 bytes before the content plus the two closing ones. With N = 5 the file has 20
  // bytes and ESC stands at 18.
  if (f.size() != n + 15) return false;
  if (f[13 + n] != kEsc || f[14 + n] != kEndMark) return false;
  if (content) content->assign(reinterpret_cast<const char*>(f.data() + 13), n);
  return true;
}

std::vector<uint8_t> MakeConfigFile(const std::string& content) {
  std::vector<uint8_t> f(kConfigHead, kConfigHead + sizeof kConfigHead);
  // The length field has two bytes, so content beyond 65535 bytes is cut off to keep length and
  // content in step.
  size_t n = std::min<size_t>(content.size(), 0xFFFF);
  f.push_back(0x00);
  f.push_back(0x11);
  f.push_back(static_cast<uint8_t>(n));
  f.push_back(static_cast<uint8_t>(n >> 8));
  f.insert(f.end(), content.begin(), content.begin() + static_cast<std::ptrdiff_t>(n));
  f.push_back(kEsc);
  f.push_back(kEndMark);
  return f;
}

// ---- S-records -------------------------------------------------------------------------

namespace {
// Address bytes by record type; 0 for types that do not exist.
size_t AddressBytes(char type) {
  switch (type) {
    case '0': case '1': case '5': case '9': return 2;
    case '2': case '6': case '8': return 3;
    case '3': case '7': return 4;
    default: return 0;
  }
}
// "S", type and two count digits, then two digits for each of at most 255 counted bytes: 514
// characters.
constexpr size_t kMaxRecordChars = 4 + 2 * 255;
}  // namespace

bool SRecordChecker::EndLine() {
  // The line holds one record: "S", type, count, address, data, checksum.
  const std::string& s = line_;
  if (s.size() < 4 || s[0] != 'S') return false;
  char type = s[1];
  size_t addr = AddressBytes(type);
  if (!addr) return false;
  std::vector<uint8_t> bytes;
  // Starts at the count digits, which belong to the checksum. An odd last digit is left over here
  // and refused below.
  for (size_t i = 2; i + 1 < s.size(); i += 2) {
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  if ((s.size() - 2) % 2 != 0 || bytes.empty()) return false;
  size_t count = bytes[0];
  // The count leaves itself out but includes the checksum, hence the + 1 on both sides.
  if (bytes.size() != count + 1 || count < addr + 1) return false;
  unsigned sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
  // The checksum is the complement of the sum's low byte. For S9030000FC the sum is 3 and its
  // complement FC.
  if (static_cast<uint8_t>(~sum) != bytes.back()) return false;
  if (type == '0') {
    header_.clear();
    for (size_t i = 1 + addr; i + 1 < bytes.size(); ++i)
      if (bytes[i] >= 0x20 && bytes[i] < 0x7F) header_ += static_cast<char>(bytes[i]);
  }
  if (type == '1' || type == '2' || type == '3') ++dataRecords_;
  return true;
}

size_t SRecordChecker::Feed(const uint8_t* d, size_t n) {
  size_t i = 0;
  // Stops right after the termination record, so even its line break is left to the caller.
  for (; i < n && !complete_; ++i) {
    char c = static_cast<char>(d[i]);
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') {
      if (!line_.empty()) {
        // A line break inside a record cuts it short.
        ok_ = ok_ && EndLine();
        line_.clear();
        wantChars_ = 0;
      }
      continue;
    }
    // Reached only when the count digits were not hex, because a known count ends the record by
    // 514 characters.
    if (line_.size() >= kMaxRecordChars) {
      ok_ = false;  // keep looking for the end, but this image is spoiled
      line_.clear();
      wantChars_ = 0;
    }
    line_ += c;
    if (line_.size() == 4) {
      int hi = HexValue(line_[2]), lo = HexValue(line_[3]);
      // Knowing the length lets a record end without a line break: count 03 gives 4 + 6 = 10
      // characters.
      wantChars_ = (hi < 0 || lo < 0) ? 0 : 4 + 2 * static_cast<size_t>(hi * 16 + lo);
    }
    if (wantChars_ && line_.size() == wantChars_) {
      char type = line_[1];
      // Once `ok_` is false EndLine is no longer called, so the type saved above must decide about
      // completion.
      ok_ = ok_ && EndLine();
      line_.clear();
      wantChars_ = 0;
      if (type == '7' || type == '8' || type == '9') complete_ = true;
    }
  }
  return i;
}

// ---- image receiver ---------------------------------------------------------------------

size_t ImageReceiver::Feed(const uint8_t* d, size_t n) {
  if (complete_ || n == 0) return 0;
  if (kind_ == Kind::Unknown) {
    // The first byte alone fixes the kind for the whole image; a head that proves wrong later sets
    // `headBad_` and does not change the kind.
    if (d[0] == kFirmwareHead[0]) kind_ = Kind::Headed;
    else if (d[0] == 'S') kind_ = Kind::SRecords;
    else kind_ = Kind::Other;
  }
  size_t i = 0;
  if (kind_ == Kind::Headed && !headBad_ && !total_) {
    // Byte by byte through the head (at most 38 bytes): the size it names ends the image.
    while (i < n && !total_ && !headBad_) {
      Store(d + i, 1);
      ++i;
      uint64_t total = 0;
      bool more = false;
      if (!FirmwareFileSize(stored_.data(), stored_.size(), &total, &more)) headBad_ = true;
      else if (!more) total_ = total;
    }
    if (total_ && received_ >= total_) complete_ = true;
    // With a bad head the rest falls through and is taken whole; such an image ends only through
    // EndByIdle.
    if (i == n || complete_) return i;
  }
  size_t take = n - i;
  if (kind_ == Kind::Headed && total_) {
    // Takes no byte beyond the stated size; the minimum is formed in 64 bits before narrowing.
    take = static_cast<size_t>(std::min<uint64_t>(take, total_ - received_));
  } else if (kind_ == Kind::SRecords) {
    take = srec_.Feed(d + i, n - i);
  }
  Store(d + i, take);
  if (kind_ == Kind::Headed && total_ && received_ >= total_) complete_ = true;
  if (kind_ == Kind::SRecords && srec_.Complete()) complete_ = true;
  return i + take;
}

void ImageReceiver::Store(const uint8_t* d, size_t n) {
  // Counts even after an overflow, so a headed image too big to keep still reaches `total_` and
  // completes.
  received_ += n;
  if (overflow_) return;
  if (stored_.size() + n > maxStore_) {
    overflow_ = true;
    stored_.clear();
    stored_.shrink_to_fit();
    return;
  }
  stored_.insert(stored_.end(), d, d + n);
}

bool ImageReceiver::Valid() const {
  if (!complete_ || overflow_) return false;
  switch (kind_) {
    // EndByIdle can complete an image that was cut short, so the size is compared again here.
    case Kind::Headed: return !headBad_ && total_ == received_ && CheckFirmwareFile(stored_);
    case Kind::SRecords: return srec_.Valid();
    default: return false;
  }
}

std::string ImageReceiver::Version() const {
  if (kind_ == Kind::Headed) return FirmwareFileVersion(stored_);
  if (kind_ == Kind::SRecords) return srec_.Header();
  return {};
}

// ---- settings blocks -----------------------------------------------------------------------

void FillBlockChecksum(std::vector<uint8_t>* block) {
  // A block without a full 24-byte header is left untouched. Only the sum is written; the caller
  // must set the length at byte 16 for CheckBlock to pass.
  if (block->size() < 24) return;
  uint32_t sum = 0;
  for (size_t i = 24; i < block->size(); ++i) sum += (*block)[i];
  PutBe16(block->data() + 18, static_cast<uint16_t>(sum));
}

bool CheckBlock(const std::vector<uint8_t>& block) {
  if (block.size() < 24) return false;
  if (Be16(block.data() + 16) != block.size() - 24) return false;
  uint32_t sum = 0;
  for (size_t i = 24; i < block.size(); ++i) sum += block[i];
  return Be16(block.data() + 18) == static_cast<uint16_t>(sum);
}

// ---- exchange table -------------------------------------------------------------------------

bool CheckExchangeTable(const std::vector<uint8_t>& image) {
  if (image.size() < 20 || image.size() >= 65536) return false;
  if (std::memcmp(image.data(), "CTSR", 4) != 0) return false;
  if (Be32(image.data() + 12) != image.size()) return false;
  uint32_t sum = 0;
  // Bytes 16 to 19 lie outside the sum. Below 65536 bytes the sum cannot overflow 32 bits.
  for (size_t i = 20; i < image.size(); ++i) sum += image[i];
  return sum == Be32(image.data() + 8);
}

std::vector<uint8_t> SampleExchangeTable() {
  // One item (emulation 1, named "A") with one entry mapping "A" to "B".
  std::vector<uint8_t> img(20 + 272 + 32, 0);
  std::memcpy(img.data(), "CTSR", 4);
  PutBe32(img.data() + 12, static_cast<uint32_t>(img.size()));
  PutBe32(img.data() + 16, 1);
  uint8_t* item = img.data() + 20;
  PutBe32(item, 1);
  PutBe32(item + 4, 1);
  item[8] = 'A';
  // The item's size covers its own 272 bytes and its 32-byte entry, 304 in all.
  PutBe32(item + 264, 272 + 32);
  PutBe32(item + 268, 1);
  uint8_t* e = item + 272;
  PutBe32(e, 32);
  e[24] = 1;
  e[25] = 1;
  e[28] = 'A';
  e[29] = 'B';
  // Summed last, when all bytes from 20 on are in place; here they add up to 282.
  uint32_t sum = 0;
  for (size_t i = 20; i < img.size(); ++i) sum += img[i];
  PutBe32(img.data() + 8, sum);
  return img;
}

}  // namespace vprinter
