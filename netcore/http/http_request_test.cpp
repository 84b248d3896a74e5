/*
 * Checks the request text byte for byte against expected texts. Also checks the prefix matching of
 * the pending list, the build-once rule and the unknown builder type. Every request goes through
 * nwCHttpRequest, so each entry passes the pending list before it reaches the builder.
 */
#include "http/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Headers = std::vector<std::pair<const char*, const char*>>;

// The expected Referer line, built from the same build setting that the builder uses as its
// default.
std::string Referer() { return std::string("Referer: ") + nwHttpReferrerAddress() + "\r\n"; }

// Sets the pairs in order, builds a GET once and returns the text with its exact length.
std::string Build(const Headers& headers) {
  nwCHttpRequest request;
  for (const auto& [name, value] : headers) request.SetHeader(name, value);
  tvCString text;
  request.Build(kHttpRequestGET, text);
  return std::string(text.GetBuffer(), text.GetLength());
}

struct GoldenCase {
  const char* what;
  Headers headers;
  std::string want;
};

TEST(HttpRequestTest, GoldenRequestTexts) {
  // The four defaulted headers that every case expects, in the builder's fixed order, right after
  // the request line.
  const std::string fixed_head = "Accept: */*\r\n" + Referer() + "Accept-Language: ko\r\nUser-Agent: VaxelClient\r\n";
  // The cases show that Range and Host come after the fixed four in whatever order they were set.
  // In the query, A=3 replaces a=1 in its place, c without '=' is dropped and d= stays. An
  // existing '%' becomes %25, empty path segments go and '#' is encoded. Only the exact name
  // "Cookie" escapes encoding.
  const GoldenCase cases[] = {
      {"plain download with range",
       {{"Host", "cdn.example"}, {"Range", "bytes=0-"}, {"GET", "/dir/a b.bin"}},
       "GET /dir/a%20b.bin HTTP/1.1\r\n" + fixed_head +
           "Range: bytes=0-\r\nHost: cdn.example\r\nConnection: Keep-Alive\r\n\r\n"},
      {"only host and path: six header lines",
       {{"Host", "h"}, {"GET", "/x"}},
       "GET /x HTTP/1.1\r\n" + fixed_head + "Host: h\r\nConnection: Keep-Alive\r\n\r\n"},
      {"no path item", {{"Host", "h"}}, "GET / HTTP/1.1\r\n" + fixed_head + "Host: h\r\nConnection: Keep-Alive\r\n\r\n"},
      {"range from an offset",
       {{"Range", "bytes=1048576-"}, {"Host", "h"}, {"GET", "/f"}},
       "GET /f HTTP/1.1\r\n" + fixed_head + "Range: bytes=1048576-\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n"},
      {"query kept in the target, path item cut",
       {{"GET", "/f?a=1&b=x y&A=3&c&d="}, {"Host", "h"}},
       "GET /f?a=3&b=x%20y&d= HTTP/1.1\r\n" + fixed_head + "Host: h\r\nConnection: Keep-Alive\r\n\r\n"},
      {"already-encoded path and query are encoded again",
       {{"GET", "/%41/q?u=a%20b"}, {"Host", "h"}},
       "GET /%2541/q?u=a%2520b HTTP/1.1\r\n" + fixed_head + "Host: h\r\nConnection: Keep-Alive\r\n\r\n"},
      {"empty and trailing segments removed, fragment encoded",
       {{"GET", "//a//b/#x"}, {"Host", "h"}},
       "GET /a/b/%23x HTTP/1.1\r\n" + fixed_head + "Host: h\r\nConnection: Keep-Alive\r\n\r\n"},
      {"caller accept in lower case takes the fixed place, unencoded",
       {{"accept", "text/html"}, {"Host", "h"}, {"GET", "/"}},
       "GET / HTTP/1.1\r\nAccept: text/html\r\n" + Referer() +
           "Accept-Language: ko\r\nUser-Agent: VaxelClient\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n"},
      {"other headers after Connection, encoded except Cookie",
       {{"Host", "h"}, {"X-Note", "a b"}, {"Cookie", "k=v; s=t"}},
       "GET / HTTP/1.1\r\n" + fixed_head + "Host: h\r\nConnection: Keep-Alive\r\nX-Note: a%20b\r\nCookie: k=v; s=t\r\n\r\n"},
      {"cookie in lower case is encoded like any other header",
       {{"cookie", "k=v; s=t"}},
       "GET / HTTP/1.1\r\n" + fixed_head + "Connection: Keep-Alive\r\ncookie: k%3Dv%3B%20s%3Dt\r\n\r\n"},
      {"caller connection replaces the default",
       {{"Connection", "close"}},
       "GET / HTTP/1.1\r\n" + fixed_head + "Connection: close\r\n\r\n"},
  };
  for (const GoldenCase& c : cases) EXPECT_EQ(Build(c.headers), c.want) << c.what;
}

TEST(HttpRequestTest, PendingEntriesMatchByPrefixOfTheGivenName) {
  // "Ran" replaces the value of "Range": the pending list matches the given name as a prefix.
  std::string text = Build({{"Range", "bytes=1-"}, {"Range", "bytes=2-"}, {"Ran", "bytes=3-"}});
  // The last value set under a prefix of the name wins, and the line keeps the first name set,
  // "Range".
  EXPECT_NE(text.find("Range: bytes=3-\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("bytes=1-"), std::string::npos);
  EXPECT_EQ(text.find("Ran:"), std::string::npos);
}

TEST(HttpRequestTest, BuildsOnceAndLaterEntriesReachTheBuilder) {
  nwCHttpRequest request;
  request.SetHeader("GET", "/a");
  tvCString first, second;
  request.Build(kHttpRequestGET, first);
  EXPECT_FALSE(first.IsEmpty());
  request.SetHeader("X-Late", "v");  // goes to the builder; no new text comes of it
  request.Build(kHttpRequestGET, second);
  // The second Build leaves its text empty even though an entry was added in between.
  EXPECT_TRUE(second.IsEmpty());
}

TEST(HttpRequestTest, UnknownBuilderTypeBuildsNothing) {
  // Only type 1 has a builder; type 2 gets none, and Build then writes nothing.
  EXPECT_EQ(CreateHttpHeaderBuilder(2), nullptr);
  nwCHttpRequest request;
  tvCString text;
  request.Build(2, text);
  EXPECT_TRUE(text.IsEmpty());
}

}  // namespace
