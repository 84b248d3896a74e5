#pragma once
// Where the local download engine lives and how it is started. The engine folder is
// "$XDG_DATA_HOME/Halvo/rqDownloader/" (the program's own folder when there is no data folder);
// it also holds the service log and receives the unpacked engine files.

#include <cstdint>
#include <string>

// 1 until the library's initialisation stores its runElevated value. Nothing is ever elevated on
// this platform; the flag only shows in what the start logs.
extern uint32_t g_runElevated;

class IGetPath {
 public:
  virtual ~IGetPath() = default;
  // Each folder ends with '/'.
  virtual std::string GetPublisherFolder() = 0;
  virtual std::string GetDownloaderFolder() = 0;
  virtual std::string GetExecutablePath() = 0;
};

class CGetPath_Halvo : public IGetPath {
 public:
  std::string GetPublisherFolder() override;
  std::string GetDownloaderFolder() override;
  std::string GetExecutablePath() override;
};

class CBinaryExecBase {
 public:
  // True, with the path, when there is an executable to run; else *out is untouched.
  virtual bool GetBinaryPath(std::string* out) = 0;
  virtual void CopyPath(const char* text, std::string* out) = 0;

  // Starts the executable and waits (bounded, without the global library lock) until it is ready
  // for input. 1 when a process was started, else 0.
  uint32_t RunBinary();

 protected:
  ~CBinaryExecBase() = default;
};

class CBinaryExecute_V3 : public CBinaryExecBase {
 public:
  virtual ~CBinaryExecute_V3() = default;
  bool GetBinaryPath(std::string* out) override;
  void CopyPath(const char* text, std::string* out) override;
};

// $XDG_DATA_HOME (or ~/.local/share) with '/' at the end; else the program's own folder.
std::string GetAppDataOrExeFolder();
std::string GetEngineFolder();
std::string GetEngineExecutablePath();
// Starts the engine (RunBinary); 1 when it was started, else 0.
uint32_t RunEngine();

// Set while the library is being finalised: a ready wait under way ends at once, and so does any
// later one, until the next initialisation clears it once nothing of the earlier library runs.
// Finalising must not wait for an engine that is slow to come up.
void SetEngineReadyWaitCancelled(bool cancelled);

// Tests: the bound of the ready wait (default 10 s).
void SetEngineReadyTimeoutForTesting(uint32_t timeout_ms);
