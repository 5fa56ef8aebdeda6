/*
 * Loads a firmware or configuration file, checks it and sends it to the printer on a worker
 * thread, and saves copies of the printer's configuration and report. StartPanelDownload turns the
 * posted form into a local file name and starts the worker, which loads, checks and sends in that
 * order, sharing the port and the stop flag through ps_. The file's bytes stay in downloadData_
 * from loading until the send ends or fails. A rejected file leaves the panel in use, while one
 * that passes the checks ends in a disconnect, whether it was sent or not.
 */
#include "configtool/panel_download.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "configtool/messages.h"
#include "configtool/page_bridge.h"
#include "platform/world.h"

namespace configtool {

namespace fs = std::filesystem;

// ---- file checks --------------------------------------------------------------------------

bool CheckFirmwareFile(const uint8_t* data, size_t size) {
  if (data == nullptr || size < kFirmwareHead.size() + 3) return false;
  if (std::memcmp(data, kFirmwareHead.data(), kFirmwareHead.size()) != 0) return false;
  const char* type = reinterpret_cast<const char*>(data + kFirmwareHead.size());
  size_t lengthAt;
  uint64_t extra;
  // `extra` counts the bytes that the length field leaves out. For FLA it is 33 + 4 = 37,
  // everything up to the end of that field, so a length of 1000 needs a file of 1037 bytes. MON
  // leaves out 8 bytes more after the field, and FRM 4.
  if (std::memcmp(type, "FLA", 3) == 0) {
    lengthAt = 33, extra = 37;
  } else if (std::memcmp(type, "FLM", 3) == 0) {
    lengthAt = 34, extra = 38;
  } else if (std::memcmp(type, "MON", 3) == 0) {
    lengthAt = 34, extra = 46;
  } else if (std::memcmp(type, "FRM", 3) == 0) {
    lengthAt = 33, extra = 41;
  } else {
    return false;
  }
  // The length field itself must lie inside the file.
  if (size < lengthAt + 4) return false;
  // Low byte first. The sum below is done in 64 bits, so a length near 0xFFFFFFFF cannot wrap
  // round to a small size that matches.
  const uint64_t n = static_cast<uint64_t>(data[lengthAt]) |
                     static_cast<uint64_t>(data[lengthAt + 1]) << 8 |
                     static_cast<uint64_t>(data[lengthAt + 2]) << 16 |
                     static_cast<uint64_t>(data[lengthAt + 3]) << 24;
  return n + extra == size;
}

bool CheckConfigFile(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 15) return false;
  if (std::memcmp(data, kConfigHead.data(), kConfigHead.size()) != 0) return false;
  // Low byte first: 02 01 is 258, which needs 258 + 15 = 273 bytes, 13 before the data and 2 after
  // it. The size is matched before the two closing bytes are read, which keeps those reads in
  // bounds.
  const size_t n = static_cast<size_t>(data[11]) | static_cast<size_t>(data[12]) << 8;
  if (n + 15 != size) return false;
  return data[13 + n] == 0x1B && data[14 + n] == 0x5C;
}

std::optional<std::string> FormFileName(const uint8_t* data, size_t size) {
  static constexpr std::string_view kKey = "filename=";
  if (data == nullptr) return std::nullopt;
  const auto* end = data + size;
  const auto* at = std::search(data, end, kKey.begin(), kKey.end(),
                               [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
  if (at == end) return std::nullopt;
  // Skip the key and the opening quote.
  const size_t start = static_cast<size_t>(at - data) + kKey.size() + 1;
  // When the key ends the data there is no quote to skip: "filename=" alone has size 9 and gives
  // start 10.
  if (start > size) return std::nullopt;
  const auto* close = std::find(data + start, end, static_cast<uint8_t>('"'));
  if (close == end) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data + start),
                     static_cast<size_t>(close - (data + start)));
}

SaveAsRequest SaveAsRequestFor(SaveAsKind kind) {
  if (kind == SaveAsKind::Config) return {"CFG(*.cfg)", "*.cfg", ".cfg", "conf.cfg"};
  return {"txt(*.txt)", "*.txt", ".txt", "report.txt"};
}

std::string WithDefaultExtension(std::string_view name, std::string_view defaultExt) {
  const size_t dot = name.rfind('.');
  const size_t separator = name.find_last_of("\\/");
  const bool needsExt = dot == std::string_view::npos || dot + 1 == name.size() ||
                        (separator != std::string_view::npos && dot < separator);
  std::string out(name);
  if (needsExt) out += defaultExt;
  return out;
}

std::string BaseNameOf(std::string_view path) {
  size_t cut = path.rfind('\\');
  if (cut == std::string_view::npos) cut = path.rfind('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// ---- the bridge's download members --------------------------------------------------------

bool CPageBridge::StartPanelDownload(uint8_t kind) {
  ps_.downloadKind = kind;
  if (!ps_.postData) return false;
  // The form data as text: up to its first zero byte.
  const std::vector<uint8_t>& form = *ps_.postData;
  auto name = FormFileName(form.data(), PostBodyLength(form));
  if (!name || name->size() > tool::kMaxPathChars) return false;

  std::string file;
  // An empty name is let through with an empty path: LoadDownloadFile then fails, and the worker
  // shows the bad-file message.
  if (!name->empty()) {
    // Browsers send the file's bytes and only its base name; the window hands out the file
    // that holds those bytes. A name from the form is never opened as a path of its own.
    auto uploaded = win_.UploadedFile(*name);
    if (!uploaded) return false;
    file = std::move(*uploaded);
  }
  ps_.downloadFile = std::move(file);
  ps_.stopDownload.store(0);
  ps_.downloadThread.Start([this] { PanelDownloadWorker(); });
  return true;
}

bool CPageBridge::LoadDownloadFile() {
  downloadData_.clear();
  if (ps_.downloadFile.empty()) return false;
  std::error_code ec;
  const auto size = fs::file_size(ps_.downloadFile, ec);
  // The limit is tested before the resize, so an oversized file costs no memory. It also makes the
  // size fit the uint32_t used in SendDownloadFile.
  if (ec || size > kMaxDownloadFileSize) return false;
  std::ifstream in(ps_.downloadFile, std::ios::binary);
  if (!in) return false;
  downloadData_.resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(downloadData_.data()), static_cast<std::streamsize>(size));
  // A file that shrank after its size was taken is refused, rather than sent with zero bytes at
  // its end.
  if (static_cast<uintmax_t>(in.gcount()) != size) {
    downloadData_.clear();
    return false;
  }
  return true;
}

void CPageBridge::ReleaseDownloadData() {
  // An image may be large: its memory goes back at once, not with the bridge.
  downloadData_.clear();
  downloadData_.shrink_to_fit();
}

bool CPageBridge::SendDownloadFile() {
  tool::CIface* port = ps_.port.load();
  if (ps_.stopDownload.load() != 0 || port == nullptr) {
    ReleaseDownloadData();
    return false;
  }
  const auto size = static_cast<uint32_t>(downloadData_.size());
  // 102450 bytes give 100 parts of 1024 and a rest of 50. Below 100 bytes the part size is 0 and
  // the whole file goes out as the rest.
  const uint32_t part = size / kDownloadParts;
  const bool paced = port->kind == tool::kKindParallel || port->kind == tool::kKindSerial;
  if (port->kind == tool::kKindParallel) port->writeTimeoutMs = kParallelDownloadWriteTimeoutMs;

  const uint8_t* data = downloadData_.data();
  bool ok = true;
  bool allParts = true;
  for (int i = 0; i < kDownloadParts; ++i) {
    ok = port->Write(data + static_cast<size_t>(i) * part, static_cast<int>(part));
    // A stop takes effect only when the current write returns, and it wins over that write's
    // result.
    if (ps_.stopDownload.load() != 0) {
      ReleaseDownloadData();
      return false;
    }
    if (!ok) {
      allParts = false;
      break;
    }
    ps_.SetStatus(MessageText(MsgSendingProgress) + std::to_string(i + 1) + kProgressSuffix, false);
    // The pauses fall at i = 10, 20 and so on up to 90, nine in all: 4.5 seconds in total on the
    // parallel port and 1.8 on the serial one.
    if (paced && i % 10 == 0 && i != 0 && size > kPauseAboveBytes)
      plat::Sleep(port->kind == tool::kKindParallel ? kParallelPartPauseMs : kSerialPartPauseMs);
  }
  const uint32_t rest = size - kDownloadParts * part;
  if (allParts && rest != 0) {
    if (ps_.stopDownload.load() != 0) {
      ReleaseDownloadData();
      return false;
    }
    ok = port->Write(data + static_cast<size_t>(kDownloadParts) * part, static_cast<int>(rest));
  }
  ReleaseDownloadData();
  return ok;
}

void CPageBridge::PanelDownloadWorker() {
  const bool firmware = ps_.downloadKind == kDownloadFirmware;
  ps_.SetStatus(MessageText(firmware ? MsgFirmwareSending : MsgConfigSending), false);
  plat::Sleep(2000);

  const bool valid = LoadDownloadFile() &&
                     (firmware ? CheckFirmwareFile(downloadData_.data(), downloadData_.size())
                               : CheckConfigFile(downloadData_.data(), downloadData_.size()));
  if (!valid) {
    ReleaseDownloadData();
    ps_.SetStatus(MessageText(firmware ? MsgBadFirmware : MsgBadConfig), false);
    plat::Sleep(2000);
    // Still in web-panel mode: the user goes on browsing.
    std::lock_guard<std::recursive_mutex> window(win_.WindowLock());
    ps_.navState.store(kNavFree);
    ps_.downloadThread.Invalidate();
    return;
  }

  tool::CIface* port = ps_.port.load();
  bool sent = false;
  if (port != nullptr) {
    bool ready = true;
    // Firmware on a serial port is sent straight after leaving panel mode; every other case waits
    // half a second and must open the port before sending.
    if (firmware && port->kind == tool::kKindSerial) {
      port->LeavePanelMode(3);
    } else {
      port->LeavePanelMode(1);
      plat::Sleep(500);
      if (!port->Open()) {
        ps_.SetStatus(MessageText(MsgOpenPortFailed), false);
        plat::Sleep(2000);
        ready = false;
      }
    }
    if (ready) sent = SendDownloadFile();
  }
  ReleaseDownloadData();

  if (sent) {
    ps_.SetStatus(MessageText(firmware ? MsgFirmwareDone : MsgConfigDone), false);
    // `sent` can be true only when the port was not null, so the pointer needs no check here. The
    // result of writing the end frame does not change the message already shown.
    if (!firmware) port->Write(kConfigEndFrame.data(), static_cast<int>(kConfigEndFrame.size()));
  } else {
    ps_.SetStatus(MessageText(firmware ? MsgFirmwareFailed : MsgConfigFailed), false);
  }
  if (port != nullptr) {
    if (port->kind == tool::kKindUsb)
      port->Close();
    else
      port->Shutdown();
  }
  // Leaves the result on screen for four seconds, unless a stop was asked for.
  if (ps_.stopDownload.load() == 0) plat::Sleep(4000);

  std::lock_guard<std::recursive_mutex> window(win_.WindowLock());
  ps_.downloadThread.Invalidate();
  win_.DisconnectAction();
}

void CPageBridge::SaveAsCopy(SaveAsKind kind) {
  const SaveAsRequest request = SaveAsRequestFor(kind);
  const std::string fetched = LocalFileOf("/" + request.fetchedFile);
  if (win_.OfferDownload(fetched, request.fetchedFile)) return;

  const auto chosen = win_.SaveAsDialog(request);
  if (!chosen || chosen->empty()) return;
  // The extension is added before the existence check, so the question is about the file that will
  // really be written.
  const std::string target = WithDefaultExtension(*chosen, request.defaultExt);
  std::error_code ec;
  if (fs::exists(target, ec)) {
    if (win_.AskOkCancel(BaseNameOf(target) + MessageText(MsgAlreadyExists)) != AnswerButton::Ok)
      return;
  }
  // A failed copy is not reported.
  fs::copy_file(fetched, target, fs::copy_options::overwrite_existing, ec);
}

}  // namespace configtool
