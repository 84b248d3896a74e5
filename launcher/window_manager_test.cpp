// The launcher's window as a desktop sees it: Xvfb with a small window manager (openbox), the
// window list read from the root window over xcb. The library is the fake, so the file list and
// the skin arrive only when the test hands them over.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "launcher/dialog_test_support.h"
#include "launcher/qt_test_app.h"
#include "launcher/trx_downloader_dlg.h"
#include "testing/archives/temp_dir.h"
#include "testing/fake_dllib/fake_dllib.h"

namespace {

using trxtest::FakeDl;

constexpr int kWaitMs = 10000;  // a safety net only: the window manager answers in milliseconds

// What the X server holds about windows, read on a connection of the test's own.
class X11 {
 public:
  X11() : c_(xcb_connect(nullptr, nullptr)) {
    if (!xcb_connection_has_error(c_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~X11() { xcb_disconnect(c_); }
  bool ok() const { return root_ != 0; }
  xcb_window_t root() const { return root_; }

  xcb_atom_t Atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr), &free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  // A property's value as bytes; empty when the window has no such property.
  std::string Property(xcb_window_t w, const char* name) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
                               nullptr),
        &free);
    if (!reply) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<size_t>(xcb_get_property_value_length(reply.get())));
  }
  // A property that holds windows (_NET_CLIENT_LIST and the like).
  std::vector<xcb_window_t> Windows(xcb_window_t w, const char* name) {
    const std::string bytes = Property(w, name);
    std::vector<xcb_window_t> out(bytes.size() / sizeof(xcb_window_t));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(xcb_window_t));
    return out;
  }
  bool Listed(xcb_window_t w) {
    const std::vector<xcb_window_t> list = Windows(root_, "_NET_CLIENT_LIST");
    return std::find(list.begin(), list.end(), w) != list.end();
  }
  bool Viewable(xcb_window_t w) {
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> reply(
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr), &free);
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
  }
  // Where the window lies on the screen, whoever its parent is.
  QRect OnScreen(xcb_window_t w) {
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&free)> geometry(
        xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr), &free);
    std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&free)> at(
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, w, root_, 0, 0), nullptr), &free);
    if (!geometry || !at) return {};
    return QRect(at->dst_x, at->dst_y, geometry->width, geometry->height);
  }
  QRect Screen() { return OnScreen(root_); }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

class WindowManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    UseProgramTestHome();
    DisplayTestApp();
  }
  void SetUp() override {
    FakeDl::Get().Reset();
    ASSERT_TRUE(x.ok()) << "no X display: run under xvfb-run";
    // The window manager of the display, ours for this test. It runs its start-up command once it
    // manages the display: windows mapped before that may be left unmanaged.
    const std::string ready = (scratch / "wm-ready").string();
    wm.setProgram(QStringLiteral("openbox"));
    wm.setArguments({QStringLiteral("--sm-disable"), QStringLiteral("--startup"),
                     QString::fromStdString("touch " + ready)});
    wm.start();
    ASSERT_TRUE(wm.waitForStarted(kWaitMs)) << "openbox cannot be started (tools/install-deps.sh test installs it): "
                                           << wm.errorString().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(ready); }, kWaitMs))
        << "openbox did not take the display";
  }
  void TearDown() override {
    wm.terminate();
    if (!wm.waitForFinished(kWaitMs)) wm.kill();
  }

  X11 x;
  trxtest::TempDir scratch;
  QProcess wm;
  FakeDl& fake = FakeDl::Get();
};

TEST_F(WindowManagerTest, WindowIsListedWithTheGameTitleFromTheFirstMomentAndDrawsNothingUntilTheSkin) {
  trxtest::TempDir skinBase;
  CTRXDownloaderDlg dlg(TestValues(), "trx_downloader");
  dlg.setSkinBaseFolder(skinBase.folder());
  ASSERT_TRUE(dlg.OnInitDialog());
  dlg.show();  // as the modal run shows it
  const auto window = static_cast<xcb_window_t>(dlg.winId());
  const QRect screen = x.Screen();

  // The file list has not arrived: the fetch is held by the fake library.
  ASSERT_TRUE(QTest::qWaitFor([&] { return x.Listed(window); }, kWaitMs))
      << "the window manager lists no launcher window while the file list is fetched (mapped: " << x.Viewable(window)
      << "; Qt's window " << dlg.width() << " x " << dlg.height() << " at " << dlg.x() << "," << dlg.y() << ")";
  EXPECT_FALSE(dlg.listLoaded());
  EXPECT_TRUE(x.Viewable(window));
  EXPECT_EQ(x.Property(window, "_NET_WM_NAME"), "Frostgleam");
  const QRect shown = x.OnScreen(window).intersected(screen);
  EXPECT_LE(shown.width() * shown.height(), 1) << "the window covers " << shown.width() << " x " << shown.height()
                                                << " pixels at " << shown.x() << "," << shown.y();

  fake.fetched = "http://h/Launcher/a.zip\r\n";
  fake.Post(DL_EVENT_DATA_READY);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.listLoaded() || dlg.QuitPosted(); }, kWaitMs));
  fake.sizeCheckTotal = 3000;
  fake.Post(DL_EVENT_SIZE_CHECK_DONE);
  // Still listed while the skin is on its way.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake.CallsOf("DlFetchData http://127.0.0.1:9/Launcher/img.zip").size() == 1; },
                              kWaitMs));
  EXPECT_TRUE(x.Listed(window));

  // The same window then shows the skin, whole and on the screen.
  fake.fetched = SkinZip();
  fake.Post(DL_EVENT_DATA_READY);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.skinLoaded() || dlg.QuitPosted(); }, kWaitMs));
  ASSERT_TRUE(dlg.skinLoaded());
  EXPECT_TRUE(QTest::qWaitFor([&] { return x.OnScreen(window).size() == QSize(640, 380); }, kWaitMs))
      << x.OnScreen(window).width() << " x " << x.OnScreen(window).height();
  EXPECT_TRUE(QTest::qWaitFor([&] { return screen.contains(x.OnScreen(window)); }, kWaitMs))
      << "at " << x.OnScreen(window).x() << "," << x.OnScreen(window).y();
  EXPECT_TRUE(x.Listed(window));
  EXPECT_TRUE(x.Viewable(window));
  dlg.hide();
  dlg.OnDestroy();
}

}  // namespace

