/*
 * Looks names up row by row in ChineseNameTable, to translate them or to test for them.
 */
#include "installer/name_table.h"

namespace installer {

// "LM-7614" gives "澜光7614", while "lm-7614" matches no row and comes back as it is.
std::string CatalogueModelOfUsbModel(std::string_view usbModel) {
  for (const ChineseNameRow& r : ChineseNameTable)
    if (usbModel == r.usbModel) return r.catalogueModel;
  return std::string(usbModel);
}

std::string ShownNameOfPrinter(std::string_view printerName) {
  for (const ChineseNameRow& r : ChineseNameTable)
    if (printerName == r.printerName) return r.shownName;
  return std::string(printerName);
}

bool IsRenamedPrinter(std::string_view printerName) {
  for (const ChineseNameRow& r : ChineseNameTable)
    if (printerName == r.printerName) return true;
  return false;
}

}  // namespace installer
