// The test window's wait for an event: it ends at the event, or early at the other outcome of the
// same request, which it names.
#include "api/api_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dlapitest {
namespace {

// Each code is queued with value 7 before any pumping, so WaitForEvent dispatches them in posting
// order. An ASSERT failure here returns only from Post.
void Post(const EventWindow& window, const std::vector<uint32_t>& codes) {
  for (uint32_t code : codes) ASSERT_TRUE(platform::PostMessage(window.id(), WM_DL_EVENT, code, 7));
}

// The contrary event is always posted ahead of the awaited one, so the wait must stop on it before
// the awaited event is dispatched.
TEST(EventWindowTest, AWaitEndsAtTheOtherOutcomeAndNamesIt) {
  struct Case {
    uint32_t awaited;
    std::vector<uint32_t> posted;
    const char* ended_by;  // nullptr: the awaited event ends the wait
  } cases[] = {
      {DL_EVENT_DATA_READY, {DL_EVENT_DATA_TICK, DL_EVENT_DATA_READY}, nullptr},
      {DL_EVENT_DATA_READY, {DL_EVENT_DATA_TICK, DL_EVENT_DATA_FAILED, DL_EVENT_DATA_READY}, "DL_EVENT_DATA_FAILED"},
      {DL_EVENT_DATA_FAILED, {DL_EVENT_DATA_READY, DL_EVENT_DATA_FAILED}, "DL_EVENT_DATA_READY"},
      {DL_EVENT_SIZE_CHECK_DONE, {DL_EVENT_SIZE_CHECK_FAILED, DL_EVENT_SIZE_CHECK_DONE}, "DL_EVENT_SIZE_CHECK_FAILED"},
      {DL_EVENT_SIZE_CHECK_FAILED, {DL_EVENT_SIZE_CHECK_DONE, DL_EVENT_SIZE_CHECK_FAILED}, "DL_EVENT_SIZE_CHECK_DONE"},
      {DL_EVENT_JOB_COMPLETE, {DL_EVENT_JOB_PROGRESS, DL_EVENT_JOB_COMPLETE}, nullptr},
      {DL_EVENT_JOB_COMPLETE, {DL_EVENT_JOB_PROGRESS, DL_EVENT_JOB_ERROR, DL_EVENT_JOB_COMPLETE}, "DL_EVENT_JOB_ERROR"},
      {DL_EVENT_JOB_COMPLETE, {DL_EVENT_DOWNLOAD_PATH_FAILED, DL_EVENT_JOB_COMPLETE}, "DL_EVENT_DOWNLOAD_PATH_FAILED"},
      {DL_EVENT_FILE_DONE, {DL_EVENT_JOB_ERROR, DL_EVENT_FILE_DONE}, "DL_EVENT_JOB_ERROR"},
      {DL_EVENT_JOB_ERROR, {DL_EVENT_JOB_COMPLETE, DL_EVENT_JOB_ERROR}, "DL_EVENT_JOB_COMPLETE"},
      {DL_EVENT_RESUME_QUERY, {DL_EVENT_JOB_ERROR, DL_EVENT_RESUME_QUERY}, "DL_EVENT_JOB_ERROR"},
      {DL_EVENT_ENGINE_READY, {DL_EVENT_ENGINE_UPDATE_FAILED, DL_EVENT_ENGINE_READY}, "DL_EVENT_ENGINE_UPDATE_FAILED"},
      {DL_EVENT_ENGINE_READY, {DL_EVENT_ENGINE_PATH_FAILED, DL_EVENT_ENGINE_READY}, "DL_EVENT_ENGINE_PATH_FAILED"},
      {DL_EVENT_ENGINE_UPDATE_FAILED, {DL_EVENT_ENGINE_READY, DL_EVENT_ENGINE_UPDATE_FAILED}, "DL_EVENT_ENGINE_READY"},
  };
  for (const Case& c : cases) {
    // A new window per case keeps events from one case out of the next.
    EventWindow window;
    Post(window, c.posted);
    const ::testing::AssertionResult result(window.WaitForEvent(c.awaited));
    // Codes appear as numbers here; EventName is used only in the result's message.
    const std::string what = std::to_string(c.awaited) + " after " + std::to_string(c.posted.front());
    // A case passes only when the result is true exactly where ended_by is null.
    EXPECT_EQ(static_cast<bool>(result), c.ended_by == nullptr) << what;
    if (c.ended_by != nullptr) {
      // The failure message must name the contrary event that ended the wait.
      EXPECT_NE(std::string(result.message()).find(c.ended_by), std::string::npos) << what << ": " << result.message();
    }
  }
}

TEST(EventWindowTest, AnOutcomeSeenBeforeTheWaitDoesNotEndIt) {
  // A test that first checks a failed fetch and then a good one waits for the second in turn.
  EventWindow window;
  Post(window, {DL_EVENT_DATA_FAILED});
  // This DATA_FAILED stays in the window's events but lies before the second wait's starting
  // index, so it is not counted as a contrary outcome there.
  ASSERT_TRUE(window.WaitForEvent(DL_EVENT_DATA_FAILED));
  Post(window, {DL_EVENT_DATA_READY});
  EXPECT_TRUE(window.WaitForEvent(DL_EVENT_DATA_READY));
}

}  // namespace
}  // namespace dlapitest
