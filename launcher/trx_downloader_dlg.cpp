#include "launcher/trx_downloader_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <cstdio>
#include <utility>

#include "launcher/button_st.h"
#include "launcher/dialog_units.h"
#include "launcher/file_list.h"
#include "launcher/folder_chooser.h"
#include "launcher/folder_rules.h"
#include "launcher/installer_thread.h"
#include "launcher/launcher_texts.h"
#include "launcher/now_loading.h"
#include "launcher/private_folder.h"
#include "launcher/progress_st.h"
#include "launcher/resume_dlg.h"
#include "launcher/skin_fonts.h"
#include "launcher/transparent_static.h"
#include "platform/folders.h"

uint64_t g_sizeCheckTotal = 0;

namespace {

using namespace launcher::texts;

// A post to the dialog's window, carried to the UI thread as a Qt event.
class WindowMessageEvent : public QEvent {
 public:
  explicit WindowMessageEvent(const platform::Message& m) : QEvent(Type()), message(m) {}
  static QEvent::Type Type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  platform::Message message;
};

// Hours within the day, minutes and seconds: whole days are not shown.
std::string TimeText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600 % 24),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

std::string PercentText(int percent) { return std::to_string(percent) + "%"; }

constexpr int kStaticIds[] = {1002, 1003, 1005, 1007, 1015, 1019, 1020, 1021, 1022, 1026};

}  // namespace

CTRXDownloaderDlg::CTRXDownloaderDlg(LauncherValues values, std::string moduleName)
    : QDialog(nullptr), m_values(std::move(values)), m_strModuleName(std::move(moduleName)) {
  m_strToolTip = kHighSpeedTip;
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint);
  setWindowIcon(QIcon(QStringLiteral(":/launcher/icon.png")));
  CreateControls();
  m_window = platform::RegisterForeignWindow([this](const platform::Message& m) {
    // Runs on the posting thread under the registry's lock: hand over and return.
    QCoreApplication::postEvent(this, new WindowMessageEvent(m));
  });
}

CTRXDownloaderDlg::~CTRXDownloaderDlg() {
  // No post reaches us once this returns; posts already queued die with the object.
  platform::UnregisterForeignWindow(m_window);
  OnDestroy();
}

void CTRXDownloaderDlg::CreateControls() {
  // Template order, which is also the tab order; places in dialog units until the skin lays
  // them out.
  auto button = [this](QRect r, CButtonST::Type type = CButtonST::Type::kPushButton) {
    auto* b = new CButtonST(this, type);
    b->setGeometry(r);
    return b;
  };
  auto text = [this](int id, QRect r) {
    auto* s = new CTransparentStatic(this);
    s->setGeometry(r);
    s->SetTextColor(QColor(0xEF, 0xEF, 0xEF));
    m_statics[id] = s;
    return s;
  };
  m_btnStart = button(DluRect(130, 170, 50, 16), CButtonST::Type::kDefaultPushButton);
  m_btnClose = button(DluRect(291, 169, 50, 16));
  text(1002, DluRect(77, 89, 88, 11));
  text(1003, DluRect(165, 90, 170, 11));
  text(1005, DluRect(64, 106, 60, 8));
  text(1007, DluRect(60, 151, 217, 11))->SetEndEllipsis(true);
  m_btnFolder = button(DluRect(289, 151, 23, 14));
  m_chkHighSpeed = button(DluRect(257, 317, 89, 13), CButtonST::Type::kCheckBox);
  m_chkHighSpeed->hide();
  text(1015, DluRect(134, 116, 60, 8));
  m_progress = new CProgressST(this);
  m_progress->setGeometry(DluRect(57, 135, 254, 10));
  m_btnRun = button(DluRect(236, 169, 50, 16));
  text(1019, DluRect(203, 116, 60, 8));
  text(1020, DluRect(136, 69, 170, 11));
  m_btnStop = button(DluRect(183, 169, 50, 16), CButtonST::Type::kDefaultPushButton);
  text(1021, DluRect(314, 134, 16, 8));
  CTransparentStatic* notice = text(1022, DluRect(3, 122, 350, 17));
  notice->SetBackgroundColor(QColor(0, 0, 0));
  notice->SetTextColor(QColor(0xFF, 0xFF, 0x00));
  m_picturePane = new QScrollArea(this);
  m_picturePane->setGeometry(DluRect(6, 196, 435, 319));
  m_chkPolicy = new QCheckBox(this);
  m_chkPolicy->setGeometry(DluRect(21, 182, 27, 16));
  CTransparentStatic* policy = text(1026, DluRect(46, 183, 307, 16));
  policy->setText(QString::fromUtf8(kPolicyLabel));
  policy->SetTextColor(QColor(0, 0, 0));

  // The first control of the template lies on top, as in a dialog; Qt stacks the last made on top.
  const QList<QWidget*> made = findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (auto it = made.rbegin(); it != made.rend(); ++it) (*it)->raise();

  connect(m_btnStart, &QPushButton::clicked, this, [this] { OnBnClickedStart(); });
  connect(m_btnStop, &QPushButton::clicked, this, [this] { OnBnClickedStop(); });
  connect(m_btnRun, &QPushButton::clicked, this, [this] { OnBnClickedRun(); });
  connect(m_btnClose, &QPushButton::clicked, this, [this] { OnBnClickedClose(); });
  connect(m_btnFolder, &QPushButton::clicked, this, [this] { OnBnClickedFolder(); });
  for (QPushButton* b : {static_cast<QPushButton*>(m_btnStart), static_cast<QPushButton*>(m_btnStop),
                         static_cast<QPushButton*>(m_btnRun), static_cast<QPushButton*>(m_btnClose),
                         static_cast<QPushButton*>(m_btnFolder)}) {
    b->setAutoDefault(false);  // Enter does not press whatever button has the focus
  }
}

CTransparentStatic* CTRXDownloaderDlg::Static(int id) const {
  auto it = m_statics.find(id);
  return it == m_statics.end() ? nullptr : it->second;
}

int CTRXDownloaderDlg::DoModal() {
  OnInitDialog();
  const int result = exec();
  OnDestroy();
  return result;
}

void CTRXDownloaderDlg::CreateFonts() {
  InstallSkinFontSubstitutes();
  m_fontFace = QFont(QString::fromUtf8("돋움"));
  m_fontFace.setPixelSize(12);
  m_fontFace.setWeight(QFont::Normal);
  m_fontFace.setStyleHint(QFont::SansSerif);
  m_fontBold = QFont(QStringLiteral("Verdana"));
  m_fontBold.setPixelSize(13);
  m_fontBold.setWeight(QFont::Bold);
  m_fontBold.setStyleHint(QFont::SansSerif);
}

void CTRXDownloaderDlg::SetBuiltInValues() {
  m_strGameId = m_values.gameId.empty() ? "tovrel" : m_values.gameId;
  m_strHighSpeed = m_values.highSpeed;
  m_strSkinUrl = m_values.skinUrl;
  m_strTitle = m_values.title;
  m_strRegValueName = m_strGameId;
  m_strFileListUrl = m_values.fileListUrl;
}

bool CTRXDownloaderDlg::OnInitDialog() {
  CreateFonts();
  // The tip of the high-speed box, which is never shown.
  m_chkHighSpeed->setToolTip(QString::fromStdString(m_strToolTip));
  SetBuiltInValues();
  if (m_strSkinUrl.empty()) {
    Message(kSkinImageFailed);
    PostQuit();
    return false;
  }
  if (DlInitialize(m_window, nullptr, 0) != DL_RESULT_OK) {
    Message(Fill(kInitFailedFormat, m_strModuleName));
    PostQuit();
    return false;
  }
  if (DlFetchData(m_strFileListUrl.c_str()) != DL_RESULT_OK) {
    Message(kFileListRequestFailed);
    PostQuit();
    return false;
  }
  setWindowTitle(QString::fromStdString(m_strTitle));
  if (m_strHighSpeed == "1") {
    m_chkHighSpeed->SetCheckState(0, true);
  } else {
    m_strHighSpeed = "2";
    m_chkHighSpeed->SetCheckState(1, true);
  }
  DlSetEngineTag(m_strFileListUrl.c_str());
  // No area until the skin is in: only the title shows, in the task bar. X11 never maps a window
  // of no area, so no desktop would list it; one pixel just beyond the screens' far corner stands
  // in for it (window managers that keep a tenth of a window on screen keep none of one pixel).
  const QRect screens = screen() ? screen()->virtualGeometry() : QRect();
  setGeometry(screens.right() + 1, screens.bottom() + 1, 1, 1);
  // The window manager may make this pixel the active window: no key reaches a control unseen.
  KeepKeysInsideTheWindow();
  return true;
}

// ---- posts and the modal loops -----------------------------------------------------------------

void CTRXDownloaderDlg::PostMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  platform::PostMessage(m_window, message, wParam, lParam);
}

void CTRXDownloaderDlg::PostQuit() {
  m_bQuitPosted = true;
  PostMessage(platform::WM_QUIT);
}

void CTRXDownloaderDlg::customEvent(QEvent* event) {
  if (event->type() != WindowMessageEvent::Type()) return QDialog::customEvent(event);
  const platform::Message& m = static_cast<WindowMessageEvent*>(event)->message;
  switch (m.message) {
    case WM_DL_EVENT:
      OnDownloadEvent(m.wParam, m.lParam);
      break;
    case WM_REFRESH_VIEW:
      OnRefreshView();
      break;
    case WM_RUN_INSTALLER:
      OnRunInstaller();
      break;
    case platform::WM_QUIT:
      OnQuitMessage();
      break;
    default:
      break;
  }
}

void CTRXDownloaderDlg::OnQuitMessage() {
  // The quit ends every nested loop, innermost first, and then the dialog's own.
  m_bQuitPosted = true;
  for (auto it = m_modalStack.rbegin(); it != m_modalStack.rend(); ++it) it->dialog->done(IDCLOSED);
  m_bEnded = true;
  done(0);
}

int CTRXDownloaderDlg::RunModal(QDialog& dialog) {
  // Only the dialog the question opens asks about its job, not what opens above it meanwhile.
  const DlJob about = std::exchange(m_questionJob, DL_NO_JOB);
  const bool networkLost = std::exchange(m_bNetworkLostNotice, false);
  // A loop that meets a pending quit ends at once and passes it on.
  if (m_bQuitPosted) return IDCLOSED;
  m_modalStack.push_back({.dialog = &dialog, .about = about, .networkLost = networkLost});
  const int result = dialog.exec();
  // Loops end innermost first, so this dialog is the last one again.
  const bool jobEnded = m_modalStack.back().jobEnded;
  m_modalStack.pop_back();
  return m_bQuitPosted || jobEnded ? IDCLOSED : result;
}

int CTRXDownloaderDlg::AskAbout(DlJob job, const std::string& question) {
  m_questionJob = job;
  const int answer = Message(question, MB_YESNO);
  m_questionJob = DL_NO_JOB;
  return answer == IDYES && job != DL_NO_JOB && m_job == job ? IDYES : IDNO;
}

void CTRXDownloaderDlg::AskResumeAbout(DlJob job, uint8_t* resume, uint8_t* applyToAll) {
  m_questionJob = job;
  AskResume(resume, applyToAll);
  m_questionJob = DL_NO_JOB;
}

void CTRXDownloaderDlg::CloseQuestionsAbout(DlJob job, bool onlyNetworkLost) {
  // A question about a job that has ended would be answered for nothing, and would stand beside
  // the failure or completion message that ended it.
  for (ModalDialog& open : m_modalStack) {
    if (open.about != job || open.jobEnded || (onlyNetworkLost && !open.networkLost)) continue;
    open.jobEnded = true;
    open.dialog->done(IDCLOSED);
    m_answerGuard.QuestionClosedUnanswered();
  }
}

int CTRXDownloaderDlg::Message(const std::string& text, int buttons, bool owned) {
  if (m_bQuitPosted) return IDCLOSED;
  return MessageBox(QString::fromStdString(text), buttons, owned);
}

int CTRXDownloaderDlg::MessageBox(const QString& text, int buttons, bool owned) {
  // Before the skin is in the dialog is a pixel off the screen, and a box over it would sit by the
  // screen's corner: such a box has no owner, so it is centred on the screen.
  QMessageBox box(owned && m_bSkinLoaded ? this : nullptr);
  box.setWindowTitle(QString::fromStdString(m_strTitle));
  box.setText(text);
  switch (buttons) {
    case MB_YESNO:
      box.setIcon(QMessageBox::Information);
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
    case MB_RETRYCANCEL:
      box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
      break;
    default:
      box.setStandardButtons(QMessageBox::Ok);
  }
  // What opens where a question just closed by itself must not take the answer meant for that one.
  m_answerGuard.Watch(box);
  if (RunModal(box) == IDCLOSED || m_bQuitPosted) return IDCLOSED;
  switch (box.standardButton(box.clickedButton())) {
    case QMessageBox::Ok:
      return IDOK;
    case QMessageBox::Yes:
      return IDYES;
    case QMessageBox::No:
      return IDNO;
    case QMessageBox::Retry:
      return IDRETRY;
    default:
      return IDCANCEL;
  }
}

std::optional<std::string> CTRXDownloaderDlg::BrowseForFolder(const QString& title, const std::string& initial) {
  CFolderChooser chooser(this, title, QString::fromStdString(initial), g_sizeCheckTotal);
  if (RunModal(chooser) != QDialog::Accepted) return std::nullopt;
  return chooser.selectedFolder().toStdString();
}

void CTRXDownloaderDlg::AskResume(uint8_t* resume, uint8_t* applyToAll) {
  CResumeDlg dialog(this, QString::fromStdString(m_strTitle));
  RunModal(dialog);
  *resume = dialog.ResumeAnswer();
  *applyToAll = dialog.ApplyToAllAnswer();
}

void CTRXDownloaderDlg::RunLoadingDialog() {
  CNowLoading loading(this);
  RunModal(loading);
}

// ---- library events ----------------------------------------------------------------------------

intptr_t CTRXDownloaderDlg::OnDownloadEvent(uintptr_t code, intptr_t value) {
  const auto job = static_cast<DlJob>(value);
  // Job events act only for the job we hold: a late event of a job that was stopped and deleted
  // would otherwise show an empty record or answer for the next job.
  const bool ours = job != DL_NO_JOB && job == m_job && static_cast<intptr_t>(job) == value;
  switch (code) {
    case DL_EVENT_JOB_SIZE:
      if (ours) {
        DlJobSizeInfo info{};
        DlGetJobSizeInfo(job, &info);
        OnJobSizeEvent();
      }
      break;
    case DL_EVENT_JOB_PROGRESS:
      if (ours) {
        DlJobProgress record{};
        if (DlGetJobProgress(job, &record) == DL_RESULT_OK) OnProgressEvent(record);
      }
      break;
    case DL_EVENT_FILE_DONE:
      if (ours) {
        DlFileDoneRecord record{};
        DlGetJobFileDone(job, &record);
        record.text[sizeof record.text - 1] = '\0';
        OnFileEvent(record);
      }
      break;
    case DL_EVENT_JOB_COMPLETE:
      if (ours) {
        DlJobResult result{};
        DlGetJobResult(job, &result);
        OnCompleteEvent();
      }
      break;
    case DL_EVENT_JOB_ERROR:
      if (ours) {
        DlJobError record{DL_RESULT_OK, nullptr};
        uint32_t length = 0;
        DlGetJobErrorLength(job, &length);
        std::vector<char> text;
        if (length > 0) {
          text.assign(length, '\0');
          record.text = text.data();
        }
        DlGetJobError(job, &record);
        OnErrorEvent(job, record);
      }
      break;
    case DL_EVENT_DATA_READY: {
      DlDataBuffer buffer{nullptr, 0};
      uint64_t size = 0;
      std::vector<uint8_t> data;
      if (DlGetFetchedDataSize(&size) == DL_RESULT_OK && size > 0) {
        data.resize(size);
        buffer = {data.data(), size};
        if (DlGetFetchedData(&buffer) != DL_RESULT_OK) buffer = {nullptr, 0};
      }
      OnDataDownloaded(buffer);
      break;
    }
    case DL_EVENT_DATA_FAILED:
      OnDataDownloadFailed();
      break;
    case DL_EVENT_RESUME_QUERY:
      if (ours) OnResumeEvent();
      break;
    case DL_EVENT_SIZE_CHECK_DONE: {
      uint64_t total = 0;
      DlGetSizeCheckTotal(&total);
      OnTotalSizeEvent(total);
      break;
    }
    case DL_EVENT_SIZE_CHECK_FAILED:
      OnSizeCheckFailedEvent();
      break;
    default:
      break;  // engine update and state, path failures, ticks: nothing to show
  }
  return 0;
}

void CTRXDownloaderDlg::OnDataDownloaded(DlDataBuffer& buffer) {
  if (!m_bListLoaded) {
    ParseFileList(buffer);
    if (!m_bListLoaded) return;  // the parser has told the user and quit
    // Each file once, as a job takes them: the total is what a download needs.
    m_jobLines = DistinctFileLines(m_fileList);
    for (const std::string& line : m_jobLines) {
      if (DlAddSizeCheckUrl(line.c_str()) != DL_RESULT_OK) {
        Message(kSizeCheckFailed);
        PostQuit();
      }
    }
    if (DlStartSizeCheck() != DL_RESULT_OK) {
      Message(kSizeCheckFailed);
      PostQuit();
    }
  } else if (!m_bSkinLoaded) {
    LoadSkin(buffer);
  }
}

void CTRXDownloaderDlg::OnDataDownloadFailed() {
  if (!m_bListLoaded) {
    Message(kFileListFailed);
    StopDownload();
    PostQuit();
  } else if (!m_bSkinLoaded) {
    Message(kSkinFetchFailed);
    StopDownload();
    PostQuit();
  }
}

void CTRXDownloaderDlg::OnTotalSizeEvent(uint64_t total) {
  g_sizeCheckTotal = total;
  m_strTotal = CDownloadHelper::FormatSize(total);
  if (DlFetchData(m_strSkinUrl.c_str()) != DL_RESULT_OK) {
    Message(kSkinRequestFailed);
    PostQuit();
  }
}

void CTRXDownloaderDlg::OnSizeCheckFailedEvent() {
  Message(kSizeCheckFailed);
  PostQuit();
}

void CTRXDownloaderDlg::OnJobSizeEvent() {
  m_strRemaining = "00:00:00";
  m_bProgressSeen = false;
  PostMessage(WM_REFRESH_VIEW);
}

void CTRXDownloaderDlg::OnProgressEvent(const DlJobProgress& record) {
  m_progress->SetPosition(static_cast<int>(record.percent));
  m_strPercent = PercentText(static_cast<int>(record.percent));
  m_strRemaining = TimeText(record.remainingSeconds);
  m_strElapsed = TimeText(record.elapsedSeconds);
  m_strDone = CDownloadHelper::FormatSize(record.doneBytes);
  m_strTotal = CDownloadHelper::FormatSize(record.totalBytes);
  m_strSpeed = CDownloadHelper::FormatSpeed(static_cast<int32_t>(record.speed));
  UpdateData();
  PostMessage(WM_REFRESH_VIEW);
  if (!m_bProgressSeen) {
    if (!HasEnoughDiskSpace()) OnErrorEvent(m_job, DlJobError{DL_ERROR_DISK_FULL, nullptr});
    m_bProgressSeen = true;
  }
}

bool CTRXDownloaderDlg::HasEnoughDiskSpace() {
  uint64_t needed = 0;
  DlGetJobBytesNeeded(m_job, &needed);
  return DlCheckFreeSpace(m_strFolder.c_str(), static_cast<uint32_t>(needed), static_cast<int32_t>(needed >> 32)) ==
         DL_RESULT_OK;
}

void CTRXDownloaderDlg::OnFileEvent(const DlFileDoneRecord& record) {
  if (m_job == DL_NO_JOB) return;
  ++m_nFileIndex;
  ++m_nFileNumber;
  UpdateFileCaption();
  // The local path is what follows the comma before the download folder: addresses may hold
  // commas of their own.
  std::string path = CDownloadHelper::LocalPathOfFinishedFile(record.text, m_strFolder);
  if (path.empty()) path = CDownloadHelper::TextAfterFirstComma(record.text);
  if (IsExecutableUrl(m_fileList, path)) m_strProgramPath = path;
}

void CTRXDownloaderDlg::OnCompleteEvent() {
  StopDownload();
  m_bCompleted = true;
  m_strRemaining = "00:00:00";
  Static(1022)->hide();
  m_progress->SetPosition(100);
  m_strPercent = PercentText(100);
  m_btnRun->setEnabled(true);
  m_btnStart->setEnabled(false);
  m_btnStop->setEnabled(false);
  UpdateButtons(1);
  update();
  PostMessage(WM_REFRESH_VIEW);
  if (AskRunNow()) OnBnClickedRun();
}

bool CTRXDownloaderDlg::AskRunNow() { return Message(kAskRunNow, MB_YESNO) == IDYES; }

void CTRXDownloaderDlg::OnErrorEvent(DlJob job, const DlJobError& record) {
  if (m_job == DL_NO_JOB) return;
  switch (record.code) {
    case DL_ERROR_DISK_FULL: {
      if (m_bDiskQuestionOpen) return;
      m_bDiskQuestionOpen = true;
      uint64_t needed = 0;
      DlGetJobBytesNeeded(job, &needed);
      StopDownload();
      const std::string text = Fill(kDiskFullFormat, {m_strFolder, CDownloadHelper::FormatSize(needed)});
      for (;;) {
        if (Message(text, MB_RETRYCANCEL) != IDRETRY) {
          m_bDiskQuestionOpen = false;
          m_bProgressSeen = false;
          return;
        }
        if (DlCheckFreeSpace(m_strFolder.c_str(), static_cast<uint32_t>(needed), static_cast<int32_t>(needed >> 32)) ==
            DL_RESULT_OK) {
          StartDownload();
          m_bDiskQuestionOpen = false;
          return;
        }
      }
    }
    case DL_ERROR_NETWORK_LOST:
      // The notice goes with its job and once the network is back: a job that ends first leaves no
      // one to say the network is back.
      m_questionJob = job;
      m_bNetworkLostNotice = true;
      Message(kNetworkLost);
      m_questionJob = DL_NO_JOB;
      m_bNetworkLostNotice = false;
      break;
    case DL_ERROR_NETWORK_RESTORED:
      CloseQuestionsAbout(job, true);
      // It goes with its job too, so that it stands neither beside nor under what ended the job.
      m_questionJob = job;
      Message(kNetworkRestored);
      m_questionJob = DL_NO_JOB;
      break;
    case DL_ERROR_JOB_FAILED:
      // Whoever reports this fetches nothing more for the job: the plain HTTP downloader keeps a
      // job whose file it gave up idle until it is stopped; a failed probe and a job the engine
      // refused have already left their downloader. Back to Ready before the message, so that
      // a question about the job goes with it and Start tries again.
      if (m_job == job) {
        m_bProgressSeen = false;
        StopDownload();
      }
      Message(Fill(kJobFailedFormat, m_strTitle));
      break;
    default:
      break;  // the error's own text is never shown
  }
}

void CTRXDownloaderDlg::OnResumeEvent() {
  if (m_bProgressSeen) {
    DlAnswerResume(m_job, 1, 1);
    return;
  }
  const DlJob job = m_job;
  uint8_t resume = 1, applyToAll = 1;
  AskResumeAbout(job, &resume, &applyToAll);
  // The job may have gone while the question was open, and another one begun.
  if (m_job == job) DlAnswerResume(job, resume, applyToAll);
}

void CTRXDownloaderDlg::OnRefreshView() { UpdateData(); }

void CTRXDownloaderDlg::UpdateData() {
  const std::pair<int, const std::string*> texts[] = {
      {1002, &m_strCaption}, {1015, &m_strDone},   {1005, &m_strTotal},   {1003, &m_strRemaining}, {1020, &m_strElapsed},
      {1019, &m_strSpeed},   {1007, &m_strFolder}, {1021, &m_strPercent}, {1022, &m_strNotice}};
  for (const auto& [id, text] : texts) {
    const QString shown = QString::fromStdString(*text);
    if (Static(id)->text() != shown) Static(id)->SetWindowText(shown);
  }
}

void CTRXDownloaderDlg::OnDestroy() {
  if (m_bDestroyed) return;
  m_bDestroyed = true;
  if (m_job != DL_NO_JOB) StopDownload();
  if (m_pInstallerThread) {
    m_pInstallerThread->Join();
    m_pInstallerThread.reset();
  }
  DlFinalize();
  m_fileList.clear();
  m_skinMap.clear();
}

// ---- commands ----------------------------------------------------------------------------------

void CTRXDownloaderDlg::StartDownload() {
  if (m_bCompleted) return;
  if (m_strFileListUrl.empty()) {
    Message(kNoProtocol);
    return;
  }
  if (m_job == DL_NO_JOB) {
    // The figures of the job before are gone, also when this one fails to start.
    ShowIdleFigures();
    UpdateData();
    // A folder that is there but takes no files would fail only once the download runs.
    if (platform::PathExists(m_strFolder) && !platform::CanCreateFilesIn(m_strFolder)) {
      UpdateButtons(0);
      Message(Fill(kFolderNotWritableFormat, m_strFolder));
      return;
    }
    DlSetEngineTag(m_strGameId.c_str());
    if (DlCreateJob(&m_job, nullptr, m_strGameId.c_str()) != DL_RESULT_OK) m_job = DL_NO_JOB;
    if (m_job == DL_NO_JOB) {
      UpdateButtons(0);
      Message(Fill(kJobNotStartedFormat, m_strTitle));
      return;
    }
    if (m_bEngineFlag) DlSetJobEngineFlag(m_job);
    if (!AddListedFiles()) return;
    if (DlStartJob(m_job, HighSpeedFlag()) != DL_RESULT_OK) {
      DropUnstartedJob();
      Message(Fill(kJobNotStartedFormat, m_strTitle));
      return;
    }
    // The new job fetches its files from the first one again, whatever the last job got to.
    m_nFileIndex = 0;
    m_nFileNumber = 1;
    UpdateFileCaption();
    UpdateData();
    update();
    CDownloadHelper::SaveDownloadPath(m_strRegValueName, m_strFolder);
  }
  UpdateButtons(0);
}

void CTRXDownloaderDlg::ShowIdleFigures() {
  m_strRemaining = m_strElapsed = TimeText(0);
  m_strDone = CDownloadHelper::FormatSize(0);
  m_strTotal = CDownloadHelper::FormatSize(g_sizeCheckTotal);
  m_strSpeed = CDownloadHelper::FormatSpeed(0);
  m_strPercent = PercentText(0);
  m_progress->SetPosition(0);
}

bool CTRXDownloaderDlg::AddListedFiles() {
  const std::vector<bool> repeated = RepeatedFileLines(m_fileList);
  const std::vector<bool> clashing = ClashingFileLines(m_fileList);
  std::vector<std::string> lines;
  for (size_t i = 0; i < m_fileList.size(); ++i) {
    const std::string& line = m_fileList[i];
    const std::string name = CDownloadHelper::JobFileName(line);
    // The library takes a line that gives it no name to write under, and fails only when it
    // comes to it, after fetching every file before it, on every Start. A line whose name is an
    // earlier file's once cut would be refused as a repeat of it, and the job would complete
    // without its file.
    if ((name.empty() && !line.empty()) || clashing[i]) {
      DropUnstartedJob();
      Message(Fill(kFileRefusedFormat, line));
      return false;
    }
    const uint32_t added = DlAddJobFile(m_job, line.c_str(), m_strFolder.c_str(), nullptr, 0xFFFFFFFFu, -1, 1);
    if (added == DL_RESULT_OK) {
      lines.push_back(line);
      continue;
    }
    // A line of blanks names no file, so nothing is missing when it is refused.
    if (line.empty()) continue;
    // The job holds one file per name: a line naming one it already has (the same address again,
    // or a mirror) leaves nothing missing either.
    if (added == DL_RESULT_FAILED && repeated[i]) {
      qWarning("file list line skipped, the job already holds its file %s: %s", name.c_str(), line.c_str());
      continue;
    }
    // Any other refusal would leave a listed file out of a job that could still complete: the
    // job goes before it runs and the user hears why.
    DropUnstartedJob();
    if (added == DL_RESULT_PATH_ACCESS) {
      Message(Fill(kFolderNotMadeFormat, m_strFolder));
    } else {
      Message(Fill(kFileRefusedFormat, name));
    }
    return false;
  }
  m_jobLines = std::move(lines);
  return true;
}

void CTRXDownloaderDlg::DropUnstartedJob() {
  DlDeleteJob(m_job);
  m_job = DL_NO_JOB;
  UpdateButtons(0);
}

void CTRXDownloaderDlg::StopDownload() {
  if (m_bCompleted) return;
  if (m_job != DL_NO_JOB) {
    const DlJob ended = m_job;
    DlStopJob(m_job, HighSpeedFlag());
    DlDeleteJob(m_job);
    m_job = DL_NO_JOB;
    m_nFileIndex = 0;
    m_nFileNumber = 1;
    CloseQuestionsAbout(ended);
  }
  m_btnStop->setEnabled(false);
  m_btnStart->setEnabled(true);
  // Nothing downloads now, also while a question holds the job back; how far it got stays.
  m_strSpeed = CDownloadHelper::FormatSpeed(0);
  m_strRemaining = TimeText(0);
  update();
  UpdateButtons(0);
  PostMessage(WM_REFRESH_VIEW);
}

void CTRXDownloaderDlg::UpdateButtons(int state) {
  if (state == 0) {
    m_btnRun->setEnabled(false);
    const bool busy = m_job != DL_NO_JOB;
    m_btnStart->setEnabled(!busy);
    m_btnStop->setEnabled(busy);
    m_btnFolder->setEnabled(!busy);
    for (int id : {1003, 1005, 1007, 1022, 1026, 1002}) Static(id)->update();
    for (QWidget* w : {static_cast<QWidget*>(m_btnStart), static_cast<QWidget*>(m_btnClose),
                       static_cast<QWidget*>(m_btnFolder), static_cast<QWidget*>(m_chkHighSpeed)}) {
      w->update();
    }
  } else if (state == 1) {
    m_btnFolder->setEnabled(false);
  }
}

void CTRXDownloaderDlg::OnBnClickedStart() {
  if (m_chkPolicy->isChecked()) {
    m_chkPolicy->setEnabled(false);
    StartDownload();
  } else {
    Message(kPolicyNotChecked);
  }
}

void CTRXDownloaderDlg::OnBnClickedStop() {
  if (m_job == DL_NO_JOB) return;
  if (AskAbout(m_job, kAskStop) == IDYES) {
    m_bProgressSeen = false;
    StopDownload();
  }
}

void CTRXDownloaderDlg::OnBnClickedRun() {
  if (!m_bCompleted) {
    Message(kNotCompleted);
    return;
  }
  if (m_bInstalling) return;
  m_bInstalling = true;
  m_btnRun->setEnabled(false);
  CTransparentStatic* notice = Static(1022);
  notice->setGeometry(53, 265, 400, 14);
  notice->show();
  m_strNotice = kInstallNotice;
  notice->SetWindowText(QString::fromStdString(m_strNotice));
  repaint();  // the notice is on screen before the installer starts
  PostMessage(WM_RUN_INSTALLER);
}

void CTRXDownloaderDlg::OnRunInstaller() {
  if (!m_pInstallerThread) {
    InstallerStartSettings settings = m_helper.installerStartSettings();
    if (settings.copy_folder.empty()) {
      // The verified copy of the installer lives where only this user may look, on disk: an
      // installer can be larger than the runtime folder's memory allows.
      settings.copy_folder = PrivateCacheFolder();
      m_helper.SetInstallerStartSettings(settings);
    }
    m_pInstallerThread = std::make_unique<CInstallerThread>();
    m_pInstallerThread->Start(m_helper, m_strProgramPath, m_strFolder, this,
                              [this](bool, const std::string& message) {
                                // The installer start's messages have no owner.
                                if (!message.empty()) Message(message, MB_OK, false);
                                PostQuit();
                              });
  }
  RunLoadingDialog();
}

void CTRXDownloaderDlg::OnBnClickedClose() {
  if (m_bInstalling) {
    Message(kInstallingWait);
    return;
  }
  if (m_job != DL_NO_JOB) {
    if (AskAbout(m_job, Fill(kAskCloseFormat, m_strTitle)) == IDYES) {
      StopDownload();
      m_bEnded = true;
      accept();
    }
    return;
  }
  m_bEnded = true;
  accept();
}

void CTRXDownloaderDlg::closeEvent(QCloseEvent* event) {
  // The window-close request (Alt+F4): no installing case, OnDestroy waits for the installer.
  if (m_job != DL_NO_JOB) {
    if (AskAbout(m_job, Fill(kAskCloseFormat, m_strTitle)) != IDYES) {
      event->ignore();
      return;
    }
    StopDownload();
  }
  m_bEnded = true;
  event->accept();
  done(0);
}

void CTRXDownloaderDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    OnBnClickedClose();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CTRXDownloaderDlg::OnBnClickedFolder() {
  if (m_job != DL_NO_JOB || m_bCompleted) return;
  CDownloadHelper::EnsureFolder(m_strFolder.c_str());
  const QString title =
      QString::fromStdString(Fill(launcher::texts::kChooserTitleFormat, CDownloadHelper::FormatSize(g_sizeCheckTotal)));
  std::optional<std::string> chosen = BrowseForFolder(title, m_strFolder);
  if (!chosen || chosen->empty()) return;
  std::string path = *chosen;
  switch (CheckChosenFolder(&path, m_fileList, m_helper)) {
    case FolderVerdict::kTooLong:
      Message(kFolderTooLong);
      return;
    case FolderVerdict::kRefused:
      Message(kFolderRefused);
      return;
    case FolderVerdict::kAccepted:
      break;
  }
  m_strFolder = path;
  Static(1007)->SetWindowText(QString::fromStdString(m_strFolder));
}

// ---- window ------------------------------------------------------------------------------------

void CTRXDownloaderDlg::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), QColor(0xC3, 0xC3, 0xC3)); }

void CTRXDownloaderDlg::changeEvent(QEvent* event) {
  // The layout is in fixed pixels: a maximised window is put back.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized)) {
    setWindowState(windowState() & ~Qt::WindowMaximized);
  }
  QDialog::changeEvent(event);
}

void CTRXDownloaderDlg::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && childAt(event->position().toPoint()) != m_progress) {
    m_bDragging = true;
    m_ptDragStart = event->position().toPoint();
    m_ptWindowOrigin = frameGeometry().topLeft();
    grabMouse();
  }
  QDialog::mousePressEvent(event);
}

void CTRXDownloaderDlg::mouseMoveEvent(QMouseEvent* event) {
  if (m_bDragging) {
    m_ptWindowOrigin = frameGeometry().topLeft();
    const QPoint to = m_ptWindowOrigin + (event->position().toPoint() - m_ptDragStart);
    setGeometry(to.x(), to.y(), 640, m_nWindowHeight);
  }
  QDialog::mouseMoveEvent(event);
}

void CTRXDownloaderDlg::mouseReleaseEvent(QMouseEvent* event) {
  if (m_bDragging) {
    m_bDragging = false;
    releaseMouse();
  }
  QDialog::mouseReleaseEvent(event);
}
