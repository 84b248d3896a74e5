/*
 * Tests two launcher services against temporary state. The first is the per-user download folder,
 * stored under each game id in QSettings redirected into a scratch folder. The second is
 * CInstallerThread, whose outcome must reach the callback on the thread that runs the event loop,
 * and must be dropped once its receiver is gone. ScratchFolder gives each test its own /tmp
 * directory and removes it on destruction. PumpUntil runs the event loop until a callback sets a
 * flag.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <fstream>

#include "launcher/download_helper.h"
#include "launcher/installer_thread.h"
#include "launcher/launcher_texts.h"
#include "launcher/qt_test_app.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "testing/signing/signing_fixture.h"

namespace {

class ScratchFolder {
 public:
  ScratchFolder() {
    char templ[] = "/tmp/trx-launcher-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so templ then holds the created path; on failure path_
    // stays empty, the tests assert on that, and the destructor skips removal.
    path_ = mkdtemp(templ) ? templ : "";
  }
  ~ScratchFolder() {
    // "--" keeps rm from reading the path as an option.
    if (!path_.empty()) platform::RunToCompletion({"rm", "-rf", "--", path_}, {}, 20000);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(DownloadPathSettingTest, RememberedPerUserUnderTheGameId) {
  QtTestApp();
  ScratchFolder scratch;
  ASSERT_FALSE(scratch.path().empty());
  // Where per-user settings go, without touching the real user's files.
  const QString config = QString::fromStdString(scratch.path() + "/config");
  // Affects only QSettings objects made after it, so it comes before the first save and before
  // `read` below.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
  EXPECT_TRUE(CDownloadHelper::SaveDownloadPath("frostgleam", "/home/u/Games/"));
  EXPECT_TRUE(CDownloadHelper::SaveDownloadPath("other", "/srv/x/"));
  EXPECT_TRUE(CDownloadHelper::SaveDownloadPath("frostgleam", "/home/u/Games2/"));

  EXPECT_TRUE(QFile::exists(config + QStringLiteral("/Tovrel Inc./DownloadPath.conf")));
  QSettings read(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tovrel Inc."),
                 QStringLiteral("DownloadPath"));
  EXPECT_EQ(read.value(QStringLiteral("frostgleam")).toString(), QStringLiteral("/home/u/Games2/"));
  EXPECT_EQ(read.value(QStringLiteral("other")).toString(), QStringLiteral("/srv/x/"));
}

// Runs the UI thread's loop until the outcome arrived; the bound only guards a hung test.
bool PumpUntil(const bool& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done && timer.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  return done;
}

TEST(InstallerThreadTest, OutcomeComesBackOnTheUiThread) {
  QtTestApp();
  const trx_testing::SigningFixture& f = trx_testing::GetSigningFixture();
  ASSERT_TRUE(f.ok) << f.error;
  ScratchFolder scratch;
  const std::string folder = scratch.path() + "/";
  {
    // The signed test executable is copied into the folder as Setup.exe, the path the first case
    // starts.
    std::ifstream in(f.signed_exe, std::ios::binary);
    std::ofstream out(folder + "Setup.exe", std::ios::binary);
    out << in.rdbuf();
  }
  CDownloadHelper helper;
  InstallerStartSettings settings;
  settings.trust_store = f.ca_pem;
  settings.opener = {TRX_FAKE_CHILD, "--mode=ready-exit"};
  settings.copy_folder = scratch.path();
  helper.SetInstallerStartSettings(settings);

  // Two outcomes. A real file is expected to start with an empty message. An empty path is
  // expected to fail with the kNoFileNull text.
  struct Case {
    std::string path;
    bool started;
    std::string message;
  } cases[] = {
      {folder + "Setup.exe", true, ""},
      {"", false, launcher::texts::kNoFileNull},
  };
  QObject receiver;
  for (const Case& c : cases) {
    // `started` begins as the opposite of the expected value, and `message` as "none", so a
    // callback that never writes them cannot pass.
    bool done = false, started = !c.started;
    std::string message = "none";
    std::thread::id ran_on;
    CInstallerThread thread;
    ASSERT_TRUE(thread.Start(helper, c.path, folder, &receiver, [&](bool s, const std::string& m) {
      started = s;
      message = m;
      ran_on = std::this_thread::get_id();
      done = true;
    }));
    // A second Start while one is running must be refused; its null callback is never used.
    EXPECT_FALSE(thread.Start(helper, c.path, folder, &receiver, nullptr));  // one thread only
    ASSERT_TRUE(PumpUntil(done)) << c.path;
    // The callback must run on this test's thread, which is the one pumping events, not on the
    // worker.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(message, c.message);
  }
}

TEST(InstallerThreadTest, OutcomeForAGoneReceiverIsDropped) {
  QtTestApp();
  bool called = false;
  {
    auto* receiver = new QObject;
    CInstallerThread thread;
    ASSERT_TRUE(thread.Start(CDownloadHelper(), "", "/tmp", receiver, [&](bool, const std::string&) { called = true; }));
    thread.Join();
    delete receiver;  // before the UI thread got to the outcome
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(called);
}

}  // namespace
