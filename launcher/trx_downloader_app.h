#pragma once
// The program: the command line is taken and ignored, one launcher runs per file list and user,
// and the process ends when the main dialog ends.

#include <array>
#include <memory>
#include <string>

#include "launcher/launcher_values.h"

class CSingleInstance;

// Keeps the first six parameters; nothing reads them and no switch has any effect.
class CCommandLineInfoParser {
 public:
  void ParseParam(const char* text, bool isSwitch, bool isLast);
  int count() const { return m_nCount; }
  const std::string& param(int i) const { return m_params[i]; }

 private:
  std::array<std::string, 6> m_params;
  int m_nCount = 0;
};

class CTRXDownloaderApp {
 public:
  explicit CTRXDownloaderApp(LauncherValues values = BuiltInLauncherValues());
  virtual ~CTRXDownloaderApp();

  // Always false: the process ends with the dialog.
  bool InitInstance(int argc, char** argv);

  const std::string& moduleName() const { return m_strModuleName; }
  const CCommandLineInfoParser& commandLine() const { return m_cmdInfo; }

 protected:
  // The second start's notice, without owner; true when it was acknowledged.
  virtual bool ShowAlreadyRunning();
  // Runs the main dialog modally.
  virtual void RunDialog();
  // The private folder of the lock and socket; tests use their own.
  virtual std::string LockFolder();

 private:
  LauncherValues m_values;
  std::string m_strModuleName;
  CCommandLineInfoParser m_cmdInfo;
  // Held for the life of the application: the rule lasts exactly as long as this launcher.
  std::unique_ptr<CSingleInstance> m_instance;
};
