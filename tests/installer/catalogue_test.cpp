// The catalogue: series and models, printer names, pin types, driver and manual paths,
// the built-in name table, and the shipped catalogue itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/profile.h"

#include "installer/install_info.h"
#include "installer/name_table.h"
#include "installer_fixture.h"

namespace {

using installer::CInstallInfo;
using kp_test::CatalogueFolder;

// Checks what CInstallInfo reads out of a catalogue file, then the name, queue and port helpers
// that work on its results. A catalogue test writes text into a CatalogueFolder, builds a
// CInstallInfo on that folder's path and compares lists, values and built paths with literals. The
// folder object has to outlive the reads, because its destructor deletes the folder. BuildInfPath
// takes the printer from the printerName field and leaves its result in infPath, so that field is
// set before each call. The last test walks the shipped data from series to model, printer name,
// pin type, driver and manual.
const char* kCatalogue =
    "[PRINTER_SERIES]\nFirst\nSecond\nEmpty\n"
    "[First]\nShared\nAlpha\n"
    "[Second]\nShared\nBeta\n"
    "[PRINTER_NAME]\nAlpha=Norvik Alpha\nBeta=Norvik Beta\nShared=Norvik Shared\n"
    "[PRINTER_TYPE]\nNorvik Alpha=24\nNorvik Beta=9\nNorvik Shared=09\nNorvik Odd= 24x\n";

TEST(Catalogue, SeriesAndModelsInFileOrderFirstSeriesWins) {
  CatalogueFolder f(kCatalogue, false);
  CInstallInfo info(f.path());
  std::vector<std::string> series, models;
  ASSERT_TRUE(info.GetSeriesList(&series));
  // The order is that of the lines in [PRINTER_SERIES], not alphabetical: "Empty" stays last.
  EXPECT_EQ(series, (std::vector<std::string>{"First", "Second", "Empty"}));
  EXPECT_TRUE(info.GetModelList("second", &models)) << "section names ignore case";
  EXPECT_EQ(models, (std::vector<std::string>{"Shared", "Beta"}));
  // "Empty" is named as a series but has no [Empty] section, which is reported as false and not as
  // a successful empty list.
  EXPECT_FALSE(info.GetModelList("Empty", &models));
  std::string s;
  // "Shared" stands under both series, so the answer depends on searching them in file order and
  // stopping at the first hit.
  EXPECT_TRUE(info.FindSeriesOfModel("Shared", &s));
  EXPECT_EQ(s, "First");
  EXPECT_TRUE(info.FindSeriesOfModel("Beta", &s));
  EXPECT_EQ(s, "Second");
  EXPECT_FALSE(info.FindSeriesOfModel("beta", &s)) << "models compare exactly";
}

TEST(Catalogue, PinTypesAndTheDriverPathWithItsFolderTwice) {
  CatalogueFolder f(kCatalogue, false);
  CInstallInfo info(f.path());
  // The folder was made without data, so no driver folder exists on disk yet. The names are
  // appended directly, which relies on programFolder ending in a separator.
  const std::string base = info.programFolder + "NorvikDriver/NorvikDriver/";
  struct Case {
    const char* printer;
    int pins;
    std::string inf;
  };
  // The type text must match as a whole: "24" selects the 24pin subfolder and "9" the 9pin one,
  // while "09", "24x" and a printer without an entry give kPinNone. The path then stops at the
  // base folder and names no INF file.
  for (const Case& c : {Case{"Norvik Alpha", installer::kPin24, base + "Norvik 24pin/Norvik.INF"},
                        Case{"Norvik Beta", installer::kPin9, base + "Norvik 9pin/Norvik.INF"},
                        Case{"Norvik Shared", installer::kPinNone, base},  // "09" is no pin type
                        Case{"Norvik Odd", installer::kPinNone, base},
                        Case{"Norvik Missing", installer::kPinNone, base}}) {
    EXPECT_EQ(info.GetPinType(c.printer), c.pins) << c.printer;
    info.printerName = c.printer;
    info.BuildInfPath();
    EXPECT_EQ(info.infPath, c.inf) << c.printer;
  }
  EXPECT_EQ(info.settingsPath, info.programFolder + "PrinterInfor.Inf");

  // The installed layout: one driver folder.
  std::filesystem::create_directories(info.programFolder + "NorvikDriver/Norvik 9pin");
  // The loop above got the doubled folder for this same printer. Just the directory on disk has
  // changed since, so BuildInfPath decides by what exists at the time of the call.
  info.printerName = "Norvik Beta";
  info.BuildInfPath();
  EXPECT_EQ(info.infPath, info.programFolder + "NorvikDriver/Norvik 9pin/Norvik.INF");
}

TEST(Catalogue, SectionFillingTheBufferYieldsNoEntries) {
  // 2046 characters with terminators do not fit: the section counts as missing.
  auto catalogue = [](size_t lineCount, size_t lineLength) {
    std::string s = "[PRINTER_SERIES]\nBig\n[Big]\n";
    for (size_t i = 0; i < lineCount; ++i) s += std::string(lineLength, static_cast<char>('A' + i % 26)) + "\n";
    return s;
  };
  for (auto [count, length, expected] : {std::tuple<size_t, size_t, int>{31, 65, 0},  // 31 * 66 = 2046: did not fit
                                         std::tuple<size_t, size_t, int>{31, 64, 31},  // 2015
                                         std::tuple<size_t, size_t, int>{33, 65, 0}}) {
    CatalogueFolder f(catalogue(count, length), false);
    CInstallInfo info(f.path());
    std::vector<std::string> models;
    // Each entry costs its length plus a terminator: 31 * 65 = 2015 fits, 33 * 66 = 2178 does not.
    // A section that does not fit yields 0 and an empty vector, never a shortened list.
    const int n = info.ReadSection("Big", &models);
    EXPECT_EQ(n, expected) << count << "x" << length;
    EXPECT_EQ(models.size(), static_cast<size_t>(expected));
  }
}

TEST(Catalogue, ValuesCutByTheirBuffersCountAsMissing) {
  const std::string m98(94, 'm'), m99(95, 'm');  // + ".pdf": 98 and 99 characters
  CatalogueFolder f("[PRINTER_MAN]\nShort=" + m98 + ".pdf\nLong=" + m99 +
                        ".pdf\nTwin=same.pdf\nTwin2=same.pdf\n[PRINTER_TYPE]\nNorvik T=" + std::string(18, '2') +
                        "\n[PRINTER_NAME]\nEmpty=\nNamed=Norvik N\n",
                    false);
  CInstallInfo info(f.path());
  const std::string manuals = info.programFolder + "NorvikManual/";
  std::string path;
  ASSERT_TRUE(info.BuildManualPath("Short", &path));
  EXPECT_EQ(path, manuals + m98 + ".pdf");
  // A value that is too long is replaced by the general manual instead of being used in its cut
  // form. The call still returns true, as it does for a model with no entry, so true does not mean
  // that the model has a manual of its own.
  ASSERT_TRUE(info.BuildManualPath("Long", &path));
  EXPECT_EQ(path, manuals + "Printer.PDF");
  ASSERT_TRUE(info.BuildManualPath("Nothing", &path));
  EXPECT_EQ(path, manuals + "Printer.PDF");
  std::string a, b;
  info.BuildManualPath("Twin", &a);
  info.BuildManualPath("Twin2", &b);
  EXPECT_EQ(a, b);
  // 18 characters in a 20-character buffer are kept; but they are not "24".
  EXPECT_EQ(info.GetPinType("Norvik T"), installer::kPinNone);
  std::string name;
  // A key with nothing after "=" counts as missing, just like an absent key.
  EXPECT_FALSE(info.GetPrinterName("Empty", &name));
  EXPECT_TRUE(info.GetPrinterName("Named", &name));
  EXPECT_EQ(name, "Norvik N");
  // The third argument is the buffer size. "Norvik N" and its terminator would fill 9 exactly, and
  // a value that fills its buffer is treated as cut, so one spare character is needed.
  EXPECT_FALSE(info.GetPrinterName("Named", &name, 9)) << "8 characters need a buffer of 10";
}

TEST(Catalogue, MissingCatalogueGivesEmptyListsAndMissingValues) {
  // Construction succeeds on a folder that does not exist; the failure shows up in each read.
  CInstallInfo info("/nonexistent/folder");
  std::vector<std::string> list;
  EXPECT_FALSE(info.GetSeriesList(&list));
  EXPECT_TRUE(list.empty());
  std::string s;
  EXPECT_FALSE(info.GetPrinterName("澜光7614", &s));
  EXPECT_EQ(info.GetPinType("Norvik LM-7614"), installer::kPinNone);
}

// A catalogue that cannot be read gives empty lists and says why, naming the file; no
// exception escapes (a folder used to abort the program).
TEST(Catalogue, UnreadableCatalogueGivesEmptyListsAndSaysWhy) {
  namespace fs = std::filesystem;
  CatalogueFolder folder("", false);
  // The fixture has already written a regular file under this name, which must go before a
  // directory can take its place.
  fs::remove(folder.path() + "/PrinterInfor.Inf");
  fs::create_directory(folder.path() + "/PrinterInfor.Inf");
  CatalogueFolder big("[PRINTER_SERIES]\nS\n", false);
  // One byte over the limit is the smallest size that has to be refused.
  fs::resize_file(big.path() + "/PrinterInfor.Inf", plat::ProfileFile::kMaxBytes + 1);
  struct Case {
    std::string folder;
    plat::Err err;
    const char* why;
  };
  for (const Case& c : {Case{folder.path(), plat::Err::AccessDenied, "is a folder, not a file"},
                        Case{big.path(), plat::Err::InvalidParameter, "MiB a catalogue may have"},
                        Case{"/nonexistent/folder", plat::Err::FileNotFound, "is missing"}}) {
    CInstallInfo info(c.folder);
    std::vector<std::string> list;
    EXPECT_FALSE(info.GetSeriesList(&list));
    EXPECT_TRUE(list.empty());
    std::string why, path;
    EXPECT_EQ(info.CatalogueState(&why), c.err) << c.folder;
    EXPECT_NE(why.find(info.settingsPath), std::string::npos) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // Even without a readable catalogue a manual path is built, since a missing entry falls back
    // to the general manual.
    EXPECT_TRUE(info.BuildManualPath("X", &path));
  }
  CInstallInfo fine(kp_test::ShippedData());
  // The text starts out non-empty so that the check below proves a good catalogue clears it.
  std::string why = "x";
  EXPECT_EQ(fine.CatalogueState(&why), plat::Err::Ok);
  EXPECT_EQ(why, "");
}

// The catalogue is parsed once and read again only when the file changes: a change that
// keeps size and time is not seen, any other is.
TEST(Catalogue, ReadOnceAndAgainWhenTheFileChanges) {
  namespace fs = std::filesystem;
  CatalogueFolder f("[PRINTER_SERIES]\nAAAA\n", false);
  const std::string file = f.path() + "/PrinterInfor.Inf";
  // Taken before the first read, so that the rewritten file can be given exactly the time the
  // parsed one had.
  const auto stamp = fs::last_write_time(file);
  std::vector<std::string> list;
  // Each read uses a new temporary CInstallInfo, so what is kept between reads belongs to no
  // single object.
  CInstallInfo(f.path()).GetSeriesList(&list);
  EXPECT_EQ(list, std::vector<std::string>{"AAAA"});
  // "BBBB" is as long as "AAAA", which keeps the size equal. The temporary stream closes at the
  // end of this statement; a later flush would move the time that the next line puts back.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "[PRINTER_SERIES]\nBBBB\n";
  fs::last_write_time(file, stamp);
  list.clear();
  CInstallInfo(f.path()).GetSeriesList(&list);
  EXPECT_EQ(list, std::vector<std::string>{"AAAA"}) << "the parsed catalogue is kept";
  // The size is still the same, so the new time alone has to cause the second parse.
  fs::last_write_time(file, stamp + std::chrono::seconds(2));
  list.clear();
  CInstallInfo(f.path()).GetSeriesList(&list);
  EXPECT_EQ(list, std::vector<std::string>{"BBBB"});
}

TEST(NameTable, ExactMatchesOnly) {
  struct Case {
    const char* in;
    std::string catalogue;
  };
  // Text without an exact match comes back unchanged, including a different case, a trailing blank
  // and the empty string.
  for (const Case& c : {Case{"LM-7614", "澜光7614"}, Case{"LM-7614+", "澜光7614+"}, Case{"LM-7625", "澜光7625"},
                        Case{"LM-7625+", "澜光7625+"}, Case{"lm-7614", "lm-7614"}, Case{"LM-7614 ", "LM-7614 "},
                        Case{"", ""}})
    EXPECT_EQ(installer::CatalogueModelOfUsbModel(c.in), c.catalogue) << c.in;
  // Just the model part is exchanged; the maker's name in front of it stays.
  EXPECT_EQ(installer::ShownNameOfPrinter("Norvik LM-7625+"), "Norvik 澜光7625+");
  EXPECT_EQ(installer::ShownNameOfPrinter("Norvik NX-2480"), "Norvik NX-2480");
  EXPECT_TRUE(installer::IsRenamedPrinter("Norvik LM-7614"));
  EXPECT_FALSE(installer::IsRenamedPrinter("Norvik 澜光7614"));
}

TEST(Catalogue, TypedModelsResolveByModelThenPrinterNameThenReportedModel) {
  // "Alpha" is also a printer name of another model: the model itself wins.
  CatalogueFolder f(
      "[PRINTER_SERIES]\nFirst\nSecond\n[First]\nAlpha\n澜光7614\n[Second]\nGamma\nDelta\n"
      "[PRINTER_NAME]\nAlpha=Norvik Alpha\nGamma=Alpha\nDelta=Norvik Alpha\n澜光7614=Norvik LM-7614\n",
      false);
  CInstallInfo info(f.path());
  struct Case {
    const char* typed;
    const char* model;
  };
  // When no step finds a model the typed text itself is returned, as for "alpha" and "LM-7625". A
  // caller can't tell from the result alone that the model exists in the catalogue.
  for (const Case& c : {Case{"Alpha", "Alpha"}, Case{"Gamma", "Gamma"},
                        Case{"Norvik Alpha", "Alpha"},       // the first model of that name
                        Case{"Norvik LM-7614", "澜光7614"},  // a printer name
                        Case{"LM-7614", "澜光7614"},         // what the printer reports
                        Case{"LM-7625", "LM-7625"},          // reported, but not in this catalogue
                        Case{"alpha", "alpha"}, Case{"", ""}})
    EXPECT_EQ(installer::ResolveModel(info, c.typed), c.model) << c.typed;
}

TEST(QueueNames, EveryPrinterNameGetsAValidQueueName) {
  struct Case {
    const char* printer;
    const char* queue;
  };
  // Blanks and the special characters in the fourth case become "_", leading blanks are dropped,
  // and the Chinese characters leave no mark. A name made of nothing else therefore ends up empty,
  // which callers must expect.
  for (const Case& c : {Case{"Norvik LM-7614", "Norvik_LM-7614"}, Case{"Norvik LM-7614+", "Norvik_LM-7614+"},
                        Case{"Norvik 澜光7614", "Norvik_7614"}, Case{"a/b#c?d'e\"f\\g", "a_b_c_d_e_f_g"},
                        Case{"  lead", "lead"}, Case{"澜光", ""}}) {
    EXPECT_EQ(installer::QueueNameFor(c.printer), c.queue) << c.printer;
    if (*c.queue) {
      EXPECT_TRUE(plat::IsValidQueueName(installer::QueueNameFor(c.printer)));
    }
  }
  // Long names are cut to at most 127 characters, not refused.
  EXPECT_LE(installer::QueueNameFor(std::string(300, 'x')).size(), 127u);
}

TEST(QueueNames, PortNamesStandForDeviceUris) {
  // Port names count from 1 and device files from 0, so LPT1 becomes lp0 and COM2 becomes ttyS1.
  // Case and the closing colon do not matter.
  EXPECT_EQ(installer::DeviceUriForPort("LPT1:"), "parallel:/dev/lp0");
  EXPECT_EQ(installer::DeviceUriForPort("lpt3"), "parallel:/dev/lp2");
  EXPECT_EQ(installer::DeviceUriForPort("COM2:"), "serial:/dev/ttyS1?baud=9600");
  EXPECT_EQ(installer::DeviceUriForPort("socket://10.0.0.5:9100"), "socket://10.0.0.5:9100");
  EXPECT_EQ(installer::DeviceUriForPort("file:///dev/null"), "file:///dev/null");
  EXPECT_EQ(installer::DeviceUriForPort("file:///dev/null; rm -rf /"), "") << "no blanks in a URI";
  // Port 0 would lead to device -1. An empty string is the answer for names that stand for no
  // device.
  EXPECT_EQ(installer::DeviceUriForPort("LPT0:"), "");
  EXPECT_EQ(installer::DeviceUriForPort("PRN"), "");
}

// The shipped catalogue: every model has a printer name, a pin type, a driver that names
// it with its device ID, and a manual that exists.
TEST(ShippedCatalogue, EveryModelIsInstallableAndHasItsManual) {
  CInstallInfo info(kp_test::ShippedData());
  std::vector<std::string> series;
  ASSERT_TRUE(info.GetSeriesList(&series));
  int models = 0;
  bool lm = false, pins9 = false, pins24 = false;
  for (const std::string& s : series) {
    std::vector<std::string> list;
    ASSERT_TRUE(info.GetModelList(s, &list)) << s;
    for (const std::string& m : list) {
      ++models;
      std::string name;
      ASSERT_TRUE(info.GetPrinterName(m, &name)) << m;
      info.printerName = name;
      const int pins = info.GetPinType(name);
      ASSERT_NE(pins, installer::kPinNone) << name;
      pins9 |= pins == installer::kPin9;
      pins24 |= pins == installer::kPin24;
      lm |= installer::IsRenamedPrinter(name);
      info.BuildInfPath();
      std::string driver, id;
      ASSERT_TRUE(info.ReadHardwareId(name, &driver, &id)) << name;
      // substr(7) drops the maker's name and its blank, so "Norvik LM-7614" leaves "LM-7614".
      // rfind with position 0 tests that the ID starts with this text; further fields may follow.
      EXPECT_EQ(id.rfind("MFG:Norvik;MDL:" + name.substr(7) + ";", 0), 0u) << id;
      std::string manual;
      ASSERT_TRUE(info.BuildManualPath(m, &manual));
      // BuildManualPath also returns true for its fallback, so the file on disk is checked
      // separately.
      EXPECT_TRUE(std::filesystem::is_regular_file(manual)) << manual;
    }
  }
  // Loops over a nearly empty catalogue would pass without checking much; the minimum count and
  // the three flags rule that out.
  EXPECT_GE(models, 8);
  EXPECT_TRUE(lm && pins9 && pins24);
}

}  // namespace
