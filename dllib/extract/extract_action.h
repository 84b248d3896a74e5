#pragma once
// Unpacking of engine packages held in memory into the engine folder: 7z (through libarchive)
// and zip (through the zip front-end). Nothing goes through a temporary file and nothing is ever
// written outside the target folder.

#include <cstdint>
#include <memory>
#include <string>

// Results of IExtractAction::Extract.
inline constexpr uint32_t kExtractOk = 0;
inline constexpr uint32_t kExtractEntryFailed = 1;  // 7z: an entry cannot be decoded or written
inline constexpr uint32_t kExtractOpenFailed = 2;   // 7z: the archive cannot be opened
inline constexpr uint32_t kExtractBadArgs = 3;
inline constexpr uint32_t kExtractZipFailed = 4;    // zip: cannot be opened, or an entry failed

// Package kinds of the update manifest.
inline constexpr int kPackageSevenZip = 1;
inline constexpr int kPackageZip = 2;

class IExtractAction {
 public:
  virtual ~IExtractAction() = default;
  // `data` stays the caller's; `folder` is the target folder (made when missing).
  virtual uint32_t Extract(const void* data, int64_t size, const char* folder) = 0;
};

class C7ZipExtractAction final : public IExtractAction {
 public:
  uint32_t Extract(const void* data, int64_t size, const char* folder) override;
};

class CGZipExtractAction final : public IExtractAction {
 public:
  uint32_t Extract(const void* data, int64_t size, const char* folder) override;
};

// Null for an unknown kind.
std::unique_ptr<IExtractAction> CreateExtractAction(int kind);

// Unpacks a 7z archive beneath `folder` without changing the process's current folder: the
// folder is opened once and every entry is created relative to it. Returns 0, 1 or 2 as above.
uint32_t ExtractSevenZipToFolder(const std::string& folder, const void* data, int32_t length);
