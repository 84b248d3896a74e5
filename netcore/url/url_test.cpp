/*
 * Tests the URI codec, the ANSI and UTF-8 converters, ParseUrl, and the request target that
 * ParseQueryString and BuildRequestTarget form together. Table-driven cases feed each function and
 * compare the results byte for byte. The codec is driven in two calls: one with a null buffer that
 * only reports the length, then one that writes. Tests that touch code pages switch the ANSI code
 * page to CP949 for their scope, so their expected bytes hold only under that setting.
 */
#include "url/url.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codepage_test_support.h"
#include "url/uri_codec.h"

namespace {

std::string Str(const tvCString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

struct CodecCase {
  std::string in;
  bool ok;
  std::string out;
};

// The length is seeded with 12345 so that a refused text can be shown to leave it untouched. The
// first call passes a null buffer and only fills in the length.
std::string RunCodec(bool encode, const std::string& in, bool* ok) {
  utCUriCodec codec;
  uint32_t length = 12345;
  tvResult r = encode ? codec.Encode(in.c_str(), nullptr, &length) : codec.Decode(in.c_str(), nullptr, &length);
  *ok = !tvFailed(r);
  if (!*ok) {
    EXPECT_EQ(r, UT_FAIL);
    EXPECT_EQ(length, 12345u) << "a refused text must leave the length alone";
    return "";
  }
  EXPECT_EQ(r, UT_OK);
  // The buffer is one byte longer than reported and filled with 'X'. Checking out[length]
  // afterwards proves the codec writes its terminating zero within length + 1 bytes.
  std::string out(length + 1, 'X');
  r = encode ? codec.Encode(in.c_str(), out.data(), &length) : codec.Decode(in.c_str(), out.data(), &length);
  EXPECT_EQ(r, UT_OK);
  EXPECT_EQ(out[length], '\0');
  out.resize(length);
  return out;
}

TEST(UriCodecTest, EncodeTable) {
  const CodecCase cases[] = {
      {"a b~/", true, "a%20b%7E%2F"},
      {"\xB0", true, "%B0"},
      {"*+-.@_", true, "*+-.@_"},
      {"AZaz09", true, "AZaz09"},
      {"?&=%:!#", true, "%3F%26%3D%25%3A%21%23"},
      {"\x01\x7F\xFF", true, "%01%7F%FF"},
      {"", false, ""},
  };
  // The empty input is the only refused case, and it is refused in both directions.
  for (const CodecCase& c : cases) {
    bool ok = false;
    std::string out = RunCodec(true, c.in, &ok);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(UriCodecTest, DecodeTable) {
  const CodecCase cases[] = {
      {"%41%4a%zz%4", true, "AJ%zz%4"},
      {"a+b", true, "a+b"},
      {"%41", true, "A"},
      {"%", true, "%"},   // shorter than the loop's window: must not wrap
      {"ab", true, "ab"},
      {"x%2", true, "x%2"},
      {"%e2%82%ac", true, "\xE2\x82\xAC"},
      {"%%41", true, "%A"},
      {"", false, ""},
  };
  for (const CodecCase& c : cases) {
    bool ok = false;
    std::string out = RunCodec(false, c.in, &ok);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(UriCodecTest, InPlaceHelpers) {
  tvCString s("a b");
  UriEncodeInPlace(s);
  EXPECT_EQ(Str(s), "a%20b");
  UriDecodeInPlace(s);
  EXPECT_EQ(Str(s), "a b");
  tvCString empty;
  UriEncodeInPlace(empty);
  UriDecodeInPlace(empty);
  EXPECT_TRUE(empty.IsEmpty());
  // Decoding "%00" writes a zero byte, and the string then ends there, so the "y" after it is
  // lost.
  tvCString nul("x%00y");
  UriDecodeInPlace(nul);
  EXPECT_EQ(Str(nul), "x");  // a decoded 0 byte ends the text
}

TEST(UriCodecTest, AnsiUtf8ConvertersFollowTheCodePageSetting) {
  platform::ScopedAnsiCodePage cp949("CP949");
  ASSERT_TRUE(cp949.ok());
  tvCString utf8, ansi;
  // The expected bytes show the CP949 pair B0 A1 as one character with the three-byte UTF-8 form
  // EA B0 80. Converting back returns the same pair.
  EXPECT_EQ(utAnsiToUtf8(tvCString("\xB0\xA1"), utf8), CP_OK);
  EXPECT_EQ(Str(utf8), "\xEA\xB0\x80");
  EXPECT_EQ(utUtf8ToAnsi(utf8, ansi), CP_OK);
  EXPECT_EQ(Str(ansi), "\xB0\xA1");
  EXPECT_EQ(utUtf8ToAnsi(tvCString("\xF0\x9F\x98\x80"), ansi), CP_OK);  // no emoji in CP949
  EXPECT_EQ(Str(ansi), "?");
}

struct UrlCase {
  const char* url;
  bool ok;
  uint32_t scheme;
  const char* host;
  uint16_t port;
  const char* path;
  const char* target;
};

TEST(ParseUrlTest, Table) {
  // The expected ports follow from the parse: 80 for http and 443 for https when none is given, 0
  // for "abc", and 70000 cut to 16 bits, 70000 - 65536 = 4464. Empty path segments vanish from the
  // target, so "//a//b/" goes out as "/a/b".
  const UrlCase cases[] = {
      {"HTTPS://Example:8443/A b/c.txt", true, 3, "Example", 8443, "/A b/c.txt", "/A%20b/c.txt"},
      {"http://h", true, 1, "h", 80, "", "/"},
      {"http://h/", true, 1, "h", 80, "/", "/"},
      {"http://h//", true, 1, "h", 80, "//", "/"},
      {"https://h//a//b/", true, 3, "h", 443, "//a//b/", "/a/b"},
      {"http://h:abc/x", true, 1, "h", 0, "/x", "/x"},
      {"http://h:70000/x", true, 1, "h", 4464, "/x", "/x"},
      {"http://:81/x", true, 1, "", 81, "/x", "/x"},
      {"hTtP://h/a#frag ment", true, 1, "h", 80, "/a#frag ment", "/a%23frag%20ment"},
      {"http://h/%41", true, 1, "h", 80, "/%41", "/%2541"},  // an encoded path is encoded again
      {"ftp://h/x", false, 0, "", 0, "", ""},
      {"h/x", false, 0, "", 0, "", ""},
      {"http://", false, 0, "", 0, "", ""},
      {"https:/h", false, 0, "", 0, "", ""},
  };
  for (const UrlCase& c : cases) {
    // Outputs are seeded with "keep" and 9 so that a failed parse can be shown to leave them
    // unchanged.
    tvCString host("keep"), path("keep");
    uint16_t port = 7;
    uint32_t scheme = 9;
    ASSERT_EQ(ParseUrl(c.url, host, path, port, scheme), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(Str(host), "keep") << c.url;
      EXPECT_EQ(scheme, 9u) << c.url;
      continue;
    }
    EXPECT_EQ(scheme, c.scheme) << c.url;
    EXPECT_EQ(Str(host), c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(Str(path), c.path) << c.url;
    tvCString bare;
    nwQueryList query;
    // The parsed path still carries any query and fragment, so it is split first and the target is
    // rebuilt from both parts.
    ParseQueryString(path, bare, query);
    EXPECT_EQ(Str(BuildRequestTarget(bare, query)), c.target) << c.url;
  }
  tvCString host, path;
  uint16_t port = 0;
  uint32_t scheme = 0;
  EXPECT_FALSE(ParseUrl(nullptr, host, path, port, scheme));
}

struct TargetCase {
  const char* path_with_query;
  const char* path;
  const char* target;
};

TEST(RequestTargetTest, QueriesAreMergedEncodedAgainAndPiecesWithoutEqualsDropped) {
  const TargetCase cases[] = {
      {"/f.php?a=1&b=x y&A=3&c&d=", "/f.php", "/f.php?a=3&b=x%20y&d="},
      {"/q?u=a%20b", "/q", "/q?u=a%2520b"},
      {"/f?a=1", "/f", "/f?a=1"},
      {"/f?=v&k==x", "/f", "/f?=v&k=%3Dx"},
      {"/f?&&", "/f", "/f"},
      {"/f?a=1#top", "/f", "/f?a=1%23top"},  // the fragment is sent, encoded
      {"?a=b", "", "/?a=b"},
      {"/plain", "/plain", "/plain"},
  };
  for (const TargetCase& c : cases) {
    tvCString path;
    nwQueryList query;
    ParseQueryString(c.path_with_query, path, query);
    EXPECT_EQ(Str(path), c.path) << c.path_with_query;
    EXPECT_EQ(Str(BuildRequestTarget(path, query)), c.target) << c.path_with_query;
  }
}

TEST(RequestTargetTest, AnsiPathIsSentAsUtf8) {
  platform::ScopedAnsiCodePage cp949("CP949");
  ASSERT_TRUE(cp949.ok());
  nwQueryList query;
  // The path is converted from CP949 to UTF-8 before it is percent-encoded.
  EXPECT_EQ(Str(BuildRequestTarget(tvCString("/\xB0\xA1"), query)), "/%EA%B0%80");
  // Query bytes go out as they are, without conversion.
  query.push_back({tvCString("k"), tvCString("\xB0\xA1")});
  EXPECT_EQ(Str(BuildRequestTarget(tvCString("/"), query)), "/?k=%B0%A1");
}

}  // namespace
