#pragma once
// The launcher's one window. It drives the download library through its flat interface only; the
// library's events arrive as WM_DL_EVENT posts to the window id the dialog registers, which turn
// into Qt events on the UI thread. The dialog's own posts (refresh, run installer, quit) take the
// same way, so everything is handled in the order it was posted.

#include <QDialog>
#include <QFont>
#include <QImage>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dllib/include/dllib.h"
#include "launcher/answer_guard.h"
#include "launcher/download_helper.h"
#include "launcher/launcher_values.h"
#include "platform/message_loop.h"

class CButtonST;
class CInstallerThread;
class CProgressST;
class CTransparentStatic;
class QCheckBox;
class QLabel;
class QScrollArea;

inline constexpr uint32_t WM_REFRESH_VIEW = 0x2B11;
inline constexpr uint32_t WM_RUN_INSTALLER = 0x401;

// Message box buttons and answers, with the values the system always used.
enum MessageButtons { MB_OK = 0, MB_RETRYCANCEL = 5, MB_YESNO = 4 };
enum MessageAnswer { IDCLOSED = 0, IDOK = 1, IDCANCEL = 2, IDRETRY = 4, IDYES = 6, IDNO = 7 };

// The size-check total, read by the folder chooser.
extern uint64_t g_sizeCheckTotal;

class CTRXDownloaderDlg : public QDialog {
 public:
  explicit CTRXDownloaderDlg(LauncherValues values = BuiltInLauncherValues(), std::string moduleName = {});
  ~CTRXDownloaderDlg() override;

  // exec() between OnInitDialog and OnDestroy, as the modal dialog runs.
  int DoModal();

  bool OnInitDialog();
  void OnDestroy();

  // Library events.
  intptr_t OnDownloadEvent(uintptr_t code, intptr_t value);
  void OnJobSizeEvent();
  void OnProgressEvent(const DlJobProgress& record);
  void OnFileEvent(const DlFileDoneRecord& record);
  void OnCompleteEvent();
  void OnErrorEvent(DlJob job, const DlJobError& record);
  void OnDataDownloaded(DlDataBuffer& buffer);
  void OnDataDownloadFailed();
  void OnResumeEvent();
  void OnTotalSizeEvent(uint64_t total);
  void OnSizeCheckFailedEvent();
  bool HasEnoughDiskSpace();
  bool AskRunNow();
  void OnRefreshView();

  // Commands.
  void OnBnClickedStart();
  void OnBnClickedStop();
  void OnBnClickedRun();
  void OnBnClickedClose();
  void OnBnClickedFolder();
  void OnRunInstaller();
  void StartDownload();
  void StopDownload();
  void UpdateButtons(int state);

  // File list.
  void ParseFileList(const DlDataBuffer& body);
  bool UpdateFileCaption();

  // Skin and layout.
  void LoadSkin(DlDataBuffer& archive);
  static bool ClearSkinReadOnly(const std::string& folder);
  static QImage LoadPictureFile(const std::string& path);
  std::string SkinFolder() const;

  // Posts to the dialog's own window, like every other post it gets.
  void PostMessage(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);
  // Ends the dialog's loop (and every nested one) once the post is handled.
  void PostQuit();

  // For tests and the application.
  platform::WindowId windowId() const { return m_window; }
  bool QuitPosted() const { return m_bQuitPosted; }
  bool Ended() const { return m_bEnded; }
  DlJob job() const { return m_job; }
  bool listLoaded() const { return m_bListLoaded; }
  bool skinLoaded() const { return m_bSkinLoaded; }
  bool completed() const { return m_bCompleted; }
  bool installing() const { return m_bInstalling; }
  const std::vector<std::string>& fileList() const { return m_fileList; }
  const std::string& folder() const { return m_strFolder; }
  void setFolder(const std::string& folder) { m_strFolder = folder; }
  const std::string& programPath() const { return m_strProgramPath; }
  const std::map<std::string, QImage>& skinMap() const { return m_skinMap; }
  CDownloadHelper& helper() { return m_helper; }
  void setSkinBaseFolder(const std::string& folder) { m_strSkinBase = folder; }
  // The time of the guard on a question that replaces one that closed by itself; nullptr: real.
  void SetAnswerGuardTimer(CAnswerGuardTimer* timer) { m_answerGuard.SetTimer(timer); }

  CButtonST* startButton() const { return m_btnStart; }
  CButtonST* stopButton() const { return m_btnStop; }
  CButtonST* runButton() const { return m_btnRun; }
  CButtonST* closeButton() const { return m_btnClose; }
  CButtonST* folderButton() const { return m_btnFolder; }
  CButtonST* highSpeedBox() const { return m_chkHighSpeed; }
  QCheckBox* policyBox() const { return m_chkPolicy; }
  CProgressST* progress() const { return m_progress; }
  QLabel* background() const { return m_bkStatic; }
  // The static of a text: 1002 caption ... 1022 notice, 1026 policy label.
  CTransparentStatic* Static(int id) const;

 protected:
  // The ways the dialog asks the user; tests answer them.
  virtual int MessageBox(const QString& text, int buttons, bool owned);
  virtual std::optional<std::string> BrowseForFolder(const QString& title, const std::string& initial);
  virtual void AskResume(uint8_t* resume, uint8_t* applyToAll);
  virtual void RunLoadingDialog();
  // Runs a nested modal dialog; it closes at once once the quit was posted, and ends with IDCLOSED
  // when the job it asks about ends meanwhile (see AskAbout).
  int RunModal(QDialog& dialog);

  void customEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int Message(const std::string& text, int buttons = MB_OK, bool owned = true);
  // A Yes/No question about `job`, which closes when that job ends while it is open. IDYES only
  // when the user said Yes and the job is still the current one.
  int AskAbout(DlJob job, const std::string& question);
  // The resume question about `job`, which closes likewise.
  void AskResumeAbout(DlJob job, uint8_t* resume, uint8_t* applyToAll);
  // Closes the open questions about the job, which has ended; or only its network-lost notices,
  // once the network is back.
  void CloseQuestionsAbout(DlJob job, bool onlyNetworkLost = false);
  void OnQuitMessage();
  // Start's steps: every list line into the new job (false, after telling the user, when a
  // refusal leaves a file out, or a line names no file); the job deleted before it ever ran.
  bool AddListedFiles();
  void DropUnstartedJob();
  // The figures of Ready at start-up: nothing done, nothing downloading, the size check's total.
  void ShowIdleFigures();
  void CreateControls();
  void CreateFonts();
  void UpdateData();
  void SetBuiltInValues();
  uint8_t HighSpeedFlag() const { return m_strHighSpeed == "1" ? 0 : 1; }
  // Skin steps.
  void LoadBackground();
  void LayoutControls();
  // A control outside the window takes no keyboard focus; one inside has its own policy. Run
  // whenever the window's area changes.
  void KeepKeysInsideTheWindow();
  void LoadButtonSkins();
  void SetButtonSkin(CButtonST& button, const char* normal, const char* over, const char* pressed,
                     const char* disabled);
  void InitProgressBar();
  void SetStaticFonts();

  LauncherValues m_values;
  std::string m_strModuleName;
  platform::WindowId m_window = 0;

  QLabel* m_bkStatic = nullptr;
  CButtonST* m_btnFolder = nullptr;
  CButtonST* m_btnStart = nullptr;
  CButtonST* m_btnStop = nullptr;
  CButtonST* m_btnRun = nullptr;
  CButtonST* m_btnClose = nullptr;
  CButtonST* m_chkHighSpeed = nullptr;
  std::map<int, CTransparentStatic*> m_statics;
  std::map<QWidget*, Qt::FocusPolicy> m_focusPolicies;  // each control's own, before any was taken
  CProgressST* m_progress = nullptr;
  QScrollArea* m_picturePane = nullptr;
  QCheckBox* m_chkPolicy = nullptr;
  QFont m_fontFace;
  QFont m_fontBold;

  std::string m_strCaption, m_strDone, m_strTotal, m_strRemaining, m_strElapsed, m_strSpeed, m_strFolder,
      m_strPercent, m_strNotice;
  std::string m_strToolTip;

  bool m_bCompleted = false;
  bool m_bInstalling = false;
  std::string m_strGameId, m_strHighSpeed, m_strSkinUrl, m_strTitle, m_strRegValueName, m_strFileListUrl;
  std::string m_strProgramPath;
  DlJob m_job = DL_NO_JOB;
  CDownloadHelper m_helper;
  std::vector<std::string> m_fileList;
  std::vector<std::string> m_jobLines;  // the lines whose files a job takes, in list order
  int m_nFileIndex = 0;
  int m_nFileNumber = 1;
  bool m_bEngineFlag = true;
  bool m_bListLoaded = false;
  bool m_bSkinLoaded = false;
  bool m_bProgressSeen = false;
  bool m_bDragging = false;
  QPoint m_ptWindowOrigin;
  QPoint m_ptDragStart;
  std::map<std::string, QImage> m_skinMap;
  int m_nWindowHeight = 380;
  bool m_bDiskQuestionOpen = false;
  std::unique_ptr<CInstallerThread> m_pInstallerThread;
  std::string m_strSkinBase;  // the private folder the skin folder lies in

  bool m_bQuitPosted = false;
  bool m_bEnded = false;
  bool m_bDestroyed = false;
  struct ModalDialog {
    QDialog* dialog;
    DlJob about;               // the job it asks about, or none
    bool networkLost = false;  // the notice that the job's network is bad
    bool jobEnded = false;     // closed because that job ended (or its network is back)
  };
  std::vector<ModalDialog> m_modalStack;  // innermost last
  DlJob m_questionJob = DL_NO_JOB;        // the job the next modal dialog asks about
  bool m_bNetworkLostNotice = false;      // the next modal dialog is the network-lost notice
  CAnswerGuard m_answerGuard{this};
};
