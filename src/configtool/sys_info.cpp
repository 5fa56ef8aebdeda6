#include "configtool/sys_info.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/world.h"

namespace configtool {

namespace fs = std::filesystem;

namespace {

struct Key {
  const char* text;
  uint8_t CSysInfo::*field;
};

// Parse and write order.
constexpr Key kKeys[] = {
    {"LANG=", &CSysInfo::lang},           {"PORT=", &CSysInfo::port},
    {"LPT=", &CSysInfo::lpt},             {"UART=", &CSysInfo::uart},
    {"UARTBAUDI=", &CSysInfo::uartBaudI}, {"UARTFORMATI=", &CSysInfo::uartFormatI},
    {"USB=", &CSysInfo::usb},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Join(const std::string& folder, const char* name) {
  return (fs::path(folder) / name).string();
}

}  // namespace

DataFolders ChooseDataFolders(plat::Folders& folders, const std::string& chosen) {
  DataFolders d;
  d.shipped = folders.ProgramFolder();
  if (!chosen.empty()) {
    d.user = chosen;
    d.shippedWritable = false;
    return d;
  }
  const std::string pages = Join(d.shipped, kPageFolderName);
  std::error_code ec;
  // An installed data folder belongs to the package: never written, even by root.
  d.shippedWritable = !folders.ProgramFolderIsInstalled() && CSysInfo::FolderWritable(d.shipped) &&
                      (!fs::exists(pages, ec) || CSysInfo::FolderWritable(pages));
  if (!d.shippedWritable) d.user = Join(folders.UserDataFolder(), kUserDataSubfolder);
  return d;
}

bool PrepareChosenFolder(const DataFolders& d, std::string* why) {
  std::error_code ec;
  const std::string pages = Join(d.user, kPageFolderName);
  if (fs::exists(d.user, ec) && !fs::is_directory(d.user, ec)) {
    *why = "it is not a folder";
  } else if (fs::exists(pages, ec) && !fs::is_directory(pages, ec)) {
    *why = "its " + std::string(kPageFolderName) + " is not a folder";
  } else if (!CSysInfo::PrepareUserFolder(d.shipped, d.user)) {
    *why = "it cannot be created";
  } else if (!CSysInfo::FolderWritable(d.user) || !CSysInfo::FolderWritable(pages)) {
    *why = "it cannot be written";
  } else {
    return true;
  }
  return false;
}

void CSysInfo::LoadSettings() {
  const DataFolders d = ChooseDataFolders(plat::world().folders());
  LoadSettingsFrom(d.shipped, d.user, d.shippedWritable);
}

void CSysInfo::LoadSettingsFrom(const std::string& shippedFolder, const std::string& userFolder,
                                bool shippedWritable) {
  programFolder = shippedFolder;
  // An installed copy cannot write its own folder: work in a per-user copy of its files.
  if (!shippedWritable && !userFolder.empty() && PrepareUserFolder(shippedFolder, userFolder))
    programFolder = userFolder;
  while (programFolder.size() > 1 && programFolder.back() == '/') programFolder.pop_back();
  settingsPath = Join(programFolder, kSettingsFileName);
  std::error_code ec;
  if (fs::is_regular_file(settingsPath, ec))
    ReadSettings();
  else
    WriteSettings();
}

bool CSysInfo::ReadSettings() {
  // Only a regular file is read (a folder makes a stream's reader throw); nothing here
  // throws, a file that cannot be read keeps the values as they are.
  std::error_code ec;
  if (!fs::is_regular_file(settingsPath, ec)) return false;
  const uintmax_t size = fs::file_size(settingsPath, ec);
  if (ec) return false;
  std::ifstream in(settingsPath, std::ios::binary);
  if (!in) return false;
  std::vector<char> buffer;
  try {
    buffer.resize(static_cast<size_t>(size));
  } catch (const std::exception&) {
    return false;
  }
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));  // sets badbit on failure, never throws
  if (in.bad()) return false;
  buffer.resize(static_cast<size_t>(in.gcount()));
  // The last byte (the final line feed) ends the text; an empty file holds no text.
  std::string_view text;
  if (!buffer.empty()) text = std::string_view(buffer.data(), buffer.size() - 1);
  ParseSettings(text);
  return true;
}

void CSysInfo::ParseSettings(std::string_view text) {
  // The text ends at its first zero byte, as the file's text always has.
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  for (const Key& key : kKeys) {
    const size_t at = text.find(key.text);
    if (at == std::string_view::npos) return;
    const size_t v = at + std::char_traits<char>::length(key.text);
    if (v + 3 > text.size()) return;
    const char h = text[v], t = text[v + 1], u = text[v + 2];
    if ((h != '0' && h != '1') || !IsDigit(t) || !IsDigit(u)) return;
    this->*key.field = static_cast<uint8_t>((h - '0') * 100 + (t - '0') * 10 + (u - '0'));
  }
}

std::string CSysInfo::SettingsText() const {
  std::string out;
  out.reserve(kSettingsSize);
  for (const Key& key : kKeys) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(this->*key.field));
    out += key.text;
    out += digits;
    out += "\r\n";
  }
  return out;
}

bool CSysInfo::WriteSettings() {
  if (settingsPath.empty()) return false;
  // Over the start of the file: bytes beyond the seven lines stay. Only a missing file is
  // opened in a way that could empty it.
  std::error_code ec;
  const bool exists = fs::exists(settingsPath, ec);
  std::fstream f(settingsPath, exists ? std::ios::in | std::ios::out | std::ios::binary
                                      : std::ios::out | std::ios::binary);
  if (!f) return false;
  const std::string text = SettingsText();
  f.seekp(0);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  return !f.fail();
}

std::string CSysInfo::PageFolder() const { return Join(programFolder, kPageFolderName); }

bool CSysInfo::FolderWritable(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return false;
  const fs::path probe = fs::path(folder) / ".cfgpanel-write-probe";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::app);
    if (!out) return false;
  }
  fs::remove(probe, ec);
  return true;
}

bool CSysInfo::PrepareUserFolder(const std::string& shippedFolder, const std::string& userFolder) {
  std::error_code ec;
  const fs::path user(userFolder);
  const fs::path userPages = user / kPageFolderName;
  fs::create_directories(userPages, ec);
  if (!fs::is_directory(userPages, ec)) return false;

  const fs::path shipped(shippedFolder);
  const fs::path shippedSettings = shipped / kSettingsFileName;
  const fs::path userSettings = user / kSettingsFileName;
  if (!fs::exists(userSettings, ec) && fs::is_regular_file(shippedSettings, ec))
    fs::copy_file(shippedSettings, userSettings, ec);

  // Shipped pages and pictures: copy what the user's folder lacks or holds in an older
  // version; pages fetched from the printer are never touched.
  const fs::path shippedPages = shipped / kPageFolderName;
  if (fs::is_directory(shippedPages, ec)) {
    for (const fs::directory_entry& e : fs::directory_iterator(shippedPages, ec)) {
      std::error_code fileEc;
      if (!e.is_regular_file(fileEc)) continue;
      fs::copy_file(e.path(), userPages / e.path().filename(),
                    fs::copy_options::update_existing, fileEc);
    }
  }
  return true;
}

}  // namespace configtool
