#pragma once
// Free space of the file system that holds a path.

#include <cstdint>
#include <string>

namespace platform {

// Bytes available to the calling user (f_bavail * f_frsize) on the file system of `path`, or of
// its nearest existing ancestor when the path does not exist yet. 0 when nothing can be asked.
uint64_t FreeBytesOfPath(const std::string& path);

}  // namespace platform
