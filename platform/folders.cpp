/*
 * Locates the user's standard folders from the environment, the account database and the user-dirs
 * file, and wraps small stat-based path queries. Home-derived paths pass through
 * WithoutTrailingSlash before a suffix is joined, so a HOME ending in '/' gives no doubled slash.
 * Each function reads the environment or the file system afresh and keeps no state between calls.
 */
#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

namespace platform {
namespace {

// At least one character is kept, so "/" and "//" both end as "/", never as an empty string.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset.
  if (home && *home) return home;
  passwd pw{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  // Used when the account entry cannot be read or has no home folder.
  return "/";
}

std::string XdgConfigHome() {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  // Relative values are invalid by the base-directory rules and are ignored.
  if (value && value[0] == '/') return value;
  return WithoutTrailingSlash(HomeFolder()) + "/.config";
}

std::string XdgDataHome() {
  const char* value = std::getenv("XDG_DATA_HOME");
  if (value && value[0] == '/') return value;
  const std::string home = WithoutTrailingSlash(HomeFolder());
  // When the home is empty or the root folder, no data folder is derived and the result is empty.
  if (home.empty() || home == "/") return std::string();
  return home + "/.local/share";
}

std::string ProgramFolder() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the returned length n is what bounds the string.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  std::string path(buffer, static_cast<size_t>(n));
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) return std::string();
  // A program directly in the root folder, such as "/prog", gives "/" rather than an empty string.
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

std::string XdgUserDir(const std::string& name, const std::string& fallback) {
  const std::string home = WithoutTrailingSlash(HomeFolder());
  std::string result = home + "/" + fallback;
  std::ifstream in(XdgConfigHome() + "/user-dirs.dirs");
  const std::string key = "XDG_" + name + "_DIR=";
  std::string line;
  // The file holds lines XDG_xxx_DIR="$HOME/yyy" or XDG_xxx_DIR="/yyy"; other forms are not
  // allowed in it and are skipped. The last assignment wins, as when a shell sources it.
  while (std::getline(in, line)) {
    // compare at position 0 matches only lines that start with the key; a shorter line compares
    // unequal.
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the character after it is kept literally. A backslash that is
      // the last character stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    // Example: with home /h, "$HOME/Stuff/" becomes /h/Stuff/, and the final WithoutTrailingSlash
    // makes it /h/Stuff. A value that neither starts with $HOME nor is absolute leaves result
    // unchanged.
    if (unescaped.compare(0, 5, "$HOME") == 0) {
      result = home + unescaped.substr(5);
    } else if (!unescaped.empty() && unescaped[0] == '/') {
      result = unescaped;
    }
  }
  return WithoutTrailingSlash(result);
}

std::optional<std::string> RealPath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // With a null buffer, realpath allocates the result; it is copied into a string and then freed
  // here.
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  free(resolved);
  return out;
}

bool PathExists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// AT_EACCESS checks the effective user and group, as a file creation would. The S_ISDIR check
// rejects a writable regular file.
bool CanCreateFilesIn(const std::string& folder) {
  struct stat st {};
  return !folder.empty() && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Each round tests probe, then strips its final slashes and its last component. A relative path
// with no slash ends at ".", an absolute one at "/"; if even that is no folder, the result is
// empty. Example: for /d/file/x, stat fails, the path is cut to /d/file, which is no folder, and
// then to /d, which is returned.
std::string NearestExistingFolder(const std::string& path) {
  if (path.empty()) return {};
  std::string probe = path;
  for (;;) {
    struct stat st {};
    if (stat(probe.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return probe;
    while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
    const size_t slash = probe.rfind('/');
    if (slash == std::string::npos) {
      if (probe == ".") return {};
      probe = ".";
    } else if (slash == 0) {
      if (probe == "/") return {};
      probe = "/";
    } else {
      probe.resize(slash);
    }
  }
}

bool EnsureFolder(const std::string& path) {
  if (path.empty()) return false;
  if (PathExists(path)) return true;
  // The 0777 mode is narrowed by the process umask.
  return mkdir(path.c_str(), 0777) == 0;
}

}  // namespace platform
