#include "platform/disk_space.h"

#include <sys/statvfs.h>

namespace platform {

uint64_t FreeBytesOfPath(const std::string& path) {
  if (path.empty()) return 0;
  std::string probe = path;
  for (;;) {
    struct statvfs st {};
    if (statvfs(probe.c_str(), &st) == 0) {
      return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    }
    // A folder the user is about to create counts on the file system it will be made on.
    while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
    size_t slash = probe.rfind('/');
    if (slash == std::string::npos) {
      if (probe == ".") return 0;
      probe = ".";
    } else if (slash == 0) {
      if (probe == "/") return 0;
      probe = "/";
    } else {
      probe.resize(slash);
    }
  }
}

}  // namespace platform
