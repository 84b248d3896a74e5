#pragma once
// Builds zip and 7z archives in memory, and block-hash lists, for the extraction and engine
// updater tests.

#include <cstdint>
#include <string>
#include <vector>

namespace trxtest {

struct ArchiveEntry {
  enum class Kind { kFile, kFolder, kSymlink };
  std::string name;
  std::string data;         // file contents, or the target of a symbolic link
  Kind kind = Kind::kFile;
  uint32_t mode = 0644;     // permission bits
  int64_t mtime = 0;        // seconds since 1970; 0 leaves the writer's choice
  int64_t atime = 0;
};

inline ArchiveEntry File(std::string name, std::string data, uint32_t mode = 0644) {
  return {std::move(name), std::move(data), ArchiveEntry::Kind::kFile, mode};
}
inline ArchiveEntry Folder(std::string name) {
  return {std::move(name), {}, ArchiveEntry::Kind::kFolder, 0755};
}
inline ArchiveEntry Symlink(std::string name, std::string target) {
  return {std::move(name), std::move(target), ArchiveEntry::Kind::kSymlink, 0777};
}

enum class ZipMethod { kStored, kDeflated };
struct ZipOptions {
  ZipMethod method = ZipMethod::kDeflated;
  std::string password;  // non-empty: traditional PKWARE encryption
  int level = -1;        // 1 (fastest) to 9; -1 keeps libarchive's default
};
std::vector<uint8_t> MakeZip(const std::vector<ArchiveEntry>& entries, const ZipOptions& options = {});

// 7z coders. Copy, LZMA, LZMA2, PPMd, BZip2 and Deflate come from libarchive's writer, which makes
// one solid block; the BCJ forms and the non-solid layout come from our own small writer.
enum class SevenZipMethod { kCopy, kLzma, kLzma2, kPpmd, kBzip2, kDeflate, kBcjLzma, kBcj2Lzma };
struct SevenZipOptions {
  SevenZipMethod method = SevenZipMethod::kLzma2;
  bool solid = true;
  int level = -1;  // libarchive's coders: 1 (fastest) to 9; -1 keeps its default
};
std::vector<uint8_t> MakeSevenZip(const std::vector<ArchiveEntry>& entries,
                                  const SevenZipOptions& options = {});

// The block-hash list of `data`, as the update server publishes it.
std::vector<uint8_t> MakeBlockHashList(const std::vector<uint8_t>& data);

}  // namespace trxtest
