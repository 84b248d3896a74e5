/*
 * Writes timestamped diagnostic lines to a log file whose path is computed once, under a mutex,
 * from the engine folder and then kept. Each line is built whole in memory and handed to
 * platform::AppendToFile in one call. An empty engine folder leaves the path empty, which makes
 * every call here do nothing. ResetServiceLog creates the folders, so lines appended before it are
 * lost while the folder is missing.
 */
#include "core/service_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine_launch.h"
#include "platform/folders.h"
#include "platform/fs.h"
#include "timer/clock.h"

namespace {

constexpr size_t kFormatBufferSize = 512;
constexpr size_t kTimeTextLength = 24;

std::mutex g_path_mutex;
bool g_path_known = false;
std::string g_path;

std::string ServiceLogPath() {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  if (!g_path_known) {
    std::string folder = GetEngineFolder();
    // The result is kept even when empty, so it is not worked out again until the path is
    // forgotten.
    g_path = folder.empty() ? std::string() : folder + "config/service.log";
    g_path_known = true;
  }
  return g_path;
}

// Every missing folder up to the last '/', ignoring failures: the log simply stays closed then.
void MakeFoldersOf(const std::string& path) {
  // Starting at 1 skips a leading '/'; for "/a/b/c.log" it ensures "/a/" and then "/a/b/".
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') platform::EnsureFolder(path.substr(0, i + 1));
  }
}

}  // namespace

void ForgetServiceLogPathForTesting() {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  g_path_known = false;
  g_path.clear();
}

void GetServiceLogPath(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return;
  std::snprintf(buffer, size, "%s", ServiceLogPath().c_str());
}

void AppendServiceLog(const char* text) {
  std::string path = ServiceLogPath();
  if (path.empty()) return;
  // ctime text: 24 characters and a line end, which the line does not keep.
  std::string time = cpGetTimeText(cpGetTime64()).GetBuffer();
  if (time.size() > kTimeTextLength) time.resize(kTimeTextLength);
  std::string line;
  line.reserve(time.size() + std::strlen(text != nullptr ? text : "") + 8);
  line += '[';
  line += time;
  line += "] ";
  if (text != nullptr) line += text;
  line += "\r\n";
  platform::AppendToFile(path, line.data(), line.size());
}

void LogFormat(const char* format, ...) {
  if (format == nullptr) return;
  char small[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  va_list again;
  // vsnprintf consumes the argument list, so a copy is kept for a second pass.
  va_copy(again, args);
  int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  // needed excludes the terminator: a 602-character message fails this test and gets a 603-byte
  // buffer.
  if (static_cast<size_t>(needed) < sizeof small) {
    va_end(again);
    AppendServiceLog(small);
    return;
  }
  std::vector<char> large(static_cast<size_t>(needed) + 1);
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  AppendServiceLog(large.data());
}

void ResetServiceLog() {
  std::string path = ServiceLogPath();
  if (path.empty()) return;
  MakeFoldersOf(path);
  platform::RecreateEmptyFile(path);
}
