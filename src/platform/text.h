// Text conversions: UTF-16 (the component's strings), UTF-8 (everything else), and code
// page 936 (the configuration tool's Chinese texts where bytes matter).
#pragma once

#include <string>
#include <string_view>

namespace plat {

// Invalid sequences become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);
// false when the input cannot be converted (the output then holds what could be).
bool Cp936ToUtf8(std::string_view in, std::string* out);
bool Utf8ToCp936(std::string_view in, std::string* out);

// ASCII upper/lower case and case-insensitive compare (names, paths, keys).
std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace plat
