/*
 * Decides whether a folder from the chooser may become the download folder. CheckChosenFolder
 * first checks the length, keeping room for the longest file name of the list, and then refuses
 * the root, system trees and the engine folder. Only an accepted folder is written back, with a
 * final '/'.
 */
#include "launcher/folder_rules.h"

#include <algorithm>

#include "launcher/download_helper.h"
#include "launcher/file_list.h"
#include "platform/folders.h"
#include "platform/fs.h"

int LongestFileNameLength(const std::vector<std::string>& fileList) {
  // The floor of kMinFileNameRoom (32) is also the result for an empty list.
  int longest = kMinFileNameRoom;
  for (const std::string& line : fileList) {
    // A longer name is written cut (CDownloadHelper::JobFileName): no more of it needs room.
    const size_t length = static_cast<size_t>(GetUrlFileNameLength(line));
    // length is at most line.size(), so this takes the bytes after the last separator.
    const std::string_view name = std::string_view(line).substr(line.size() - length);
    longest = std::max(longest, static_cast<int>(platform::CutFileName(name).size()));
  }
  return longest;
}

bool IsSystemFolder(const std::string& folder) {
  if (folder.empty()) return false;
  // Resolving links makes a link into /etc count as /etc. When resolving fails, the path is
  // checked as given.
  std::string resolved = platform::RealPath(folder).value_or(folder);
  // Paths made only of slashes, such as "//", are the root.
  if (resolved.find_first_not_of('/') == std::string::npos) return true;  // the root
  size_t begin = resolved.find_first_not_of('/');
  size_t end = resolved.find('/', begin);
  // top is the first component, for example "usr" from "/usr/local/games". Because the whole
  // component is compared, "/usrdata" is not taken for "usr".
  std::string top = resolved.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  static const char* const kSystemTrees[] = {"usr", "etc", "bin", "sbin", "boot", "dev", "proc", "sys"};
  for (const char* tree : kSystemTrees) {
    if (top == tree) return true;
  }
  // This is a prefix test, so any top component starting with "lib" is refused.
  return top.compare(0, 3, "lib") == 0;  // lib, lib32, lib64, libx32
}

FolderVerdict CheckChosenFolder(std::string* folder, const std::vector<std::string>& fileList,
                                const CDownloadHelper& helper) {
  const int length = static_cast<int>(folder->size());
  // The 1 is the separator. For example, a 210-byte folder with a 40-byte longest name gives 251 >
  // 250, which is too long. The length is measured before a slash is added.
  if (length + 1 + LongestFileNameLength(fileList) > kMaxDownloadPathLength) return FolderVerdict::kTooLong;
  std::string withSlash = *folder;
  // The slash is added before the checks, so IsEngineFolder sees the same form that is stored on
  // acceptance.
  if (withSlash.empty() || withSlash.back() != '/') withSlash += '/';
  if (IsSystemFolder(withSlash) || helper.IsEngineFolder(withSlash.c_str())) return FolderVerdict::kRefused;
  *folder = withSlash;
  return FolderVerdict::kAccepted;
}
