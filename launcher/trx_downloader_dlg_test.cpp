/*
 * Drives the launcher dialog through its whole life. Each test makes FakeDl post a library event
 * and then pumps the Qt queue, so the dialog's handler has run before the test checks three
 * things: the entry points called (as FakeDl records them), the messages shown and the state of
 * the controls. TestDlg overrides every way the dialog asks the user. It records each text and
 * returns queued answers, so no question blocks. MainDialogTest owns one dialog per test and has
 * helpers that walk it through start-up (list, size check, skin) into Ready and Downloading.
 * Events must be delivered in the order these helpers use.
 */
#include "launcher/trx_downloader_dlg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include "launcher/button_st.h"
#include "launcher/dialog_test_support.h"
#include "launcher/progress_st.h"
#include "launcher/qt_test_app.h"
#include "launcher/transparent_static.h"
#include "testing/archives/archive_fixtures.h"
#include "testing/archives/temp_dir.h"
#include "testing/disk/small_disk.h"
#include "testing/fake_dllib/fake_dllib.h"

namespace {

using trxtest::FakeDl;

// Two CRLF-ended lines, which ParseFileList keeps as two entries. A job made from them therefore
// has two files, and the first caption reads [1/2].
const char kList[] = "http://h/Launcher/a.zip\r\nhttp://h/Launcher/setup.exe\r\n";
// 3000 / 1024 = 2.9297, which is shown with two decimals as 2.93 KB.
constexpr uint64_t kTotal = 3000;  // "2.93 KB"

// The dialog with its questions answered by the test.
class TestDlg : public CTRXDownloaderDlg {
 public:
  // The module name given here is the one the initialisation-failure message begins with in
  // EveryFatalStartUpFailureTellsAndQuits.
  explicit TestDlg(LauncherValues values = TestValues()) : CTRXDownloaderDlg(std::move(values), "trx_downloader") {}

  // One record per message the dialog asked to show, kept in the order the calls began.
  struct Shown {
    std::string text;
    int buttons;
    bool owned;
  };
  std::vector<Shown> shown;
  // Only questions take from the front. When the queue is empty, a Yes/No question gets IDNO and
  // any other gets IDCANCEL.
  std::deque<int> answers;                  // for questions; IDOK for plain messages
  // Lets a test deliver library events while a message is open, the way they would arrive during
  // the box's nested loop.
  std::function<void()> whileShown;         // runs inside the nested loop of each message
  std::function<void()> whileResumeAsked;   // runs inside the resume question
  // When true, messages go to the base class and a real box appears; the test must then close it
  // from a timer.
  bool realBoxes = false;
  std::optional<std::string> chosenFolder;  // what the folder chooser returns
  QString chooserTitle;
  // Written into the two out-parameters of every resume question, as resume first and apply-to-all
  // second.
  std::pair<uint8_t, uint8_t> resumeAnswer{1, 1};
  int resumeAsked = 0;
  int loadingRuns = 0;

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Shown& s : shown) out.push_back(s.text);
    return out;
  }
  using CTRXDownloaderDlg::closeEvent;

 protected:
  // The message is recorded before the hook runs. Any message the hook triggers is therefore
  // recorded after it and takes its answer first. Example: with answers {IDRETRY, IDYES} set
  // inside the hook, the nested disk question gets IDRETRY and this outer question then gets
  // IDYES.
  int MessageBox(const QString& text, int buttons, bool owned) override {
    if (realBoxes) return CTRXDownloaderDlg::MessageBox(text, buttons, owned);
    shown.push_back({text.toStdString(), buttons, owned});
    if (whileShown) whileShown();
    if (buttons == MB_OK) return IDOK;
    if (answers.empty()) return buttons == MB_YESNO ? IDNO : IDCANCEL;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::optional<std::string> BrowseForFolder(const QString& title, const std::string&) override {
    chooserTitle = title;
    return chosenFolder;
  }
  // The count and the hook come before the answer is written, so events the hook delivers land
  // while the question still counts as open.
  void AskResume(uint8_t* resume, uint8_t* applyToAll) override {
    ++resumeAsked;
    if (whileResumeAsked) whileResumeAsked();
    *resume = resumeAnswer.first;
    *applyToAll = resumeAnswer.second;
  }
  // Only counted, so the installer path never waits on a loading window.
  void RunLoadingDialog() override { ++loadingRuns; }
};

// Handling one post can post another, such as a refresh or the quit. Several rounds of
// posted-event delivery and processing let those chains finish before the test looks.
void Pump() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

class MainDialogTest : public ::testing::Test {
 public:
  // Runs once for the suite, before any dialog is built, because every fixture member below
  // constructs one.
  static void SetUpTestSuite() {
    UseProgramTestHome();
    QtTestApp();
  }
  // FakeDl::Get() returns one object shared by all tests, so its calls, results and jobs are reset
  // here. The size-check global, which the dialog writes, is reset as well. The skin base is set
  // before OnInitDialog so the skin unpacks into this test's temporary folder.
  void SetUp() override {
    FakeDl::Get().Reset();
    g_sizeCheckTotal = 0;
    dlg.setSkinBaseFolder(skinBase.folder());
  }
  // Members are built in this order and destroyed in reverse, so the dialog goes before its skin
  // folder is removed.
  FakeDl& fake = FakeDl::Get();
  trxtest::TempDir skinBase;
  TestDlg dlg;

  // Returns only after the posted event and anything it posted in turn have been handled.
  void Deliver(uint32_t code, uint64_t value = 0) {
    fake.Post(code, value);
    Pump();
  }
  // The first body delivered after OnInitDialog is taken as the file list; the body after the size
  // check is taken as the skin archive.
  void FetchList(const std::string& body) {
    fake.fetched = body;
    Deliver(DL_EVENT_DATA_READY);
  }
  // Start-up in the order the dialog expects: list, then size check (whose completion fetches the
  // skin), then the skin body. An ASSERT failure here returns only from this helper, not from the
  // calling test.
  void ToReady(const std::string& list = kList, const std::string& skin = SkinZip()) {
    dlg.OnInitDialog();
    FetchList(list);
    fake.sizeCheckTotal = kTotal;
    Deliver(DL_EVENT_SIZE_CHECK_DONE);
    fake.fetched = skin;
    Deliver(DL_EVENT_DATA_READY);
    ASSERT_TRUE(dlg.skinLoaded());
  }
  // The download folder lies in the temporary folder, so a job writes nowhere else. The click goes
  // through the button so that all of Start's checks run. The result is DL_NO_JOB when Start
  // refused.
  DlJob ToDownloading() {
    ToReady();
    dlg.setFolder(skinBase.folder() + "games/");
    dlg.startButton()->click();
    Pump();
    return dlg.job();
  }
  // With the defaults: 1536 bytes show as 1.50 KB, 3072 as 3.00 KB and 2048 per second as 2.00
  // KB/Sec. 61 s shows as 00:01:01, and 90061 s (one day plus 3661 s) as 01:01:01.
  void Progress(DlJob job, uint32_t percent, uint64_t done = 1536) {
    DlJobProgress& p = fake.jobs[job].progress;
    p.percent = percent;
    p.doneBytes = done;
    p.totalBytes = 3072;
    p.speed = 2048;
    p.elapsedSeconds = 61;
    p.remainingSeconds = 90061;
    Deliver(DL_EVENT_JOB_PROGRESS, job);
  }
  // Queues the code and text on the job's error list, then delivers an error event that names the
  // job.
  void Error(DlJob job, uint32_t code, const std::string& text = {}) {
    fake.jobs[job].errors.emplace_back(code, text);
    Deliver(DL_EVENT_JOB_ERROR, job);
  }
  std::string Text(int id) const { return dlg.Static(id)->text().toStdString(); }
};

// Before any body arrives, the dialog has initialised the library, asked for the list and tagged
// the engine with the list's address, in that order. No message is shown and no quit is posted.
TEST_F(MainDialogTest, StartUpInitialisesFetchesTheListAndShowsNoAreaOnTheScreen) {
  EXPECT_TRUE(dlg.OnInitDialog());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"DlInitialize", "DlFetchData http://127.0.0.1:9/Launcher/filelist.txt",
                                                  "DlSetEngineTag http://127.0.0.1:9/Launcher/filelist.txt"}));
  EXPECT_EQ(fake.window, dlg.windowId());
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Frostgleam"));
  // A pixel that a desktop can list, beyond every screen.
  EXPECT_EQ(dlg.size(), QSize(1, 1));
  // The one-pixel window must lie wholly outside the union of the screens, so it is listed by the
  // desktop but never seen.
  EXPECT_FALSE(dlg.geometry().intersects(dlg.screen()->virtualGeometry()))
      << dlg.x() << "," << dlg.y() << " on screens of " << dlg.screen()->virtualGeometry().width() << " x "
      << dlg.screen()->virtualGeometry().height();
  // The high-speed box starts in check state 1.
  EXPECT_EQ(dlg.highSpeedBox()->GetCheckState(), 1);
  EXPECT_TRUE(dlg.shown.empty());
  EXPECT_FALSE(dlg.QuitPosted());
}

// Each list line becomes one size-check address, and the check starts once. Its completion copies
// the total into the global and then fetches the skin archive.
TEST_F(MainDialogTest, ListThenSizeCheckThenSkin) {
  dlg.OnInitDialog();
  FetchList(kList);
  EXPECT_EQ(dlg.fileList(), (std::vector<std::string>{"http://h/Launcher/a.zip", "http://h/Launcher/setup.exe"}));
  EXPECT_EQ(fake.CallsOf("DlAddSizeCheckUrl").size(), 2u);
  EXPECT_EQ(fake.CallsOf("DlStartSizeCheck").size(), 1u);
  fake.sizeCheckTotal = kTotal;
  Deliver(DL_EVENT_SIZE_CHECK_DONE);
  EXPECT_EQ(g_sizeCheckTotal, kTotal);
  EXPECT_EQ(fake.calls.back(), "DlFetchData http://127.0.0.1:9/Launcher/img.zip");
  fake.fetched = SkinZip();
  Deliver(DL_EVENT_DATA_READY);
  ASSERT_TRUE(dlg.skinLoaded());
  EXPECT_TRUE(dlg.shown.empty());
  // A further body is not taken for anything.
  Deliver(DL_EVENT_DATA_READY);
  // A late failure shows nothing either, because by now the dialog awaits no more data.
  Deliver(DL_EVENT_DATA_FAILED);
  EXPECT_TRUE(dlg.shown.empty());
  EXPECT_FALSE(dlg.QuitPosted());
}

// Each case builds its own dialog from fresh values after resetting FakeDl, runs up to its failing
// step and then expects exactly one message, a posted quit, an ended dialog and no skin.
TEST_F(MainDialogTest, EveryFatalStartUpFailureTellsAndQuits) {
  struct Case {
    const char* expected;
    std::function<void(MainDialogTest&, TestDlg&)> run;
  };
  const Case cases[] = {
      {"런처 이미지 다운로드 실패", [](MainDialogTest&, TestDlg& d) { d.OnInitDialog(); }},  // no skin address
      {"trx_downloader 초기화 실패.",
       [](MainDialogTest& t, TestDlg& d) {
         t.fake.results["DlInitialize"] = 517;
         d.OnInitDialog();
       }},
      {"파일목록 다운로드 실패",
       [](MainDialogTest& t, TestDlg& d) {
         t.fake.results["DlFetchData"] = 517;
         d.OnInitDialog();
       }},
      {"파일 리스트 다운로드에 실패하였습니다.",
       [](MainDialogTest& t, TestDlg& d) {
         d.OnInitDialog();
         t.Deliver(DL_EVENT_DATA_FAILED);
       }},
      {"파일 리스트 다운로드에 실패하였습니다.",
       [](MainDialogTest& t, TestDlg& d) {
         d.OnInitDialog();
         // Blank lines and a bare word yield no list entries and no refused line, so the only
         // message is the one for the empty list.
         t.FetchList("\r\n\r\nab");
       }},
      {"파일크기 확인 실패",
       [](MainDialogTest& t, TestDlg& d) {
         t.fake.results["DlStartSizeCheck"] = 517;
         d.OnInitDialog();
         t.FetchList(kList);
       }},
      {"파일크기 확인 실패",
       [](MainDialogTest& t, TestDlg& d) {
         d.OnInitDialog();
         t.FetchList(kList);
         t.Deliver(DL_EVENT_SIZE_CHECK_FAILED);
       }},
      {"스킨 다운로드 실패",
       [](MainDialogTest& t, TestDlg& d) {
         d.OnInitDialog();
         t.FetchList(kList);
         t.fake.results["DlFetchData"] = 517;
         t.Deliver(DL_EVENT_SIZE_CHECK_DONE);
       }},
      {"스킨파일 다운로드 실패",
       [](MainDialogTest& t, TestDlg& d) {
         d.OnInitDialog();
         t.FetchList(kList);
         t.Deliver(DL_EVENT_SIZE_CHECK_DONE);
         t.Deliver(DL_EVENT_DATA_FAILED);
       }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].expected);
    fake.Reset();
    LauncherValues values = TestValues();
    // Only the first case removes the skin address; every other case fails through the library.
    if (i == 0) values.skinUrl.clear();
    TestDlg d(values);
    d.setSkinBaseFolder(skinBase.folder());
    cases[i].run(*this, d);
    // The quit is a post, so it is handled, and the dialog ended, only once the queue is pumped.
    Pump();
    EXPECT_EQ(d.Texts(), std::vector<std::string>{cases[i].expected});
    EXPECT_TRUE(d.QuitPosted());
    EXPECT_TRUE(d.Ended());
    EXPECT_FALSE(d.skinLoaded());
  }
}

TEST_F(MainDialogTest, OverLongLineEndsTheProgramAndLaterMessagesCloseAtOnce) {
  dlg.OnInitDialog();
  // The 1024-character line is refused. ParseFileList shows the bad-address message once per
  // refused line, stops and posts the quit, and then finds the list empty.
  FetchList(std::string(1024, 'x') + "\n");
  // The empty list's own message met the pending quit and closed unseen.
  EXPECT_EQ(dlg.Texts(), std::vector<std::string>{"잘못된 URL이 입력 되었습니다."});
  EXPECT_TRUE(dlg.QuitPosted());
}

// The layout checked here follows LayoutControls. The buttons start at x 100 and step 84 to the
// right (100, 184, 268, 352). The policy box is moved to y 487, below the 380-pixel window. The
// figures are the idle ones, with the size-check total as the total.
TEST_F(MainDialogTest, SkinLaysTheWindowOutWithItsFirstTexts) {
  ToReady();
  EXPECT_EQ(dlg.size(), QSize(640, 380));
  // The skin map holds one image per entry name in the archive.
  EXPECT_EQ(dlg.skinMap().size(), 22u);
  ASSERT_NE(dlg.background(), nullptr);
  EXPECT_EQ(dlg.background()->geometry(), QRect(0, 0, 640, 380));
  EXPECT_EQ(dlg.runButton()->geometry(), QRect(100, 332, 76, 28));
  EXPECT_EQ(dlg.startButton()->geometry(), QRect(184, 332, 76, 28));
  EXPECT_EQ(dlg.stopButton()->geometry(), QRect(268, 332, 76, 28));
  EXPECT_EQ(dlg.closeButton()->geometry(), QRect(352, 332, 76, 28));
  EXPECT_EQ(dlg.folderButton()->geometry(), QRect(340, 294, 40, 22));
  EXPECT_EQ(dlg.progress()->geometry(), QRect(113, 250, 282, 10));
  EXPECT_TRUE(dlg.policyBox()->isChecked());
  EXPECT_GE(dlg.policyBox()->y(), 380);  // out of sight
  EXPECT_EQ(Text(1002), "[1/2]a.zip");
  EXPECT_EQ(Text(1003), "00:00:00");
  EXPECT_EQ(Text(1020), "00:00:00");
  EXPECT_EQ(Text(1015), "0 Bytes");
  EXPECT_EQ(Text(1019), "0 Bytes/Sec");
  EXPECT_EQ(Text(1021), "0%");
  EXPECT_EQ(Text(1005), "2.93 KB");
  EXPECT_EQ(Text(1007), dlg.folder());
  EXPECT_EQ(dlg.folder(), CDownloadHelper::GetDefaultDownloadFolder("frostgleam"));
  EXPECT_FALSE(dlg.runButton()->isEnabled());
  EXPECT_TRUE(dlg.startButton()->isEnabled());
  EXPECT_FALSE(dlg.stopButton()->isEnabled());
  EXPECT_TRUE(dlg.folderButton()->isEnabled());
  // Unpacked into the private folder, named after the game.
  EXPECT_TRUE(skinBase.Exists("frostgleam/bk_main.jpg"));
  // The laid-out window with the generated skin, to look at (screenshots/ in the build folder).
  std::filesystem::create_directories(TRX_SCREENSHOT_DIR);
  // Saves a picture of the laid-out window so the layout can be seen outside the test run.
  EXPECT_TRUE(dlg.grab().save(QStringLiteral(TRX_SCREENSHOT_DIR "/launcher-window.png")));
}

// Tab must stop only at controls inside the window, because KeepKeysInsideTheWindow takes focus
// away from the rest. If the hidden policy box were reachable, the Space pressed at it would
// untick it, and Start would then refuse with the policy message.
TEST_F(MainDialogTest, KeyboardReachesOnlyControlsInsideTheWindow) {
  ToReady();
  dlg.setFolder(skinBase.folder() + "games/");
  dlg.show();
  dlg.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
  dlg.startButton()->setFocus();
  // One round of Tab from Start, bounded by the number of controls; Space at every stop where it
  // presses no button, as a user finding their way by keyboard might.
  const int bound = static_cast<int>(dlg.findChildren<QWidget*>().size());
  std::vector<QWidget*> stops;
  do {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* stop = QApplication::focusWidget();
    ASSERT_NE(stop, nullptr);
    stops.push_back(stop);
    if (!qobject_cast<QPushButton*>(stop)) QTest::keyClick(stop, Qt::Key_Space);
  } while (stops.back() != dlg.startButton() && static_cast<int>(stops.size()) < bound);
  ASSERT_EQ(stops.back(), dlg.startButton()) << "Tab never came back to Start";
  for (QWidget* stop : stops) {
    // mapTo gives the control's origin in dialog coordinates, so even nested controls are compared
    // against the dialog's own rectangle.
    const QRect at(stop->mapTo(&dlg, QPoint(0, 0)), stop->size());
    EXPECT_TRUE(dlg.rect().contains(at)) << stop->metaObject()->className() << " at " << at.x() << "," << at.y()
                                         << " is a Tab stop outside the window";
  }
  // Nothing unseen was changed: Start begins the download without a refusal.
  QTest::mouseClick(dlg.startButton(), Qt::LeftButton);
  EXPECT_TRUE(dlg.policyBox()->isChecked());
  EXPECT_EQ(dlg.Texts(), std::vector<std::string>{});
  EXPECT_NE(dlg.job(), DL_NO_JOB);
  dlg.hide();
}

// Before the skin the window is one pixel off the screen. No control may hold focus, so the keys
// sent must show nothing and start no job. Once the skin is in, LayoutControls hands the focus to
// Start.
TEST_F(MainDialogTest, KeysBeforeTheSkinPressNothingAndStartHasTheFocusOnceItIsIn) {
  // Before the skin the window is listed and may be the active one, yet nothing of it is seen.
  dlg.OnInitDialog();
  dlg.show();
  dlg.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Tab, Qt::Key_Space}) {
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus ? focus : &dlg, key);
    Pump();
  }
  const QWidget* focus = QApplication::focusWidget();
  EXPECT_EQ(focus, nullptr) << (focus ? focus->metaObject()->className() : "") << " takes keys in a window nobody sees";
  EXPECT_EQ(dlg.Texts(), std::vector<std::string>{});
  EXPECT_EQ(dlg.job(), DL_NO_JOB);

  FetchList(kList);
  fake.sizeCheckTotal = kTotal;
  Deliver(DL_EVENT_SIZE_CHECK_DONE);
  fake.fetched = SkinZip();
  Deliver(DL_EVENT_DATA_READY);
  ASSERT_TRUE(dlg.skinLoaded());
  EXPECT_EQ(QApplication::focusWidget(), dlg.startButton());
  dlg.hide();
}

// A skin image left read-only by an earlier run gets owner write from ClearSkinReadOnly, so
// unpacking replaces its contents.
TEST_F(MainDialogTest, SkinFolderLeftReadOnlyIsMadeWritableAndOverwritten) {
  std::filesystem::create_directories(skinBase / "frostgleam");
  std::filesystem::permissions(skinBase / "frostgleam", std::filesystem::perms::owner_all);
  { std::ofstream(skinBase / "frostgleam/bk_main.jpg") << "old"; }
  std::filesystem::permissions(skinBase / "frostgleam/bk_main.jpg", std::filesystem::perms::owner_read);
  ToReady();
  EXPECT_NE(skinBase.Read("frostgleam/bk_main.jpg"), "old");
  EXPECT_NE(dlg.background(), nullptr);
}

// The game folder has mode 0755, so LoadSkin's first attempt fails and it tries folder + "0/"
// through folder + "4/". The "0" folder also has mode 0755 and fails; "1" is created with mode
// 0700 and takes the archive.
TEST_F(MainDialogTest, SkinFolderThatRefusesTheArchiveGivesWayToTheRetryFolders) {
  // Others may enter it: not ours to unpack into. The retry folders beneath are made private.
  std::filesystem::create_directories(skinBase / "frostgleam");
  std::filesystem::permissions(skinBase / "frostgleam", std::filesystem::perms(0755));
  std::filesystem::create_directories(skinBase / "frostgleam/0");
  std::filesystem::permissions(skinBase / "frostgleam/0", std::filesystem::perms(0755));
  ToReady();
  EXPECT_FALSE(skinBase.Exists("frostgleam/bk_main.jpg"));
  EXPECT_FALSE(skinBase.Exists("frostgleam/0/bk_main.jpg"));
  EXPECT_TRUE(skinBase.Exists("frostgleam/1/bk_main.jpg"));
  EXPECT_EQ(skinBase.Mode("frostgleam/1"), 0700u);
  EXPECT_NE(dlg.background(), nullptr);
}

TEST_F(MainDialogTest, SkinWithoutImagesAtItsRootLeavesTemplateControls) {
  // The only entry is sub/bk_main.jpg, not bk_main.jpg. LoadBackground, SetButtonSkin and
  // InitProgressBar therefore find nothing and return early. The controls keep their template
  // sizes and places, while LayoutControls still sets the 640 x 380 window.
  const std::vector<uint8_t> zip = trxtest::MakeZip({trxtest::File("sub/bk_main.jpg", "x")});
  ToReady(kList, std::string(zip.begin(), zip.end()));
  EXPECT_EQ(dlg.background(), nullptr);
  EXPECT_EQ(dlg.size(), QSize(640, 380));
  EXPECT_EQ(dlg.startButton()->size(), QSize(75, 26));  // 50 x 16 dialog units
  EXPECT_EQ(dlg.progress()->geometry().topLeft(), QPoint(85, 219));
}

// One job takes every line: one creation, then one file per list line in list order, each into the
// chosen folder, and one start. The chosen folder is stored in the native user settings under the
// game id.
TEST_F(MainDialogTest, StartHandsEveryLineToOneJob) {
  const DlJob job = ToDownloading();
  ASSERT_NE(job, DL_NO_JOB);
  const std::string folder = skinBase.folder() + "games/";
  EXPECT_EQ(fake.CallsOf("DlSetEngineTag").back(), "DlSetEngineTag frostgleam");
  EXPECT_EQ(fake.CallsOf("DlCreateJob"), std::vector<std::string>{"DlCreateJob (null) frostgleam"});
  EXPECT_EQ(fake.CallsOf("DlSetJobEngineFlag").size(), 1u);
  EXPECT_EQ(fake.CallsOf("DlAddJobFile"),
            (std::vector<std::string>{"DlAddJobFile 1 http://h/Launcher/a.zip " + folder + " (null) 4294967295 -1 1",
                                      "DlAddJobFile 1 http://h/Launcher/setup.exe " + folder + " (null) 4294967295 -1 1"}));
  EXPECT_EQ(fake.CallsOf("DlStartJob"), std::vector<std::string>{"DlStartJob 1 1"});
  QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tovrel Inc."),
                     QStringLiteral("DownloadPath"));
  EXPECT_EQ(settings.value(QStringLiteral("frostgleam")).toString().toStdString(), folder);
  EXPECT_FALSE(dlg.startButton()->isEnabled());
  EXPECT_TRUE(dlg.stopButton()->isEnabled());
  EXPECT_FALSE(dlg.folderButton()->isEnabled());
  EXPECT_FALSE(dlg.policyBox()->isEnabled());
}

TEST_F(MainDialogTest, RefusedFileTellsTheUserAndNothingStarts) {
  // The blank middle line is there so the last case can refuse it.
  ToReady("http://h/Launcher/a.zip\r\n   \r\nhttp://h/Launcher/setup.exe\r\n");
  const std::string folder = skinBase.folder() + "games/";
  dlg.setFolder(folder);
  struct Case {
    const char* name;
    std::string refusedLine;
    uint32_t result;
    const char* message;  // null: nothing is missing, the job runs
  };
  const std::string folderMessage = "해당 경로(" + folder + ")에 폴더를 만들 수 없습니다.";
  const Case cases[] = {
      {"folder cannot be made", "http://h/Launcher/a.zip", DL_RESULT_PATH_ACCESS, folderMessage.c_str()},
      {"a later file refused", "http://h/Launcher/setup.exe", DL_RESULT_FAILED,
       "해당 파일(setup.exe)을 다운로드 할 수 없습니다."},
      {"an invalid address", "http://h/Launcher/a.zip", DL_RESULT_INVALID_ARG,
       "해당 파일(a.zip)을 다운로드 할 수 없습니다."},
      // A line of blanks names no file: its refusal leaves nothing missing.
      {"blank line", "", DL_RESULT_DISK_FULL, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dlg.shown.clear();
    // Exactly one line is refused per case, with the given result. The folder message names the
    // folder, and the file messages name the file after the last slash.
    fake.refusedFiles = {{c.refusedLine, c.result}};
    const size_t deletedBefore = fake.CallsOf("DlDeleteJob").size();
    dlg.startButton()->click();
    Pump();
    // Start made this job before it was refused; it is the last id handed out.
    const DlJob made = fake.nextJob - 1;
    if (!c.message) {
      EXPECT_TRUE(dlg.shown.empty());
      EXPECT_EQ(dlg.job(), made);
      EXPECT_TRUE(fake.jobs[made].started);
      // The case without a message is the last one, so the loop ends there with the job running.
      break;
    }
    ASSERT_EQ(dlg.Texts(), std::vector<std::string>{c.message});
    EXPECT_EQ(dlg.shown[0].buttons, MB_OK);
    // The job is gone before it ever ran, and the dialog is ready for another folder or Start.
    EXPECT_EQ(dlg.job(), DL_NO_JOB);
    EXPECT_EQ(fake.CallsOf("DlDeleteJob").size(), deletedBefore + 1);
    EXPECT_EQ(fake.CallsOf("DlStartJob").size(), 0u);
    EXPECT_TRUE(dlg.startButton()->isEnabled());
    EXPECT_TRUE(dlg.folderButton()->isEnabled());
    EXPECT_FALSE(dlg.stopButton()->isEnabled());
    // Whatever the library still posts for that job, no completion is reported.
    Deliver(DL_EVENT_JOB_COMPLETE, made);
    EXPECT_FALSE(dlg.completed());
    EXPECT_EQ(dlg.shown.size(), 1u);
  }
}

// A download folder that exists but takes no files: the user hears it at Start, before any job.
enum class Unwritable { kReadOnlyFileSystem, kNoPermission };
struct UnwritableRow {
  const char* name;
  Unwritable kind;
};
// Gives gtest the row's name when it prints a parameter in failure output.
void PrintTo(const UnwritableRow& row, std::ostream* out) { *out << row.name; }

class UnwritableFolderTest : public MainDialogTest, public ::testing::WithParamInterface<UnwritableRow> {
 protected:
  // The folder, made unwritable; empty, with the reason, when this machine cannot make one.
  std::string Prepare(std::string* why) {
    // The permission case sets the folder to owner read and execute only, and is skipped for root.
    // The file-system case mounts a SmallDisk over the folder and reports its reason when the
    // mount fails.
    const std::string folder = skinBase.folder() + "games/";
    std::filesystem::create_directories(folder);
    if (GetParam().kind == Unwritable::kNoPermission) {
      if (geteuid() == 0) {
        *why = "root writes into a folder whatever its permissions";
        return {};
      }
      std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      return folder;
    }
    disk_ = std::make_unique<trxtest::SmallDisk>(folder, true, 64 * 1024);
    if (!disk_->mounted()) {
      *why = disk_->why();
      return {};
    }
    return folder;
  }
  // Held by the fixture so the mount lasts for the whole test body.
  std::unique_ptr<trxtest::SmallDisk> disk_;
};

// Start checks the folder before creating any job, so a refusal leaves no job in the library and
// the dialog stays Ready.
TEST_P(UnwritableFolderTest, IsRefusedAtStartWithTheFolderMessage) {
  std::string why;
  const std::string folder = Prepare(&why);
  if (folder.empty()) GTEST_SKIP() << why;
  ToReady();
  dlg.setFolder(folder);
  dlg.startButton()->click();
  Pump();
  EXPECT_EQ(dlg.Texts(), std::vector<std::string>{"해당 경로(" + folder + ")에 파일을 쓸 수 없습니다."});
  EXPECT_TRUE(fake.CallsOf("DlCreateJob").empty());
  EXPECT_EQ(dlg.job(), DL_NO_JOB);
  EXPECT_TRUE(dlg.startButton()->isEnabled());
  EXPECT_TRUE(dlg.folderButton()->isEnabled());
  EXPECT_FALSE(dlg.stopButton()->isEnabled());
}

// The last argument names each instance after its row, so both show by name in the test list.
INSTANTIATE_TEST_SUITE_P(Rows, UnwritableFolderTest,
                         ::testing::Values(UnwritableRow{.name = "ReadOnlyFileSystem", .kind = Unwritable::kReadOnlyFileSystem},
                                           UnwritableRow{.name = "NoPermission", .kind = Unwritable::kNoPermission}),
                         [](const ::testing::TestParamInfo<UnwritableRow>& row) { return std::string(row.param.name); });

// Before the skin the policy box is unchecked, so Start refuses with the policy message. Stop with
// no job says nothing, and Run says the download is not complete. Escape then ends the dialog.
TEST_F(MainDialogTest, CommandsBeforeTheSkinIsIn) {
  dlg.OnInitDialog();
  dlg.OnBnClickedStart();  // the policy box is not checked yet
  dlg.OnBnClickedStop();
  dlg.OnBnClickedRun();
  EXPECT_EQ(dlg.Texts(), (std::vector<std::string>{"아래 사용 정책에 동의에 체크 하셔야 다운이 가능 합니다.",
                                                   "다운로드가 완료되지 않았습니다."}));
  EXPECT_TRUE(fake.CallsOf("DlCreateJob").empty());
  QTest::keyClick(&dlg, Qt::Key_Escape);
  EXPECT_TRUE(dlg.Ended());
}

// The figures follow the worked numbers in Progress. Two progress events lead to one free-space
// check only.
TEST_F(MainDialogTest, ProgressShowsItsTextsAndChecksTheDiskOnce) {
  const DlJob job = ToDownloading();
  Progress(job, 45);
  EXPECT_EQ(Text(1021), "45%");
  EXPECT_EQ(dlg.progress()->GetPosition(), 45);
  EXPECT_EQ(Text(1003), "01:01:01");  // 90061 s: the day is dropped
  EXPECT_EQ(Text(1020), "00:01:01");
  EXPECT_EQ(Text(1015), "1.50 KB");
  EXPECT_EQ(Text(1005), "3.00 KB");
  EXPECT_EQ(Text(1019), "2.00 KB/Sec");
  Progress(job, 50);
  EXPECT_EQ(fake.CallsOf("DlCheckFreeSpace").size(), 1u);
  EXPECT_TRUE(dlg.shown.empty());
}

// 1000 bytes are needed and 10 are free, so the first progress event asks the Retry/Cancel disk
// question. The second error posted inside it asks nothing more. The first Retry still finds 10
// bytes, so the question comes again. The hook then frees 1 MiB, and the second Retry deletes job
// 1 and creates job 2.
TEST_F(MainDialogTest, FullDiskStopsTheJobAndRetryStartsANewOne) {
  const DlJob job = ToDownloading();
  fake.jobs[job].bytesNeeded = 1000;
  fake.freeSpace = 10;
  int asked = 0;
  dlg.answers = {IDRETRY, IDRETRY};
  dlg.whileShown = [&] {
    // Another full-disk report while the question is open asks nothing more.
    fake.Post(DL_EVENT_JOB_ERROR, job);
    Pump();
    if (++asked == 2) fake.freeSpace = 1u << 20;  // the user freed space
  };
  Progress(job, 1);
  const std::string question = "해당 디스크(" + dlg.folder() + ")의 공간이 부족(1000 Bytes) 합니다.";
  EXPECT_EQ(dlg.Texts(), (std::vector<std::string>{question, question}));
  EXPECT_EQ(dlg.shown[0].buttons, MB_RETRYCANCEL);
  EXPECT_EQ(fake.CallsOf("DlDeleteJob"), std::vector<std::string>{"DlDeleteJob 1"});
  EXPECT_EQ(fake.CallsOf("DlCreateJob").size(), 2u);
  EXPECT_EQ(dlg.job(), 2u);
}

// Cancel to the disk question ends the job and leaves Start enabled and Stop disabled.
TEST_F(MainDialogTest, FullDiskCancelLeavesTheDialogReady) {
  const DlJob job = ToDownloading();
  fake.jobs[job].bytesNeeded = 1000;
  dlg.answers = {IDCANCEL};
  Error(job, DL_ERROR_DISK_FULL);
  EXPECT_EQ(dlg.shown.size(), 1u);
  EXPECT_EQ(dlg.job(), DL_NO_JOB);
  EXPECT_TRUE(dlg.startButton()->isEnabled());
  EXPECT_FALSE(dlg.stopButton()->isEnabled());
}

// The cases share one dialog, and a new job is started only after a case has ended the previous
// one. The library's text is never what the user sees. Only the job-failed code stops and deletes
// the job and resets the speed and remaining figures.
TEST_F(MainDialogTest, JobErrorsKeepARunningJobAndEndOneThatNoLongerRuns) {
  ToReady();
  dlg.setFolder(skinBase.folder() + "games/");
  struct Case {
    const char* name;
    uint32_t code;
    const char* message;  // null: nothing is shown
    bool ends;            // the library fetches nothing more for the job
  };
  const Case cases[] = {
      {.name = "network lost", .code = DL_ERROR_NETWORK_LOST, .message = "고객님 PC의 네트워크 상태가 좋지 않습니다.\n",
       .ends = false},
      {.name = "network back", .code = DL_ERROR_NETWORK_RESTORED, .message = "고객님 PC의 네트워크가 복구 되었습니다.",
       .ends = false},
      // The engine handed the job's failed files to the plain HTTP downloader, which goes on.
      {.name = "moved to plain HTTP", .code = DL_ERROR_ENGINE_FILES_FAILED, .message = nullptr, .ends = false},
      // A file given up, a failed probe or a job the engine refused: nothing is fetched any more.
      {.name = "job failed", .code = DL_ERROR_JOB_FAILED,
       .message = "Frostgleam 다운로드를 실패 했습니다.\n잠시 후에 다시 시도해 주십시요.", .ends = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dlg.shown.clear();
    if (dlg.job() == DL_NO_JOB) dlg.startButton()->click();
    const DlJob job = dlg.job();
    ASSERT_NE(job, DL_NO_JOB);
    Progress(job, 21);
    const size_t stopsBefore = fake.CallsOf("DlStopJob").size();
    Error(job, c.code, "the library's text");
    EXPECT_EQ(dlg.Texts(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    if (!c.ends) {
      EXPECT_EQ(dlg.job(), job);
      EXPECT_FALSE(dlg.startButton()->isEnabled());
      EXPECT_TRUE(dlg.stopButton()->isEnabled());
      EXPECT_EQ(fake.CallsOf("DlStopJob").size(), stopsBefore);
      continue;
    }
    // Ready again, as after Stop, with nothing left running.
    ASSERT_EQ(dlg.job(), DL_NO_JOB) << "the window still shows a download that no longer runs";
    EXPECT_EQ(fake.CallsOf("DlStopJob"), std::vector<std::string>{"DlStopJob " + std::to_string(job)});
    EXPECT_EQ(fake.CallsOf("DlDeleteJob"), std::vector<std::string>{"DlDeleteJob " + std::to_string(job)});
    EXPECT_TRUE(dlg.startButton()->isEnabled());
    EXPECT_TRUE(dlg.folderButton()->isEnabled());
    EXPECT_FALSE(dlg.stopButton()->isEnabled());
    EXPECT_EQ(Text(1019), "0 Bytes/Sec");
    EXPECT_EQ(Text(1003), "00:00:00");
    // Start tries again with a new job, and asks about resuming as for any new job.
    dlg.startButton()->click();
    Pump();
    ASSERT_NE(dlg.job(), DL_NO_JOB);
    EXPECT_NE(dlg.job(), job);
    EXPECT_TRUE(fake.jobs[dlg.job()].started);
    // The resume count reaches one only here, because only the last case ends its job and starts a
    // new one.
    Deliver(DL_EVENT_RESUME_QUERY, dlg.job());
    EXPECT_EQ(dlg.resumeAsked, 1);
  }
}

TEST_F(MainDialogTest, RefusedJobTellsTheUserAndLeavesTheDialogReady) {
  ToReady();
  dlg.setFolder(skinBase.folder() + "games/");
  struct Case {
    const char* name;
    const char* entry;  // the entry point that refuses
  };
  const Case cases[] = {
      {.name = "job not created", .entry = "DlCreateJob"},
      {.name = "job not started", .entry = "DlStartJob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dlg.shown.clear();
    fake.results = {{c.entry, DL_RESULT_FAILED}};
    // The id the refused job takes; its absence afterwards shows the dialog deleted it.
    const DlJob made = fake.nextJob;
    dlg.startButton()->click();
    Pump();
    EXPECT_EQ(dlg.Texts(), std::vector<std::string>{"Frostgleam 다운로드를 시작할 수 없습니다.\n잠시 후에 다시 시도해 주십시요."});
    EXPECT_EQ(dlg.job(), DL_NO_JOB);
    EXPECT_EQ(fake.jobs.count(made), 0u) << "the refused job was left in the library";
    EXPECT_TRUE(dlg.startButton()->isEnabled());
    EXPECT_TRUE(dlg.folderButton()->isEnabled());
    EXPECT_FALSE(dlg.stopButton()->isEnabled());
    // The library takes the next Start.
    fake.results.clear();
    dlg.startButton()->click();
    ASSERT_NE(dlg.job(), DL_NO_JOB);
    EXPECT_TRUE(fake.jobs[dlg.job()].started);
    // Yes to the stop question leaves the dialog Ready for the next case.
    dlg.answers = {IDYES};
    dlg.OnBnClickedStop();
  }
}

// The second line repeats the first. The third line's file name is also a.zip, reached through two
// addresses joined by a bar. Both are left out of the job with one warning each, and no message is
// shown.
TEST_F(MainDialogTest, ListNamingAFileTwiceKeepsTheFirstAndLogsTheOthers) {
  const std::string first = "http://h/Launcher/a.zip";
  const std::string mirror = "http://mirror/x/a.zip|http://h/Launcher/a.zip";
  const std::string setup = "http://h/Launcher/setup.exe";
  ToReady(first + "\r\n" + first + "\r\n" + mirror + "\r\n" + setup + "\r\n");
  const std::string folder = skinBase.folder() + "games/";
  dlg.setFolder(folder);
  // The handler below is a captureless lambda, so it can convert to a function pointer and must
  // reach the warnings through a static.
  static std::vector<std::string> warnings;
  warnings.clear();
  // qInstallMessageHandler returns the handler it replaces, which is put back once Start has run.
  const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& m) {
    if (type == QtWarningMsg) warnings.push_back(m.toStdString());
  });
  dlg.startButton()->click();
  Pump();
  qInstallMessageHandler(previous);
  EXPECT_TRUE(dlg.shown.empty()) << dlg.shown.front().text;
  ASSERT_NE(dlg.job(), DL_NO_JOB);
  EXPECT_TRUE(fake.jobs[dlg.job()].started);
  EXPECT_EQ(fake.jobs[dlg.job()].files, (std::vector<std::string>{first + "|" + folder, setup + "|" + folder}));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(first), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find(mirror), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[1].find("a.zip"), std::string::npos) << warnings[1];
}

// Each code arrives once with no job and once naming job 99, which the dialog never made and which
// holds 80 percent. None of these may call the library, move the percent text, change the job or
// show a message.
TEST_F(MainDialogTest, EventsOfNoJobOrAnotherJobAndIgnoredCodesChangeNothing) {
  const DlJob job = ToDownloading();
  fake.jobs[99].progress.percent = 80;
  const size_t before = fake.calls.size();
  for (uint32_t code : {513u, 514u, 515u, 516u, 517u, 524u}) {
    Deliver(code, 0);
    Deliver(code, 99);
  }
  for (uint32_t code : {518u, 519u, 520u, 521u, 527u, 528u, 529u, 530u}) Deliver(code, DL_EVENT_VALUE_NO_JOB);
  EXPECT_EQ(fake.calls.size(), before);
  EXPECT_EQ(Text(1021), "0%");
  EXPECT_EQ(dlg.job(), job);
  EXPECT_TRUE(dlg.shown.empty());
}

// The first query asks the user and sends the test's answer. After the first progress event the
// query is answered without asking, as the second recorded answer shows.
TEST_F(MainDialogTest, ResumeIsAskedOnlyBeforeTheFirstProgress) {
  const DlJob job = ToDownloading();
  dlg.resumeAnswer = {0, 1};
  Deliver(DL_EVENT_RESUME_QUERY, job);
  Progress(job, 10);
  Deliver(DL_EVENT_RESUME_QUERY, job);
  EXPECT_EQ(dlg.resumeAsked, 1);
  EXPECT_EQ(fake.CallsOf("DlAnswerResume"), (std::vector<std::string>{"DlAnswerResume 1 0 1", "DlAnswerResume 1 1 1"}));
}

// Each case opens one kind of question and fills the disk from inside it. The disk question takes
// Retry and makes a new job, and the first question then takes Yes. Yes must neither reach the new
// job as a resume answer, stop it nor end the window.
TEST_F(MainDialogTest, WhatFollowsAQuestionActsOnlyOnTheJobItAsked) {
  // While the question is open the disk fills: that job is stopped and deleted, and Retry starts a
  // new one. The question's answer, given afterwards, is not for the new job.
  enum class Ask { kResume, kStop, kClose };
  struct Case {
    const char* name;
    Ask ask;
  };
  const Case cases[] = {
      {.name = "resume question", .ask = Ask::kResume},
      {.name = "stop question", .ask = Ask::kStop},
      {.name = "close question", .ask = Ask::kClose},
  };
  ToReady();
  dlg.setFolder(skinBase.folder() + "games/");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (dlg.job() == DL_NO_JOB) dlg.startButton()->click();
    const DlJob job = dlg.job();
    ASSERT_NE(job, DL_NO_JOB);
    const size_t stopsBefore = fake.CallsOf("DlStopJob").size();
    const size_t startsBefore = fake.CallsOf("DlStartJob").size();
    const size_t answersBefore = fake.CallsOf("DlAnswerResume").size();
    bool diskFilled = false;
    auto fillTheDisk = [&] {
      // The disk question opened inside the hook runs whileShown again; std::exchange lets the
      // disk fill only once per case.
      if (std::exchange(diskFilled, true)) return;
      dlg.answers = {IDRETRY, IDYES};  // Retry to the disk question, then Yes to the first question
      Error(job, DL_ERROR_DISK_FULL);
    };
    dlg.shown.clear();
    switch (c.ask) {
      case Ask::kResume:
        dlg.whileResumeAsked = fillTheDisk;
        Deliver(DL_EVENT_RESUME_QUERY, job);
        break;
      case Ask::kStop:
        dlg.whileShown = fillTheDisk;
        dlg.OnBnClickedStop();
        break;
      case Ask::kClose:
        dlg.whileShown = fillTheDisk;
        dlg.OnBnClickedClose();
        break;
    }
    // Cleared so the hooks do not run for messages of the next case.
    dlg.whileShown = nullptr;
    dlg.whileResumeAsked = nullptr;
    ASSERT_TRUE(diskFilled);
    ASSERT_EQ(fake.CallsOf("DlStartJob").size(), startsBefore + 1) << "Retry started no new job";
    const DlJob next = fake.nextJob - 1;
    ASSERT_NE(next, job);
    EXPECT_EQ(fake.CallsOf("DlAnswerResume").size(), answersBefore) << "the resume answer went to the new job";
    // The single new stop is the disk-full handling stopping the old job.
    EXPECT_EQ(fake.CallsOf("DlStopJob").size(), stopsBefore + 1) << "Yes stopped the new job";
    EXPECT_EQ(dlg.job(), next);
    EXPECT_FALSE(dlg.Ended()) << "Yes to the close question ended the window of the new job";
  }
}

TEST_F(MainDialogTest, CompletionOffersTheInstallerAndNoKeepsItAvailable) {
  const DlJob job = ToDownloading();
  const std::string folder = dlg.folder();
  // The second record's address holds a comma itself, yet the program path comes out as the folder
  // plus setup.exe.
  fake.jobs[job].done.push_back(FakeDl::FileDone(2, 1, "http://h/Launcher/a.zip," + folder + "a.zip"));
  fake.jobs[job].done.push_back(FakeDl::FileDone(2, 2, "http://h/x,y/setup.exe," + folder + "setup.exe"));
  // The caption shows at the next refresh.
  Deliver(DL_EVENT_FILE_DONE, job);
  dlg.PostMessage(WM_REFRESH_VIEW);
  Pump();
  EXPECT_EQ(Text(1002), "[2/2]setup.exe");
  // A second file report goes past the two listed files, and the caption keeps its last value.
  Deliver(DL_EVENT_FILE_DONE, job);
  dlg.PostMessage(WM_REFRESH_VIEW);
  Pump();
  EXPECT_EQ(Text(1002), "[2/2]setup.exe");  // counts past the list: the caption stays
  EXPECT_EQ(dlg.programPath(), folder + "setup.exe");
  // No answers are queued, so the run question gets No. The job is deleted and the bar shows 100.
  // Run stays enabled and nothing installs.
  Deliver(DL_EVENT_JOB_COMPLETE, job);
  EXPECT_EQ(dlg.Texts(), std::vector<std::string>{"다운로드가 완료 되었습니다.\n지금 실행 하시겠습니까?"});
  EXPECT_EQ(dlg.shown[0].buttons, MB_YESNO);
  EXPECT_TRUE(dlg.completed());
  EXPECT_EQ(dlg.job(), DL_NO_JOB);
  EXPECT_EQ(fake.CallsOf("DlDeleteJob").size(), 1u);
  EXPECT_EQ(Text(1021), "100%");
  EXPECT_EQ(dlg.progress()->GetPosition(), 100);
  EXPECT_TRUE(dlg.runButton()->isEnabled());
  EXPECT_FALSE(dlg.startButton()->isEnabled());
  EXPECT_FALSE(dlg.stopButton()->isEnabled());
  EXPECT_FALSE(dlg.folderButton()->isEnabled());
  EXPECT_FALSE(dlg.installing());
}

// Yes to the completion question starts the installer thread and moves the notice line to 53,265.
// The quit is awaited for up to ten seconds. The second message has no owner and says the file is
// missing, because FakeDl never wrote it.
TEST_F(MainDialogTest, RunChecksTheInstallerOffTheUiThreadAndEnds) {
  const DlJob job = ToDownloading();
  fake.jobs[job].done.push_back(FakeDl::FileDone(2, 2, "http://h/setup.exe," + dlg.folder() + "setup.exe"));
  Deliver(DL_EVENT_FILE_DONE, job);
  dlg.answers = {IDYES};
  Deliver(DL_EVENT_JOB_COMPLETE, job);
  EXPECT_TRUE(dlg.installing());
  EXPECT_FALSE(dlg.runButton()->isEnabled());
  EXPECT_EQ(Text(1022), "안내 : 다운로드 받은 파일을 검사하고 설치를 실행합니다.");
  EXPECT_EQ(dlg.Static(1022)->geometry(), QRect(53, 265, 400, 14));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.QuitPosted(); }, 10000));
  EXPECT_EQ(dlg.loadingRuns, 1);
  ASSERT_EQ(dlg.shown.size(), 2u);
  // The file was never written: the start's own message, without owner.
  EXPECT_EQ(dlg.shown[1].text, "해당 경로(" + dlg.folder() + "setup.exe)에 파일이 존재 하지 않습니다.");
  EXPECT_FALSE(dlg.shown[1].owned);
  // The posted quit is handled only once the queue is pumped, and only then has the dialog ended.
  Pump();
  EXPECT_TRUE(dlg.Ended());
}

// Before Run, the empty notice line must leave every pixel of its field equal to the skin. The
// near-black count shows the art has no dark band there, which would hide a black background drawn
// over it. After Run the same line shows black and yellow pixels.
TEST_F(MainDialogTest, NoticeLineShowsTheSkinUntilRunGivesItText) {
  ToReady();
  const QImage skin = dlg.skinMap().at("bk_main.jpg").convertToFormat(QImage::Format_RGB32);
  // The notice's field before Run, left of the percent text.
  const QRect field(56, 256, 404 - 56, 14);
  const QImage before = dlg.grab().toImage().convertToFormat(QImage::Format_RGB32);
  int differing = 0, nearBlack = 0;
  const QRect track(112, 249, 285, 13);  // the progress bar's own dark track in the art
  for (int y = field.top(); y <= field.bottom(); ++y) {
    for (int x = field.left(); x <= field.right(); ++x) {
      differing += before.pixel(x, y) != skin.pixel(x, y) ? 1 : 0;
      const QColor c = skin.pixelColor(x, y);
      if (!track.contains(x, y)) nearBlack += std::max({c.red(), c.green(), c.blue()}) < 6 ? 1 : 0;
    }
  }
  EXPECT_EQ(differing, 0) << "the empty notice line drew over the skin";
  EXPECT_EQ(nearBlack, 0) << "the skin art has a black band where the notice line lies";

  dlg.setFolder(skinBase.folder() + "games/");
  dlg.startButton()->click();
  const DlJob job = dlg.job();
  // The completion question gets No, leaving Run for the test to press.
  Deliver(DL_EVENT_JOB_COMPLETE, job);
  dlg.OnBnClickedRun();
  const QImage after = dlg.grab().toImage();
  const QRect notice = dlg.Static(1022)->geometry();
  int black = 0, yellow = 0;
  for (int y = notice.top(); y <= notice.bottom(); ++y) {
    for (int x = notice.left(); x <= notice.right(); ++x) {
      const QColor c = after.pixelColor(x, y);
      black += c == QColor(Qt::black) ? 1 : 0;
      yellow += c.red() > 200 && c.green() > 200 && c.blue() < 80 ? 1 : 0;
    }
  }
  EXPECT_GT(black, 0);
  EXPECT_GT(yellow, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.QuitPosted(); }, 10000));  // the installer thread ends
}

// While the installer runs, Close shows only the wait message, then the test waits for the thread
// to post the quit.
TEST_F(MainDialogTest, CloseWhileInstallingOnlyAsksToWait) {
  const DlJob job = ToDownloading();
  Deliver(DL_EVENT_JOB_COMPLETE, job);
  dlg.OnBnClickedRun();
  dlg.shown.clear();
  dlg.OnBnClickedClose();
  EXPECT_EQ(dlg.Texts(), std::vector<std::string>{
                             "현재 실행파일을 검사 중입니다.\n설치 용량에 따라 수 분의 시간이 소요될 수 있으니 기다려 주시기 "
                             "바랍니다."});
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.QuitPosted(); }, 10000));  // the installer thread ends
}

TEST_F(MainDialogTest, StopAndCloseAskFirstWhileAJobRuns) {
  const DlJob job = ToDownloading();
  const std::string closeQuestion = "창을 닫으시면 Frostgleam의 다운로드가 중지됩니다.\n지금 창을 닫으시겠습니까?";
  // Three Nos: to Stop, to the Close button and to the close event. The job survives all of them.
  dlg.answers = {IDNO, IDNO, IDNO};
  dlg.OnBnClickedStop();
  dlg.OnBnClickedClose();
  // A QEvent starts accepted, so a false isAccepted shows the handler ignored the close.
  QCloseEvent close;
  dlg.closeEvent(&close);
  EXPECT_FALSE(close.isAccepted());
  EXPECT_EQ(dlg.Texts(), (std::vector<std::string>{"다운로드를 중지하겠습니까?", closeQuestion, closeQuestion}));
  EXPECT_EQ(dlg.job(), job);
  EXPECT_FALSE(dlg.Ended());

  dlg.answers = {IDYES};
  dlg.OnBnClickedStop();
  EXPECT_EQ(dlg.job(), DL_NO_JOB);
  EXPECT_EQ(fake.CallsOf("DlStopJob"), std::vector<std::string>{"DlStopJob 1"});
  Pump();
  EXPECT_EQ(Text(1019), "0 Bytes/Sec");
  EXPECT_TRUE(dlg.startButton()->isEnabled());

  // The same list lines and folder make job 2 with two files.
  dlg.startButton()->click();  // the same lines and folder again, in a new job
  EXPECT_EQ(dlg.job(), 2u);
  EXPECT_EQ(fake.jobs[2].files.size(), 2u);
  dlg.answers = {IDYES};
  dlg.closeEvent(&close);  // Alt+F4
  EXPECT_TRUE(close.isAccepted());
  EXPECT_EQ(fake.CallsOf("DlDeleteJob").back(), "DlDeleteJob 2");
  EXPECT_TRUE(dlg.Ended());
}

TEST_F(MainDialogTest, FolderChoicesAreCheckedBeforeTheyAreTaken) {
  ToReady("http://h/" + std::string(40, 'n') + "\r\nhttp://h/b\r\n");
  const std::string before = dlg.folder();
  struct Case {
    std::string chosen;
    const char* message;  // null: accepted
  };
  // "/home/" has 6 characters and the rest 204, for 210 in all, which is refused as too long. The
  // 209-character prefix is accepted and stored with a trailing slash.
  const std::string base = "/home/" + std::string(204, 'p');  // 210 characters
  const Case cases[] = {
      {base, "선택하신 경로의 길이가 너무 길어 사용하실 수 없습니다."},
      {"/", "선택하신 경로는 사용하실 수 없습니다."},
      {"/usr/share/games", "선택하신 경로는 사용하실 수 없습니다."},
      {"/opt/Tovrel/TRXDownloader", "선택하신 경로는 사용하실 수 없습니다."},
      {base.substr(0, 209), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    dlg.shown.clear();
    dlg.chosenFolder = c.chosen;
    dlg.folderButton()->click();
    if (c.message) {
      EXPECT_EQ(dlg.Texts(), std::vector<std::string>{c.message});
      EXPECT_EQ(dlg.folder(), before);
    } else {
      EXPECT_TRUE(dlg.shown.empty());
      EXPECT_EQ(dlg.folder(), c.chosen + "/");
      EXPECT_EQ(Text(1007), c.chosen + "/");
    }
  }
  // The chooser's title quotes the size-check total of 3000 bytes as 2.93 KB.
  EXPECT_EQ(dlg.chooserTitle.toStdString(), "최소 2.93 KB의 용량이 필요합니다.\n");
}

TEST_F(MainDialogTest, QuestionsAreRealMessageBoxesWithTheGameTitle) {
  ToDownloading();
  dlg.realBoxes = true;
  QString title, text;
  // A zero-delay timer fires inside the box's own nested loop, so it can read the open box and
  // press Yes.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    box->button(QMessageBox::Yes)->click();
  });
  dlg.OnBnClickedStop();
  EXPECT_EQ(title, QStringLiteral("Frostgleam"));
  EXPECT_EQ(text, QString::fromUtf8("다운로드를 중지하겠습니까?"));
  EXPECT_EQ(dlg.job(), DL_NO_JOB);
}

// Before the skin the dialog is a pixel off the screen. A message box then has to centre on the
// screen's available area rather than over its owner, within 2 pixels.
TEST_F(MainDialogTest, MessageBeforeTheSkinIsInIsCentredOnTheScreen) {
  dlg.OnInitDialog();
  ASSERT_FALSE(dlg.skinLoaded());
  dlg.realBoxes = true;
  QRect box, screen;
  QTimer::singleShot(0, [&] {
    QWidget* shown = QApplication::activeModalWidget();
    ASSERT_NE(shown, nullptr);
    box = shown->frameGeometry();
    screen = shown->screen()->availableGeometry();
    qobject_cast<QMessageBox*>(shown)->button(QMessageBox::Ok)->click();
  });
  dlg.OnBnClickedRun();  // "not completed"
  ASSERT_FALSE(box.isEmpty());
  EXPECT_LE((box.center() - screen.center()).manhattanLength(), 2)
      << "box at " << box.x() << "," << box.y() << " sized " << box.width() << "x" << box.height() << " on a screen of " << screen.width() << "x" << screen.height();
}

TEST_F(MainDialogTest, QuitEndsAnOpenMessageBox) {
  ToReady();
  dlg.realBoxes = true;
  // The quit is posted from inside the open box's loop; the box must close and the dialog end
  // without any click.
  QTimer::singleShot(0, [&] { dlg.PostQuit(); });
  dlg.OnBnClickedRun();  // "not completed", ended by the quit instead of the user
  EXPECT_TRUE(dlg.Ended());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A press, a move of (50, 30) and a release move the window by the same amount. The background
// label lets mouse events through, so the press reaches the dialog.
TEST_F(MainDialogTest, DraggingMovesTheWindowAndKeepsItsSize) {
  ToReady();
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  const QPoint start = dlg.pos();
  auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(at), QPointF(dlg.mapToGlobal(at)), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(&dlg, &e);
  };
  send(QEvent::MouseButtonPress, {20, 20}, Qt::LeftButton);
  send(QEvent::MouseMove, {70, 50}, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, {70, 50}, Qt::NoButton);
  EXPECT_EQ(dlg.pos(), start + QPoint(50, 30));
  EXPECT_EQ(dlg.size(), QSize(640, 380));
  dlg.hide();
}

}  // namespace
