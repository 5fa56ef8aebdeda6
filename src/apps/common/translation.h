// The language a program speaks and its translation catalogue.
//
// Every program writes its own texts in Chinese; those texts are the keys of its catalogue
// (a gettext .mo file, <program>.mo), which holds their English translations. The language
// comes from the locale (LC_ALL, LC_MESSAGES, LANG; English for "en" and "en_*", Chinese for
// everything else, the C and POSIX locales included) unless --lang overrides it. Texts are
// translated where they are shown, so the libraries below keep their Chinese texts and need
// no toolkit:
//
//   std::cout << apps::Tr("未能正确获取连接打印机信息") << "\n";
//
// A catalogue key may hold the placeholders %1 ... %9 for the parts of a text that are put
// together at run time ("并口设备 %1 正被其他程序使用"); a shown text that matches such a key
// is translated with its parts in their places. What is not in the catalogue is shown as
// it is, so names, file names and the printer's own texts pass through unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace apps {

enum class Language : uint8_t { Chinese, English };

// The language a locale name asks for ("en_US.UTF-8", "zh_CN", "C", ""): English for the
// language code "en", Chinese for any other.
Language LanguageOfLocale(std::string_view locale);
// For --lang: "en" or "zh", or a locale name of those languages (en_GB, zh_TW.UTF-8).
bool ParseLanguage(std::string_view text, Language* out);
// The language of the environment's message locale: the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty; as gettext does, LANGUAGE's first entry goes before it
// unless that locale is C or POSIX.
Language LanguageFromEnvironment();

// One catalogue: Chinese keys, their translations.
class Catalogue {
 public:
  // Reads a gettext .mo file (either byte order). False, with `error` set, when it cannot be
  // read or is not one; the catalogue is then empty.
  bool Load(const std::string& path, std::string* error = nullptr);
  // Adds one entry (the tests' small catalogues).
  void Add(std::string key, std::string translation);

  // The translation of `text`: the entry for it, else the first placeholder entry that
  // matches it (the longest fixed text first), else nothing.
  std::optional<std::string> Find(std::string_view text) const;
  // Find(text), or `text` itself.
  std::string Translate(std::string_view text) const;

  size_t size() const { return exact_.size() + templates_.size(); }
  // Every key with its translation (the .mo header excepted).
  std::vector<std::pair<std::string, std::string>> Entries() const;

 private:
  struct Template {
    std::vector<std::string> pieces;  // fixed texts: before %a, between, after %z
    std::vector<int> placeholders;    // the placeholder number after each piece but the last
    std::string key, translation;
    size_t fixedLength = 0;
  };
  std::map<std::string, std::string, std::less<>> exact_;
  std::vector<Template> templates_;
};

// The process's language: set by SetLanguage (--lang), else LanguageFromEnvironment() at
// first use.
Language CurrentLanguage();
void SetLanguage(Language language);

// The program whose catalogue Tr uses (the command line sets it from the program's name).
void SetProgramCatalogue(const std::string& program);
// Where catalogues are looked for before the places beside the program (tests).
void SetCatalogueFolder(const std::string& folder);
// The catalogue file of `program` in `language`, or "" when none is found: in
// <folder>/<lang>/LC_MESSAGES/<program>.mo under the folder set above, "locale" beside the
// program (the build tree) and the installed locale folder.
std::string FindCatalogue(const std::string& program, Language language);

// `text` in the current language.
std::string Tr(std::string_view text);

}  // namespace apps
