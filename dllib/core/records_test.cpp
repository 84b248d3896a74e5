// The records are the interface between library and application: their layout is fixed.
#include <gtest/gtest.h>

#include <cstddef>

#include "dllib.h"

namespace {

TEST(RecordsTest, LayoutsAreFixed) {
  EXPECT_EQ(sizeof(DlJobProgress), 160u);
  EXPECT_EQ(offsetof(DlJobProgress, doneBytes), 8u);
  EXPECT_EQ(offsetof(DlJobProgress, speed), 24u);
  EXPECT_EQ(offsetof(DlJobProgress, remainingSeconds), 40u);
  EXPECT_EQ(offsetof(DlJobProgress, currentIndex), 52u);
  EXPECT_EQ(offsetof(DlJobProgress, currentPercent), 88u);
  EXPECT_EQ(offsetof(DlJobSizeInfo, totalBytes), 8u);
  EXPECT_EQ(offsetof(DlFileDoneRecord, text), 8u);
  EXPECT_EQ(offsetof(DlJobError, text), 8u);
  EXPECT_EQ(WM_DL_EVENT, 0x400u + 10000u);
}

}  // namespace
