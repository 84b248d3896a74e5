/*
 * Tests tvCString's switch between inline and heap storage, heap buffer reuse, null and empty
 * handling, self-assignment and self-append, Mid and Find at their bounds, ASCII-only lowercasing
 * and case folding, byte-wise ordering, and the independence of copies. The boundaries pinned here
 * are 3 against 4 bytes for inline storage, 0x100000 for Mid's count, and the text length for
 * Find's start.
 */
#include "util/string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A buffer address inside the object's own bytes means the inline array is in use.
bool IsInline(const tvCString& s) {
  auto* self = reinterpret_cast<const char*>(&s);
  const char* buf = s.GetBuffer();
  return buf >= self && buf < self + sizeof(tvCString);
}

TEST(CStringTest, ShortTextsStayInlineAndLongOnesMoveToTheHeap) {
  tvCString s("abc");
  EXPECT_TRUE(IsInline(s));
  s += "d";
  EXPECT_FALSE(IsInline(s));
  EXPECT_STREQ(s, "abcd");
  EXPECT_EQ(s.GetLength(), 4u);
  s = "xy";
  EXPECT_TRUE(IsInline(s));
  EXPECT_STREQ(s, "xy");
}

TEST(CStringTest, AssigningAShorterLongTextReusesTheHeapBuffer) {
  // The second text is shorter than the first, so Assign writes into the existing heap buffer
  // rather than allocating.
  tvCString s("01234567890123456789");
  const char* before = s.GetBuffer();
  s = "abcdefghij";
  EXPECT_EQ(s.GetBuffer(), before);
  EXPECT_STREQ(s, "abcdefghij");
  EXPECT_EQ(s.GetLength(), 10u);
}

TEST(CStringTest, EmptyAndNullTextsEmpty) {
  tvCString s("something long");
  s = static_cast<const char*>(nullptr);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_STREQ(s, "");
  s = "abcdef";
  s = "";
  EXPECT_TRUE(s.IsEmpty());
  s += static_cast<const char*>(nullptr);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_TRUE(tvCString('\0').IsEmpty());
  EXPECT_STREQ(tvCString('q'), "q");
}

TEST(CStringTest, SelfAssignmentAndSelfAppendKeepTheText) {
  tvCString s("abcdef");
  s = s;
  EXPECT_STREQ(s, "abcdef");
  s += s;
  EXPECT_STREQ(s, "abcdefabcdef");
  tvCString t("ab");
  t += t;
  EXPECT_STREQ(t, "abab");
}

TEST(CStringTest, Mid) {
  tvCString s("abcdef");
  struct Case {
    uint32_t start, count;
    const char* want;
  } cases[] = {
      {2, 100, "cdef"}, {7, 1, ""}, {0, 1048577, ""}, {0, 1048576, "abcdef"},
      {6, 3, ""},       {1, 2, "bc"}, {0, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(s.Mid(c.start, c.count), c.want) << c.start << "," << c.count;
  }
}

TEST(CStringTest, Find) {
  tvCString s("xabxab");
  struct Case {
    const char* needle;
    uint32_t start;
    int32_t want;
  } cases[] = {
      {"ab", 0, 1}, {"ab", 2, 4}, {"ab", 5, -1}, {"ab", 7, -1},
      {"", 3, 3},   {"", 6, 6},   {"", 7, -1},   {"xabxabx", 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.Find(c.needle, c.start), c.want) << c.needle << " from " << c.start;
  }
}

TEST(CStringTest, MakeLowerTouchesAsciiOnly) {
  tvCString s("AbC\xC3\x89Z[");
  s.MakeLower();
  EXPECT_STREQ(s, "abc\xC3\x89z[");
}

TEST(CStringTest, ComparisonIsBytewiseAndCaseSensitive) {
  EXPECT_TRUE(tvCString("abc") == tvCString("abc"));
  EXPECT_TRUE(tvCString("abc") != tvCString("ABC"));
  EXPECT_TRUE(tvCString("ABC") < tvCString("abc"));
  EXPECT_TRUE(tvCString("ab") < tvCString("abc"));
  // 'a' is 0x61, which sorts before 0x80 because strcmp compares bytes as unsigned.
  EXPECT_LT(tvCString("a").Compare(tvCString("\x80")), 0);  // unsigned byte order, as strcmp
}

TEST(CStringTest, EqualityIgnoringCaseFoldsAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true}, {"RANGE", "range", true},  {"", "", true},
      {"abc", "abcd", false},                 {"abc", "ab", false},      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},        {"\xC9", "\xE9", false},   {"a", nullptr, false},
      {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    // Each pair is checked in both orders, so the result must not depend on which argument is null
    // or shorter.
    EXPECT_EQ(tvEqualsIgnoreAsciiCase(c.a, c.b), c.equal) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
    EXPECT_EQ(tvEqualsIgnoreAsciiCase(c.b, c.a), c.equal) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
  }
}

TEST(CStringTest, CopiesAreIndependent) {
  tvCString a("a long enough text");
  tvCString b(a);
  b.MakeLower();
  a = "A LONG ENOUGH TEXT";
  EXPECT_STREQ(b, "a long enough text");
  EXPECT_NE(a.GetBuffer(), b.GetBuffer());
}

}  // namespace
