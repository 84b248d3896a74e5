#pragma once
// Shared body of the extractor fuzz targets: unpack the input into a fresh folder and trap when
// anything appears outside it, or when a link appears inside it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "extract/extract_action.h"

namespace fuzzing {

// One scratch folder per fuzzing process, removed when the process exits.
struct SandboxFolder {
  SandboxFolder() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("trx_fuzz_" + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~SandboxFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

inline const std::filesystem::path& Sandbox() {
  static const SandboxFolder sandbox;
  return sandbox.path;
}

inline int ExtractAndCheck(int kind, const uint8_t* data, size_t size) {
  const auto root = Sandbox();
  const auto target = root / "sub" / "target";
  std::error_code ec;
  std::filesystem::remove_all(root / "sub", ec);
  std::filesystem::create_directories(target);

  auto action = CreateExtractAction(kind);
  action->Extract(data, static_cast<int64_t>(size), (target.string() + "/").c_str());

  // Only the target may exist beside it, and nothing in it may be a link.
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    if (e.path().filename() != "sub") __builtin_trap();
  }
  for (const auto& e : std::filesystem::directory_iterator(root / "sub")) {
    if (e.path().filename() != "target") __builtin_trap();
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(target)) {
    if (e.is_symlink()) __builtin_trap();
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  return 0;
}

}  // namespace fuzzing
