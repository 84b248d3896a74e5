// The installer start on a real display (Xvfb): the main window, its own message boxes and the
// loading dialog, from the run question to the end, with an opener that cannot open the signed
// installer. The download itself comes from the library's stand-in.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "launcher/box_test_support.h"
#include "launcher/button_st.h"
#include "launcher/dialog_test_support.h"
#include "launcher/fake_ready_test_support.h"
#include "launcher/now_loading.h"
#include "launcher/qt_test_app.h"
#include "launcher/qt_translations.h"
#include "launcher/trx_downloader_dlg.h"
#include "testing/archives/temp_dir.h"
#include "testing/fake_dllib/fake_dllib.h"
#include "testing/signing/signing_fixture.h"

namespace {

using trxtest::FakeDl;

constexpr int kWaitMs = 30000;  // a safety net only: each step normally takes milliseconds

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A message box as it was on screen.
struct SeenBox {
  QString title, text;
  bool owned = false;
  bool overLoadingDialog = false;  // the loading dialog was on screen under it
};

// Answers the message boxes once they are on screen: Yes to a question, OK to a notice.
class BoxAnswerer {
 public:
  BoxAnswerer() {
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Look(); });
    m_timer.start(20);
  }
  std::vector<SeenBox> seen;
  std::function<void()> onNotice;  // runs while a notice is on screen, before it is answered

 private:
  void Look() {
    bool loading = false;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      loading |= dynamic_cast<CNowLoading*>(w) && w->isVisible() && w->windowHandle() && w->windowHandle()->isExposed();
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible() || !box->windowHandle() || !box->windowHandle()->isExposed()) continue;
      seen.push_back({box->windowTitle(), box->text(), box->parentWidget() != nullptr, loading});
      QAbstractButton* yes = box->button(QMessageBox::Yes);
      if (!yes && onNotice) onNotice();
      (yes ? yes : box->button(QMessageBox::Ok))->click();
      return;  // one box a look: the click may have opened or closed others
    }
  }
  QTimer m_timer;
};

TEST(InstallerWindowTest, AnOpenerThatCannotOpenTheInstallerSaysWhereItIs) {
  const trx_testing::SigningFixture& signing = trx_testing::GetSigningFixture();
  ASSERT_TRUE(signing.ok) << signing.error;
  trxtest::TempDir home;
  UseTestHome(home.path());
  DisplayTestApp();
  InstallKoreanQtTranslations();  // as the program does: the boxes' buttons read as the user sees them
  const std::string skin = SkinZip();

  struct Case {
    const char* name;
    std::vector<std::string> opener;
    const char* screenshot = nullptr;
  };
  const Case cases[] = {
      {.name = "opener ends with an error",
       .opener = {TRX_FAKE_CHILD, "--mode=exit=3"},
       .screenshot = "launcher-installer-not-opened.png"},
      {.name = "opener not found", .opener = {"/nonexistent/xdg-open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDl& fake = FakeDl::Get();
    fake.Reset();
    const std::string folder = home.folder() + "games/";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(signing.signed_exe, folder + "Setup.exe",
                               std::filesystem::copy_options::overwrite_existing);
    const std::string copies = home.folder() + "copies/";
    std::filesystem::create_directories(copies);

    const LauncherValues values = TestValues();
    CTRXDownloaderDlg dlg(values, "trx_downloader");
    dlg.setSkinBaseFolder(home.folder());
    InstallerStartSettings settings;
    settings.trust_store = signing.ca_pem;
    settings.opener = c.opener;
    settings.copy_folder = copies;
    dlg.helper().SetInstallerStartSettings(settings);
    BoxAnswerer answerer;
    if (c.screenshot) {
      // The README's picture: the notice over the loading dialog, over the window.
      answerer.onNotice = [&] {
        EXPECT_TRUE(SaveScreenArea(dlg.frameGeometry(), std::string(TRX_SCREENSHOT_DIR "/") + c.screenshot));
      };
    }

    // List, size check and skin, then one file that is the installer.
    fake.sizeCheckTotal = 3000;
    ASSERT_NO_FATAL_FAILURE(ShowReady(dlg, fake, "http://h/Launcher/Setup.exe\r\n", skin, kWaitMs));
    dlg.setFolder(folder);
    dlg.startButton()->click();
    const DlJob job = dlg.job();
    ASSERT_NE(job, DL_NO_JOB);
    fake.jobs[job].done.push_back(FakeDl::FileDone(1, 1, "http://h/Launcher/Setup.exe," + folder + "Setup.exe"));
    fake.Post(DL_EVENT_FILE_DONE, job);
    fake.Post(DL_EVENT_JOB_COMPLETE, job);

    // The run question, 예, the loading dialog, then the start's own notice, and the end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Ended(); }, kWaitMs))
        << answerer.seen.size() << " boxes seen; installing: " << dlg.installing();
    ASSERT_EQ(answerer.seen.size(), 2u) << "no notice: the start failed in silence";
    EXPECT_EQ(answerer.seen[0].text.toStdString(), "다운로드가 완료 되었습니다.\n지금 실행 하시겠습니까?");
    const SeenBox& notice = answerer.seen[1];
    // It names the copy that was verified, which is kept for the user to start.
    std::vector<std::string> kept;
    for (const auto& copy : std::filesystem::recursive_directory_iterator(copies)) {
      if (copy.is_regular_file()) kept.push_back(copy.path());
    }
    ASSERT_EQ(kept.size(), 1u) << "the verified copy was not kept";
    EXPECT_EQ(kept[0].rfind(copies, 0), 0u) << kept[0];
    EXPECT_EQ(notice.text.toStdString(),
              "해당 파일(" + kept[0] + ")을 실행 할 수 없습니다.\n해당 파일을 직접 실행해 주십시요.");
    EXPECT_EQ(notice.title, QStringLiteral("Frostgleam"));
    EXPECT_FALSE(notice.owned);
    EXPECT_TRUE(notice.overLoadingDialog);
    EXPECT_TRUE(ReadFile(kept[0]) == ReadFile(signing.signed_exe));
    std::filesystem::remove_all(copies);
  }
}

}  // namespace

