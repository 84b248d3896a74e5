// The skin: the archive unpacked into the private folder, its images loaded by entry name, and
// the window laid out in fixed pixels around them.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScreen>
#include <QScrollArea>

#include "dllib/zip/zip_frontend.h"
#include "launcher/button_st.h"
#include "launcher/file_list.h"
#include "launcher/launcher_texts.h"
#include "launcher/private_folder.h"
#include "launcher/progress_st.h"
#include "launcher/transparent_static.h"
#include "launcher/trx_downloader_dlg.h"

namespace {

constexpr QRgb kSkinKey = 0xFF00FF;
constexpr int kWindowWidth = 640;
constexpr int kRetryFolders = 5;

// Every name a skin may leave read-only from an earlier run.
const char* const kSkinNames[] = {
    "bk_main.jpg",     "btn_start.jpg",     "btn_start_mo.jpg",  "btn_start_se.jpg", "btn_start_di.jpg",
    "btn_stop.jpg",    "btn_stop_mo.jpg",   "btn_stop_se.jpg",   "btn_stop_di.jpg",  "btn_run.jpg",
    "btn_run_mo.jpg",  "btn_run_se.jpg",    "btn_run_di.jpg",    "btn_close.jpg",    "btn_close_mo.jpg",
    "btn_close_se.jpg", "btn_close_di.jpg", "btn_folder.jpg",    "btn_folder_mo.jpg", "btn_folder_se.jpg",
    "btn_folder_di.jpg", "progressbar.jpg", "Thumbs.db"};

// The folder exists as a private folder of ours and the archive went into it whole.
bool ExtractInto(const std::string& folder, const DlDataBuffer& archive) {
  return EnsurePrivateFolder(folder) &&
         trxzip::ExtractZipToFolder(folder, archive.data, static_cast<int64_t>(archive.size));
}

}  // namespace

std::string CTRXDownloaderDlg::SkinFolder() const {
  const std::string base = m_strSkinBase.empty() ? PrivateLauncherFolder() : m_strSkinBase;
  if (base.empty()) return {};
  return base + (m_strGameId.empty() ? std::string("tovrel") : m_strGameId) + "/";
}

bool CTRXDownloaderDlg::ClearSkinReadOnly(const std::string& folder) {
  if (folder.empty()) return false;
  if (!QFileInfo::exists(QString::fromStdString(folder))) return true;
  for (const char* name : kSkinNames) {
    const QString path = QString::fromStdString(folder + name);
    QFileInfo info(path);
    // A link is left alone: unpacking replaces nothing through a link either.
    if (!info.exists() || info.isSymLink() || !info.isFile()) continue;
    if (!(info.permissions() & QFileDevice::WriteOwner)) {
      QFile::setPermissions(path, info.permissions() | QFileDevice::WriteOwner | QFileDevice::WriteUser);
    }
  }
  return true;
}

QImage CTRXDownloaderDlg::LoadPictureFile(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QImage::fromData(file.readAll());
}

void CTRXDownloaderDlg::LoadSkin(DlDataBuffer& archive) {
  std::string folder = SkinFolder();
  bool unpacked = ClearSkinReadOnly(folder) && ExtractInto(folder, archive);
  if (!unpacked && !folder.empty()) {
    const std::string first = folder;
    for (int i = 0; i < kRetryFolders && !unpacked; ++i) {
      folder = first + std::to_string(i) + "/";
      unpacked = ClearSkinReadOnly(folder) && ExtractInto(folder, archive);
    }
  }
  std::vector<std::string> names;
  trxzip::ListZipEntries(names, archive.data, static_cast<int64_t>(archive.size));
  archive.data = nullptr;  // the event handler frees the bytes
  archive.size = 0;
  for (const std::string& name : names) m_skinMap[name] = folder.empty() ? QImage() : LoadPictureFile(folder + name);

  LoadBackground();
  LayoutControls();
  LoadButtonSkins();
  InitProgressBar();
  SetStaticFonts();
  UpdateFileCaption();

  m_bSkinLoaded = true;
  ShowIdleFigures();
  m_strFolder = CDownloadHelper::GetDefaultDownloadFolder(m_strRegValueName);

  if (QScreen* s = screen()) {
    const QRect area = s->availableGeometry();
    move(area.x() + (area.width() - kWindowWidth) / 2, area.y() + (area.height() - m_nWindowHeight) / 2);
  }
  UpdateButtons(0);
  update();
  PostMessage(WM_REFRESH_VIEW);
}

void CTRXDownloaderDlg::LoadBackground() {
  auto it = m_skinMap.find("bk_main.jpg");
  if (it == m_skinMap.end()) return;
  m_bkStatic = new QLabel(this);
  m_bkStatic->setGeometry(0, 0, kWindowWidth, 380);
  m_bkStatic->setPixmap(QPixmap::fromImage(it->second));
  m_bkStatic->setAttribute(Qt::WA_TransparentForMouseEvents);  // a press on it drags the window
  m_bkStatic->lower();  // every control shows on top of it
  m_bkStatic->show();
}

void CTRXDownloaderDlg::LayoutControls() {
  m_chkPolicy->setChecked(true);
  m_chkPolicy->hide();
  setGeometry(0, 0, kWindowWidth, m_nWindowHeight);
  setFixedSize(kWindowWidth, m_nWindowHeight);
  m_picturePane->setGeometry(4, 384, 592, 100);
  m_picturePane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  int x = 100;
  for (CButtonST* b : {m_btnRun, m_btnStart, m_btnStop, m_btnClose}) {
    b->move(x, 332);
    x += 84;
  }
  m_chkHighSpeed->move(13, 293);
  m_btnRun->setEnabled(false);
  m_btnFolder->move(340, 294);
  const std::pair<int, QPoint> places[] = {{1002, {112, 195}}, {1020, {112, 213}}, {1003, {112, 231}},
                                            {1005, {276, 195}}, {1015, {276, 213}}, {1019, {276, 231}},
                                            {1021, {404, 249}}};
  for (const auto& [id, at] : places) Static(id)->setGeometry(QRect(at, QSize(100, 14)));
  Static(1007)->setGeometry(56, 302, 280, 14);
  Static(1022)->setGeometry(56, 256, 400, 14);
  // Below the visible window: the box stays checked and out of sight.
  m_chkPolicy->move(120, 487);
  Static(1026)->move(135, 493);
  m_chkPolicy->show();
  Static(1026)->show();
  KeepKeysInsideTheWindow();
  m_btnStart->setFocus();
}

void CTRXDownloaderDlg::KeepKeysInsideTheWindow() {
  // A key on a control nobody sees would change what nobody sees: Space would untick the policy
  // box below the window, or press Start while the window is still a pixel off the screen.
  for (QWidget* control : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    const Qt::FocusPolicy own = m_focusPolicies.try_emplace(control, control->focusPolicy()).first->second;
    control->setFocusPolicy(rect().contains(control->geometry()) ? own : Qt::NoFocus);
  }
}

void CTRXDownloaderDlg::LoadButtonSkins() {
  SetButtonSkin(*m_btnStart, "btn_start.jpg", "btn_start_mo.jpg", "btn_start_se.jpg", "btn_start_di.jpg");
  SetButtonSkin(*m_btnStop, "btn_stop.jpg", "btn_stop_mo.jpg", "btn_stop_se.jpg", "btn_stop_di.jpg");
  SetButtonSkin(*m_btnRun, "btn_run.jpg", "btn_run_mo.jpg", "btn_run_se.jpg", "btn_run_di.jpg");
  SetButtonSkin(*m_btnClose, "btn_close.jpg", "btn_close_mo.jpg", "btn_close_se.jpg", "btn_close_di.jpg");
  SetButtonSkin(*m_btnFolder, "btn_folder.jpg", "btn_folder_mo.jpg", "btn_folder_se.jpg", "btn_folder_di.jpg");
}

void CTRXDownloaderDlg::SetButtonSkin(CButtonST& button, const char* normal, const char* over, const char* pressed,
                                      const char* disabled) {
  const char* names[] = {normal, over, pressed, disabled};
  QImage images[4];
  for (int i = 0; i < 4; ++i) {
    auto it = m_skinMap.find(names[i]);
    if (it == m_skinMap.end()) return;  // the button keeps no image and its template size
    images[i] = it->second;
  }
  button.SetStateImages(images[0], kSkinKey, images[1], kSkinKey, images[2], kSkinKey, images[3], kSkinKey);
  button.SetBorderVisible(false, true);
  button.UseParentBackground(false);
  button.FitToImage();
}

void CTRXDownloaderDlg::InitProgressBar() {
  auto it = m_skinMap.find("progressbar.jpg");
  if (it == m_skinMap.end()) return;
  m_progress->SetPattern(it->second, true);
  m_progress->SetBounds(0, 100);
  m_progress->SetPosition(0);
  m_progress->SetTextFont(m_fontFace);
  m_progress->SetTextFormat(QStringLiteral("%d%%"), 0);
  m_progress->setGeometry(113, 250, 282, 10);
  m_progress->SetTextFont(m_fontBold);
}

void CTRXDownloaderDlg::SetStaticFonts() {
  Static(1022)->setFont(m_fontBold);
  for (int id : {1002, 1003, 1005, 1007, 1015, 1019, 1020, 1021, 1026}) Static(id)->setFont(m_fontFace);
}

// ---- file list ---------------------------------------------------------------------------------

void CTRXDownloaderDlg::ParseFileList(const DlDataBuffer& body) {
  ParsedFileList parsed = ::ParseFileList(static_cast<const char*>(body.data), body.data ? body.size : 0);
  for (int i = 0; i < parsed.refusedLines; ++i) {
    Message(launcher::texts::kBadUrl);
    StopDownload();
    PostQuit();
  }
  m_fileList = std::move(parsed.lines);
  if (m_fileList.empty()) {
    Message(launcher::texts::kFileListFailed);
    StopDownload();
    PostQuit();
    return;
  }
  m_bListLoaded = true;
}

bool CTRXDownloaderDlg::UpdateFileCaption() {
  // The files a job fetches: a line naming a file an earlier line names is not counted.
  return ::UpdateFileCaption(m_jobLines, m_nFileIndex, m_nFileNumber, &m_strCaption);
}
