/*
 * Answers free-space questions and creates folders for downloads. GetDriveFreeBytes asks a test
 * probe when one is set, and otherwise asks the platform; HasFreeSpace is built on it. The probe
 * sits in a shared_ptr that is copied under the mutex and called outside it, so replacing the
 * probe never destroys a function that is still running.
 */
#include "core/disk_utils.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "platform/disk_space.h"
#include "platform/folders.h"
#include "platform/fs.h"

namespace {

constexpr size_t kMaxPathLength = 259;

std::mutex g_probe_mutex;
std::shared_ptr<FreeBytesProbe> g_probe;

}  // namespace

void SetFreeBytesProbeForTesting(FreeBytesProbe probe) {
  std::lock_guard<std::mutex> lock(g_probe_mutex);
  // An empty std::function clears the probe, which brings back the platform's answer.
  g_probe = probe ? std::make_shared<FreeBytesProbe>(std::move(probe)) : nullptr;
}

void GetDriveFreeBytes(const char* path, uint64_t* out) {
  if (path == nullptr || *path == '\0' || out == nullptr) return;
  std::shared_ptr<FreeBytesProbe> probe;
  {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    probe = g_probe;
  }
  *out = probe ? (*probe)(path) : platform::FreeBytesOfPath(path);
}

bool HasFreeSpace(const char* path, int64_t needed) {
  // free_bytes starts at 0, so an empty path that leaves it untouched makes any positive need
  // fail.
  if (needed <= 0) return true;
  uint64_t free_bytes = 0;
  GetDriveFreeBytes(path, &free_bytes);
  // Strictly greater: with needed 100 and exactly 100 bytes free, the result is false.
  return free_bytes > static_cast<uint64_t>(needed);
}

bool MakeDirectoryPath(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  if (platform::PathExists(path)) return true;
  size_t length = std::strlen(path);
  // The length limit applies only to paths that do not exist yet, because an existing path has
  // already returned true.
  if (length > kMaxPathLength) return false;
  // Text after the last '/' names no folder to make.
  const char* last = std::strrchr(path, '/');
  // With no '/' at all, or only a leading one (as in "/x"), there is no folder to create.
  // "a/b/c.bin" creates "a/b/".
  if (last == nullptr || last == path) return true;
  return platform::CreateFolders(std::string(path, last + 1));
}
