#pragma once
// Which folders the user may choose as download folder.

#include <string>
#include <vector>

class CDownloadHelper;

inline constexpr int kMaxDownloadPathLength = 250;
inline constexpr int kMinFileNameRoom = 32;

enum class FolderVerdict {
  kAccepted,
  kTooLong,  // no room for the longest file name of the list
  kRefused,  // the root, a system tree or the engine folder
};

// The longest file name of the list (GetUrlFileNameLength), as cut to what a file name may hold,
// at least kMinFileNameRoom.
int LongestFileNameLength(const std::vector<std::string>& fileList);

// Checks a folder the chooser returned. On acceptance *folder gets a final '/' appended.
FolderVerdict CheckChosenFolder(std::string* folder, const std::vector<std::string>& fileList,
                                const CDownloadHelper& helper);

// "/", /usr, /etc, /bin, /sbin, /lib*, /boot, /dev, /proc, /sys and everything below them,
// compared after resolving links.
bool IsSystemFolder(const std::string& folder);
