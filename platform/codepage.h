#pragma once
// Code-page conversion (the Windows MultiByteToWideChar/WideCharToMultiByte pair) over glibc
// iconv. The process's "ANSI" code page is a setting: UTF-8 by default, as on any Linux desktop;
// tests set "CP949" to feed the converters the byte strings the system was designed around.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The iconv name of the process's ANSI code page. Any thread.
std::string AnsiCodePage();
// False (and nothing changes) when iconv does not know the name.
bool SetAnsiCodePage(const std::string& name);

// Converts `in` from one code page to another. Input bytes that are not valid in the source
// code page, and characters that the target code page lacks, become '?' each. False only when
// iconv knows neither name; `out` is then empty.
bool ConvertCodePage(const char* from, const char* to, std::string_view in, std::string* out);

// The length of the longest start of `text`, at most `limit` bytes, that ends between two
// characters of the ANSI code page, so that a cut there splits no multi-byte character. A byte
// that starts no valid character counts as a character of its own.
size_t AnsiCharacterBoundary(std::string_view text, size_t limit);

}  // namespace platform
