// The tool's settings file "sysinfo.inf" and its data folder.
//
// The file holds seven lines "KEY=nnn\r\n" (80 bytes), written over the start of the file
// without shortening it. The data folder holds the settings file and the "p1" page folder;
// it is the program's own folder, or, when that cannot be written (an installed copy), a
// per-user folder prepared from the shipped files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {
class Folders;
}

namespace configtool {

inline constexpr const char* kSettingsFileName = "sysinfo.inf";
inline constexpr const char* kPageFolderName = "p1";
inline constexpr size_t kSettingsSize = 80;
// Per-user copy: <user data folder>/<this>.
inline constexpr const char* kUserDataSubfolder = "cfgpanel";

// Where the tool keeps its settings and page cache: `shipped` holds the program's files;
// a per-user copy goes to `user` when `shippedWritable` is false.
struct DataFolders {
  std::string shipped;
  std::string user;
  bool shippedWritable = true;
};

// The one rule for the data folder. A folder the user names (`chosen`) gets a copy of the
// shipped files. Otherwise the program's folder is used when it takes new files and so
// does its page folder, if there is one; else a per-user copy in the user data folder
// (named, and so created, only then).
DataFolders ChooseDataFolders(plat::Folders& folders, const std::string& chosen = {});
// Prepares the folder the user named (`folders.user` with `shippedWritable` false) and
// checks that the tool can keep its files there; false with the reason in `why` (not a
// folder, cannot be made, cannot be written).
bool PrepareChosenFolder(const DataFolders& folders, std::string* why);

class CSysInfo {
 public:
  CSysInfo() = default;
  virtual ~CSysInfo() = default;

  // Chooses the data folder by ChooseDataFolders from the world's folders and reads or
  // creates the settings file. Never fails: without a usable file the start values stay.
  void LoadSettings();
  // The same with the folders given: `shippedFolder` holds the program's files,
  // `userFolder` is where a per-user copy goes when `shippedWritable` is false.
  void LoadSettingsFrom(const std::string& shippedFolder, const std::string& userFolder,
                        bool shippedWritable);
  // Reads and parses the file at `settingsPath`; false when it cannot be opened or read.
  bool ReadSettings();
  // Takes the values of the keys in their fixed order from `text`; stops at the first key
  // that is missing or whose value is not three digits in 000..199 (that key and the later
  // ones keep their values).
  void ParseSettings(std::string_view text);
  // Writes the seven lines over the start of the file (created when missing); false when
  // the file cannot be opened or written.
  bool WriteSettings();
  // The 80 bytes WriteSettings writes.
  std::string SettingsText() const;

  // The local page folder: programFolder + "/p1".
  std::string PageFolder() const;

  // Whether a folder takes new files (a probe file is created and removed).
  static bool FolderWritable(const std::string& folder);
  // Prepares `userFolder` from `shippedFolder`: creates it with its "p1" folder, copies the
  // settings file when the copy has none and the shipped "p1" files that are missing or
  // older in the copy. False when the folders cannot be made.
  static bool PrepareUserFolder(const std::string& shippedFolder, const std::string& userFolder);

  std::string programFolder;  // the data folder, without a trailing separator
  std::string settingsPath;   // programFolder + "/sysinfo.inf"

  // Values with their start values.
  uint8_t lang = 0;         // kept and written back, not applied
  uint8_t port = 0;         // interface last connected: 0 USB, 1 parallel, 2 serial
  uint8_t lpt = 1;          // LPTn
  uint8_t uart = 1;         // COMn
  uint8_t uartBaudI = 1;    // baud table index
  uint8_t uartFormatI = 0;  // format table index
  uint8_t usb = 1;          // n-th USB printer
};

}  // namespace configtool
