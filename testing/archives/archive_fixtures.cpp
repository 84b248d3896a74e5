/*
 * Builds zip and 7z archives as byte vectors for tests. WriteWithLibarchive drives libarchive's
 * writer, appends each output block to a vector through a write callback, and turns any result
 * below ARCHIVE_WARN into std::runtime_error. MakeZip and MakeSevenZip only turn their option
 * structs into libarchive option strings. MakeSevenZip hands the 7z layouts it cannot express to
 * MakeSevenZipOwn.
 */
#include "testing/archives/archive_fixtures.h"

#include <archive.h>
#include <archive_entry.h>

#include <locale.h>

#include <stdexcept>

#include "md4/block_hashes.h"

namespace trxtest {

namespace {

// The client pointer is the vector given to archive_write_open, and returning the full length
// reports the whole block as written.
la_ssize_t AppendToVector(struct archive*, void* client, const void* buffer, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(client);
  const auto* p = static_cast<const uint8_t*>(buffer);
  out->insert(out->end(), p, p + length);
  return static_cast<la_ssize_t>(length);
}

// ARCHIVE_OK and ARCHIVE_WARN pass; only the lower codes throw, with libarchive's message or "?"
// when it has none.
void Check(struct archive* a, int rc, const char* what) {
  if (rc < ARCHIVE_WARN) {
    throw std::runtime_error(std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?"));
  }
}

std::vector<uint8_t> WriteWithLibarchive(const std::vector<ArchiveEntry>& entries,
                                         int (*set_format)(struct archive*),
                                         const std::vector<std::string>& options,
                                         const std::string& password) {
  // libarchive converts names through the thread's LC_CTYPE: UTF-8 names need a UTF-8 one.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // The UTF-8 locale is made current for this thread only when newlocale succeeded; otherwise
  // names go through the locale already in use.
  locale_t previous = utf8 != static_cast<locale_t>(0) ? uselocale(utf8) : static_cast<locale_t>(0);
  std::vector<uint8_t> out;
  struct archive* a = archive_write_new();
  Check(a, set_format(a), "format");
  for (const auto& o : options) Check(a, archive_write_set_options(a, o.c_str()), o.c_str());
  if (!password.empty()) Check(a, archive_write_set_passphrase(a, password.c_str()), "passphrase");
  // A last block of one byte keeps libarchive from padding the output to its block size, so the
  // vector ends where the archive ends.
  archive_write_set_bytes_in_last_block(a, 1);
  Check(a, archive_write_open(a, &out, nullptr, AppendToVector, nullptr), "open");
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    switch (e.kind) {
      case ArchiveEntry::Kind::kFile:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Kind::kFolder:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::kSymlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
    }
    archive_entry_set_perm(ae, e.mode);
    // Zero times are left unset, so libarchive picks them.
    if (e.mtime != 0) archive_entry_set_mtime(ae, e.mtime, 0);
    if (e.atime != 0) archive_entry_set_atime(ae, e.atime, 0);
    Check(a, archive_write_header(a, ae), "header");
    if (e.kind == ArchiveEntry::Kind::kFile && !e.data.empty()) {
      // A short write becomes a throw that carries libarchive's own error text.
      if (archive_write_data(a, e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size())) {
        Check(a, ARCHIVE_FATAL, "data");
      }
    }
    archive_entry_free(ae);
  }
  Check(a, archive_write_close(a), "close");
  archive_write_free(a);
  // The earlier locale is restored first, because a locale must not be freed while it is still
  // current.
  if (utf8 != static_cast<locale_t>(0)) {
    uselocale(previous);
    freelocale(utf8);
  }
  return out;
}

}  // namespace

// Example: the default options give only compression=deflate. A password "pw" with level 9 adds
// zipcrypt and compression-level=9, and "pw" is also set as the passphrase.
std::vector<uint8_t> MakeZip(const std::vector<ArchiveEntry>& entries, const ZipOptions& options) {
  std::vector<std::string> opts = {
      options.method == ZipMethod::kStored ? "zip:compression=store" : "zip:compression=deflate"};
  if (!options.password.empty()) opts.push_back("zip:encryption=zipcrypt");
  if (options.level >= 0) opts.push_back("zip:compression-level=" + std::to_string(options.level));
  return WriteWithLibarchive(entries, archive_write_set_format_zip, opts, options.password);
}

std::vector<uint8_t> MakeSevenZipOwn(const std::vector<ArchiveEntry>& entries,
                                     const SevenZipOptions& options);

std::vector<uint8_t> MakeSevenZip(const std::vector<ArchiveEntry>& entries,
                                  const SevenZipOptions& options) {
  // The BCJ methods stay null here, and they and any non-solid request go to MakeSevenZipOwn. For
  // example, kLzma with solid false uses the own writer, and kLzma with solid true uses
  // libarchive.
  const char* compression = nullptr;
  switch (options.method) {
    case SevenZipMethod::kCopy: compression = "7zip:compression=store"; break;
    case SevenZipMethod::kLzma: compression = "7zip:compression=lzma1"; break;
    case SevenZipMethod::kLzma2: compression = "7zip:compression=lzma2"; break;
    case SevenZipMethod::kPpmd: compression = "7zip:compression=ppmd"; break;
    case SevenZipMethod::kBzip2: compression = "7zip:compression=bzip2"; break;
    case SevenZipMethod::kDeflate: compression = "7zip:compression=deflate"; break;
    default: break;
  }
  if (compression != nullptr && options.solid) {
    std::vector<std::string> opts = {compression};
    if (options.level >= 0) opts.push_back("7zip:compression-level=" + std::to_string(options.level));
    return WriteWithLibarchive(entries, archive_write_set_format_7zip, opts, "");
  }
  return MakeSevenZipOwn(entries, options);
}

std::vector<uint8_t> MakeBlockHashList(const std::vector<uint8_t>& data) {
  return MakeBlockHashes(data.data(), data.size());
}

}  // namespace trxtest
