/*
 * Reads the package-note version of the file at `path`; an empty path or no version gives an empty
 * string.
 */
#include "engine/engine_updater.h"
#include "platform/package_note.h"

std::string GetFileVersionText(const std::string& path) {
  if (path.empty()) return std::string();
  return platform::ReadPackageVersion(path).value_or(std::string());
}
