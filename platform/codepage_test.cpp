/*
 * Table-driven checks of ConvertCodePage, of how names unknown to iconv are refused, and of the
 * process-wide ANSI code page setting. That setting starts as UTF-8, and the last test puts it
 * back to UTF-8 after changing it.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct Case {
  const char* from;
  const char* to;
  std::string in;
  std::string want;
};

// Each row names a source and a target code page. A refused pair stops the row, and the failure
// message shows the pair and the input.
TEST(CodePageTest, ConvertsAndReplacesWhatCannotBeConverted) {
  const Case cases[] = {
      {"CP949", "UTF-8", "\xB0\xA1", "\xEA\xB0\x80"},              // 가
      {"UTF-8", "CP949", "\xEA\xB0\x80", "\xB0\xA1"},
      {"UTF-8", "CP949", "a\xF0\x9F\x98\x80" "b", "a?b"},          // no emoji in CP949
      {"UTF-8", "UTF-8", "x\xFFy", "x?y"},                         // invalid input byte
      {"UTF-8", "UTF-8", "cut\xEA\xB0", "cut??"},                  // sequence cut short at the end
      {"CP949", "UTF-8", "", ""},
      {"UTF-8", "UTF-8", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(ConvertCodePage(c.from, c.to, c.in, &out)) << c.from << "->" << c.to;
    EXPECT_EQ(out, c.want) << c.from << "->" << c.to << " of " << c.in;
  }
}

// 3000 two-byte characters (6000 input bytes) must come out as exactly 9000 bytes, three per
// character, even across the chunk boundaries the test is named for. The tail check shows the last
// character arrived whole.
TEST(CodePageTest, LongTextCrossesTheChunkBoundaries) {
  std::string in;
  for (int i = 0; i < 3000; ++i) in += "\xB0\xA1";
  std::string out;
  ASSERT_TRUE(ConvertCodePage("CP949", "UTF-8", in, &out));
  ASSERT_EQ(out.size(), 9000u);
  EXPECT_EQ(out.substr(8997), "\xEA\xB0\x80");
}

TEST(CodePageTest, UnknownNamesAreRefused) {
  std::string out = "old";
  EXPECT_FALSE(ConvertCodePage("NO-SUCH-CODEPAGE", "UTF-8", "a", &out));
  EXPECT_TRUE(out.empty());
  std::string before = AnsiCodePage();
  EXPECT_FALSE(SetAnsiCodePage("NO-SUCH-CODEPAGE"));
  EXPECT_EQ(AnsiCodePage(), before);
}

TEST(CodePageTest, AnsiCodePageIsASettingDefaultingToUtf8) {
  EXPECT_EQ(AnsiCodePage(), "UTF-8");
  ASSERT_TRUE(SetAnsiCodePage("CP949"));
  EXPECT_EQ(AnsiCodePage(), "CP949");
  ASSERT_TRUE(SetAnsiCodePage("UTF-8"));
}

}  // namespace
}  // namespace platform
