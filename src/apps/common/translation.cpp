/*
 * Turns the program's Chinese texts into English through a message catalogue file and decides
 * which of the two languages applies. Language, program name, folder and loaded catalogue share
 * one State under one mutex; a setter that changes something only marks the catalogue stale, and
 * the next Tr in English finds and loads it. Load hands the file's usable entries to Add, which
 * keeps plain texts apart from templates with placeholders. Find tries the plain texts first, then
 * matches the templates and fills the captured parts into the translation.
 */
#include "apps/common/translation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "apps/common/program_world.h"
#include "kp_install_dirs.h"
#include "platform/mutex.h"

namespace apps {

namespace {

// "zh_CN.UTF-8" gives "zh"; without a separator end is npos and the whole name is returned.
std::string_view LanguageCode(std::string_view locale) {
  const size_t end = locale.find_first_of("_.@");
  return locale.substr(0, end);
}

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The placeholder at text[i] ("%1" ... "%9"), or 0.
int PlaceholderAt(std::string_view text, size_t i) {
  // Only one digit counts: "%10" is placeholder 1 followed by a "0".
  if (i + 1 < text.size() && text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9') return text[i + 1] - '0';
  return 0;
}

// Matches `text` against pieces[k..] with the captures so far; backtracks over where each
// placeholder ends.
bool MatchFrom(const std::vector<std::string>& pieces, size_t k, std::string_view text,
               std::vector<std::string_view>* captures) {
  // The caller has already removed pieces[0], so k starts at 1 and capture k - 1 is the text
  // between pieces k - 1 and k. The captures are views into the text and live no longer than it
  // does.
  const std::string& piece = pieces[k];
  if (k + 1 == pieces.size()) {
    // The last piece ends the text.
    if (text.size() < piece.size() || text.substr(text.size() - piece.size()) != piece) return false;
    captures->back() = text.substr(0, text.size() - piece.size());
    return true;
  }
  // The shortest capture is tried first. Between two adjacent placeholders the piece is empty and
  // matches at once, so the first one captures nothing.
  for (size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) {
    captures->at(k - 1) = text.substr(0, at);
    if (MatchFrom(pieces, k + 1, text.substr(at + piece.size()), captures)) return true;
  }
  return false;
}

uint32_t Word(const std::string& data, size_t at, bool swap) {
  uint32_t v = 0;
  // Copied because the offset may not be aligned for a uint32_t; the caller makes sure that four
  // bytes are there.
  std::memcpy(&v, data.data() + at, 4);
  if (swap) v = __builtin_bswap32(v);
  return v;
}

struct State {
  plat::Mutex mutex;
  bool languageSet KP_GUARDED_BY(mutex) = false;
  Language language KP_GUARDED_BY(mutex) = Language::Chinese;
  std::string program KP_GUARDED_BY(mutex);
  std::string folder KP_GUARDED_BY(mutex);
  // The catalogue for (program, language), loaded at first use.
  bool loaded KP_GUARDED_BY(mutex) = false;
  std::unique_ptr<Catalogue> catalogue KP_GUARDED_BY(mutex);
};

State& state() {
  static State s;
  return s;
}

}  // namespace

Language LanguageOfLocale(std::string_view locale) {
  // Every code other than "en" means Chinese, "C" and "fr" included.
  return LanguageCode(locale) == "en" ? Language::English : Language::Chinese;
}

bool ParseLanguage(std::string_view text, Language* out) {
  const std::string_view code = LanguageCode(text);
  if (code != "en" && code != "zh") return false;
  *out = code == "en" ? Language::English : Language::Chinese;
  return true;
}

Language LanguageFromEnvironment() {
  const char* locale = NonEmptyEnv("LC_ALL");
  if (!locale) locale = NonEmptyEnv("LC_MESSAGES");
  if (!locale) locale = NonEmptyEnv("LANG");
  const std::string_view name = locale ? locale : "C";
  // A plain locale switches LANGUAGE off: LANG=C with LANGUAGE=en stays Chinese, while
  // LANG=zh_CN.UTF-8 with LANGUAGE=en:zh gives English.
  const bool plain = name == "C" || name == "POSIX" || name.starts_with("C.");
  if (const char* list = NonEmptyEnv("LANGUAGE"); list && !plain) {
    const std::string_view first(list, std::strcspn(list, ":"));
    if (!first.empty()) return LanguageOfLocale(first);
  }
  return LanguageOfLocale(name);
}

bool Catalogue::Load(const std::string& path, std::string* error) {
  exact_.clear();
  templates_.clear();
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    exact_.clear();
    templates_.clear();
    return false;
  };
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("cannot be read");
  const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (data.size() < 28) return fail("not a message catalogue");
  bool swap = false;
  // The same word read in reverse shows a file of the other byte order, whose numbers must all be
  // swapped.
  if (Word(data, 0, false) != 0x950412deU) {
    if (Word(data, 0, true) != 0x950412deU) return fail("not a message catalogue");
    swap = true;
  }
  const uint32_t count = Word(data, 8, swap);
  // Held in 64 bits so that the sums below cannot wrap: a count of 0x20000000 times 8 would be 0
  // in 32 bits.
  const uint64_t keys = Word(data, 12, swap), values = Word(data, 16, swap);
  if (keys + uint64_t{count} * 8 > data.size() || values + uint64_t{count} * 8 > data.size())
    return fail("damaged: its tables lie outside the file");
  auto text = [&](uint64_t table, uint32_t i, std::string* out) {
    const uint64_t len = Word(data, table + 8 * i, swap), at = Word(data, table + 8 * i + 4, swap);
    // A text may end exactly at the end of the file: of 100 bytes, 90 + 10 passes and 90 + 11 does
    // not.
    if (at + len >= data.size() + 1) return false;
    *out = data.substr(at, len);
    return true;
  };
  for (uint32_t i = 0; i < count; ++i) {
    std::string key, value;
    if (!text(keys, i, &key) || !text(values, i, &value)) return fail("damaged: a text lies outside the file");
    // The header (empty key), plural forms (a NUL inside) and untranslated entries give
    // nothing to show.
    if (key.empty() || value.empty() || key.find('\0') != std::string::npos) continue;
    Add(std::move(key), std::move(value));
  }
  return true;
}

void Catalogue::Add(std::string key, std::string translation) {
  // "Sheet %1 of %2" becomes the pieces "Sheet ", " of " and "", the placeholders 1 and 2, and a
  // fixedLength of 10. There is always one piece more than placeholders, which MatchFrom relies
  // on.
  Template t;
  std::string piece;
  for (size_t i = 0; i < key.size(); ++i) {
    if (const int slot = PlaceholderAt(key, i)) {
      t.pieces.push_back(std::move(piece));
      piece.clear();
      t.placeholders.push_back(slot);
      ++i;
    } else {
      piece += key[i];
    }
  }
  if (t.placeholders.empty()) {
    exact_[std::move(key)] = std::move(translation);
    return;
  }
  t.pieces.push_back(std::move(piece));
  for (const std::string& p : t.pieces) t.fixedLength += p.size();
  t.key = std::move(key);
  t.translation = std::move(translation);
  // The longest fixed text first: the most particular form of a text wins.
  auto at = std::upper_bound(templates_.begin(), templates_.end(), t.fixedLength,
                             [](size_t n, const Template& o) { return n > o.fixedLength; });
  // Among templates of equal length the one added first stays in front and wins.
  templates_.insert(at, std::move(t));
}

std::optional<std::string> Catalogue::Find(std::string_view text) const {
  if (auto it = exact_.find(text); it != exact_.end()) return it->second;
  for (const Template& t : templates_) {
    // A key made of placeholders alone would match every text, so it is passed over.
    if (t.fixedLength == 0 || text.size() < t.fixedLength) continue;
    if (!text.starts_with(t.pieces.front())) continue;
    std::vector<std::string_view> captures(t.placeholders.size());
    if (!MatchFrom(t.pieces, 1, text.substr(t.pieces.front().size()), &captures)) continue;
    std::string out;
    // The translation may reorder or repeat placeholders: with "%2 sheets, now %1", the text
    // "Sheet 3 of 12" becomes "12 sheets, now 3". A number that the key lacks adds nothing.
    for (size_t i = 0; i < t.translation.size(); ++i) {
      const int slot = PlaceholderAt(t.translation, i);
      if (!slot) {
        out += t.translation[i];
        continue;
      }
      for (size_t k = 0; k < t.placeholders.size(); ++k) {
        if (t.placeholders[k] == slot) {
          out += captures[k];
          break;
        }
      }
      ++i;
    }
    return out;
  }
  return std::nullopt;
}

std::string Catalogue::Translate(std::string_view text) const {
  if (auto t = Find(text)) return *t;
  return std::string(text);
}

std::vector<std::pair<std::string, std::string>> Catalogue::Entries() const {
  std::vector<std::pair<std::string, std::string>> out(exact_.begin(), exact_.end());
  for (const Template& t : templates_) out.emplace_back(t.key, t.translation);
  return out;
}

Language CurrentLanguage() {
  State& s = state();
  plat::MutexLock lock(s.mutex);
  // The environment is read once at most, and not at all if SetLanguage came first.
  if (!s.languageSet) {
    s.language = LanguageFromEnvironment();
    s.languageSet = true;
  }
  return s.language;
}

void SetLanguage(Language language) {
  State& s = state();
  plat::MutexLock lock(s.mutex);
  // languageSet must be tested too: language starts as Chinese, and an early SetLanguage(Chinese)
  // would otherwise return unrecorded and let the environment decide later.
  if (s.languageSet && s.language == language) return;
  s.language = language;
  s.languageSet = true;
  s.loaded = false;
}

void SetProgramCatalogue(const std::string& program) {
  State& s = state();
  plat::MutexLock lock(s.mutex);
  if (s.program == program) return;
  s.program = program;
  s.loaded = false;
}

void SetCatalogueFolder(const std::string& folder) {
  State& s = state();
  plat::MutexLock lock(s.mutex);
  s.folder = folder;
  s.loaded = false;
}

namespace {

// Takes the folder as a parameter and no lock, because Tr calls it with the mutex held. The first
// readable file wins; an empty result means none was found.
std::string FindCatalogueIn(const std::string& folder, const std::string& program, Language language) {
  const std::string name = std::string(language == Language::English ? "en" : "zh_CN") + "/LC_MESSAGES/" + program + ".mo";
  const std::string exe = ProgramFileFolder();
  for (const std::string& dir : {folder, exe + "/locale", exe + "/" KP_BIN_TO_LOCALE}) {
    if (dir.empty()) continue;
    const std::string path = dir + "/" + name;
    if (std::ifstream(path).good()) return path;
  }
  return {};
}

}  // namespace

std::string FindCatalogue(const std::string& program, Language language) {
  std::string folder;
  {
    State& s = state();
    plat::MutexLock lock(s.mutex);
    folder = s.folder;
  }
  return FindCatalogueIn(folder, program, language);
}

std::string Tr(std::string_view text) {
  // CurrentLanguage locks the same mutex, so it has to be called before the lock below is taken.
  const Language language = CurrentLanguage();
  // Chinese is the texts' own language.
  if (language == Language::Chinese) return std::string(text);
  State& s = state();
  plat::MutexLock lock(s.mutex);
  if (!s.loaded) {
    // Set before the search, so a missing catalogue is not looked for again with each text; the
    // empty one then returns texts unchanged.
    s.loaded = true;
    s.catalogue = std::make_unique<Catalogue>();
    if (!s.program.empty()) {
      const std::string path = FindCatalogueIn(s.folder, s.program, language);
      // Without its catalogue the program still works, in its own texts.
      if (!path.empty()) s.catalogue->Load(path);
    }
  }
  // Still under the lock, since another thread's Tr may replace the catalogue after a setter.
  return s.catalogue->Translate(text);
}

}  // namespace apps
