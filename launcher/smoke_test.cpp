// The launcher's window on a real display (Xvfb) driving the real library against nginx on
// loopback: list, size check, skin, Start, every file on disk, completion.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <fstream>
#include <iterator>
#include <random>

#include "dllib/core/built_in.h"
#include "launcher/button_st.h"
#include "launcher/progress_st.h"
#include "launcher/transparent_static.h"
#include "launcher/trx_downloader_dlg.h"
#include "platform/network_state.h"
#include "testing/archives/temp_dir.h"
#include "testing/nginx/nginx_fixture.h"
#include "testing/socket/closed_port.h"

namespace {

constexpr int kWaitMs = 60000;  // a safety net only: each step normally takes milliseconds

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

class SmokeDlg : public CTRXDownloaderDlg {
 public:
  using CTRXDownloaderDlg::CTRXDownloaderDlg;
  std::vector<std::string> shown;

 protected:
  int MessageBox(const QString& text, int buttons, bool) override {
    shown.push_back(text.toStdString());
    return buttons == MB_YESNO ? IDNO : IDOK;  // no installer run: it would need a signed file
  }
};

TEST(LauncherSmokeTest, DownloadsTheListThroughTheRealLibrary) {
  trxtest::TempDir home;
  qputenv("HOME", home.path().c_str());
  qputenv("XDG_CONFIG_HOME", (home.path() / "config").c_str());
  qputenv("XDG_DATA_HOME", (home.path() / "data").c_str());
  std::filesystem::create_directories(home.path() / "config");
  int argc = 1;
  char name[] = "launcher_smoke_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  trxtest::NginxFixture nginx;
  ASSERT_TRUE(nginx.Start()) << nginx.error();
  // The first file goes out slowly (a few seconds), so the window can be seen while it downloads.
  const std::string a = Bytes(600000, 1), setup = Bytes(70000, 2);
  nginx.AddFile("slow/a.pak", a);
  nginx.AddFile("files/Setup.exe", setup);
  nginx.AddFile("Launcher/filelist.txt",
                nginx.HttpUrl("/slow/a.pak") + "\r\n" + nginx.HttpUrl("/files/Setup.exe") + "\r\n");
  nginx.AddFile("Launcher/img.zip", ReadFile(TRX_SKIN_ZIP));

  // The library's own addresses: no engine update here (the plain downloader takes the job), and
  // an agent that is not there.
  trxtest::ClosedPort engine_port, agent_port;
  ASSERT_NE(engine_port.port(), 0);
  ASSERT_NE(agent_port.port(), 0);
  CBuiltInValues values = CBuiltInValues::FromBuild();
  values.engineManifestUrl = nginx.HttpUrl("/engine/none.xml");
  values.enginePort = engine_port.port();
  values.agentHost = "127.0.0.1";
  values.agentPort = agent_port.port();
  CScopedBuiltInValues scoped(values);
  // Test machines often have only loopback, which the network watch does not count as online.
  platform::SetNetworkStateProbe([] { return true; });

  LauncherValues launcher;
  launcher.gameId = "frostgleam";
  launcher.title = "Frostgleam";
  launcher.fileListUrl = nginx.HttpUrl("/Launcher/filelist.txt");
  launcher.skinUrl = nginx.HttpUrl("/Launcher/img.zip");
  SmokeDlg dlg(launcher, "trx_downloader");
  dlg.setSkinBaseFolder(home.folder());
  ASSERT_TRUE(dlg.OnInitDialog());
  dlg.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.skinLoaded() || dlg.QuitPosted(); }, kWaitMs));
  ASSERT_TRUE(dlg.skinLoaded()) << (dlg.shown.empty() ? "" : dlg.shown.front());
  EXPECT_EQ(dlg.size(), QSize(640, 380));
  // The size check's total, shown at the refresh the skin posted.
  const QString total = QString::fromStdString(CDownloadHelper::FormatSize(a.size() + setup.size()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.Static(1005)->text() == total; }, kWaitMs))
      << dlg.Static(1005)->text().toStdString();

  const std::string folder = home.folder() + "games/";
  std::filesystem::create_directories(folder);
  dlg.setFolder(folder);
  dlg.startButton()->click();
  ASSERT_NE(dlg.job(), DL_NO_JOB);
  // The README's pictures: the window while it downloads, and once everything arrived.
  std::filesystem::create_directories(TRX_SCREENSHOT_DIR);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.progress()->GetPosition() > 0 || dlg.completed() || dlg.QuitPosted(); },
                              kWaitMs));
  ASSERT_FALSE(dlg.completed()) << "finished before its first progress";
  const int percent = dlg.progress()->GetPosition();
  EXPECT_LT(percent, 100);
  EXPECT_EQ(dlg.Static(1021)->text(), QString::number(percent) + QLatin1Char('%'));
  EXPECT_TRUE(dlg.grab().save(QStringLiteral(TRX_SCREENSHOT_DIR "/launcher-downloading.png")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.completed() || dlg.QuitPosted(); }, kWaitMs));
  EXPECT_TRUE(dlg.completed());
  EXPECT_EQ(ReadFile(folder + "a.pak"), a);
  EXPECT_EQ(ReadFile(folder + "Setup.exe"), setup);
  EXPECT_EQ(dlg.programPath(), folder + "Setup.exe");
  EXPECT_EQ(dlg.shown.back(), "다운로드가 완료 되었습니다.\n지금 실행 하시겠습니까?");
  // The texts show at the refresh that completion posted.
  EXPECT_TRUE(QTest::qWaitFor([&] { return dlg.Static(1021)->text() == QStringLiteral("100%"); }, kWaitMs))
      << dlg.Static(1021)->text().toStdString();
  EXPECT_TRUE(dlg.grab().save(QStringLiteral(TRX_SCREENSHOT_DIR "/launcher-completed.png")));
  dlg.OnDestroy();
}

}  // namespace

// fontconfig and D-Bus (which the xcb platform opens) keep caches they never free; not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
