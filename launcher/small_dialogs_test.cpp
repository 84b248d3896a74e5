/*
 * Tests the launcher's small dialogs and start-up pieces: the resume question, the loading notice,
 * the generated GIF and skin images, the folder chooser, the single-instance lock and socket, the
 * private folder check, the command-line parser, the second-start path of the app, and the Korean
 * labels on standard buttons. Modal dialogs are driven by queuing a zero-delay timer before exec,
 * so the action runs once the dialog's own loop starts. Folder-chooser tests wait with qWaitFor
 * because QFileSystemModel lists folders on its own thread. TestApp overrides the notice, dialog
 * and lock-folder hooks, so InitInstance runs without real windows.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFileSystemModel>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMovie>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include "launcher/download_helper.h"
#include "launcher/folder_chooser.h"
#include "launcher/now_loading.h"
#include "launcher/private_folder.h"
#include "launcher/qt_test_app.h"
#include "launcher/resources/asset_maker.h"
#include "launcher/resume_dlg.h"
#include "launcher/single_instance.h"
#include "launcher/trx_downloader_app.h"
#include "launcher/trx_downloader_dlg.h"
#include "testing/archives/temp_dir.h"
#include "testing/disk/small_disk.h"

namespace {

class SmallDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { QtTestApp(); }
};

// Runs the question modally and ends it the way `end` does, once its loop runs.
void RunResume(CResumeDlg& dialog, const std::function<void()>& end) {
  // The timer fires on the first turn of the loop inside exec; with the dialog as context, it is
  // dropped if the dialog is gone.
  QTimer::singleShot(0, &dialog, end);
  dialog.exec();
}

TEST_F(SmallDialogsTest, ResumeAnswersByTheWayTheQuestionEnds) {
  struct Case {
    const char* name;
    std::function<void(CResumeDlg&)> end;
    uint8_t resume;
  };
  // Only the No button answers 0. Escape and Enter both end the question as a Yes would.
  const Case cases[] = {
      {"yes", [](CResumeDlg& d) { QTest::mouseClick(d.yesButton(), Qt::LeftButton); }, 1},
      {"no", [](CResumeDlg& d) { QTest::mouseClick(d.noButton(), Qt::LeftButton); }, 0},
      {"escape", [](CResumeDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); }, 1},
      {"enter", [](CResumeDlg& d) { QTest::keyClick(&d, Qt::Key_Return); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CResumeDlg dialog(nullptr, QStringLiteral("Frostgleam"));
    RunResume(dialog, [&] { c.end(dialog); });
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.ResumeAnswer(), c.resume);
    EXPECT_EQ(dialog.ApplyToAllAnswer(), 1);  // the box is checked and can never be reached
  }
}

TEST_F(SmallDialogsTest, ResumeTextNamesTheGameTitle) {
  CResumeDlg dialog(nullptr, QStringLiteral("Othergame"));
  EXPECT_EQ(dialog.captionLabel()->text(), QString::fromUtf8("Othergame 클라이언트를 다운 받습니다."));
  EXPECT_EQ(dialog.yesButton()->text(), QString::fromUtf8("예"));
  EXPECT_EQ(dialog.noButton()->text(), QString::fromUtf8("아니오"));
}

TEST_F(SmallDialogsTest, ResumeQuestionHasAThinBlackBorder) {
  CResumeDlg dialog(nullptr, QStringLiteral("Frostgleam"));
  const QImage shot = dialog.grab().toImage();
  const int w = shot.width(), h = shot.height();
  const QColor black(Qt::black);
  // Six points spread over all four edges, and one corner, must be black.
  for (const QPoint& edge : {QPoint(0, 0), QPoint(w / 2, 0), QPoint(w - 1, h / 2), QPoint(w / 2, h - 1),
                             QPoint(0, h / 2), QPoint(w - 1, h - 1)}) {
    EXPECT_EQ(shot.pixelColor(edge), black) << edge.x() << "," << edge.y();
  }
  // One pixel wide: the dialog's own face lies right inside it.
  EXPECT_NE(shot.pixelColor(1, h / 2), black);
  EXPECT_NE(shot.pixelColor(w / 2, 1), black);
}

TEST_F(SmallDialogsTest, LoadingDialogAnimatesAndStopsOnClose) {
  CNowLoading loading(nullptr);
  EXPECT_TRUE(loading.IsAnimating());
  EXPECT_EQ(loading.noticeLabel()->text(), QString::fromUtf8("다운로드 받은 파일을 검사하고 설치를 실행중입니다."));
  loading.show();
  loading.close();  // Alt+F4
  EXPECT_FALSE(loading.IsAnimating());
  EXPECT_FALSE(loading.isVisible());
}

TEST_F(SmallDialogsTest, LoadingDialogWithoutAnimationStillShowsTheNotice) {
  // A resource path that does not exist: the dialog must carry on with no movie and keep its text.
  CNowLoading loading(nullptr, QStringLiteral(":/launcher/missing.gif"));
  EXPECT_FALSE(loading.IsAnimating());
  EXPECT_TRUE(loading.pictureLabel()->movie() == nullptr);
  EXPECT_FALSE(loading.noticeLabel()->text().isEmpty());
}

TEST_F(SmallDialogsTest, GeneratedAnimationDecodesFrameByFrame) {
  const launcher::assets::Bytes gif = launcher::assets::MakeLoadingGif();
  QByteArray bytes(reinterpret_cast<const char*>(gif.data()), static_cast<qsizetype>(gif.size()));
  QBuffer buffer(&bytes);
  QImageReader reader(&buffer, "gif");
  ASSERT_TRUE(reader.canRead());
  // The generated animation has 12 frames of 32×32, and its first corner pixel is white.
  EXPECT_EQ(reader.imageCount(), 12);
  QImage first = reader.read();
  ASSERT_FALSE(first.isNull()) << reader.errorString().toStdString();
  EXPECT_EQ(first.size(), QSize(32, 32));
  EXPECT_EQ(first.pixelColor(0, 0), QColor(Qt::white));
  QImage second = reader.read();
  ASSERT_FALSE(second.isNull());
  EXPECT_NE(first, second);  // the ring turns
}

TEST_F(SmallDialogsTest, SkinImagesHaveTheirLayoutSizes) {
  const auto images = launcher::assets::MakeSkinImages();
  // at() throws for a missing name, which fails the test, so each looked-up file must be among the
  // 22.
  EXPECT_EQ(images.size(), 22u);
  auto size = [&](const char* name) {
    const auto& b = images.at(name);
    return QImage::fromData(QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()))).size();
  };
  EXPECT_EQ(size("bk_main.jpg"), QSize(640, 380));
  EXPECT_EQ(size("btn_start_di.jpg"), QSize(76, 28));
  EXPECT_EQ(size("btn_folder.jpg"), QSize(40, 22));
}

TEST_F(SmallDialogsTest, FolderChooserStatusShowsNeededAndFreeSpace) {
  trxtest::TempDir dir;
  CFolderChooser chooser(nullptr, QString::fromUtf8("최소 1.50 KB의 용량이 필요합니다.\n"), dir.path().c_str(), 1536);
  EXPECT_EQ(chooser.selectedFolder(), QString::fromStdString(dir.path().string()));  // preselected
  EXPECT_EQ(chooser.titleText(), QString::fromUtf8("최소 1.50 KB의 용량이 필요합니다."));
  const QString status = chooser.statusText();
  EXPECT_TRUE(status.startsWith(QString::fromUtf8("최소 1.50 KB의 용량이 필요합니다.\n남은용량 : "))) << status.toStdString();
  // The temp folder's disk has some free space, so the figure must not be zero.
  EXPECT_FALSE(status.endsWith(QStringLiteral(": 0 Bytes")));
  ASSERT_TRUE(chooser.SelectFolder(QStringLiteral("/")));
  EXPECT_EQ(chooser.selectedFolder(), QStringLiteral("/"));
  EXPECT_FALSE(chooser.SelectFolder(QString::fromStdString((dir / "missing").string())));
}

TEST_F(SmallDialogsTest, FolderChooserScrollsTheCurrentFolderIntoView) {
  // Many folders sort before the current one, so it lies far below the first screenful.
  trxtest::TempDir dir;
  constexpr int kSiblings = 150;
  // a1000 to a1149 all sort before "zz-current", so the current folder lands at row 150, the last
  // of 151.
  for (int i = 0; i < kSiblings; ++i) std::filesystem::create_directory(dir / ("a" + std::to_string(1000 + i)));
  const QString current = QString::fromStdString((dir / "zz-current").string());
  std::filesystem::create_directory(current.toStdString());
  CFolderChooser chooser(nullptr, QStringLiteral("title"), current, 0);
  chooser.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&chooser));
  // The chooser's one tree, found as Qt finds any child: the chooser needs no accessor for tests.
  auto* tree = chooser.findChild<QTreeView*>();
  ASSERT_NE(tree, nullptr);
  auto* model = static_cast<QFileSystemModel*>(tree->model());
  // The folders are listed on the model's own thread; wait until the current one has taken its
  // sorted place below all its siblings.
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->index(current).row() == kSiblings; }, 10000));
  // Gives queued view updates a few turns of the loop before the scroll position is measured.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(chooser.selectedFolder(), current);
  EXPECT_EQ(tree->currentIndex(), model->index(current));
  const QRect shown = tree->visualRect(tree->currentIndex());
  EXPECT_FALSE(shown.isEmpty());
  EXPECT_TRUE(tree->viewport()->rect().contains(shown))
      << shown.y() << " not within the view's " << tree->viewport()->height() << " pixels";
}

TEST_F(SmallDialogsTest, FolderChooserOpensAtTheNearestExistingFolderWithItsOwnFreeSpace) {
  // The download folder does not exist: the chooser opens at its nearest existing folder and shows
  // the free space of the disk that would have held it. Each row has a small disk of its own,
  // empty, so what it shows as free is its size, which no other process changes; the sizes differ,
  // so one row's figure cannot pass for the other's.
  struct Case {
    const char* name;
    const char* disk;     // the disk's folder, mounted below the test's folder
    bool readOnly;        // the missing folders cannot be made, as on a read-only disk
    uint64_t size;        // the disk's size, all of it free
    const char* current;  // the download folder, below the disk's folder
  };
  // 3u << 20 is 3 MiB and 2u << 20 is 2 MiB, so the two rows' free-space figures differ.
  const Case cases[] = {
      {.name = "missing folders", .disk = "plain", .readOnly = false, .size = 3u << 20,
       .current = "plain/Downloads/frostgleam"},
      {.name = "read-only disk", .disk = "disk", .readOnly = true, .size = 2u << 20,
       .current = "disk/Downloads/frostgleam"},
  };
  trxtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trxtest::SmallDisk disk(dir / c.disk, c.readOnly, c.size);
    // GTEST_SKIP leaves the whole test body, so a disk that cannot be mounted also skips the rows
    // after it.
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    CFolderChooser chooser(nullptr, QStringLiteral("title"), QString::fromStdString((dir / c.current).string()), 0);
    chooser.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&chooser));
    auto* tree = chooser.findChild<QTreeView*>();
    ASSERT_NE(tree, nullptr);
    auto* model = static_cast<QFileSystemModel*>(tree->model());
    const QString opensAt = QString::fromStdString((dir / c.disk).string());
    // The folders are listed on the model's own thread; the view follows once they are in.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return chooser.selectedFolder() == opensAt &&
                 tree->viewport()->rect().contains(tree->visualRect(model->index(opensAt)));
        },
        10000))
        << "selected \"" << chooser.selectedFolder().toStdString() << "\"";
    // The status must end in this disk's size, formatted by the same FormatSize the download
    // helper uses.
    EXPECT_TRUE(chooser.statusText().endsWith(QString::fromStdString(" : " + CDownloadHelper::FormatSize(c.size))))
        << chooser.statusText().toStdString();
  }
}

TEST_F(SmallDialogsTest, SingleInstanceNameIsCutAt260Characters) {
  EXPECT_EQ(SingleInstanceName("http://h/l.txt"), "TRXDownloadV3::http://h/l.txt");
  const std::string prefix = "TRXDownloadV3::";
  // The prefix is 15 characters, so `fits` is 245 'a's and the name is exactly 260; the extra "bc"
  // is cut off.
  const std::string fits(260 - prefix.size(), 'a');
  EXPECT_EQ(SingleInstanceName(fits), prefix + fits);
  EXPECT_EQ(SingleInstanceName(fits + "bc"), prefix + fits);
}

TEST_F(SmallDialogsTest, SecondStartAsksTheFirstToComeForward) {
  trxtest::TempDir dir;
  CSingleInstance first("TRXDownloadV3::x", dir.folder());
  ASSERT_EQ(first.Acquire(), CSingleInstance::Outcome::kFirst);
  int comeForward = 0;
  first.Listen([&] { ++comeForward; });
  CSingleInstance second("TRXDownloadV3::x", dir.folder());
  // Same name, same digest, same lock file: the second must see the first running. A different
  // name hashes to a different lock, so "y" runs beside it.
  EXPECT_EQ(second.Acquire(), CSingleInstance::Outcome::kOtherRunning);
  CSingleInstance other("TRXDownloadV3::y", dir.folder());
  EXPECT_EQ(other.Acquire(), CSingleInstance::Outcome::kFirst);  // another file list runs beside
  ASSERT_TRUE(second.AskToComeForward());
  // The request reaches the first through its local server on the event loop, which qWaitFor keeps
  // pumping.
  EXPECT_TRUE(QTest::qWaitFor([&] { return comeForward == 1; }, 5000));
}

TEST_F(SmallDialogsTest, NoLockFolderMeansRunAsFirst) {
  CSingleInstance instance("TRXDownloadV3::x", "");
  EXPECT_EQ(instance.Acquire(), CSingleInstance::Outcome::kFirst);
  // An empty folder leaves the socket path empty, so no one can be asked.
  EXPECT_FALSE(instance.AskToComeForward());
}

TEST_F(SmallDialogsTest, PrivateFolderIsRefusedWhenOthersMayEnterOrItIsALink) {
  trxtest::TempDir dir;
  const std::string mine = (dir / "mine").string();
  ASSERT_TRUE(EnsurePrivateFolder(mine));
  EXPECT_EQ(dir.Mode("mine"), 0700u);
  std::filesystem::create_directory(dir / "open");
  // 0755 lets others enter, so the folder is refused; a link is refused even when it points at the
  // private folder.
  std::filesystem::permissions(dir / "open", std::filesystem::perms(0755));
  EXPECT_FALSE(EnsurePrivateFolder((dir / "open").string()));
  std::filesystem::create_directory_symlink(dir / "mine", dir / "link");
  EXPECT_FALSE(EnsurePrivateFolder((dir / "link").string()));
}

TEST_F(SmallDialogsTest, CommandLineKeepsSixParametersAndIgnoresThem) {
  CCommandLineInfoParser parser;
  const char* params[] = {"/p", "a", "b", "c", "d", "e", "f"};
  for (int i = 0; i < 7; ++i) parser.ParseParam(params[i], i == 0, i == 6);
  EXPECT_EQ(parser.count(), 7);
  EXPECT_EQ(parser.param(0), "/p");
  EXPECT_EQ(parser.param(5), "e");
}

}  // namespace

namespace {

// App whose notice, dialog and lock folder are replaced by counters and a temp folder. `m_ack` is
// what the already-running notice reports back.
class TestApp : public CTRXDownloaderApp {
 public:
  TestApp(std::string folder, bool noticeAcknowledged)
      : CTRXDownloaderApp(Values()), m_folder(std::move(folder)), m_ack(noticeAcknowledged) {}
  int notices = 0;
  int dialogs = 0;

 protected:
  static LauncherValues Values() {
    LauncherValues v;
    v.title = "Frostgleam";
    v.fileListUrl = "http://h/Launcher/filelist.txt";
    return v;
  }
  bool ShowAlreadyRunning() override {
    ++notices;
    return m_ack;
  }
  void RunDialog() override { ++dialogs; }
  std::string LockFolder() override { return m_folder; }

 private:
  std::string m_folder;
  bool m_ack;
};

TEST_F(SmallDialogsTest, SecondLauncherShowsTheNoticeBringsTheFirstForwardAndEnds) {
  trxtest::TempDir dir;
  // The first instance uses the same name the app builds from the file-list address in Values(),
  // so the two collide on one lock.
  CSingleInstance first(SingleInstanceName("http://h/Launcher/filelist.txt"), dir.folder());
  ASSERT_EQ(first.Acquire(), CSingleInstance::Outcome::kFirst);
  int comeForward = 0;
  first.Listen([&] { ++comeForward; });

  char program[] = "/usr/bin/trx_downloader.bin";
  char param[] = "/p";
  char* argv[] = {program, param, nullptr};
  TestApp second(dir.folder(), true);
  EXPECT_FALSE(second.InitInstance(2, argv));
  EXPECT_EQ(second.notices, 1);
  EXPECT_EQ(second.dialogs, 0);
  // The module name drops both the directory and the ".bin" ending of argv[0].
  EXPECT_EQ(second.moduleName(), "trx_downloader");
  EXPECT_EQ(second.commandLine().param(0), "/p");
  EXPECT_TRUE(QTest::qWaitFor([&] { return comeForward == 1; }, 5000));

  // A notice that could not be shown lets the launcher run as if it were the first.
  TestApp third(dir.folder(), false);
  EXPECT_FALSE(third.InitInstance(1, argv));
  EXPECT_EQ(third.dialogs, 1);
}

// The dialog's message box, shown for real.
class BoxDlg : public CTRXDownloaderDlg {
 public:
  using CTRXDownloaderDlg::MessageBox;
};

// A button's text as the user reads it: without the keyboard mnemonic ("예(&Y)" reads "예").
QString Visible(QString text) {
  // Removes a trailing "(&X)" first, then any '&' left inside the text.
  static const QRegularExpression mnemonic(QStringLiteral("\\(&.\\)$"));
  return text.remove(mnemonic).remove(QLatin1Char('&'));
}

TEST_F(SmallDialogsTest, StandardButtonsReadInKorean) {
  trxtest::TempDir dir;
  char program[] = "trx_downloader";
  char* argv[] = {program, nullptr};
  TestApp app(dir.folder(), true);
  // Runs as the first instance in a fresh lock folder; the assertion checks that this path was
  // taken before any box is shown.
  app.InitInstance(1, argv);
  ASSERT_EQ(app.dialogs, 1);

  struct Case {
    int buttons;
    QStringList texts;
  };
  const Case cases[] = {
      {MB_OK, {QString::fromUtf8("확인")}},
      {MB_YESNO, {QString::fromUtf8("예"), QString::fromUtf8("아니요")}},
      {MB_RETRYCANCEL, {QString::fromUtf8("다시 시도"), QString::fromUtf8("취소")}},
  };
  BoxDlg dlg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buttons);
    QStringList seen;
    // Queued before MessageBox blocks: once the box is modal, the lambda records its button texts
    // and clicks one to end it.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      for (QAbstractButton* b : box->buttons()) seen << Visible(b->text());
      box->buttons().front()->click();
    });
    dlg.MessageBox(QStringLiteral("text"), c.buttons, true);
    // Both lists are sorted, so only the set of labels is compared, not the order the style lays
    // them out in.
    seen.sort();
    QStringList expected = c.texts;
    expected.sort();
    // Joined strings make a failure print both lists whole.
    EXPECT_EQ(seen.join(QLatin1Char('|')).toStdString(), expected.join(QLatin1Char('|')).toStdString());
  }
}

}  // namespace
