// Byte formats the printer receives and sends: firmware images (the headed file of the
// panel upload and Motorola S-records), configuration files, the settings block and its
// checksum, and the character exchange table image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vprinter {

// ---- firmware and configuration files -----------------------------------------------

inline constexpr uint8_t kFirmwareHead[13] = {0x1B, 0x5D, 0x56, 0x32, 0x35, 0x4D, 0x49,
                                              0x48, 0x49, 0x00, 0x29, 0x1B, 0x5C};
inline constexpr uint8_t kConfigHead[9] = {0x1B, 0x5D, 0x56, 0x32, 0x35, 0x4D, 0x69, 0x48, 0x69};
inline constexpr uint8_t kConfigEndFrame[13] = {0x1B, 0x5D, 0x56, 0x32, 0x35, 0x4D, 0x69,
                                                0x48, 0x69, 0x00, 0x12, 0x1B, 0x5C};
// The six bytes both heads share ("ESC ] V 2 5 M").
inline constexpr size_t kFileHeadCommon = 6;

// Total size a headed firmware file must have, from its first 38 bytes (or fewer: 0 while
// more are needed). Returns false when the head or the type is wrong.
bool FirmwareFileSize(const uint8_t* d, size_t n, uint64_t* total, bool* needMore);
// Whole headed firmware file: head, type and size.
bool CheckFirmwareFile(const std::vector<uint8_t>& f);
// Version text carried in a headed firmware file (bytes 16 to 32 when printable).
std::string FirmwareFileVersion(const std::vector<uint8_t>& f);
// Builds a headed firmware file (tests, the demo): `type` one of FLA, FLM, MON, FRM.
std::vector<uint8_t> MakeFirmwareFile(const std::string& type, const std::vector<uint8_t>& body,
                                      const std::string& version);

// Configuration file: head, two free bytes, length N (low byte first), N content bytes,
// ESC backslash. Returns false unless the whole file has exactly that shape.
bool CheckConfigFile(const std::vector<uint8_t>& f, std::string* content);
std::vector<uint8_t> MakeConfigFile(const std::string& content);

// ---- S-records ------------------------------------------------------------------------

// Checks a Motorola S-record stream as it arrives. Complete once the termination record
// (S7, S8 or S9) has arrived; Valid when every record was well formed, its checksum right,
// and at least one data record came before the termination.
class SRecordChecker {
 public:
  // Consumes bytes until the termination record is complete; returns how many it took.
  size_t Feed(const uint8_t* d, size_t n);
  bool Complete() const { return complete_; }
  bool Valid() const { return complete_ && ok_ && dataRecords_ > 0; }
  const std::string& Header() const { return header_; }  // text of the S0 record

 private:
  bool EndLine();
  std::string line_;
  bool ok_ = true;
  bool complete_ = false;
  size_t dataRecords_ = 0;
  size_t wantChars_ = 0;  // characters of the current record once its count is known
  std::string header_;
};

// Receives one firmware image of unknown format: a headed file (its size is in the head),
// S-records (they end with their termination record), or anything else (it ends only when
// the sender stops; EndByIdle). Stores at most `maxStore` bytes; a longer image is invalid.
class ImageReceiver {
 public:
  explicit ImageReceiver(size_t maxStore = 16u << 20) : maxStore_(maxStore) {}
  // Consumes bytes up to the end of the image; returns how many it took.
  size_t Feed(const uint8_t* d, size_t n);
  bool Complete() const { return complete_; }
  void EndByIdle() { complete_ = true; }
  bool Started() const { return received_ > 0; }
  bool Valid() const;
  uint64_t Received() const { return received_; }
  const std::vector<uint8_t>& Stored() const { return stored_; }
  std::string Version() const;

 private:
  enum class Kind : uint8_t { Unknown, Headed, SRecords, Other };
  void Store(const uint8_t* d, size_t n);
  Kind kind_ = Kind::Unknown;
  size_t maxStore_;
  std::vector<uint8_t> stored_;
  uint64_t received_ = 0;
  uint64_t total_ = 0;  // headed: the size from the head, 0 until known
  bool complete_ = false;
  bool overflow_ = false;
  bool headBad_ = false;
  SRecordChecker srec_;
};

// ---- settings blocks --------------------------------------------------------------------

// 16-bit sum of the payload (bytes 24 on) written big-endian into header bytes 18 and 19.
void FillBlockChecksum(std::vector<uint8_t>* block);
// Header bytes 16-17 give the payload length; 18-19 its sum. True when both match `block`.
bool CheckBlock(const std::vector<uint8_t>& block);

// ---- exchange table ----------------------------------------------------------------------

// Magic, length (20 to 65535, equal to the size) and the 32-bit sum from byte 20 on.
bool CheckExchangeTable(const std::vector<uint8_t>& image);
// A small valid table (one item, one entry) for demos and tests.
std::vector<uint8_t> SampleExchangeTable();

// ---- helpers ----------------------------------------------------------------------------

uint16_t Be16(const uint8_t* p);
uint32_t Be32(const uint8_t* p);
void PutBe16(uint8_t* p, uint16_t v);
void PutBe32(uint8_t* p, uint32_t v);
std::string HexBytes(const uint8_t* d, size_t n, const char* sep = " ");
// "1D 01 01" or "1d0101" -> bytes; false on anything but hex digits and blanks, or an odd count.
bool ParseHex(const std::string& text, std::vector<uint8_t>* out);

}  // namespace vprinter
