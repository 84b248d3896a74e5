/*
 * Percent-encodes and decodes byte strings in two calls, the first sizing the result and the
 * second writing it; the in-place helpers wrap both calls. The ANSI and UTF-8 converters hand off
 * to the platform code-page conversion.
 */
#include "url/uri_codec.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/codepage.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The bytes that go out as they are; everything else is percent-encoded.
constexpr bool IsKept(unsigned char b) {
  // Bytes outside this set, such as a space or the UTF-8 pair 0xC3 0xA9, take three characters
  // each: %20 and %C3%A9.
  return b == '*' || b == '+' || b == '-' || b == '.' || b == '@' || b == '_' || (b >= '0' && b <= '9') ||
         (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

int HexValue(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  return -1;
}

using CodecCall = tvResult (utCUriCodec::*)(const char*, char*, uint32_t*);

void RunInPlace(tvCString& text, CodecCall call) {
  utCUriCodec codec;
  uint32_t length = 0;
  // A failed sizing call on an empty text returns before anything changes, which keeps an empty
  // string empty.
  if (tvFailed((codec.*call)(text.GetBuffer(), nullptr, &length))) return;
  // One byte over length, for the NUL that the second call writes.
  std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
  if (tvFailed((codec.*call)(text.GetBuffer(), buffer.data(), &length))) return;
  text = buffer.data();
}

tvResult Convert(const char* from, const char* to, const tvCString& source, tvCString& out) {
  std::string converted;
  platform::ConvertCodePage(from, to, std::string_view(source.GetBuffer(), source.GetLength()), &converted);
  out = converted.c_str();
  return CP_OK;
}

}  // namespace

tvResult utCUriCodec::Encode(const char* text, char* out, uint32_t* outLength) {
  if (text == nullptr || text[0] == '\0') return UT_FAIL;
  const size_t n = std::strlen(text);
  uint32_t length = 0;
  for (size_t i = 0; i < n; ++i) length += IsKept(static_cast<unsigned char>(text[i])) ? 1 : 3;
  *outLength = length;
  if (out == nullptr) return UT_OK;
  char* w = out;
  // The second pass writes exactly the length counted by the first, then a NUL; a byte like 0x2F
  // becomes '%', '2', 'F', high nibble first in upper case.
  for (size_t i = 0; i < n; ++i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (IsKept(b)) {
      *w++ = static_cast<char>(b);
    } else {
      *w++ = '%';
      *w++ = kHexDigits[b >> 4];
      *w++ = kHexDigits[b & 15];
    }
  }
  *w = '\0';
  return UT_OK;
}

tvResult utCUriCodec::Decode(const char* text, char* out, uint32_t* outLength) {
  if (text == nullptr || text[0] == '\0') return UT_FAIL;
  const size_t n = std::strlen(text);
  uint32_t length = 0;
  size_t i = 0;
  // i + 2 < n, not i < n - 2: the latter wraps for texts shorter than two bytes.
  while (i + 2 < n) {
    int hi = HexValue(static_cast<unsigned char>(text[i + 1]));
    int lo = HexValue(static_cast<unsigned char>(text[i + 2]));
    // Only a '%' followed by two hex digits of either case decodes, e.g. "%2f" gives 2*16+15 = 47.
    // A lone '%' or "%zz" passes through as is, and '+' stays '+'.
    if (text[i] == '%' && hi >= 0 && lo >= 0) {
      if (out) out[length] = static_cast<char>(hi * 16 + lo);
      i += 3;
    } else {
      if (out) out[length] = text[i];
      ++i;
    }
    ++length;
  }
  // The last one or two bytes cannot start an escape and are copied unchanged, so "a%2" stays
  // "a%2".
  for (; i < n; ++i) {
    if (out) out[length] = text[i];
    ++length;
  }
  *outLength = length;
  if (out) out[length] = '\0';
  return UT_OK;
}

void UriEncodeInPlace(tvCString& text) { RunInPlace(text, &utCUriCodec::Encode); }
void UriDecodeInPlace(tvCString& text) { RunInPlace(text, &utCUriCodec::Decode); }

tvResult utAnsiToUtf8(const tvCString& source, tvCString& out) {
  return Convert(platform::AnsiCodePage().c_str(), "UTF-8", source, out);
}

tvResult utUtf8ToAnsi(const tvCString& source, tvCString& out) {
  return Convert("UTF-8", platform::AnsiCodePage().c_str(), source, out);
}
