// A key held through a question change, on a real display (Xvfb) with real X key events (XTest):
// the stop question is on screen when the download completes, so the run question opens in its
// place, guarded; a key that was down then, or pressed while the guard holds, answers nothing
// however long it is held and whether or not its repeats are flagged; a fresh press afterwards
// answers once and starts the installer. The download comes from the library's stand-in.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "launcher/answer_guard_test_support.h"
#include "launcher/box_test_support.h"
#include "launcher/button_st.h"
#include "launcher/dialog_test_support.h"
#include "launcher/fake_ready_test_support.h"
#include "launcher/qt_test_app.h"
#include "launcher/qt_translations.h"
#include "launcher/trx_downloader_dlg.h"
#include "testing/archives/temp_dir.h"
#include "testing/fake_dllib/fake_dllib.h"
#include "testing/signing/signing_fixture.h"

namespace {

using trxtest::FakeDl;

constexpr int kWaitMs = 30000;  // a safety net only: each step normally takes well under a second
constexpr int kStepMs = 10000;  // likewise, for one step of the test's own driver
// Repeats of the held key that reach the window after the guard ended: about 3 s of a held key at
// the X server's usual rate of 25 a second.
constexpr int kRepeatsAfterGuard = 60;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A person's keyboard: key events the X server takes as typed (XTest), on a connection of its own.
class XKeyboard {
 public:
  XKeyboard() : m_connection(xcb_connect(nullptr, nullptr)) {}
  ~XKeyboard() { xcb_disconnect(m_connection); }
  bool ok() const { return xcb_connection_has_error(m_connection) == 0; }

  // The key that types `keysym` without a shift level, or 0.
  xcb_keycode_t KeyOf(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(m_connection);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, count), nullptr),
        &std::free);
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    for (int i = 0; i < count; ++i) {
      if (syms[i * map->keysyms_per_keycode] == keysym) return static_cast<xcb_keycode_t>(setup->min_keycode + i);
    }
    return 0;
  }
  void Down(xcb_keycode_t key) { Fake(XCB_KEY_PRESS, key); }
  void Up(xcb_keycode_t key) { Fake(XCB_KEY_RELEASE, key); }
  // One half of a repeat as X sends it, a release and a press of the same time, to `window`: sent
  // apart, the application cannot see the press behind the release, which it then takes for a
  // real one.
  void SendHalfOfARepeat(uint8_t type, xcb_keycode_t key, xcb_window_t window, xcb_timestamp_t time) {
    xcb_key_press_event_t event{};
    event.response_type = type;
    event.detail = key;
    event.time = time;
    event.root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    event.event = window;
    event.same_screen = 1;
    xcb_send_event(m_connection, 0, window,
                   type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
                   reinterpret_cast<const char*>(&event));
    free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
  }

 private:
  void Fake(uint8_t type, xcb_keycode_t key) {
    xcb_test_fake_input(m_connection, type, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // A round trip: the server has taken the key once this returns.
    free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
  }
  xcb_connection_t* m_connection;
};

// Counts the X key events of one key as the application takes them from the server, before any
// of its own filters sees them.
class KeyWatch final : public QAbstractNativeEventFilter {
 public:
  explicit KeyWatch(xcb_keycode_t key) : m_key(key) { qApp->installNativeEventFilter(this); }
  ~KeyWatch() override { qApp->removeNativeEventFilter(this); }
  int presses = 0, releases = 0;
  xcb_timestamp_t lastTime = 0, lastReleaseTime = 0;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    const uint8_t kind = event->response_type & 0x7f;
    if ((kind == XCB_KEY_PRESS || kind == XCB_KEY_RELEASE) &&
        reinterpret_cast<xcb_key_press_event_t*>(event)->detail == m_key) {
      ++(kind == XCB_KEY_PRESS ? presses : releases);
      lastTime = reinterpret_cast<xcb_key_press_event_t*>(event)->time;
      if (kind == XCB_KEY_RELEASE) lastReleaseTime = lastTime;
    }
    return false;
  }

 private:
  xcb_keycode_t m_key;
};

TEST(HeldKeyWindowTest, AKeyHeldThroughAQuestionChangeAnswersNothingAndAFreshPressAnswersOnce) {
  const trx_testing::SigningFixture& signing = trx_testing::GetSigningFixture();
  ASSERT_TRUE(signing.ok) << signing.error;
  const std::string home = UseProgramTestHome().string() + "/";
  DisplayTestApp();
  InstallKoreanQtTranslations();  // as the program does: 예 and its key are the user's
  const std::string skin = SkinZip();
  const std::string stopQuestion = "다운로드를 중지하겠습니까?";
  const std::string runQuestion = "다운로드가 완료 되었습니다.\n지금 실행 하시겠습니까?";
  XKeyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  const xcb_keycode_t alt = keyboard.KeyOf(0xffe9);  // Alt_L
  ASSERT_NE(alt, 0);

  enum class Held {
    // Down when the run question opened; the guard ends before its first repeat, which comes as
    // a press alone, then as a pair the application does not flag, then as the server repeats it.
    kSinceTheStopQuestion,
    kFromWithinTheGuard,    // pressed while the guard holds
    kAsTheGuardEnds,        // pressed just before the guard's end, its press handled after it
  };
  struct Case {
    const char* name;
    xcb_keysym_t keysym;
    bool withAlt;
    Held held;
  };
  const Case cases[] = {
      // Space answers on its release, so it can be down on the stop question without answering it.
      {.name = "Space held since the stop question", .keysym = 0x20, .withAlt = false, .held = Held::kSinceTheStopQuestion},
      {.name = "Space pressed while guarded", .keysym = 0x20, .withAlt = false, .held = Held::kFromWithinTheGuard},
      {.name = "Enter pressed as the guard ends", .keysym = 0xff0d, .withAlt = false, .held = Held::kAsTheGuardEnds},
      {.name = "y pressed while guarded", .keysym = 'y', .withAlt = false, .held = Held::kFromWithinTheGuard},
      {.name = "Alt+Y pressed while guarded", .keysym = 'y', .withAlt = true, .held = Held::kFromWithinTheGuard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const xcb_keycode_t key = keyboard.KeyOf(c.keysym);
    ASSERT_NE(key, 0);
    FakeDl& fake = FakeDl::Get();
    fake.Reset();
    const std::string folder = home + "held/";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(signing.signed_exe, folder + "Setup.exe", std::filesystem::copy_options::overwrite_existing);
    const std::string copies = home + "copies/";
    const std::string record = home + "opener.txt";
    std::filesystem::create_directories(copies);
    std::filesystem::remove(record);

    CTRXDownloaderDlg dlg(TestValues(), "trx_downloader");
    dlg.setSkinBaseFolder(home);
    ManualAnswerGuardTimer guardTime;
    dlg.SetAnswerGuardTimer(&guardTime);
    InstallerStartSettings settings;
    settings.trust_store = signing.ca_pem;
    settings.opener = {TRX_FAKE_CHILD, "--record=" + record};
    settings.copy_folder = copies;
    dlg.helper().SetInstallerStartSettings(settings);
    ASSERT_NO_FATAL_FAILURE(
        ShowReady(dlg, fake, kArchiveAndInstallerList, skin, kWaitMs));
    dlg.setFolder(folder);
    dlg.startButton()->click();
    const DlJob job = dlg.job();
    ASSERT_NE(job, DL_NO_JOB);

    KeyWatch watch(key);
    auto press = [&] {
      if (c.withAlt) keyboard.Down(alt);
      keyboard.Down(key);
    };
    auto release = [&] {
      keyboard.Up(key);
      if (c.withAlt) keyboard.Up(alt);
    };
    auto focusedOn = [](QMessageBox* box) { return box && QGuiApplication::focusWindow() == box->windowHandle(); };
    auto complete = [&] { CompleteArchiveAndInstaller(fake, job, folder); };

    // Runs inside whichever loop is on, one step a tick.
    enum class Step {
    kStopQuestion,
    kPressSeen,
    kRunQuestion,
    kHeldInGuard,
    kUnflaggedRepeat,
    kRepeating,
    kReleased,
    kFresh,
    kDone
  };
    auto awaited = [](Step s) {
      switch (s) {
        case Step::kStopQuestion:
          return "the stop question";
        case Step::kPressSeen:
          return "the press on the stop question";
        case Step::kRunQuestion:
          return "the run question";
        case Step::kHeldInGuard:
          return "the press in the guard";
        case Step::kUnflaggedRepeat:
          return "the unflagged repeat";
        case Step::kRepeating:
          return "the repeats after the guard";
        case Step::kReleased:
          return "the release";
        case Step::kFresh:
          return "an answer to the fresh press";
        case Step::kDone:
          break;
      }
      return "nothing";
    };
    Step step = Step::kStopQuestion;
    QMessageBox* runBox = nullptr;
    int pressesAtOpen = 0, releasesAtUp = 0;
    xcb_timestamp_t pairTime = 0;
    bool guarded = false, answeredWhileHeld = false, installingWhileHeld = false, keysReachedTheBox = true;
    auto endGuard = [&] {
      pressesAtOpen = watch.presses;
      guardTime.EndAll();
      step = Step::kRepeating;
    };
    QElapsedTimer inStep;
    Step stuckAt = Step::kDone, timedStep = Step::kDone;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      // A step that never comes to pass ends the test's part: whatever box is up is answered No,
      // so that the test goes on and tells.
      if (step != timedStep || !inStep.isValid()) {
        timedStep = step;
        inStep.start();
      } else if (step != Step::kDone && inStep.elapsed() > kStepMs) {
        stuckAt = step;
        step = Step::kDone;
        for (const std::string& text : {stopQuestion, runQuestion}) {
          if (QMessageBox* box = BoxSaying(text)) AnswerWithFirstOf(box, {QMessageBox::No});
        }
        return;
      }
      switch (step) {
        case Step::kStopQuestion:
          if (!focusedOn(BoxSaying(stopQuestion))) return;
          if (c.held == Held::kSinceTheStopQuestion) {
            press();
            step = Step::kPressSeen;
          } else {
            complete();
            step = Step::kRunQuestion;
          }
          return;
        case Step::kPressSeen:
          // The stop question has the press (its button is down, nothing answered): now the download ends.
          if (watch.presses == 0) return;
          complete();
          step = Step::kRunQuestion;
          return;
        case Step::kRunQuestion:
          runBox = BoxSaying(runQuestion);
          if (!focusedOn(runBox)) return;
          guarded = guardTime.Pending() > 0;
          switch (c.held) {
            case Held::kSinceTheStopQuestion:
              endGuard();
              // How X repeats a key for a client that asked for repeats without releases.
              keyboard.Down(key);
              step = Step::kUnflaggedRepeat;
              return;
            case Held::kFromWithinTheGuard:
              press();
              step = Step::kHeldInGuard;
              return;
            case Held::kAsTheGuardEnds:
              // The server has the press; this program takes it from there only after this tick.
              press();
              endGuard();
              return;
          }
          return;
        case Step::kHeldInGuard:
          // The guarded box has the press.
          if (watch.presses == 0) return;
          endGuard();
          return;
        case Step::kUnflaggedRepeat:
          if (pairTime == 0) {
            pairTime = watch.lastTime + 1;
            keyboard.SendHalfOfARepeat(XCB_KEY_RELEASE, key, runBox->winId(), pairTime);
          } else if (watch.lastReleaseTime == pairTime) {
            keyboard.SendHalfOfARepeat(XCB_KEY_PRESS, key, runBox->winId(), pairTime);
            step = Step::kRepeating;
          }
          return;
        case Step::kRepeating:
          if (watch.presses - pressesAtOpen < kRepeatsAfterGuard && BoxSaying(runQuestion)) return;
          releasesAtUp = watch.releases;
          release();
          step = Step::kReleased;
          return;
        case Step::kReleased: {
          if (watch.releases == releasesAtUp) return;
          // Everything the key did is handled: the question must still be there, unanswered.
          QMessageBox* box = BoxSaying(runQuestion);
          answeredWhileHeld = box == nullptr;
          installingWhileHeld = dlg.installing();
          keysReachedTheBox = focusedOn(box);
          if (answeredWhileHeld || installingWhileHeld) {
            step = Step::kDone;
            return;
          }
          press();
          release();
          step = Step::kFresh;
          return;
        }
        case Step::kFresh:
        case Step::kDone:
          return;
      }
    });
    driver.start(20);
    QTimer::singleShot(0, [&] { dlg.stopButton()->click(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Ended() || stuckAt != Step::kDone; }, kWaitMs))
        << "the window did not end, waiting for " << awaited(step) << "; " << watch.presses << " presses seen";
    driver.stop();
    release();  // a case that stopped half way leaves no key down for the next one
    EXPECT_EQ(stuckAt, Step::kDone) << "waited in vain for " << awaited(stuckAt);
    EXPECT_TRUE(guarded) << "the run question was not guarded";
    EXPECT_FALSE(answeredWhileHeld) << "the held key answered the run question"
                                    << (installingWhileHeld ? " and started the installer" : "");
    EXPECT_FALSE(installingWhileHeld) << "the installer was started while the key was held";
    if (!answeredWhileHeld && !installingWhileHeld) {
      EXPECT_GE(watch.presses - pressesAtOpen, kRepeatsAfterGuard) << "the key did not repeat";
      EXPECT_TRUE(keysReachedTheBox) << "the keys did not go to the run question";
    }
    // The fresh press started the verified copy of the installer, once.
    std::vector<std::string> kept;
    for (const auto& copy : std::filesystem::recursive_directory_iterator(copies)) {
      if (copy.is_regular_file()) kept.push_back(copy.path());
    }
    ASSERT_EQ(kept.size(), 1u) << "the installer was not started";
    const std::string opened = ReadFile(record);
    EXPECT_NE(opened.find("\n" + kept[0] + "\n"), std::string::npos) << opened;
    EXPECT_EQ(fake.CallsOf("DlStopJob").size(), 1u) << "the stop question was answered";
    dlg.hide();
    dlg.OnDestroy();
    std::filesystem::remove_all(copies);
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
