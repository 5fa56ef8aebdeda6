// The installer's one built-in model table: the LM family is catalogued and shown under
// names with the Chinese series word, while its devices and its driver use ASCII names.
// All comparisons are exact and case-sensitive; a name that matches no row passes through.
#pragma once

#include <string>
#include <string_view>

namespace installer {

struct ChineseNameRow {
  const char* usbModel;       // model reported by the USB device
  const char* catalogueModel; // entry of a series section
  const char* printerName;    // PRINTER_NAME value, the driver's model
  const char* shownName;      // the printer's name after installation
};

inline constexpr ChineseNameRow ChineseNameTable[] = {
    {"LM-7614", "澜光7614", "Norvik LM-7614", "Norvik 澜光7614"},
    {"LM-7614+", "澜光7614+", "Norvik LM-7614+", "Norvik 澜光7614+"},
    {"LM-7625", "澜光7625", "Norvik LM-7625", "Norvik 澜光7625"},
    {"LM-7625+", "澜光7625+", "Norvik LM-7625+", "Norvik 澜光7625+"},
};

// USB model -> catalogue model.
std::string CatalogueModelOfUsbModel(std::string_view usbModel);
// Printer name -> the name shown after installation.
std::string ShownNameOfPrinter(std::string_view printerName);
// True when the printer name is in the table's third column.
bool IsRenamedPrinter(std::string_view printerName);

}  // namespace installer
