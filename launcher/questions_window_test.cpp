// Questions about a download on a real display (Xvfb): the resume, stop and close questions and the
// network notices are real windows, and a question whose job ends while it is open goes with the
// job, so the failure or completion message stands alone; the network notices go with their job
// too, and the lost one once the network is back. The library is the fake, so each event comes
// when the test hands it over.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <filesystem>
#include <string>

#include "launcher/answer_guard_test_support.h"
#include "launcher/box_test_support.h"
#include "launcher/button_st.h"
#include "launcher/dialog_test_support.h"
#include "launcher/fake_ready_test_support.h"
#include "launcher/qt_test_app.h"
#include "launcher/qt_translations.h"
#include "launcher/resume_dlg.h"
#include "launcher/trx_downloader_dlg.h"
#include "testing/fake_dllib/fake_dllib.h"

namespace {

using trxtest::FakeDl;

constexpr int kWaitMs = 30000;  // a safety net only: each step normally takes milliseconds

CResumeDlg* ResumeQuestion() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* question = dynamic_cast<CResumeDlg*>(w);
    if (question && OnScreen(question)) return question;
  }
  return nullptr;
}

TEST(QuestionsWindowTest, AQuestionGoesWithTheJobItIsAbout) {
  const std::string home = UseProgramTestHome().string() + "/";
  DisplayTestApp();
  InstallKoreanQtTranslations();
  const std::string skin = SkinZip();
  const std::string stopQuestion = "다운로드를 중지하겠습니까?";
  const std::string closeQuestion = "창을 닫으시면 Frostgleam의 다운로드가 중지됩니다.\n지금 창을 닫으시겠습니까?";
  const std::string failed = "Frostgleam 다운로드를 실패 했습니다.\n잠시 후에 다시 시도해 주십시요.";
  const std::string runQuestion = "다운로드가 완료 되었습니다.\n지금 실행 하시겠습니까?";

  enum class Ask { kResume, kStop, kClose };
  struct Case {
    const char* name;
    Ask ask;
    bool completes;  // else the job fails
  };
  const Case cases[] = {
      {.name = "failure under the resume question", .ask = Ask::kResume, .completes = false},
      {.name = "failure under the stop question", .ask = Ask::kStop, .completes = false},
      {.name = "completion under the close question", .ask = Ask::kClose, .completes = true},
      {.name = "completion under the stop question", .ask = Ask::kStop, .completes = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDl& fake = FakeDl::Get();
    fake.Reset();
    const LauncherValues values = TestValues();
    CTRXDownloaderDlg dlg(values, "trx_downloader");
    dlg.setSkinBaseFolder(home);
    ManualAnswerGuardTimer guardTime;
    dlg.SetAnswerGuardTimer(&guardTime);
    ASSERT_NO_FATAL_FAILURE(
        ShowReady(dlg, fake, kArchiveAndInstallerList, skin, kWaitMs));
    dlg.setFolder(home + "games/");
    dlg.startButton()->click();
    const DlJob job = dlg.job();
    ASSERT_NE(job, DL_NO_JOB);

    auto question = [&]() -> QWidget* {
      switch (c.ask) {
        case Ask::kResume:
          return ResumeQuestion();
        case Ask::kStop:
          return BoxSaying(stopQuestion);
        case Ask::kClose:
          return BoxSaying(closeQuestion);
      }
      return nullptr;
    };
    const std::string& endMessage = c.completes ? runQuestion : failed;
    // Runs inside whatever loop is on: once the question is on screen the job ends; once its
    // message is on screen its guard ends and it is answered (No to the run question). A question
    // still up after that is answered No, so that the test goes on and tells.
    bool jobEnded = false, messageSeen = false, questionBesideMessage = false, questionOutlived = false,
         messageGuarded = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (!jobEnded) {
        if (!question()) return;
        jobEnded = true;
        if (c.completes) {
          CompleteArchiveAndInstaller(fake, job, dlg.folder());
        } else {
          fake.jobs[job].errors.emplace_back(DL_ERROR_JOB_FAILED, "");
          fake.Post(DL_EVENT_JOB_ERROR, job);
        }
        return;
      }
      if (QMessageBox* box = BoxSaying(endMessage)) {
        if (messageSeen) return;
        messageSeen = true;
        questionBesideMessage = question() != nullptr;
        // It opened where the question was, which may be taking an answer right then.
        messageGuarded = guardTime.Pending() > 0 && !box->buttons().front()->isEnabled();
        guardTime.EndAll();
        QAbstractButton* no = box->button(QMessageBox::No);
        (no ? no : box->button(QMessageBox::Ok))->click();
        return;
      }
      if (QWidget* left = question(); left && messageSeen) {
        questionOutlived = true;
        if (auto* resume = dynamic_cast<CResumeDlg*>(left)) {
          resume->noButton()->click();
        } else {
          static_cast<QMessageBox*>(left)->button(QMessageBox::No)->click();
        }
      }
    });
    driver.start(20);
    QTimer::singleShot(0, [&] {
      switch (c.ask) {
        case Ask::kResume:
          fake.Post(DL_EVENT_RESUME_QUERY, job);
          break;
        case Ask::kStop:
          dlg.stopButton()->click();
          break;
        case Ask::kClose:
          dlg.closeButton()->click();
          break;
      }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return messageSeen && !QApplication::activeModalWidget(); }, kWaitMs))
        << "question seen: " << jobEnded << ", message seen: " << messageSeen;
    driver.stop();
    EXPECT_FALSE(questionBesideMessage) << "the question about the ended job was still on screen beside "
                                        << (c.completes ? "the run question" : "the failure message");
    EXPECT_FALSE(questionOutlived) << "the question about the ended job stayed on screen after its message";
    EXPECT_TRUE(messageGuarded) << "the message in the question's place took answers at once";

    // What follows the question acted on nothing: no answer for the gone job, no second stop, and
    // the window stays open.
    EXPECT_TRUE(fake.CallsOf("DlAnswerResume").empty());
    EXPECT_EQ(fake.CallsOf("DlStopJob").size(), 1u);
    EXPECT_EQ(dlg.job(), DL_NO_JOB);
    EXPECT_FALSE(dlg.Ended());
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.completed(), c.completes);
    EXPECT_EQ(dlg.runButton()->isEnabled(), c.completes);
    EXPECT_EQ(dlg.startButton()->isEnabled(), !c.completes);
    EXPECT_FALSE(dlg.stopButton()->isEnabled());
    dlg.hide();
    dlg.OnDestroy();
  }
}

TEST(QuestionsWindowTest, TheNetworkNoticesGoWithTheirJobAndTheLostOneWhenTheNetworkIsBack) {
  const std::string home = UseProgramTestHome().string() + "/";
  DisplayTestApp();
  InstallKoreanQtTranslations();
  const std::string skin = SkinZip();
  const std::string lost = "고객님 PC의 네트워크 상태가 좋지 않습니다.\n";
  const std::string restored = "고객님 PC의 네트워크가 복구 되었습니다.";
  const std::string failed = "Frostgleam 다운로드를 실패 했습니다.\n잠시 후에 다시 시도해 주십시요.";
  const std::string runQuestion = "다운로드가 완료 되었습니다.\n지금 실행 하시겠습니까?";
  const std::string folder = home + "games/";
  const std::string diskFull = "해당 디스크(" + folder + ")의 공간이 부족(2.00 MB) 합니다.";

  enum class Then { kCompletes, kFails, kDiskFills, kNetworkReturns };
  struct Case {
    const char* name;
    Then then;
    const std::string& message;  // what comes next, answered by the test
    const char* screenshot;      // of the screen while it is up, or null
    bool backFirst = false;      // the network is back first: the notice that says so is the one to go
  };
  const Case cases[] = {
      {.name = "the job completes",
       .then = Then::kCompletes,
       .message = runQuestion,
       .screenshot = "launcher-network-lost-then-completed.png"},
      {.name = "the job fails", .then = Then::kFails, .message = failed, .screenshot = nullptr},
      {.name = "the disk fills and the job is stopped",
       .then = Then::kDiskFills,
       .message = diskFull,
       .screenshot = nullptr},
      {.name = "the network returns",
       .then = Then::kNetworkReturns,
       .message = restored,
       .screenshot = "launcher-network-lost-then-back.png"},
      {.name = "the network returns, then the job completes",
       .then = Then::kCompletes,
       .message = runQuestion,
       .screenshot = "launcher-network-back-then-completed.png",
       .backFirst = true},
      {.name = "the network returns, then the job fails",
       .then = Then::kFails,
       .message = failed,
       .screenshot = nullptr,
       .backFirst = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDl& fake = FakeDl::Get();
    fake.Reset();
    CTRXDownloaderDlg dlg(TestValues(), "trx_downloader");
    dlg.setSkinBaseFolder(home);
    ManualAnswerGuardTimer guardTime;
    dlg.SetAnswerGuardTimer(&guardTime);
    ASSERT_NO_FATAL_FAILURE(
        ShowReady(dlg, fake, kArchiveAndInstallerList, skin, kWaitMs));
    dlg.setFolder(folder);
    dlg.startButton()->click();
    const DlJob job = dlg.job();
    ASSERT_NE(job, DL_NO_JOB);
    fake.jobs[job].bytesNeeded = 2 * 1024 * 1024;

    auto error = [&](uint32_t code) {
      fake.jobs[job].errors.emplace_back(code, "");
      fake.Post(DL_EVENT_JOB_ERROR, job);
    };
    // Runs inside whatever loop is on: once the notice is on screen, what the case names happens;
    // its message is answered once on screen (No, Cancel or OK). A notice still up after that is
    // answered, so that the test goes on and tells.
    const std::string& notice = c.backFirst ? restored : lost;
    bool back = false, happened = false, messageSeen = false, noticeBesideMessage = false, noticeOutlived = false,
         messageGuarded = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (c.backFirst && !back) {
        if (!BoxSaying(lost)) return;
        back = true;
        error(DL_ERROR_NETWORK_RESTORED);
        return;
      }
      if (!happened) {
        if (!BoxSaying(notice)) return;
        // The guard of the notice that took the lost one's place is not what this case is about.
        guardTime.EndAll();
        happened = true;
        switch (c.then) {
          case Then::kCompletes:
            CompleteArchiveAndInstaller(fake, job, folder);
            break;
          case Then::kFails:
            error(DL_ERROR_JOB_FAILED);
            break;
          case Then::kDiskFills:
            error(DL_ERROR_DISK_FULL);
            break;
          case Then::kNetworkReturns:
            error(DL_ERROR_NETWORK_RESTORED);
            break;
        }
        return;
      }
      if (QMessageBox* box = BoxSaying(c.message)) {
        if (messageSeen) return;
        messageSeen = true;
        noticeBesideMessage = BoxSaying(notice) != nullptr;
        if (c.screenshot) SaveScreenOf(dlg, std::filesystem::path(TRX_SCREENSHOT_DIR) / c.screenshot);
        // The message opens where the notice's OK was: a click meant for that must not answer it.
        messageGuarded = guardTime.Pending() > 0;
        guardTime.EndAll();
        AnswerWithFirstOf(box, {QMessageBox::No, QMessageBox::Cancel, QMessageBox::Ok});
        return;
      }
      if (QMessageBox* left = BoxSaying(notice); left && messageSeen) {
        noticeOutlived = true;
        left->button(QMessageBox::Ok)->click();
      }
    });
    driver.start(20);
    error(DL_ERROR_NETWORK_LOST);
    ASSERT_TRUE(QTest::qWaitFor([&] { return messageSeen && !QApplication::activeModalWidget(); }, kWaitMs))
        << "notice seen: " << happened << ", message seen: " << messageSeen;
    driver.stop();
    EXPECT_FALSE(noticeBesideMessage) << "the notice was still on screen beside the message that followed";
    EXPECT_FALSE(noticeOutlived) << "the notice stayed on screen after the message that followed";
    EXPECT_TRUE(messageGuarded) << "the message in the notice's place took answers at once";
    // The network's return leaves the job running; everything else ended it.
    EXPECT_EQ(dlg.job(), c.then == Then::kNetworkReturns ? job : DL_NO_JOB);
    EXPECT_EQ(dlg.completed(), c.then == Then::kCompletes);
    EXPECT_FALSE(dlg.Ended());
    dlg.hide();
    dlg.OnDestroy();
  }
}

}  // namespace
