#pragma once
// Free space and folder creation for the download library. No lock is taken.

#include <cstdint>
#include <functional>
#include <string>

// Free bytes of the file system that holds `path` (or its nearest existing ancestor): the bytes
// the user may write there. *out is left as it was when nothing can be asked.
void GetDriveFreeBytes(const char* path, uint64_t* out);

// True when `needed` is 0 or negative, else only when the free bytes are strictly greater.
bool HasFreeSpace(const char* path, int64_t needed);

// Creates every missing folder of the path, up to its last '/': text after the last '/' is not
// created. False for an empty path, a path over 259 characters that does not exist, or a folder
// that cannot be created (the folders made before it stay).
bool MakeDirectoryPath(const char* path);

// Tests: replaces the system's answer for free space (null restores it).
using FreeBytesProbe = std::function<uint64_t(const std::string& path)>;
void SetFreeBytesProbeForTesting(FreeBytesProbe probe);
