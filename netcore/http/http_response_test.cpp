/*
 * Tests the head-end search and the response parser. Covers resuming the search across deliveries,
 * splitting lines into entries, whole-name lookups, edge cases of the status code and
 * Content-Length, transfer codings, repeated headers and re-parsing. Each parse starts from a
 * std::string passed with its full size, so embedded 0 bytes reach the parser.
 */
#include "http/http_response.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies a tvCString by its stored length.
std::string Str(const tvCString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

nwCHttpResponse Parse(const std::string& head) {
  nwCHttpResponse response;
  response.Parse(reinterpret_cast<const uint8_t*>(head.data()), static_cast<uint32_t>(head.size()));
  return response;
}

// Calls nwHttpFindHeaderEnd with the caller's resume position, which the search may move.
uint32_t FindEnd(const std::string& bytes, uint32_t* from) {
  return nwHttpFindHeaderEnd(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), from);
}

// Only CR LF CR LF ends a head. Bare LF pairs do not, three bytes are too few, and with two ends
// present the first wins (5).
TEST(HttpResponseTest, FindHeaderEndTable) {
  struct Case {
    std::string bytes;
    uint32_t want;
  } cases[] = {
      {"", 0}, {"\r\n\r", 0}, {"\r\n\r\n", 4}, {"HTTP/1.1 200 OK\r\n\r\nbody", 19}, {"a\n\n\r\n", 0}, {"a\r\n\r\nb\r\n\r\n", 5},
  };
  for (const Case& c : cases) {
    uint32_t from = 0;
    EXPECT_EQ(FindEnd(c.bytes, &from), c.want) << c.bytes;
  }
}

TEST(HttpResponseTest, FindHeaderEndResumesWhereItStoppedAcrossDeliveries) {
  std::string bytes = "HTTP/1.1 200 OK\r\nA: b\r\n\r";
  uint32_t from = 0;
  EXPECT_EQ(FindEnd(bytes, &from), 0u);
  // The bytes are 24 long, so the search resumes at 21. With "\nrest" added, the end is found at
  // 21 and 25 is returned.
  EXPECT_EQ(from, bytes.size() - 3);  // only the tail that may begin the end is searched again
  bytes += "\nrest";
  EXPECT_EQ(FindEnd(bytes, &from), bytes.size() - 4);
}

TEST(HttpResponseTest, ParsesStatusHeadersAndDecodesValues) {
  // "NoSpace:x" has no space and the blank line is empty, so neither makes an entry and three
  // entries remain.
  nwCHttpResponse r = Parse(
      "HTTP/1.1 302 Found\r\nLocation: http://h/a%20b.bin\r\nContent-Length: 10\r\nNoSpace:x\r\n\r\n");
  ASSERT_EQ(r.entries().size(), 3u);
  EXPECT_EQ(Str(r.entries()[0].name), "HTTP/1.1");
  EXPECT_EQ(Str(r.entries()[0].value), "302 Found");
  EXPECT_EQ(r.GetStatusCode(), 302u);
  ASSERT_NE(r.FindResponseHeader("Location:"), nullptr);
  // The stored value is percent-decoded, and the name matches without its colon and in lower case.
  EXPECT_EQ(Str(r.FindResponseHeader("location")->value), "http://h/a b.bin");
  EXPECT_EQ(r.GetContentLength(), 10u);
  EXPECT_EQ(r.FindResponseHeader("NoSpace"), nullptr);
  EXPECT_EQ(r.FindResponseHeader(""), nullptr);
  EXPECT_EQ(r.FindResponseHeader(nullptr), nullptr);
}

TEST(HttpResponseTest, NamesMatchWholeNotByPrefix) {
  // Names match whole only: "Content-Length-Extra" is not Content-Length, and neither "Lo" nor
  // "Location" matches "Loc:".
  nwCHttpResponse r = Parse("HTTP/1.1 200 OK\r\nContent-Length-Extra: 5\r\nLoc: x\r\n\r\n");
  EXPECT_EQ(r.GetContentLength(), 0u);
  EXPECT_EQ(r.FindResponseHeader("Location"), nullptr);
  EXPECT_EQ(r.FindResponseHeader("Lo"), nullptr);
}

// A value must begin with a digit, so an extra space before it, or a missing one, gives length 0.
// 2^64 - 1 fits and one more does not, and a status above 32 bits gives 0. Repeated lengths must
// all be equal, whether they sit in separate lines or in a comma list.
TEST(HttpResponseTest, StatusAndLengthEdgeCases) {
  struct Case {
    std::string head;
    uint32_t status;
    uint64_t length;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 123\r\n\r\n", 206, 123},
      {"HTTP/1.1 200 OK\r\nContent-Length:  10\r\n\r\n", 200, 0},       // two spaces: value starts with one
      {"HTTP/1.1 200 OK\r\nContent-Length:10\r\n\r\n", 200, 0},         // no space: line dropped
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", 200, 18446744073709551615ull},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", 200, 0},  // would overflow
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 200, 0},
      {"X-Fake: 200 OK\r\nContent-Length: 1\r\n\r\n", 0, 1},           // no status without "HTTP/"
      {"HTTP/1.1 abc\r\n\r\n", 0, 0},
      {"HTTP/1.1 99999999999 x\r\n\r\n", 0, 0},
      {"\r\n\r\n", 0, 0},
      {std::string("HTTP/1.1 200 OK\r\n\0Content-Length: 5\r\n\r\n", 39), 200, 0},  // a 0 byte ends the head
      // A length stated twice must agree, in two headers or as a list in one.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\ncontent-length: 3000\r\n\r\n", 200, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nContent-Length: 3000\r\n\r\n", 200, 3000},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3000\r\nContent-Length: x\r\n\r\n", 200, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2000, 3000\r\n\r\n", 200, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3000,3000 , 3000\r\n\r\n", 200, 3000},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3000,\r\n\r\n", 200, 0},
  };
  for (const Case& c : cases) {
    nwCHttpResponse r = Parse(c.head);
    EXPECT_EQ(r.GetStatusCode(), c.status) << c.head;
    EXPECT_EQ(r.GetContentLength(), c.length) << c.head;
  }
}

TEST(HttpResponseTest, TransferCodingIsNoticed) {
  EXPECT_TRUE(Parse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n").HasTransferCoding());
  // The coding counts whatever its letter case, and a list naming any coding counts too.
  EXPECT_TRUE(Parse("HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n").HasTransferCoding());
  // Only "identity", or no Transfer-Encoding at all, leaves the body as the file's bytes.
  EXPECT_FALSE(Parse("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n").HasTransferCoding());
  EXPECT_FALSE(Parse("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n").HasTransferCoding());
}

// A header stated more than once counts only when every line agrees: of two that disagree, neither
// can be taken for the answer.
TEST(HttpResponseTest, RepeatedHeaderCountsOnlyWhenEveryLineAgrees) {
  struct Case {
    const char* name;
    std::string headers;
    const char* want;  // null: no header
  } cases[] = {
      {"once", "Content-Range: bytes 0-9/10", "bytes 0-9/10"},
      {"twice alike, in another letter case", "Content-Range: bytes 0-9/10\r\ncontent-range: bytes 0-9/10",
       "bytes 0-9/10"},
      {"twice, disagreeing", "Content-Range: bytes 0-9/10\r\nContent-Range: bytes 5-9/10", nullptr},
      {"alike around another header", "Content-Range: a\r\nX-Other: b\r\nContent-Range: a", "a"},
      {"not there", "X-Other: b", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nwCHttpResponse r = Parse("HTTP/1.1 206 Partial Content\r\n" + c.headers + "\r\n\r\n");
    // The query carries its own colon; entries in another case and other headers in between do not
    // change the result.
    const nwHttpResponseEntry* entry = r.FindAgreedResponseHeader("Content-Range:");
    if (c.want == nullptr) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(Str(entry->value), c.want);
    }
  }
}

TEST(HttpResponseTest, ParseReplacesEarlierEntriesAndDropsBareCr) {
  nwCHttpResponse r = Parse("HTTP/1.1 200 OK\r\nA: 1\r\n\r\n");
  // n is 18, so the final '\n' is left out. The lone CR inside "N\rot" is dropped, which joins the
  // line, and the earlier "A: 1" entry is gone.
  r.Parse(reinterpret_cast<const uint8_t*>("HTTP/1.0 404 N\rot\n\n"), 18);
  ASSERT_EQ(r.entries().size(), 1u);
  EXPECT_EQ(Str(r.entries()[0].value), "404 Not");
}

}  // namespace
