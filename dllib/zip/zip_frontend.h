#pragma once
// The zip front-end: reads a zip archive held whole in memory (minizip's unzip reader over an
// archive source of our own) and writes its entries to files and folders. One UTF-8 build shared
// by the launcher and the library: names and paths are the archive's and the system's own bytes.
//
// Entry names are cleaned so that no entry can be written outside the target folder; entries are
// never created as symbolic links and existing links are never followed.

#include <cstdint>
#include <string>
#include <vector>

namespace trxzip {

inline constexpr uint32_t ZIP_RESULT_OK = 0;
inline constexpr uint32_t ZIP_RESULT_NOFILE = 0x00000200;
inline constexpr uint32_t ZIP_RESULT_WRITE = 0x00000400;
inline constexpr uint32_t ZIP_RESULT_CORRUPT = 0x00000700;
inline constexpr uint32_t ZIP_RESULT_READ = 0x00000800;
inline constexpr uint32_t ZIP_RESULT_PASSWORD = 0x00001000;
inline constexpr uint32_t ZIP_RESULT_ARGS = 0x00010000;
inline constexpr uint32_t ZIP_RESULT_FLATE = 0x05000000;

inline constexpr int kMaxZipName = 260;  // including the terminating NUL

// Windows attribute bits of an entry.
inline constexpr uint32_t kZipAttrReadOnly = 0x01;
inline constexpr uint32_t kZipAttrHidden = 0x02;
inline constexpr uint32_t kZipAttrSystem = 0x04;
inline constexpr uint32_t kZipAttrFolder = 0x10;
inline constexpr uint32_t kZipAttrArchive = 0x20;

// 100 ns units since 1601-01-01 UTC.
using FILETIME = uint64_t;
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

struct ZIPENTRY {
  int32_t index;         // entry position; for the count query (-1), the number of entries
  char name[kMaxZipName];  // cleaned name, '/' separated
  uint32_t attr;         // kZipAttr* bits
  FILETIME atime;
  FILETIME ctime;
  FILETIME mtime;
  int32_t comp_size;     // saturated at INT32_MAX
  int32_t unc_size;      // saturated at INT32_MAX
  uint32_t mode;         // permission bits the written file gets: 0644, 0755, or less write
};

struct ZipHandleRecord;
using HZIP = ZipHandleRecord*;

// Null when the bytes are no zip archive (or length is 0). The bytes must outlive the handle.
HZIP OpenZip(const void* data, uint32_t length);
uint32_t GetZipItem(HZIP hz, int32_t index, ZIPENTRY* entry);
// Writes entry `index` to `target`: an absolute path, or one relative to the folder that was
// current when the archive was opened. Missing folders of the target are made.
uint32_t UnzipItem(HZIP hz, int32_t index, const char* target);
// Writes entry `index` to `name` beneath `folder` (made when missing). Every level below `folder`
// is created and opened without following links; a name that would leave the folder is refused
// with ZIP_RESULT_NOFILE.
uint32_t UnzipItemInto(HZIP hz, int32_t index, const std::string& folder, const std::string& name);
uint32_t CloseZip(HZIP hz);

// Cleans a stored name: '\' becomes '/', drive prefixes, leading separators and everything up to
// and including a ".." component are dropped, as are "." components and a trailing "..".
std::string CleanZipName(const std::string& stored);

// The launcher's two operations. Lengths above 4 GiB - 1 are refused, never cut.
bool ExtractZipToFolder(const std::string& folder, const void* data, int64_t length);
bool ListZipEntries(std::vector<std::string>& names, const void* data, int64_t length);

}  // namespace trxzip
