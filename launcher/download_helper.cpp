#include "launcher/download_helper.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "launcher/launcher_texts.h"
#include "platform/disk_space.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace {

constexpr double kStep = 1024.0;
// The folders of the installer's copies in the copy folder.
constexpr char kCopyPrefix[] = "installer-";
// Launchers of other games, and this one started again, share the copy folder, and their
// installers may still be running from their copies: only a copy this old is taken to be done with.
constexpr auto kCopyKeptFor = std::chrono::hours(24);

std::string Printf(const char* format, double value) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string WithFinalSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace

std::string GetVendorFolder() { return "/opt/Tovrel/"; }
std::string GetDownloaderFolder() { return GetVendorFolder() + "TRXDownloader/"; }
std::string GetEngineExePath() { return GetDownloaderFolder() + "TRXDownloaderEngine.exe"; }

CDownloadHelper::CDownloadHelper(std::string engineExePath) : m_strEngineExePath(std::move(engineExePath)) {}

std::string CDownloadHelper::FormatSize(uint64_t bytes) {
  // Taken as unsigned: the largest count is a huge size, never -1.
  double v = static_cast<double>(bytes);
  if (v < kStep) return Printf("%0.f Bytes", v);
  v /= kStep;
  if (v < kStep) return Printf("%.2f KB", v);
  v /= kStep;
  if (v < kStep) return Printf("%.2f MB", v);
  v /= kStep;
  if (v < kStep) return Printf("%.2f GB", v);
  return Printf("%.2f TB", v / kStep);
}

std::string CDownloadHelper::FormatSpeed(int64_t bytesPerSecond) {
  double v = static_cast<double>(bytesPerSecond);
  if (v <= 0) return "0 Bytes/Sec";
  if (v < kStep) return Printf("%0.f Bytes/Sec", v);
  v /= kStep;
  if (v < kStep) return Printf("%0.2f KB/Sec", v);
  v /= kStep;
  if (v < kStep) return Printf("%0.2f MB/Sec", v);
  v /= kStep;
  if (v < kStep) return Printf("%0.2f GB/Sec", v);
  v /= kStep;
  if (v < kStep) return Printf("%0.2f TB/Sec", v);
  return "0 Bytes/Sec";
}

std::string CDownloadHelper::TextAfterFirstComma(const char* text) {
  if (!text || !*text) return {};
  std::string_view t(text);
  size_t comma = t.find(',');
  return std::string(comma == std::string_view::npos ? t : t.substr(comma + 1));
}

std::string CDownloadHelper::LocalPathOfFinishedFile(std::string_view text, std::string_view downloadFolder) {
  if (text.empty() || downloadFolder.empty()) return {};
  // With the folder ending in '/', the last match is the separator: a later one would need a '/'
  // inside the file name.
  std::string marker = "," + WithFinalSlash(std::string(downloadFolder));
  size_t at = text.rfind(marker);
  if (at == std::string_view::npos) return {};
  return std::string(text.substr(at + 1));
}

std::string CDownloadHelper::FileNameFromUrl(const char* text) {
  if (!text || !*text) return {};
  std::string_view t(text);
  size_t slash = t.find_last_of("/\\");
  if (slash == std::string_view::npos) return {};
  return std::string(t.substr(slash + 1));
}

std::string CDownloadHelper::JobFileName(std::string_view line) {
  std::string name = FileNameFromUrl(std::string(line).c_str());
  if (name == "." || name == "..") return {};
  // The library's own cut, so that names that differ only past it are one file here too.
  return platform::CutFileName(name);
}

std::string CDownloadHelper::GetDefaultDownloadRoot() {
  return WithFinalSlash(platform::XdgUserDir("DOWNLOAD", "Downloads"));
}

std::string CDownloadHelper::GetDefaultDownloadFolder(const std::string& valueName) {
  return GetDefaultDownloadRoot() + valueName + "/";
}

void CDownloadHelper::EnsureFolder(const char* path) {
  if (path) platform::EnsureFolder(path);
}

uint64_t CDownloadHelper::GetFreeSpaceOfPath(const char* path) {
  return path ? platform::FreeBytesOfPath(path) : 0;
}

bool CDownloadHelper::IsEngineFolder(const char* path) const {
  if (!path || !*path) return false;
  size_t slash = m_strEngineExePath.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string engineFolder = m_strEngineExePath.substr(0, slash + 1);
  // Compared after resolving links, so another spelling of the same folder is refused too.
  std::string resolved = platform::RealPath(path).value_or(path);
  return WithFinalSlash(resolved) == engineFolder;
}

bool CDownloadHelper::RunProgram(const char* path, const std::string& downloadFolder, std::string* message) const {
  message->clear();
  if (!path || !*path) {
    *message = launcher::texts::kNoFileNull;
    return false;
  }
  if (!platform::PathExists(path)) {
    *message = launcher::texts::Fill(launcher::texts::kNoFileFormat, path);
    return false;
  }
  *message = launcher::texts::kCannotRunUnverified;
  // The file is opened once, beneath the download folder and through no link, and copied into a
  // folder no one else may enter. The copy is what is verified and opened: whatever happens to
  // the download folder meanwhile, the program started is the one whose signature was checked.
  std::optional<std::string> copy = CopyIntoPrivateFolder(path, downloadFolder);
  if (!copy) return false;
  const std::string copyFolder = copy->substr(0, copy->rfind('/') + 1);
  // The signature check fails closed: no trust store, no checker, a time-out or any failure
  // means the file is not started.
  platform::SpawnOptions quiet;
  quiet.quiet = true;
  int verified = m_installer.trust_store.empty() || !platform::IsRegularFile(m_installer.trust_store)
                     ? -1
                     : platform::RunToCompletion(
                           {m_installer.verifier, "verify", "-in", *copy, "-CAfile", m_installer.trust_store}, quiet,
                           m_installer.verify_timeout_ms);
  if (verified != 0) {
    std::error_code ignored;
    std::filesystem::remove_all(copyFolder, ignored);
    return false;
  }
  std::vector<std::string> argv = m_installer.opener;
  argv.push_back(*copy);
  int exitStatus = 0;
  const platform::ReadyResult ready =
      m_installer.opener.empty()
          ? platform::ReadyResult::kFailed
          : platform::SpawnAndWaitReady(argv, {}, m_installer.ready_timeout_ms, nullptr, &exitStatus);
  // Only what the bounded wait saw counts: an opener that could not be run, or that ended with an
  // error before the wait was over, opened nothing (the usual case: no program is registered for
  // the file). One still running when the wait ends is taken as started.
  const bool started =
      ready != platform::ReadyResult::kFailed && (ready != platform::ReadyResult::kExited || exitStatus == 0);
  if (!started) {
    // The verified copy stays and the user is sent to it: the download folder's file was never
    // checked and may have changed since.
    *message = launcher::texts::Fill(launcher::texts::kInstallerNotOpenedFormat, *copy);
    return false;
  }
  message->clear();
  // Earlier copies go only now: after a start that failed, the installer of an earlier start is
  // still the one the user has, and it may still be running from its copy.
  RemoveEarlierCopies(copyFolder);
  return true;
}

void CDownloadHelper::RemoveEarlierCopies(const std::string& keep) const {
  // An installer can be large: the copies of earlier starts do not pile up. But a copy is removed
  // only once it is a day old: an installer may open its own file again by path, and the one
  // started from a younger copy, by this launcher or another one, may still be running.
  const std::filesystem::path kept = std::filesystem::path(keep).parent_path().filename();
  const auto oldest = std::filesystem::file_time_type::clock::now() - kCopyKeptFor;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(m_installer.copy_folder, error)) {
    const std::filesystem::path name = entry.path().filename();
    if (name.string().rfind(kCopyPrefix, 0) != 0 || name == kept) continue;
    std::error_code timeError;
    const auto made = std::filesystem::last_write_time(entry.path(), timeError);
    if (timeError || made > oldest) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::optional<std::string> CDownloadHelper::CopyIntoPrivateFolder(const std::string& path,
                                                                  const std::string& downloadFolder) const {
  // The folder part may be spelt any way that leads into the download folder; the name itself is
  // never followed through a link.
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::optional<std::string> realParent = platform::RealPath(parent);
  std::optional<std::string> realFolder = platform::RealPath(downloadFolder);
  if (!realParent || !realFolder) return std::nullopt;
  const std::string folder = WithFinalSlash(*realFolder);
  const std::string within = WithFinalSlash(*realParent);
  if (within.compare(0, folder.size(), folder) != 0) return std::nullopt;

  platform::UniqueFd folderFd = platform::OpenDirectory(folder);
  platform::UniqueFd file = platform::OpenRegularFileBeneath(folderFd.get(), within.substr(folder.size()) + name);
  if (!file.valid() || m_installer.copy_folder.empty()) return std::nullopt;
  const std::string copyFolder = platform::MakeUniquePrivateFolder(m_installer.copy_folder, kCopyPrefix);
  if (copyFolder.empty()) return std::nullopt;
  platform::UniqueFd copyFolderFd = platform::OpenDirectory(copyFolder);
  platform::UniqueFd copy = platform::CreateFileIn(copyFolderFd.get(), name);
  if (!platform::CopyFileContents(file.get(), copy.get()) || !copy.Close()) {
    std::error_code ignored;
    std::filesystem::remove_all(copyFolder, ignored);
    return std::nullopt;
  }
  return copyFolder + name;
}

bool IsExecutableUrl(const std::vector<std::string>& fileList, std::string_view path) {
  if (fileList.size() == 1) return true;
  if (path.empty()) return false;
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(path.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".exe";
}
