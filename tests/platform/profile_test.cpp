// The profile reader: the private-profile rules the installer's catalogue is written for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/profile.h"
#include "platform/text.h"

namespace {

using plat::ProfileFile;

// These tests feed profile text to a ProfileFile, from memory or from disk, and look at it through
// ReadString for one value and ReadSection for whole lines. Both lookups take a buffer size in
// characters and return a reported length, so much of the checking is about what is reported when
// the text does not fit. Load hands back a parsed profile by value, which most tests keep const,
// while the failure test loads over a filled one.
ProfileFile Load(std::string_view bytes) {
  ProfileFile p;
  p.LoadBytes(bytes);
  return p;
}

// Emits the low byte of each UTF-16 unit first, as the leading FF FE mark announces: '[' becomes
// 5B 00. A character outside the basic plane would come out as two units, each swapped on its own.
std::string Utf16LeWithMark(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  for (char16_t c : plat::Utf8ToUtf16(utf8)) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(Profile, SectionsAndKeysIgnoreCaseLinesAreTrimmedCommentsAndBlanksSkipped) {
  const ProfileFile p = Load(
      "stray=before any section\r\n"
      "; a comment\n"
      "  [ Printer_Series ]  \n"
      "\n"
      "   LM series   \n"
      "; another comment\n"
      "NX series\n"
      "[PRINTER_NAME]\n"
      " Model A = Norvik A \n"
      "Quoted=\"  spaced  \"\n"
      "Single='x'\n"
      "Half=\"open\n");
  std::vector<std::string> lines;
  EXPECT_EQ(p.ReadSection("printer_series", 2048, &lines), 20u);  // "LM series" + "NX series", each with its end
  EXPECT_EQ(lines, (std::vector<std::string>{"LM series", "NX series"}));
  lines.clear();
  p.ReadSection("PRINTER_NAME", 2048, &lines);
  EXPECT_EQ(lines.front(), "Model A=Norvik A") << "a key line comes back whole, blanks around = dropped";

  std::string v;
  // The 8 is the length of "Norvik A" without a terminator, whereas ReadSection counts the end of
  // each line too.
  EXPECT_EQ(p.ReadString("printer_name", "MODEL a", 260, &v), 8u);
  EXPECT_EQ(v, "Norvik A");
  p.ReadString("PRINTER_NAME", "Quoted", 260, &v);
  EXPECT_EQ(v, "  spaced  ");
  p.ReadString("PRINTER_NAME", "Single", 260, &v);
  EXPECT_EQ(v, "x");
  // Quotes are removed only as a pair. This value has no closing quote, so the opening one stays
  // part of it.
  p.ReadString("PRINTER_NAME", "Half", 260, &v);
  EXPECT_EQ(v, "\"open");
  EXPECT_EQ(p.ReadString("PRINTER_NAME", "missing", 260, &v), 0u);
  EXPECT_EQ(v, "");
  EXPECT_EQ(p.ReadSection("nowhere", 2048, &lines), 0u);
}

TEST(Profile, ValuesAreCutByTheBufferAndReportTheCutLength) {
  const std::string ninetyNine(99, 'm');
  const ProfileFile p = Load("[S]\nlong=" + ninetyNine + "\nwide=澜光7614\n");
  std::string v;
  // 99 characters plus a terminator fill a buffer of 100 exactly, so nothing is cut; one less room
  // leaves 98.
  EXPECT_EQ(p.ReadString("S", "long", 100, &v), 99u);
  EXPECT_EQ(p.ReadString("S", "long", 99, &v), 98u) << "cut: buffer size minus 1";
  EXPECT_EQ(v, std::string(98, 'm'));
  // Lengths count UTF-16 characters: 澜光 are one each.
  EXPECT_EQ(p.ReadString("S", "wide", 20, &v), 6u);
  // One of the three places goes to the terminator, which leaves two. Counting UTF-8 bytes instead
  // would split the first character, as each takes three bytes there.
  EXPECT_EQ(p.ReadString("S", "wide", 3, &v), 2u);
  EXPECT_EQ(v, "澜光");
  EXPECT_EQ(p.ReadString("S", "wide", 0, &v), 0u);
}

TEST(Profile, SectionThatDoesNotFitReportsBufferSizeMinusTwo) {
  // Lines of 9 characters plus terminator: 10 each.
  auto section = [](int lines) {
    std::string s = "[S]\n";
    // Four letters plus five repeated ones make the 9 characters. The letter comes round again
    // after 26 lines, so long sections also hold equal lines, and each must still be counted.
    for (int i = 0; i < lines; ++i) s += "line" + std::string(5, static_cast<char>('a' + i % 26)) + "\n";
    return s;
  };
  // For a section that fits, the reported length is 10 per line; otherwise it is size - 2. The
  // number of lines got includes a last line that was cut: 205 lines need 2050 characters, 204 of
  // them take 2040 of the 2046 available, and the remaining 6 still give a 205th line.
  struct Case {
    int lines;
    uint32_t size;
    uint32_t reported;
    size_t got;
  };
  for (const Case& c : {Case{3, 32, 30, 3},   // 30 characters fit in 32 with the last terminator
                        Case{3, 31, 29, 3},   // the last line is cut: size - 2
                        Case{3, 30, 28, 3},
                        Case{4, 32, 30, 3},   // no room left for a fourth line
                        Case{204, 2048, 2040, 204},
                        Case{205, 2048, 2046, 205}}) {
    std::vector<std::string> lines;
    EXPECT_EQ(Load(section(c.lines)).ReadSection("S", c.size, &lines), c.reported) << c.lines << " in " << c.size;
    EXPECT_EQ(lines.size(), c.got) << c.lines << " in " << c.size;
  }
}

TEST(Profile, ReadsUtf16WithMarkUtf8AndCodePage936) {
  const std::string text = "[PRINTER_SERIES]\n澜光系列\n";
  std::string cp936;
  ASSERT_TRUE(plat::Utf8ToCp936(text, &cp936));
  // The same text in four encodings must read alike. The last two carry no mark, so the reader has
  // to tell UTF-8 from code page 936 by the bytes themselves.
  for (const std::string& bytes : {Utf16LeWithMark(text), "\xEF\xBB\xBF" + text, text, cp936}) {
    std::vector<std::string> lines;
    Load(bytes).ReadSection("PRINTER_SERIES", 2048, &lines);
    EXPECT_EQ(lines, std::vector<std::string>{"澜光系列"});
  }
}

TEST(Profile, MissingFolderOrOversizedFileReadsAsEmptyWithoutThrowing) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kp-profile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "folder.inf");
  {
    // The inner scope closes the stream, so the file has its full length on disk before it is
    // loaded.
    std::ofstream big(dir / "big.inf", std::ios::binary);
    big << "[S]\nk=v\n";
    // Writing one byte beyond the limit makes the file kMaxBytes + 2 long without writing the gap.
    // It starts with a valid section, so an empty result comes from the size and not from the
    // content.
    big.seekp(static_cast<std::streamoff>(ProfileFile::kMaxBytes) + 1);
    big << "x";
  }
  struct Case {
    std::string path;
    plat::Err err;
  };
  for (const Case& c : {Case{"/nonexistent/PrinterInfor.Inf", plat::Err::FileNotFound},
                        Case{(dir / "folder.inf").string(), plat::Err::AccessDenied},
                        Case{"/dev/zero", plat::Err::AccessDenied},
                        Case{(dir / "big.inf").string(), plat::Err::InvalidParameter}}) {
    ProfileFile p;
    // Fills the profile first, so that Empty() below shows a failed load also drops what was there
    // before.
    p.LoadBytes("[S]\nk=v\n");
    EXPECT_EQ(p.Load(c.path), c.err) << c.path;
    EXPECT_TRUE(p.Empty()) << c.path;
  }
  std::filesystem::remove_all(dir);
}

TEST(Profile, KeysAndSectionsFoundThroughTheIndexKeepFileOrder) {
  // Many keys, sections named twice and keys repeated: the first in the file wins.
  std::string text = "[Names]\n";
  for (int i = 0; i < 3000; ++i) text += "Model" + std::to_string(i) + "=Norvik " + std::to_string(i) + "\n";
  // Three kinds of repeat: model7 again in the same section in another case, Model8 again in a
  // second section of the same name, and late, which exists only in that second section and must
  // still be found.
  text += "model7=second\n[other]\nx=1\n[NAMES]\nlate=from the second section\nModel8=not this\n";
  const ProfileFile p = Load(text);
  std::string v;
  EXPECT_EQ(p.ReadString("names", "MODEL7", 260, &v), 8u);
  EXPECT_EQ(v, "Norvik 7");
  p.ReadString("Names", "Model8", 260, &v);
  EXPECT_EQ(v, "Norvik 8");
  p.ReadString("Names", "late", 260, &v);
  EXPECT_EQ(v, "from the second section");
  p.ReadString("OTHER", "X", 260, &v);
  EXPECT_EQ(v, "1");
  // The loop made Model0 to Model2999, so this is the first number without a key.
  EXPECT_EQ(p.ReadString("Names", "Model3000", 260, &v), 0u);
  std::vector<std::string> lines;
  p.ReadSection("names", 64, &lines);
  EXPECT_EQ(lines.front(), "Model0=Norvik 0") << "the first section of that name";
}

}  // namespace
