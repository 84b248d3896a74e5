/*
 * Tests the file list helpers against tables of cases: ParseFileList turns raw bytes into trimmed
 * lines and a count of refused ones, UpdateFileCaption and GetUrlFileNameLength read the file name
 * of a line, and RepeatedFileLines, ClashingFileLines and DistinctFileLines compare lines by the
 * file they name. The parse cases cover end marks, short tails, NUL bytes and the 1023-byte limit.
 * The repeat cases also derive the expected distinct list from the expected repeat flags, so the
 * three comparisons must agree with one another.
 */
#include "launcher/file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/names/long_name.h"

namespace {

using Lines = std::vector<std::string>;

// The size is passed explicitly, so bodies built with a length and holding NUL bytes reach the
// parser whole.
ParsedFileList Parse(const std::string& body) { return ParseFileList(body.data(), body.size()); }

TEST(ParseFileListTest, BytesToLines) {
  // l1023 is exactly kMaxFileListLine and must pass; l1024 is one byte over and must be refused.
  const std::string l1023(1023, 'u'), l1024(1024, 'v');
  struct Case {
    const char* name;
    std::string body;
    Lines lines;
    int refused;
  } cases[] = {
      {"crlf", "a\r\nb\r\n", {"a", "b"}, 0},
      {"lf", "a\nb\n", {"a", "b"}, 0},
      {"mixed", "a\nb\r\nc\n", {"a", "b", "c"}, 0},
      {"empty line skipped", "url1\r\n\r\nurl2\r\n", {"url1", "url2"}, 0},
      {"lone cr kept", std::string("x\ry\n"), {"x\ry"}, 0},
      {"short tail dropped", "url1\nab", {"url1"}, 0},
      {"tail of three kept", "url1\nabc", {"url1", "abc"}, 0},
      {"final lone cr trimmed", "url1\nabc\r", {"url1", "abc"}, 0},
      {"trimmed", " \t http://h/a.zip \v\f\r\n", {"http://h/a.zip"}, 0},
      {"blank line stays empty entry", "a\n   \nb\n", {"a", "", "b"}, 0},
      {"nul cuts", std::string("http://h/a\0junk\nb2c\n", 20), {"http://h/a", "b2c"}, 0},
      {"nul first", std::string("\0abc\nxyz\n", 9), {"", "xyz"}, 0},
      {"1023 accepted", l1023 + "\n", {l1023}, 0},
      {"1024 refused, parsing goes on", "a\n" + l1024 + "\r\nb\n", {"a", "b"}, 1},
      {"1024 tail refused", "a\n" + l1024, {"a"}, 1},
      {"all refused", l1024 + "\n" + l1024 + "\n", {}, 2},
      {"empty body", "", {}, 0},
      {"only end marks", "\r\n\n\r\n", {}, 0},
      {"no end mark", "http://h/a.zip", {"http://h/a.zip"}, 0},
      // The CR before CR LF belongs to the line and is trimmed away; "b" is a short tail.
      {"cr before cr lf", "a\r\r\nb", {"a"}, 0},
  };
  // Each case checks both the accepted lines and the refused count, and c.name marks which case
  // failed.
  for (const Case& c : cases) {
    ParsedFileList got = Parse(c.body);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.refusedLines, c.refused) << c.name;
  }
}

TEST(ParseFileListTest, NeverReadsPastTheBody) {
  // Only the first 5 bytes belong to the body: the CR at its end has no LF within it.
  const char data[] = "url1\r\n";
  // The tail "url1\r" is 5 bytes without an end mark, so it counts (3 bytes or more) and its CR is
  // trimmed. The LF at byte 5 must not be read.
  ParsedFileList got = ParseFileList(data, 5);
  EXPECT_EQ(got.lines, Lines{"url1"});
  // A null body with a nonzero size must give no lines, which callers take as a failed list.
  EXPECT_TRUE(ParseFileList(nullptr, 10).lines.empty());
}

TEST(FileCaptionTest, ShowsNumberCountAndName) {
  // The second line has two alternatives, and its name comes after the last '/' of the whole line,
  // so "two.zip". The count in each caption is the list size, 3.
  const Lines list = {"http://h/a/one.zip", "http://m/x.zip|http://h/b/two.zip", "http://h/three.exe"};
  std::string caption = "unchanged";
  EXPECT_TRUE(UpdateFileCaption(list, 0, 1, &caption));
  EXPECT_EQ(caption, "[1/3]one.zip");
  EXPECT_TRUE(UpdateFileCaption(list, 1, 2, &caption));
  EXPECT_EQ(caption, "[2/3]two.zip");
  EXPECT_TRUE(UpdateFileCaption(list, 2, 3, &caption));
  EXPECT_EQ(caption, "[3/3]three.exe");
  // After the last finished file the index runs past the list: the caption stays.
  EXPECT_FALSE(UpdateFileCaption(list, 3, 4, &caption));
  EXPECT_EQ(caption, "[3/3]three.exe");
  // A negative index, like one past the end, leaves the caption as it is.
  EXPECT_FALSE(UpdateFileCaption(list, -1, 0, &caption));
  // On an empty list every index is out of range.
  EXPECT_FALSE(UpdateFileCaption({}, 0, 1, &caption));
}

TEST(FileCaptionTest, FileNameLengthForTheFolderRule) {
  // The last '/' lies in the second alternative, leaving "two.zip", 7 bytes.
  EXPECT_EQ(GetUrlFileNameLength("http://m/x.zip|http://h/b/two.zip"), 7);
  EXPECT_EQ(GetUrlFileNameLength("noslash"), 7);
  // A trailing slash leaves a name of 0 bytes, which RepeatedFileLines treats as naming no file.
  EXPECT_EQ(GetUrlFileNameLength("http://h/"), 0);
  EXPECT_EQ(GetUrlFileNameLength(""), 0);
}

TEST(FileListRepeatsTest, ALineNamingTheFileOfAnEarlierOneRepeatsIt) {
  struct Case {
    const char* name;
    Lines list;
    std::vector<bool> repeated;
    std::vector<bool> clashing = {};  // none when left empty
  };
  // The 300-byte cases separate the two checks: different long names that become equal once cut to
  // 255 bytes clash but do not repeat, while the same long name on a mirror repeats. Letter case
  // makes names different.
  const Case cases[] = {
      {.name = "distinct files", .list = {"http://h/a.pak", "http://h/b.pak"}, .repeated = {false, false}},
      {.name = "the same line again", .list = {"http://h/a.pak", "http://h/a.pak"}, .repeated = {false, true}},
      {.name = "a mirror, named by its last alternative",
       .list = {"http://h/a.pak", "http://m/b.pak", "http://m/x.bin|http://n/a.pak"},
       .repeated = {false, false, true}},
      {.name = "another folder on the server",
       .list = {"http://h/1/a.pak", "http://h/2\\a.pak"},
       .repeated = {false, true}},
      {.name = "names differing in letter case",
       .list = {"http://h/a.pak", "http://h/A.pak"},
       .repeated = {false, false}},
      {.name = "names of 300 bytes, the same once cut: two files",
       .list = {"http://h/" + trxtest::kLongHangulName, "http://h/b.pak", "http://h/" + trxtest::kLongHangulNameTwin},
       .repeated = {false, false, false},
       .clashing = {false, false, true}},
      {.name = "a name of 255 bytes that a longer one is cut to",
       .list = {"http://h/" + std::string(300, 'n'), "http://h/" + std::string(255, 'n')},
       .repeated = {false, false},
       .clashing = {false, true}},
      {.name = "a mirror of a name of 300 bytes",
       .list = {"http://h/" + trxtest::kLongHangulName, "http://m/" + trxtest::kLongHangulName},
       .repeated = {false, true}},
      {.name = "lines naming no file",
       .list = {"", "", "http://h/", "http://h/"},
       .repeated = {false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RepeatedFileLines(c.list), c.repeated);
    // An empty clashing table stands for all false, sized to the list.
    EXPECT_EQ(ClashingFileLines(c.list), c.clashing.empty() ? std::vector<bool>(c.list.size(), false) : c.clashing);
    Lines distinct;
    // The expected distinct list keeps exactly the lines not flagged as repeated, in their order.
    for (size_t i = 0; i < c.list.size(); ++i) {
      if (!c.repeated[i]) distinct.push_back(c.list[i]);
    }
    EXPECT_EQ(DistinctFileLines(c.list), distinct);
  }
}

}  // namespace
