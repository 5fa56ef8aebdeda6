// The programs' catalogues are complete: every entry has its translation (none empty or
// marked fuzzy, the same placeholders on both sides), and every Chinese text in a program's
// sources is in its catalogue, whole or as one fixed piece of an entry with placeholders.
// The configuration tool's catalogue says what its message table says in English.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "apps/common/translation.h"
#include "configtool/messages.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = KP_SOURCE_DIR;

struct Entry {
  std::string key, translation;
  bool fuzzy = false;
  int line = 0;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A C string's contents from `text` at the opening quote `i`; `i` ends after the closing one.
std::string Unquote(const std::string& text, size_t& i) {
  std::string out;
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char e = text[++i];
    out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
  }
  ++i;
  return out;
}

// The entries of a .po file (the header left out).
std::vector<Entry> ReadPo(const fs::path& p) {
  std::vector<Entry> out;
  Entry cur;
  std::string* field = nullptr;
  bool fuzzy = false;
  int lineNo = 0;
  std::ifstream f(p);
  for (std::string line; std::getline(f, line);) {
    ++lineNo;
    if (line.starts_with("#,") && line.find("fuzzy") != std::string::npos) fuzzy = true;
    if (line.starts_with("msgid ")) {
      if (!cur.key.empty()) out.push_back(cur);
      cur = Entry{};
      cur.fuzzy = fuzzy;
      cur.line = lineNo;
      fuzzy = false;
      field = &cur.key;
    } else if (line.starts_with("msgstr ")) {
      field = &cur.translation;
    } else if (!line.starts_with("\"")) {
      continue;
    }
    const size_t q = line.find('"');
    if (field && q != std::string::npos) {
      size_t i = q;
      *field += Unquote(line, i);
    }
  }
  if (!cur.key.empty()) out.push_back(cur);
  return out;
}

// The placeholders of a text: %1 ... %9 and printf's %s and %d.
std::multiset<std::string> Placeholders(const std::string& s) {
  std::multiset<std::string> out;
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '%' && ((s[i + 1] >= '1' && s[i + 1] <= '9') || s[i + 1] == 's' || s[i + 1] == 'd'))
      out.insert(s.substr(i, 2));
  }
  return out;
}

bool HasChinese(const std::string& s) {
  // UTF-8 lead bytes of U+3000..U+9FFF and of the full-width forms (U+FF00..U+FFEF).
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xE3 || (c >= 0xE4 && c <= 0xE9) || (c == 0xEF && i + 1 < s.size() &&
                                                   static_cast<unsigned char>(s[i + 1]) >= 0xBC))
      return true;
  }
  return false;
}

// The string literals of C++ source text, comments, character literals and raw strings
// (the help texts, English) left out.
std::vector<std::string> Literals(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (text[i] == '\'') {
      for (++i; i < text.size() && text[i] != '\''; i += text[i] == '\\' ? 2 : 1) {
      }
      ++i;
    } else if (text[i] == '"' && i > 0 && text[i - 1] == 'R') {
      const size_t open = text.find('(', i);
      const std::string end = ")" + text.substr(i + 1, open - i - 1) + "\"";
      i = text.find(end, open);
      if (i == std::string::npos) break;
      i += end.size();
    } else if (text[i] == '"') {
      out.push_back(Unquote(text, i));
    } else {
      ++i;
    }
  }
  return out;
}

struct Program {
  const char* name;
  std::vector<const char*> folders;
};

// Each program with the folders whose texts it shows.
const Program kPrograms[] = {
    {"prninstall", {"src/apps/prninstall", "src/installer", "src/lptdownload", "src/controls", "src/apps/common"}},
    {"fwupdate", {"src/apps/fwupdate", "src/lptdownload", "src/controls", "src/apps/common"}},
    {"pin24mode", {"src/apps/pin24mode", "src/pin24", "src/controls", "src/apps/common"}},
    {"cfgpanel", {"src/apps/cfgpanel", "src/configtool", "src/apps/common"}},
};
// Chinese texts that are names, not words to translate: the catalogue's model names and
// the fonts asked for by name.
const std::set<std::string> kNames = {"src/installer/name_table.h", "src/controls/new_static.cpp"};

TEST(Catalogues, EveryEntryIsTranslated) {
  for (const Program& p : kPrograms) {
    const fs::path po = kSource / "po" / p.name / "en.po";
    const std::vector<Entry> entries = ReadPo(po);
    EXPECT_FALSE(entries.empty()) << po;
    std::set<std::string> keys;
    for (const Entry& e : entries) {
      const std::string where = po.string() + ":" + std::to_string(e.line) + ": ";
      EXPECT_TRUE(keys.insert(e.key).second) << where << "twice: " << e.key;
      EXPECT_FALSE(e.translation.empty()) << where << "not translated: " << e.key;
      EXPECT_FALSE(e.fuzzy) << where << "unfinished (fuzzy): " << e.key;
      EXPECT_FALSE(HasChinese(e.translation)) << where << "still Chinese: " << e.translation;
      EXPECT_EQ(Placeholders(e.key), Placeholders(e.translation)) << where << e.key;
    }
  }
}

TEST(Catalogues, EveryChineseTextOfAProgramIsInItsCatalogue) {
  for (const Program& p : kPrograms) {
    apps::Catalogue catalogue;
    // The fixed pieces of the entries with placeholders: the literals a text is put
    // together from at run time.
    std::set<std::string> pieces;
    for (const Entry& e : ReadPo(kSource / "po" / p.name / "en.po")) {
      catalogue.Add(e.key, e.translation);
      std::string piece;
      bool placeholders = false;
      for (size_t i = 0; i < e.key.size(); ++i) {
        if (e.key[i] == '%' && i + 1 < e.key.size() && e.key[i + 1] >= '1' && e.key[i + 1] <= '9') {
          pieces.insert(piece);
          piece.clear();
          placeholders = true;
          ++i;
        } else {
          piece += e.key[i];
        }
      }
      if (placeholders) pieces.insert(piece);
    }
    size_t seen = 0;
    for (const char* folder : p.folders) {
      for (const auto& f : fs::recursive_directory_iterator(kSource / folder)) {
        const std::string ext = f.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        const std::string rel = fs::relative(f.path(), kSource).string();
        if (kNames.count(rel)) continue;
        for (const std::string& text : Literals(ReadFile(f.path()))) {
          if (!HasChinese(text)) continue;
          ++seen;
          // Whole, or a fixed piece of a text that is put together at run time.
          const bool found = catalogue.Find(text).has_value() || pieces.count(text);
          EXPECT_TRUE(found) << p.name << ": " << rel << ": \"" << text << "\" is not in po/" << p.name << "/en.po";
        }
      }
    }
    EXPECT_GT(seen, 0u) << p.name;
  }
}

TEST(Catalogues, TheConfigurationToolsCatalogueMatchesItsMessageTable) {
  apps::Catalogue catalogue;
  for (const Entry& e : ReadPo(kSource / "po" / "cfgpanel" / "en.po")) catalogue.Add(e.key, e.translation);
  for (int id = 0; id < configtool::kMsgCount; ++id) {
    const auto m = static_cast<configtool::MsgId>(id);
    EXPECT_EQ(catalogue.Find(configtool::MessageTextIn(m, 1)), std::string(configtool::MessageTextIn(m, 0)))
        << "message " << id;
  }
}

TEST(Catalogues, TheSourceScanSeesWhatTheCheckNeeds) {
  // Comments, character literals and raw strings are not texts; escapes are read.
  const std::string code =
      "// 注释 \"不是\"\n/* 也不是 */ const char* a = \"甲\\n\"; char c = '\"'; auto h = R\"(帮助 \"x\")\";\n"
      "f(\"乙\" \"丙\");";
  EXPECT_EQ(Literals(code), (std::vector<std::string>{"甲\n", "乙", "丙"}));
  EXPECT_TRUE(HasChinese("下一步"));
  EXPECT_TRUE(HasChinese("："));
  EXPECT_FALSE(HasChinese("Next — é"));
}

}  // namespace
