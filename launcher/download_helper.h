#pragma once
// The launcher's small services: size and speed texts, the cutters for addresses and finished-file
// texts, the default and remembered download folder, free space, the engine-folder test and the
// start of the downloaded installer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The maker's program-files folders. The launcher never runs anything there; it only refuses the
// stand-alone engine's folder as a download folder.
std::string GetVendorFolder();      // "/opt/Tovrel/"
std::string GetDownloaderFolder();  // GetVendorFolder() + "TRXDownloader/"
std::string GetEngineExePath();     // GetDownloaderFolder() + "TRXDownloaderEngine.exe"

// How the downloaded installer is checked and started.
struct InstallerStartSettings {
  // PEM file of the certificate authorities whose code signatures are trusted.
  std::string trust_store = "/etc/ssl/certs/ca-certificates.crt";
  // The signature checker: `verifier verify -in FILE -CAfile trust_store`, exit 0 = verified.
  std::string verifier = "osslsigncode";
  // The program that opens the installer; the installer's path is appended as the last argument.
  std::vector<std::string> opener = {"xdg-open"};
  // A folder of the user's that no one else may enter. Each start makes a new folder in it for its
  // own copy of the installer (and, once that copy was verified and started, removes the copies
  // of earlier starts that are a day old): the copy is what is verified and opened, so a file
  // swapped in the download folder meanwhile is never the one started. A verified copy that could
  // not be opened stays, for the user to start.
  // Empty: nothing can be started.
  std::string copy_folder;
  uint32_t verify_timeout_ms = 60000;
  // How long the start waits for the opened program to be ready for input.
  uint32_t ready_timeout_ms = 30000;
};

class CDownloadHelper {
 public:
  explicit CDownloadHelper(std::string engineExePath = GetEngineExePath());

  // "0 Bytes", "1023 Bytes", "1.50 KB", ... "x.xx TB". Counts too large for TB still read in TB.
  static std::string FormatSize(uint64_t bytes);
  // "0 Bytes/Sec" for 0, negative or absurd values; else like FormatSize with "/Sec".
  static std::string FormatSpeed(int64_t bytesPerSecond);

  // The text after the first ','; the whole text without one; "" for null or "".
  static std::string TextAfterFirstComma(const char* text);
  // The local path of a finished-file text ("addresses,local path"): the text after the ','
  // that is followed by the download folder. Addresses may hold commas themselves, so the
  // first comma is not enough. "" when the text names no file of that folder.
  static std::string LocalPathOfFinishedFile(std::string_view text, std::string_view downloadFolder);
  // The text after the last '/' (or '\'); "" without one, or for null or "".
  static std::string FileNameFromUrl(const char* text);
  // The name the library writes the file of a (trimmed) list line under when the job is given no
  // name: the text after the line's last '/' or '\', cut to what a file name may hold (255 bytes,
  // between two characters: platform::CutFileName); "" when there is none, and for "." and "..",
  // which would name a folder.
  static std::string JobFileName(std::string_view line);

  // Remembers the chosen folder for the user (Qt settings "Tovrel Inc."/"DownloadPath", key
  // valueName). Defined with the Qt parts (download_path_setting.cpp).
  static bool SaveDownloadPath(const std::string& valueName, const std::string& folder);

  // The user's download folder with a final '/'; and that followed by valueName and '/'.
  static std::string GetDefaultDownloadRoot();
  static std::string GetDefaultDownloadFolder(const std::string& valueName);

  // Creates the folder when it does not exist (one level; failures are ignored).
  static void EnsureFolder(const char* path);
  // Bytes free to the user on the file system that holds (or will hold) the path; 0 on failure.
  static uint64_t GetFreeSpaceOfPath(const char* path);

  // True when the path, resolved, is the folder of the engine executable.
  bool IsEngineFolder(const char* path) const;

  // Starts the downloaded installer; runs on the installer thread. True when it was started.
  // Nothing is started unless `path` is a regular file inside `downloadFolder` whose signature
  // verifies against the trust store; what is verified and started is a private copy of it (see
  // InstallerStartSettings::copy_folder). *message gets the text to show the user ("" for none);
  // the caller shows it on the UI thread.
  bool RunProgram(const char* path, const std::string& downloadFolder, std::string* message) const;

  void SetInstallerStartSettings(InstallerStartSettings settings) { m_installer = std::move(settings); }
  const InstallerStartSettings& installerStartSettings() const { return m_installer; }

  const std::string& engineExePath() const { return m_strEngineExePath; }

 private:
  // Opens `path` once, as a regular file beneath `downloadFolder`, and copies it into a new
  // private folder under the copy folder; the copy's path, or nothing.
  std::optional<std::string> CopyIntoPrivateFolder(const std::string& path, const std::string& downloadFolder) const;
  // Removes the copies of earlier starts that are a day old, never the folder `keep` (with its
  // final '/').
  void RemoveEarlierCopies(const std::string& keep) const;

  std::string m_strEngineExePath;
  InstallerStartSettings m_installer;
};

// The dialog's choice of the program to run: every path of a one-line list; otherwise a path that
// ends in ".exe" in any letter case.
bool IsExecutableUrl(const std::vector<std::string>& fileList, std::string_view path);
