// The figures the window shows on a real display (Xvfb), with the library's stand-in: once no job
// runs (stopped, failed, paused behind the disk-full question, or a Start that failed at once) no
// speed or remaining time of the ended job is left on screen, and Ready counts and sizes each file
// once, as the job fetches it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/button_st.h"
#include "launcher/dialog_test_support.h"
#include "launcher/fake_ready_test_support.h"
#include "launcher/progress_st.h"
#include "launcher/qt_test_app.h"
#include "launcher/qt_translations.h"
#include "launcher/transparent_static.h"
#include "launcher/trx_downloader_dlg.h"
#include "testing/fake_dllib/fake_dllib.h"

namespace {

using trxtest::FakeDl;

constexpr int kWaitMs = 30000;  // a safety net only: each step normally takes milliseconds
constexpr uint64_t kMiB = 1024 * 1024;

const std::string kList = "http://h/Launcher/a.zip\r\nhttp://h/Launcher/Setup.exe\r\n";
const std::string kStopQuestion = "다운로드를 중지하겠습니까?";
const std::string kFailed = "Frostgleam 다운로드를 실패 했습니다.\n잠시 후에 다시 시도해 주십시요.";
const std::string kNotStarted = "Frostgleam 다운로드를 시작할 수 없습니다.\n잠시 후에 다시 시도해 주십시요.";

// What the window's figures read: speed 1019, remaining 1003, elapsed 1020, done 1015, total 1005,
// percent 1021, and the bar.
struct Figures {
  std::string speed, remaining, elapsed, done, total, percent;
  int bar = 0;
  bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Figures& f) {
  return out << "speed " << f.speed << ", remaining " << f.remaining << ", elapsed " << f.elapsed << ", done "
             << f.done << ", total " << f.total << ", percent " << f.percent << ", bar " << f.bar;
}

Figures Shown(const CTRXDownloaderDlg& dlg) {
  auto text = [&](int id) { return dlg.Static(id)->text().toStdString(); };
  return {text(1019), text(1003), text(1020), text(1015), text(1005), text(1021), dlg.progress()->GetPosition()};
}

// Hands the dialog what it posted itself (its refreshes) before the test reads the texts.
void Settle() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

void ExpectReadyShows(const CTRXDownloaderDlg& dlg, const Figures& figures) {
  EXPECT_EQ(dlg.job(), DL_NO_JOB);
  Settle();
  EXPECT_EQ(Shown(dlg), figures) << "at Ready";
}

void SaveScreen(const QWidget& window, const std::string& name) {
  SaveScreenOf(window, std::filesystem::path(TRX_SCREENSHOT_DIR) / name);
}

class FiguresWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = UseProgramTestHome().string() + "/";
    DisplayTestApp();
    InstallKoreanQtTranslations();
  }

  // A window at Ready with `list`, its download folder in the test home.
  void Ready(CTRXDownloaderDlg& dlg, const std::string& list) {
    fake.Reset();
    fake.sizeCheckTotal = 7 * kMiB;  // the job reports 8 MiB: the files grew on the server meanwhile
    dlg.setSkinBaseFolder(home_);
    ASSERT_NO_FATAL_FAILURE(ShowReady(dlg, fake, list, SkinZip(), kWaitMs));
    dlg.setFolder(home_ + "games/");
  }

  // A window at Ready with kList and Start pressed: the job it made, in *job.
  void Start(CTRXDownloaderDlg& dlg, DlJob* job) {
    ASSERT_NO_FATAL_FAILURE(Ready(dlg, kList));
    dlg.startButton()->click();
    *job = dlg.job();
    ASSERT_NE(*job, DL_NO_JOB);
  }

  // A progress of `job` as the library reports it.
  void Progress(DlJob job) {
    DlJobProgress& p = fake.jobs[job].progress;
    p.percent = 40;
    p.remainingSeconds = 15;
    p.elapsedSeconds = 10;
    p.doneBytes = 3 * kMiB;
    p.totalBytes = 8 * kMiB;
    p.speed = 300 * 1024;
    fake.Post(DL_EVENT_JOB_PROGRESS, job);
  }

  FakeDl& fake = FakeDl::Get();
  static inline std::string home_;
};

// While a job runs the window shows this progress.
const Figures kRunning{"300.00 KB/Sec", "00:00:15", "00:00:10", "3.00 MB", "8.00 MB", "40%", 40};
// The job has ended: nothing downloads, and how far the job got stays.
const Figures kEnded{"0 Bytes/Sec", "00:00:00", "00:00:10", "3.00 MB", "8.00 MB", "40%", 40};
// The texts of Ready at start-up, with the size check's total.
const Figures kIdle{"0 Bytes/Sec", "00:00:00", "00:00:00", "0 Bytes", "7.00 MB", "0%", 0};

TEST_F(FiguresWindowTest, NoSpeedOrRemainingTimeOfAJobThatNoLongerRuns) {
  const std::string diskFull = "해당 디스크(" + home_ + "games/)의 공간이 부족(2.00 MB) 합니다.";
  enum class End { kDiskFullAtFirstProgress, kDiskFullReported, kStopped, kFailed };
  struct Case {
    const char* name;
    End end;
    const std::string& message;  // on screen once the job ended (the stop question: before)
    const char* screenshot;      // of the screen while that message is up (at Ready after the stop question)
  };
  const Case cases[] = {
      {.name = "too little space at the first progress",
       .end = End::kDiskFullAtFirstProgress,
       .message = diskFull,
       .screenshot = "launcher-disk-question-at-first-progress.png"},
      {.name = "the library reports the disk full", .end = End::kDiskFullReported, .message = diskFull, .screenshot = nullptr},
      {.name = "stopped",
       .end = End::kStopped,
       .message = kStopQuestion,
       .screenshot = "launcher-ready-after-stop.png"},
      {.name = "failed", .end = End::kFailed, .message = kFailed, .screenshot = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTRXDownloaderDlg dlg(TestValues(), "trx_downloader");
    DlJob job = DL_NO_JOB;
    ASSERT_NO_FATAL_FAILURE(Start(dlg, &job));
    fake.jobs[job].bytesNeeded = 2 * kMiB;
    if (c.end == End::kDiskFullAtFirstProgress) fake.freeSpace = kMiB;
    Progress(job);
    if (c.end != End::kDiskFullAtFirstProgress) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return Shown(dlg) == kRunning; }, kWaitMs)) << Shown(dlg);
    }

    // Inside the question's loop: what shows behind a question about a job that is paused (the
    // disk-full question) is read once it is on screen; then it is answered.
    bool answered = false;
    std::optional<Figures> behind;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      QMessageBox* box = BoxSaying(c.message);
      if (!box || answered) return;
      answered = true;
      if (c.message == diskFull) behind = Shown(dlg);
      if (c.screenshot && c.end != End::kStopped) SaveScreen(dlg, c.screenshot);
      AnswerWithFirstOf(box, {QMessageBox::Yes, QMessageBox::Cancel, QMessageBox::Ok});
    });
    driver.start(20);
    switch (c.end) {
      case End::kDiskFullAtFirstProgress:
        break;  // the progress finds too little space
      case End::kDiskFullReported:
        fake.jobs[job].errors.emplace_back(DL_ERROR_DISK_FULL, "");
        fake.Post(DL_EVENT_JOB_ERROR, job);
        break;
      case End::kStopped:
        QTimer::singleShot(0, [&] { dlg.stopButton()->click(); });
        break;
      case End::kFailed:
        fake.jobs[job].errors.emplace_back(DL_ERROR_JOB_FAILED, "");
        fake.Post(DL_EVENT_JOB_ERROR, job);
        break;
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return answered && !QApplication::activeModalWidget(); }, kWaitMs));
    driver.stop();
    if (c.message == diskFull) {
      ASSERT_TRUE(behind.has_value());
      EXPECT_EQ(*behind, kEnded) << "behind the disk-full question";
    }
    ExpectReadyShows(dlg, kEnded);
    if (c.screenshot && c.end == End::kStopped) SaveScreen(dlg, c.screenshot);
    dlg.hide();
    dlg.OnDestroy();
  }
}

TEST_F(FiguresWindowTest, AStartThatFailsAtOnceLeavesNoFiguresOfTheJobBefore) {
  const char* refusals[] = {"DlCreateJob", "DlStartJob"};
  for (const char* refusedBy : refusals) {
    SCOPED_TRACE(refusedBy);
    CTRXDownloaderDlg dlg(TestValues(), "trx_downloader");
    DlJob job = DL_NO_JOB;
    ASSERT_NO_FATAL_FAILURE(Start(dlg, &job));
    Progress(job);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shown(dlg) == kRunning; }, kWaitMs)) << Shown(dlg);

    bool notStartedSeen = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (QMessageBox* box = BoxSaying(kFailed)) box->button(QMessageBox::Ok)->click();
      if (QMessageBox* box = BoxSaying(kNotStarted)) {
        notStartedSeen = true;
        box->button(QMessageBox::Ok)->click();
      }
    });
    driver.start(20);
    fake.jobs[job].errors.emplace_back(DL_ERROR_JOB_FAILED, "");
    fake.Post(DL_EVENT_JOB_ERROR, job);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.job() == DL_NO_JOB && !QApplication::activeModalWidget(); }, kWaitMs));
    fake.results = {{refusedBy, DL_RESULT_FAILED}};
    QTimer::singleShot(0, [&] { dlg.startButton()->click(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return notStartedSeen && !QApplication::activeModalWidget(); }, kWaitMs));
    driver.stop();
    ExpectReadyShows(dlg, kIdle);
    SaveScreen(dlg, std::string("launcher-ready-after-start-refused-by-") + refusedBy + ".png");
    dlg.hide();
    dlg.OnDestroy();
  }
}

TEST_F(FiguresWindowTest, ReadyCountsAndSizesEachFileOnceAsTheJobFetchesIt) {
  const std::string a = "http://h/Launcher/a.pak", b = "http://h/Launcher/b.pak", c = "http://h/Launcher/c.pak";
  const std::string mirror = "http://m/x/a.pak";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {.name = "the same line twice", .lines = {a, b, a, c}},
      {.name = "a mirror of a file", .lines = {a, b, mirror + "|" + a, c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string list;
    for (const std::string& line : k.lines) list += line + "\r\n";
    CTRXDownloaderDlg dlg(TestValues(), "trx_downloader");
    fake.Reset();
    fake.lengths = {{a, 24 * kMiB}, {mirror, 24 * kMiB}, {b, 4 * kMiB}, {c, 4 * kMiB}};
    dlg.setSkinBaseFolder(home_);
    ASSERT_NO_FATAL_FAILURE(ShowReady(dlg, fake, list, SkinZip(), kWaitMs));
    dlg.setFolder(home_ + "games/");
    Settle();
    EXPECT_EQ(dlg.Static(1005)->text().toStdString(), "32.00 MB");
    EXPECT_EQ(dlg.Static(1002)->text().toStdString(), "[1/3]a.pak");
    SaveScreen(dlg, std::string("launcher-ready-file-named-twice-") + (k.lines[2] == a ? "same" : "mirror") + ".png");

    // Start shows the same count: the job takes each file once.
    dlg.startButton()->click();
    const DlJob job = dlg.job();
    ASSERT_NE(job, DL_NO_JOB);
    EXPECT_EQ(fake.jobs[job].files.size(), 3u);
    EXPECT_EQ(dlg.Static(1002)->text().toStdString(), "[1/3]a.pak");
    EXPECT_EQ(dlg.Static(1005)->text().toStdString(), "32.00 MB");
    dlg.hide();
    dlg.OnDestroy();
  }
}

}  // namespace
