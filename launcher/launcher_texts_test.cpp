/*
 * Checks Fill against a table of formats, values and expected texts, reporting each mismatch with
 * its case's name.
 */
#include "launcher/launcher_texts.h"

#include <gtest/gtest.h>

namespace {

using launcher::texts::Fill;

// Values are plain text: a value holding "%s" or '%' is never filled itself.
TEST(LauncherTextsTest, FillPutsEachValueInItsOwnPlaceAsPlainText) {
  // Each case calls Fill as the table is built; the last one shows that values beyond the format's
  // places are dropped.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {.name = "one value", .text = Fill("a(%s)b", "x"), .want = "a(x)b"},
      {.name = "percent signs", .text = Fill("a(%s)b", "100%d %%"), .want = "a(100%d %%)b"},
      {.name = "two values in order", .text = Fill("%s:%s", {"1", "2"}), .want = "1:2"},
      {.name = "first value holds %s", .text = Fill("(%s) [%s]", {"/x/%s/", "5 MB"}), .want = "(/x/%s/) [5 MB]"},
      {.name = "no place left", .text = Fill("none", {"1", "2"}), .want = "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.want) << c.name;
}

}  // namespace
