// The launcher's window on a real display (Xvfb) driving the real library against nginx on
// loopback: list, size check, skin, Start, every file on disk, completion; a server that goes away
// in the middle, a list that names one file twice, a name longer than a file name holds, and two
// names alike once cut.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include "dllib/core/built_in.h"
#include "launcher/answer_guard_test_support.h"
#include "launcher/box_test_support.h"
#include "launcher/button_st.h"
#include "launcher/dialog_test_support.h"
#include "launcher/progress_st.h"
#include "launcher/qt_test_app.h"
#include "launcher/qt_translations.h"
#include "launcher/transparent_static.h"
#include "launcher/trx_downloader_dlg.h"
#include "platform/network_state.h"
#include "testing/archives/temp_dir.h"
#include "testing/names/long_name.h"
#include "testing/nginx/nginx_fixture.h"
#include "testing/signing/signing_fixture.h"
#include "testing/socket/closed_port.h"

namespace {

constexpr int kWaitMs = 60000;  // a safety net only: each step normally takes milliseconds
constexpr int kRefreshMs = 5000;  // for texts that the handler just posted a refresh for

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

class SmokeDlg : public CTRXDownloaderDlg {
 public:
  using CTRXDownloaderDlg::CTRXDownloaderDlg;
  std::vector<std::string> shown;
  bool realBoxes = false;  // the window's own boxes, on screen, for the test to answer

 protected:
  int MessageBox(const QString& text, int buttons, bool owned) override {
    shown.push_back(text.toStdString());
    if (realBoxes) return CTRXDownloaderDlg::MessageBox(text, buttons, owned);
    return buttons == MB_YESNO ? IDNO : IDOK;  // no installer run: it would need a signed file
  }
};


// One application, one nginx and the library's own addresses for every test; each test has its
// own window and download folder.
class LauncherSmokeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new trxtest::TempDir;
    UseTestHome(home_->path());
    DisplayTestApp();
    std::filesystem::create_directories(TRX_SCREENSHOT_DIR);
    nginx_ = new trxtest::NginxFixture;
    started_ = nginx_->Start();
    start_error_ = nginx_->error();
    if (!started_) return;
    nginx_->AddFile("Launcher/img.zip", SkinZip());
    // The library's own addresses: no engine update here (the plain downloader takes the job), and
    // an agent that is not there.
    engine_port_ = new trxtest::ClosedPort;
    agent_port_ = new trxtest::ClosedPort;
    CBuiltInValues values = CBuiltInValues::FromBuild();
    values.engineManifestUrl = nginx_->HttpUrl("/engine/none.xml");
    values.enginePort = engine_port_->port();
    values.agentHost = "127.0.0.1";
    values.agentPort = agent_port_->port();
    values_ = new CScopedBuiltInValues(values);
    // Test machines often have only loopback, which the network watch does not count as online.
    platform::SetNetworkStateProbe([] { return true; });
  }
  static void TearDownTestSuite() {
    delete values_;
    delete agent_port_;
    delete engine_port_;
    delete nginx_;
    delete home_;
  }

  void SetUp() override {
    ASSERT_TRUE(started_) << start_error_;
    // A test that ended while the server was away leaves it stopped.
    ASSERT_TRUE(nginx_->StartAgain()) << nginx_->error();
    ASSERT_NE(engine_port_->port(), 0);
    ASSERT_NE(agent_port_->port(), 0);
  }

  // The window for a file list of these addresses, laid out and ready for Start into the folder
  // `folder` of the home folder.
  std::unique_ptr<SmokeDlg> ReadyWindow(const std::vector<std::string>& lines, uint64_t total,
                                        const std::string& folder) {
    std::string list;
    for (const std::string& line : lines) list += line + "\r\n";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    nginx_->AddFile(name + "/filelist.txt", list);
    LauncherValues launcher = TestValues();
    launcher.fileListUrl = nginx_->HttpUrl("/" + name + "/filelist.txt");
    launcher.skinUrl = nginx_->HttpUrl("/Launcher/img.zip");
    auto dlg = std::make_unique<SmokeDlg>(launcher, "trx_downloader");
    dlg->setSkinBaseFolder(home_->folder());
    EXPECT_TRUE(dlg->OnInitDialog());
    dlg->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->skinLoaded() || dlg->QuitPosted(); }, kWaitMs));
    EXPECT_TRUE(dlg->skinLoaded()) << (dlg->shown.empty() ? "" : dlg->shown.front());
    EXPECT_EQ(dlg->size(), QSize(640, 380));
    // The size check's total, shown at the refresh the skin posted.
    const QString shown = QString::fromStdString(CDownloadHelper::FormatSize(total));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->Static(1005)->text() == shown; }, kWaitMs))
        << dlg->Static(1005)->text().toStdString();
    dlg->setFolder(home_->folder() + folder + "/");
    std::filesystem::create_directories(dlg->folder());
    return dlg;
  }

  // The warnings written to standard error while `act` runs: the only sign of a skipped line.
  static std::vector<std::string> WarningsWhile(const std::function<void()>& act) {
    static std::vector<std::string> warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& m) {
      if (type == QtWarningMsg) warnings.push_back(m.toStdString());
    });
    act();
    qInstallMessageHandler(previous);
    return warnings;
  }

  static void ExpectReady(const SmokeDlg& dlg) {
    EXPECT_EQ(dlg.job(), DL_NO_JOB) << "the window still shows a download that no longer runs";
    EXPECT_TRUE(dlg.startButton()->isEnabled());
    EXPECT_TRUE(dlg.folderButton()->isEnabled());
    EXPECT_FALSE(dlg.stopButton()->isEnabled());
    // The texts show at the refresh that the stop posted (the speed may read 0 before it already).
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return dlg.Static(1019)->text() == QStringLiteral("0 Bytes/Sec") &&
                 dlg.Static(1003)->text() == QStringLiteral("00:00:00");
        },
        kRefreshMs))
        << "speed " << dlg.Static(1019)->text().toStdString() << ", remaining " << dlg.Static(1003)->text().toStdString();
  }

  // Waits for the job's end: completed, with the run question as the only message, and every file
  // on disk as served.
  static void ExpectCompleted(const SmokeDlg& dlg, const std::map<std::string, std::string>& files) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.completed() || !dlg.shown.empty(); }, kWaitMs));
    EXPECT_TRUE(dlg.completed());
    EXPECT_EQ(dlg.shown, std::vector<std::string>{"다운로드가 완료 되었습니다.\n지금 실행 하시겠습니까?"});
    for (const auto& [name, body] : files) EXPECT_TRUE(ReadFile(dlg.folder() + name) == body) << name;
  }

  static inline trxtest::TempDir* home_ = nullptr;
  static inline trxtest::NginxFixture* nginx_ = nullptr;
  static inline bool started_ = false;
  static inline std::string start_error_;
  static inline trxtest::ClosedPort* engine_port_ = nullptr;
  static inline trxtest::ClosedPort* agent_port_ = nullptr;
  static inline CScopedBuiltInValues* values_ = nullptr;
};

TEST_F(LauncherSmokeTest, DownloadsTheListThroughTheRealLibrary) {
  // The first file goes out slowly (a few seconds), so the window can be seen while it downloads.
  const std::string a = Bytes(600000, 1), setup = Bytes(70000, 2);
  nginx_->AddFile("slow/a.pak", a);
  nginx_->AddFile("files/Setup.exe", setup);
  std::unique_ptr<SmokeDlg> window =
      ReadyWindow({nginx_->HttpUrl("/slow/a.pak"), nginx_->HttpUrl("/files/Setup.exe")}, a.size() + setup.size(), "games");
  ASSERT_FALSE(HasFailure());
  SmokeDlg& dlg = *window;
  const std::string folder = dlg.folder();
  dlg.startButton()->click();
  ASSERT_NE(dlg.job(), DL_NO_JOB);
  // The README's pictures: the window while it downloads, and once everything arrived.
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.progress()->GetPosition() > 0 || dlg.completed() || dlg.QuitPosted(); },
                              kWaitMs));
  ASSERT_FALSE(dlg.completed()) << "finished before its first progress";
  const int percent = dlg.progress()->GetPosition();
  EXPECT_LT(percent, 100);
  EXPECT_EQ(dlg.Static(1021)->text(), QString::number(percent) + QLatin1Char('%'));
  EXPECT_TRUE(dlg.grab().save(QStringLiteral(TRX_SCREENSHOT_DIR "/launcher-downloading.png")));
  ExpectCompleted(dlg, {{"a.pak", a}, {"Setup.exe", setup}});
  EXPECT_EQ(dlg.programPath(), folder + "Setup.exe");
  // The texts show at the refresh that completion posted.
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.Static(1021)->text() == QStringLiteral("100%"); }, kWaitMs))
      << dlg.Static(1021)->text().toStdString();
  EXPECT_TRUE(dlg.grab().save(QStringLiteral(TRX_SCREENSHOT_DIR "/launcher-completed.png")));
  dlg.OnDestroy();
}

TEST_F(LauncherSmokeTest, ServerGoneMidDownloadLeavesTheWindowReadyAndStartTriesAgain) {
  // The second file goes out slowly (about two seconds): the server stops while it comes.
  const std::string first = Bytes(20000, 3), second = Bytes(512 * 1024, 4);
  nginx_->AddFile("files/first.pak", first);
  nginx_->AddFile("slow/second.pak", second);
  std::unique_ptr<SmokeDlg> window = ReadyWindow(
      {nginx_->HttpUrl("/files/first.pak"), nginx_->HttpUrl("/slow/second.pak")}, first.size() + second.size(), "retry");
  ASSERT_FALSE(HasFailure());
  SmokeDlg& dlg = *window;
  const std::string folder = dlg.folder();
  dlg.startButton()->click();
  ASSERT_NE(dlg.job(), DL_NO_JOB);
  // The first file is in and the caption names the second one, which needs seconds more.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return (FileSize(folder + "first.pak") == first.size() &&
                dlg.Static(1002)->text() == QStringLiteral("[2/2]second.pak")) ||
               dlg.completed();
      },
      kWaitMs))
      << dlg.Static(1002)->text().toStdString();
  nginx_->Stop();
  ASSERT_FALSE(dlg.completed()) << "finished before the server stopped";
  const std::string failed = "Frostgleam 다운로드를 실패 했습니다.\n잠시 후에 다시 시도해 주십시요.";
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.shown.empty() || dlg.completed(); }, kWaitMs));
  EXPECT_EQ(dlg.shown, std::vector<std::string>{failed});
  EXPECT_LT(FileSize(folder + "second.pak"), second.size()) << "the second file was not cut off";
  // Back at Ready right after the message: nothing of the failed job is left running.
  ExpectReady(dlg);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(dlg.grab().save(QStringLiteral(TRX_SCREENSHOT_DIR "/launcher-failed-ready.png")));

  ASSERT_TRUE(nginx_->StartAgain()) << nginx_->error();
  dlg.shown.clear();
  EXPECT_EQ(dlg.Static(1002)->text().toStdString(), "[2/2]second.pak");  // the file that failed
  dlg.startButton()->click();
  ASSERT_NE(dlg.job(), DL_NO_JOB);
  // The new job fetches the list from its first file again.
  EXPECT_EQ(dlg.Static(1002)->text().toStdString(), "[1/2]first.pak");
  ExpectCompleted(dlg, {{"first.pak", first}, {"second.pak", second}});
  dlg.OnDestroy();
}

TEST_F(LauncherSmokeTest, LineWithoutAFileNameIsRefusedAtStartAndNothingIsFetched) {
  // Such a line passes the size check, but the library has no name to write its file under: it
  // would fetch every file before it on every Start, and then fail.
  const std::string first = Bytes(20000, 7);
  nginx_->AddFile("files/first.pak", first);
  nginx_->AddFile("files/data2.pak", Bytes(10000, 8));
  struct Case {
    const char* name;
    const char* query;  // of the second line's address
  };
  const Case cases[] = {
      {.name = "dots", .query = "?x=/.."},
      {.name = "dot", .query = "?x=/."},
      {.name = "empty", .query = "?x=/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = nginx_->HttpUrl("/files/data2.pak") + c.query;
    std::unique_ptr<SmokeDlg> window =
        ReadyWindow({nginx_->HttpUrl("/files/first.pak"), line}, first.size() + 10000, c.name);
    ASSERT_TRUE(window->skinLoaded());
    SmokeDlg& dlg = *window;
    dlg.startButton()->click();
    EXPECT_EQ(dlg.shown, std::vector<std::string>{"해당 파일(" + line + ")을 다운로드 할 수 없습니다."});
    // Refused before the job was started: nothing was fetched.
    EXPECT_EQ(dlg.job(), DL_NO_JOB);
    ExpectReady(dlg);
    dlg.OnDestroy();
  }
}

TEST_F(LauncherSmokeTest, ListNamingAFileTwiceDownloadsItOnce) {
  // The same line twice, and a mirror whose file has the same name.
  const std::string one = Bytes(30000, 5), two = Bytes(40000, 6);
  nginx_->AddFile("files/one.pak", one);
  nginx_->AddFile("mirror/one.pak", one);
  nginx_->AddFile("files/two.pak", two);
  const std::string line = nginx_->HttpUrl("/files/one.pak");
  const std::string mirror = nginx_->HttpUrl("/mirror/one.pak");
  // Ready sizes and counts each file once, as the job fetches it.
  std::unique_ptr<SmokeDlg> window =
      ReadyWindow({line, line, mirror, nginx_->HttpUrl("/files/two.pak")}, one.size() + two.size(), "twice");
  ASSERT_FALSE(HasFailure());
  SmokeDlg& dlg = *window;
  EXPECT_EQ(dlg.Static(1002)->text().toStdString(), "[1/2]one.pak");
  const std::vector<std::string> warnings = WarningsWhile([&] { dlg.startButton()->click(); });
  ASSERT_NE(dlg.job(), DL_NO_JOB) << (dlg.shown.empty() ? "" : dlg.shown.front());
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(line), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find(mirror), std::string::npos) << warnings[1];
  // The caption counts the files the job fetches, never a line it skipped.
  EXPECT_EQ(dlg.Static(1002)->text().toStdString(), "[1/2]one.pak");
  ExpectCompleted(dlg, {{"one.pak", one}, {"two.pak", two}});
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.Static(1002)->text() == QStringLiteral("[2/2]two.pak"); }, kRefreshMs))
      << dlg.Static(1002)->text().toStdString();
  dlg.OnDestroy();
}

TEST_F(LauncherSmokeTest, NameLongerThanAFileNameHoldsIsFetchedUnderItsCutName) {
  // The name of 300 bytes comes after the last '/' of the address, in its query, so that nginx
  // serves a file whose name it can hold. A mirror names the same file under the same name.
  const std::string first = Bytes(20000, 9), longer = Bytes(30000, 10);
  nginx_->AddFile("files/first.pak", first);
  nginx_->AddFile("files/long.pak", longer);
  nginx_->AddFile("mirror/long.pak", longer);
  const std::string line = nginx_->HttpUrl("/files/long.pak") + "?x=/" + trxtest::kLongHangulName;
  const std::string mirror = nginx_->HttpUrl("/mirror/long.pak") + "?x=/" + trxtest::kLongHangulName;
  std::unique_ptr<SmokeDlg> window =
      ReadyWindow({nginx_->HttpUrl("/files/first.pak"), line, mirror}, first.size() + longer.size(), "long");
  ASSERT_FALSE(HasFailure());
  SmokeDlg& dlg = *window;
  const std::vector<std::string> warnings = WarningsWhile([&] { dlg.startButton()->click(); });
  ASSERT_NE(dlg.job(), DL_NO_JOB) << (dlg.shown.empty() ? "" : dlg.shown.front());
  // The mirror is skipped as a file the job already holds, named as the job holds it: cut.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(trxtest::kLongHangulNameCut + ": " + mirror), std::string::npos) << warnings[0];
  ExpectCompleted(dlg, {{"first.pak", first}, {trxtest::kLongHangulNameCut, longer}});
  dlg.OnDestroy();
}

TEST_F(LauncherSmokeTest, TwoNamesTheSameOnceCutAreRefusedAtStartAndNothingIsFetched) {
  // Two files whose names of 300 bytes differ only past the 255 bytes a file name holds: a job
  // would write both under one name, so it would fetch one of them and call the list done.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"files/cut/one.pak", Bytes(20000, 11)},
      {"files/cut/behind-one.pak", Bytes(21000, 12)},
      {"files/cut/two.pak", Bytes(22000, 13)},
      {"files/cut/behind-two.pak", Bytes(23000, 14)},
  };
  uint64_t total = 0;
  for (const auto& [path, body] : files) {
    nginx_->AddFile(path, body);
    total += body.size();
  }
  const std::string twin = nginx_->HttpUrl("/files/cut/two.pak") + "?x=/" + trxtest::kLongHangulNameTwin;
  // Ready counts and sizes them as the four files they are.
  std::unique_ptr<SmokeDlg> window = ReadyWindow({nginx_->HttpUrl("/files/cut/one.pak") + "?x=/" + trxtest::kLongHangulName,
                                                  nginx_->HttpUrl("/files/cut/behind-one.pak"), twin,
                                                  nginx_->HttpUrl("/files/cut/behind-two.pak")},
                                                 total, "cut");
  ASSERT_TRUE(window->skinLoaded());
  SmokeDlg& dlg = *window;
  EXPECT_TRUE(dlg.Static(1002)->text().startsWith(QStringLiteral("[1/4]"))) << dlg.Static(1002)->text().toStdString();
  dlg.startButton()->click();
  EXPECT_EQ(dlg.shown, std::vector<std::string>{"해당 파일(" + twin + ")을 다운로드 할 수 없습니다."});
  // Refused before the job was started: nothing was fetched.
  EXPECT_EQ(dlg.job(), DL_NO_JOB);
  EXPECT_TRUE(std::filesystem::is_empty(dlg.folder()));
  ExpectReady(dlg);
  dlg.OnDestroy();
}

TEST_F(LauncherSmokeTest, AnAnswerMeantForAQuestionTheCompletionClosedStartsNothing) {
  // The stop or close question is on screen when the last byte lands: the question goes with its
  // job and the run question opens where it was. A click or key meant for the closed question
  // reaches the run question while its guard holds, whose end is the test's to give.
  const trx_testing::SigningFixture& signing = trx_testing::GetSigningFixture();
  ASSERT_TRUE(signing.ok) << signing.error;
  InstallKoreanQtTranslations();  // as the program does: 예 and its key are the user's
  const std::string a = Bytes(600000, 9), setup = ReadFile(signing.signed_exe);
  nginx_->AddFile("slow/guarded.pak", a);
  nginx_->AddFile("files/guarded/Setup.exe", setup);
  const std::string runQuestion = "다운로드가 완료 되었습니다.\n지금 실행 하시겠습니까?";

  enum class Stray { kClickAtStopYes, kKeyYOnCloseQuestion };
  struct Case {
    const char* name;
    Stray stray;
    const char* screenshot = nullptr;
  };
  const Case cases[] = {
      {.name = "a click at the stop question's 예",
       .stray = Stray::kClickAtStopYes,
       .screenshot = "launcher-run-question-guarded.png"},
      {.name = "y meant for the close question", .stray = Stray::kKeyYOnCloseQuestion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SmokeDlg> window =
        ReadyWindow({nginx_->HttpUrl("/slow/guarded.pak"), nginx_->HttpUrl("/files/guarded/Setup.exe")},
                    a.size() + setup.size(), std::string("guarded") + (c.stray == Stray::kClickAtStopYes ? "1" : "2"));
    ASSERT_TRUE(window->skinLoaded());
    SmokeDlg& dlg = *window;
    dlg.realBoxes = true;
    ManualAnswerGuardTimer guardTime;
    dlg.SetAnswerGuardTimer(&guardTime);
    const std::string copies = home_->folder() + "copies/";
    const std::string record = home_->folder() + "opener.txt";
    std::filesystem::create_directories(copies);
    std::filesystem::remove(record);
    InstallerStartSettings settings;
    settings.trust_store = signing.ca_pem;
    settings.opener = {TRX_FAKE_CHILD, "--record=" + record};
    settings.copy_folder = copies;
    dlg.helper().SetInstallerStartSettings(settings);

    dlg.startButton()->click();
    ASSERT_NE(dlg.job(), DL_NO_JOB);
    const std::string question = c.stray == Stray::kClickAtStopYes
                                     ? "다운로드를 중지하겠습니까?"
                                     : "창을 닫으시면 Frostgleam의 다운로드가 중지됩니다.\n지금 창을 닫으시겠습니까?";
    // Runs inside whichever loop is on. Steps: the question is seen; the run question replaces
    // it and gets the stray input; then its guard ends and 예 is pressed on purpose.
    enum class Step { kQuestion, kRunQuestion, kDeliberate, kDone } step = Step::kQuestion;
    QPoint questionYes;
    bool strayAnswered = false, guardPending = false, keyWentToRunQuestion = true, installingBefore = false,
         repeatAnswered = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      switch (step) {
        case Step::kQuestion:
          if (QMessageBox* box = BoxSaying(question)) {
            QAbstractButton* yes = box->button(QMessageBox::Yes);
            questionYes = yes->mapToGlobal(yes->rect().center());
            step = Step::kRunQuestion;
          }
          return;
        case Step::kRunQuestion: {
          QMessageBox* box = BoxSaying(runQuestion);
          if (!box) return;
          QAbstractButton* yes = box->button(QMessageBox::Yes);
          if (c.stray == Stray::kClickAtStopYes) {
            QWindow* under = QGuiApplication::topLevelAt(questionYes);
            if (under) QTest::mouseClick(under, Qt::LeftButton, Qt::NoModifier, under->mapFromGlobal(questionYes));
          } else {
            QWindow* focused = QGuiApplication::focusWindow();
            keyWentToRunQuestion = focused == box->windowHandle();
            QTest::keyClick(focused ? focused : box->windowHandle(), 'y');
          }
          // Both are handled by now: a click answers on its release, the key presses 예 at once.
          strayAnswered = !box->isVisible() || yes->isDown() || dlg.installing();
          step = Step::kDeliberate;
          return;
        }
        case Step::kDeliberate: {
          installingBefore = dlg.installing();
          QMessageBox* box = BoxSaying(runQuestion);
          if (box && c.screenshot) {
            EXPECT_TRUE(SaveScreenArea(dlg.frameGeometry().united(box->frameGeometry()),
                                       std::string(TRX_SCREENSHOT_DIR "/") + c.screenshot));
          }
          guardPending = guardTime.Pending() > 0;
          guardTime.EndAll();
          step = Step::kDone;
          if (!box) return;
          // 예 chosen on purpose once the question takes answers: clicked, or its key pressed
          // anew, as the repeats of a key held since before answer nothing.
          QAbstractButton* yes = box->button(QMessageBox::Yes);
          if (c.stray == Stray::kClickAtStopYes) {
            QTest::mouseClick(yes, Qt::LeftButton);
            return;
          }
          QWidget* focused = box->focusWidget() ? box->focusWidget() : box;
          QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Y, Qt::NoModifier, QStringLiteral("y"), true);
          QApplication::sendEvent(focused, &repeat);
          repeatAnswered = !box->isVisible() || yes->isDown();
          QTest::keyClick(box->windowHandle(), 'y');
          return;
        }
        case Step::kDone:
          return;
      }
    });
    driver.start(20);
    QTimer::singleShot(0, [&] {
      if (c.stray == Stray::kClickAtStopYes) {
        dlg.stopButton()->click();
      } else {
        QTest::keyClick(dlg.windowHandle(), Qt::Key_Escape);
      }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Ended(); }, kWaitMs))
        << "the run question was not answered: step " << static_cast<int>(step);
    driver.stop();
    EXPECT_TRUE(keyWentToRunQuestion) << "the key did not reach the run question";
    EXPECT_FALSE(strayAnswered) << "the run question took the answer meant for the question before it";
    EXPECT_FALSE(installingBefore) << "the installer was started before anyone answered the run question";
    EXPECT_TRUE(guardPending) << "the run question was not guarded";
    EXPECT_FALSE(repeatAnswered) << "a key held since before the run question took answers answered it";
    // The deliberate 예 started the verified copy of the installer, once.
    std::vector<std::string> kept;
    for (const auto& copy : std::filesystem::recursive_directory_iterator(copies)) {
      if (copy.is_regular_file()) kept.push_back(copy.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(ReadFile(kept[0]) == setup);
    const std::string opened = ReadFile(record);
    EXPECT_NE(opened.find("\n" + kept[0] + "\n"), std::string::npos) << opened;
    EXPECT_EQ(dlg.shown, (std::vector<std::string>{question, runQuestion}));
    dlg.OnDestroy();
    std::filesystem::remove_all(copies);
  }
}


}  // namespace
