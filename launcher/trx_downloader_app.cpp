/*
 * Starts the launcher. It installs Korean Qt translations and hands the arguments to a parser that
 * keeps the first six. It takes the module name from argv[0] and claims a single-instance lock
 * named from the file-list URL in a private folder. A second start shows a notice and asks the
 * running launcher to come forward. The first start runs the dialog modally and answers such
 * requests by raising it.
 */
#include "launcher/trx_downloader_app.h"

#include <QMessageBox>
#include <QPointer>

#include "launcher/launcher_texts.h"
#include "launcher/private_folder.h"
#include "launcher/qt_translations.h"
#include "launcher/single_instance.h"
#include "launcher/trx_downloader_dlg.h"

CTRXDownloaderApp::CTRXDownloaderApp(LauncherValues values) : m_values(std::move(values)) {}
CTRXDownloaderApp::~CTRXDownloaderApp() = default;

void CCommandLineInfoParser::ParseParam(const char* text, bool, bool) {
  // Arguments past the sixth are only counted, and a null argument is stored as an empty string.
  if (m_nCount < static_cast<int>(m_params.size())) m_params[m_nCount] = text ? text : "";
  ++m_nCount;
}

bool CTRXDownloaderApp::InitInstance(int argc, char** argv) {
  InstallKoreanQtTranslations();
  for (int i = 1; i < argc; ++i) m_cmdInfo.ParseParam(argv[i], argv[i][0] == '-' || argv[i][0] == '/', i == argc - 1);
  // The program's file name without folder and extension.
  std::string name = argc > 0 && argv[0] ? argv[0] : "";
  if (size_t slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  // The check dot > 0 keeps a name that only starts with a dot whole. For example,
  // "/opt/x/trx.bin" becomes "trx.bin" and then "trx".
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  m_strModuleName = name;

  m_instance = std::make_unique<CSingleInstance>(SingleInstanceName(m_values.fileListUrl), LockFolder());
  if (m_instance->Acquire() == CSingleInstance::Outcome::kOtherRunning) {
    if (ShowAlreadyRunning()) {
      m_instance->AskToComeForward();
      return false;
    }
    // The notice itself failed: run as the first launcher.
  }
  RunDialog();
  return false;
}

void CTRXDownloaderApp::RunDialog() {
  CTRXDownloaderDlg dialog(m_values, m_strModuleName);
  // The QPointer becomes null once the stack dialog is destroyed, so a request that arrives after
  // RunDialog returns does nothing.
  QPointer<CTRXDownloaderDlg> window(&dialog);
  m_instance->Listen([window] {
    if (!window) return;
    if (window->isMinimized()) window->showNormal();
    window->raise();
    window->activateWindow();
  });
  dialog.DoModal();
}

bool CTRXDownloaderApp::ShowAlreadyRunning() {
  QMessageBox box(QMessageBox::NoIcon, QString::fromStdString(m_values.title),
                  QString::fromUtf8(launcher::texts::kAlreadyRunning), QMessageBox::Ok);
  return box.exec() == QMessageBox::Ok;
}

std::string CTRXDownloaderApp::LockFolder() { return PrivateLauncherFolder(); }
