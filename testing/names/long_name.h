#pragma once
// A file name longer than a file name may be on Linux (255 bytes), with multi-byte characters
// where it is cut, for the tests of the library's and the launcher's name cut.

#include <string>

namespace trxtest {

inline std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// 300 bytes: "xx", 98 times the Hangul syllable 한 (three bytes in UTF-8), ".bin". Its first
// 255 bytes end inside a syllable.
inline const std::string kLongHangulName = "xx" + Repeat("\xED\x95\x9C", 98) + ".bin";
// The same in a URL path, percent-encoded as the library sends it.
inline const std::string kLongHangulNameEncoded = "xx" + Repeat("%ED%95%9C", 98) + ".bin";
// What is left of it on disk: its first 254 bytes, the last whole syllable included.
inline const std::string kLongHangulNameCut = "xx" + Repeat("\xED\x95\x9C", 84);
// Another name of 300 bytes, the same in its first 255 bytes, so the same once cut: 글 (three
// bytes) for the last 한.
inline const std::string kLongHangulNameTwin = "xx" + Repeat("\xED\x95\x9C", 97) + "\xEA\xB8\x80" + ".bin";

}  // namespace trxtest
