#include "extract/extract_action.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <climits>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "zip/zip_frontend.h"

namespace {

constexpr size_t kCopyChunk = 65536;

// libarchive turns the archive's UTF-16 names into the thread's multi-byte encoding; a UTF-8
// LC_CTYPE for this thread alone keeps non-ASCII names intact without touching anyone else's.
class ScopedUtf8Ctype {
 public:
  ScopedUtf8Ctype() {
    utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8_ != static_cast<locale_t>(0)) previous_ = uselocale(utf8_);
  }
  ~ScopedUtf8Ctype() {
    if (utf8_ != static_cast<locale_t>(0)) {
      uselocale(previous_);
      freelocale(utf8_);
    }
  }
  ScopedUtf8Ctype(const ScopedUtf8Ctype&) = delete;
  ScopedUtf8Ctype& operator=(const ScopedUtf8Ctype&) = delete;

 private:
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

struct ArchiveReader {
  struct archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

bool BadArguments(const void* data, int64_t size, const char* folder) {
  return data == nullptr || size <= 0 || folder == nullptr || *folder == '\0';
}

// Writes one entry beneath `base`; false when it cannot be decoded or written.
bool WriteSevenZipEntry(struct archive* a, struct archive_entry* entry, int base,
                        std::vector<char>& buffer) {
  const char* stored = archive_entry_pathname_utf8(entry);
  if (stored == nullptr) stored = archive_entry_pathname(entry);
  if (stored == nullptr) return false;
  const std::string name = trxzip::CleanZipName(stored);
  if (!platform::IsContainedRelativePath(name) || name.back() == '/') return false;

  const size_t slash = name.rfind('/');
  platform::UniqueFd dir = slash == std::string::npos
                               ? platform::UniqueFd(-1)
                               : platform::OpenDirectoryBeneath(base, name.substr(0, slash), true);
  const int dir_fd = slash == std::string::npos ? base : dir.get();
  if (dir_fd < 0) return false;
  platform::UniqueFd file = platform::CreateFileIn(dir_fd, name.substr(slash + 1));
  if (!file.valid()) return false;

  if (archive_entry_filetype(entry) == AE_IFLNK) {
    // Links are never made: the entry becomes a plain file that holds the link's target.
    const char* target = archive_entry_symlink_utf8(entry);
    if (target == nullptr) target = archive_entry_symlink(entry);
    if (target != nullptr && !platform::WriteAll(file.get(), target, std::strlen(target))) {
      return false;
    }
  } else {
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n < 0) return false;
      if (n == 0) break;
      if (!platform::WriteAll(file.get(), buffer.data(), static_cast<size_t>(n))) return false;
    }
  }
  // The stored attributes, as far as they mean something here: read-only and executable.
  const unsigned perm = archive_entry_perm(entry);
  unsigned mode = (perm & 0111) != 0 ? 0755 : 0644;
  if ((perm & 0200) == 0) mode &= ~0222u;
  platform::SetFileMode(file.get(), mode);
  return file.Close();
}

}  // namespace

uint32_t ExtractSevenZipToFolder(const std::string& folder, const void* data, int32_t length) {
  // The target is opened once; if that fails nothing can be written anywhere else.
  platform::UniqueFd base = platform::OpenDirectory(folder);
  if (!base.valid()) return kExtractEntryFailed;
  if (data == nullptr || length <= 0) return kExtractOpenFailed;

  ScopedUtf8Ctype utf8;
  ArchiveReader reader;
  archive_read_support_format_7zip(reader.a);
  if (archive_read_open_memory(reader.a, data, static_cast<size_t>(length)) != ARCHIVE_OK) {
    return kExtractOpenFailed;
  }
  std::vector<char> buffer(kCopyChunk);
  for (bool first = true;; first = false) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(reader.a, &entry);
    if (rc == ARCHIVE_EOF) return kExtractOk;
    // The 7z headers are all read with the first entry: a failure there means no archive.
    if (rc < ARCHIVE_WARN) return first ? kExtractOpenFailed : kExtractEntryFailed;
    // Folders come into being only as parents of files.
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    if (!WriteSevenZipEntry(reader.a, entry, base.get(), buffer)) return kExtractEntryFailed;
  }
}

uint32_t C7ZipExtractAction::Extract(const void* data, int64_t size, const char* folder) {
  if (BadArguments(data, size, folder)) return kExtractBadArgs;
  // The 7z length is a signed 32-bit count: larger archives are refused, never cut.
  if (size > INT32_MAX) return kExtractOpenFailed;
  platform::CreateFolders(folder);
  return ExtractSevenZipToFolder(folder, data, static_cast<int32_t>(size));
}

uint32_t CGZipExtractAction::Extract(const void* data, int64_t size, const char* folder) {
  if (BadArguments(data, size, folder)) return kExtractBadArgs;
  if (size > UINT32_MAX) return kExtractZipFailed;
  trxzip::HZIP hz = trxzip::OpenZip(data, static_cast<uint32_t>(size));
  if (hz == nullptr) return kExtractZipFailed;
  trxzip::ZIPENTRY entry;
  trxzip::GetZipItem(hz, -1, &entry);
  const int32_t count = entry.index;
  for (int32_t i = 0; i < count; ++i) {
    std::memset(&entry, 0, sizeof(entry));
    trxzip::GetZipItem(hz, i, &entry);
    if (trxzip::UnzipItemInto(hz, i, folder, entry.name) != trxzip::ZIP_RESULT_OK) {
      trxzip::CloseZip(hz);
      return kExtractZipFailed;
    }
  }
  trxzip::CloseZip(hz);
  return kExtractOk;
}

std::unique_ptr<IExtractAction> CreateExtractAction(int kind) {
  switch (kind) {
    case kPackageSevenZip: return std::make_unique<C7ZipExtractAction>();
    case kPackageZip: return std::make_unique<CGZipExtractAction>();
    default: return nullptr;
  }
}
