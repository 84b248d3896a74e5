#pragma once
// The launcher's private per-user folder for its lock, its local socket and the unpacked skin:
// $XDG_RUNTIME_DIR/TRXDownloader/, else $XDG_CACHE_HOME (~/.cache)/TRXDownloader/, mode 0700.
// Never a fixed name in the shared /tmp, where another user could plant files or links first.

#include <string>

// With a final '/'; "" when no such folder can be made.
std::string PrivateLauncherFolder();

// The same on disk, for what may be too large for the runtime folder's memory (the copy of the
// installer): $XDG_CACHE_HOME (~/.cache)/TRXDownloader/, mode 0700.
std::string PrivateCacheFolder();

// Makes `path` (one level) with mode 0700 when missing. True when it is then a real folder (not a
// link) that only its owner may enter.
bool EnsurePrivateFolder(const std::string& path);
