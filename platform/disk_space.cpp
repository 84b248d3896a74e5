/*
 * Reports free space for paths that may not exist yet by asking statvfs about the nearest existing
 * folder; any failure gives 0.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include "platform/folders.h"

namespace platform {

uint64_t FreeBytesOfPath(const std::string& path) {
  const std::string folder = NearestExistingFolder(path);
  struct statvfs st {};
  if (folder.empty() || statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace platform
