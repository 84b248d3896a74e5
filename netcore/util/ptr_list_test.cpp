/*
 * Tests the pointer list's indexing, removal by value and by index, and reuse after RemoveAll, as
 * well as the tokenizer's splitting and re-splitting. Small integers cast to pointers serve as
 * values, since the list never dereferences or frees what it holds.
 */
#include "util/ptr_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void* V(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Reads through GetAt, which also moves the list's cursor on each call.
std::vector<uintptr_t> Values(tvCPtrList& list) {
  std::vector<uintptr_t> out;
  for (int32_t i = 0; i < list.GetCount(); ++i) out.push_back(reinterpret_cast<uintptr_t>(list.GetAt(i)));
  return out;
}

TEST(PtrListTest, AddGetAndRemove) {
  tvCPtrList list;
  EXPECT_EQ(list.GetHead(), nullptr);
  for (uintptr_t v : {10, 20, 30, 20}) list.AddTail(V(v));
  EXPECT_EQ(list.GetCount(), 4);
  EXPECT_EQ(list.GetAt(-1), nullptr);
  EXPECT_EQ(list.GetAt(4), nullptr);
  EXPECT_EQ(list.GetHead(), V(10));
  EXPECT_EQ(list.Remove(V(20)), V(20));  // the first from the head
  EXPECT_EQ(Values(list), (std::vector<uintptr_t>{10, 30, 20}));
  EXPECT_EQ(list.Remove(V(99)), nullptr);
  // The list is now 10, 30, 20, so index 2 is the remaining 20. Once it is gone, index 2 is past
  // the end of the two-item list and gives null.
  EXPECT_EQ(list.RemoveAt(2), V(20));
  EXPECT_EQ(list.RemoveAt(2), nullptr);
  EXPECT_EQ(list.RemoveAt(0), V(10));
  EXPECT_EQ(Values(list), (std::vector<uintptr_t>{30}));
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0);
  EXPECT_EQ(list.GetHead(), nullptr);
  list.AddTail(V(5));
  EXPECT_EQ(list.GetCount(), 1);
  EXPECT_EQ(list.GetHead(), V(5));
}

TEST(TokenizerTest, SplitRules) {
  struct Case {
    const char* text;
    char sep;
    std::vector<std::string> want;
  } cases[] = {
      {"/a//b/", '/', {"a", "b"}},
      {"a|b|c", '|', {"a", "b", "c"}},
      {"|||", '|', {}},
      {"", '|', {}},
      {"abc", '|', {"abc"}},
      {"  x  y ", ' ', {"x", "y"}},
  };
  for (const auto& c : cases) {
    tvCStringTokenizer tok;
    tok.Split(c.text, c.sep);
    std::vector<std::string> got;
    while (tok.HasMoreTokens()) got.emplace_back(tok.NextToken());
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(tok.GetCount(), static_cast<int32_t>(c.want.size()));
    EXPECT_EQ(tok.NextToken(), nullptr);
  }
}

TEST(TokenizerTest, SplitAgainReplacesTokensAndRewinds) {
  tvCStringTokenizer tok;
  tok.Split("a,b", ',');
  EXPECT_STREQ(tok.NextToken(), "a");
  // A null text still frees the earlier tokens and rewinds the cursor.
  tok.Split(nullptr, ',');
  EXPECT_EQ(tok.GetCount(), 0);
  EXPECT_FALSE(tok.HasMoreTokens());
  tok.Split("x,y", ',');
  EXPECT_STREQ(tok.NextToken(), "x");
}

}  // namespace
