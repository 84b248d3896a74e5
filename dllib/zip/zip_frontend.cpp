/*
 * Reads a zip archive that stays in the caller's memory through minizip, using the LUFILE
 * callbacks as its byte source, and writes entries to files and folders. OpenZip builds a
 * CUnzipHandle and hides it behind a ZipHandleRecord. GetZipItem, UnzipItem and UnzipItemInto all
 * close any open entry first, then fetch the entry's record through LoadRecord: it serves a
 * one-record cache or calls ReadRecord, which steps the reader with Seek. WriteEntry then streams
 * the decoded data into a descriptor opened in the target folder. The reader position, the open
 * entry and the cache are state that all calls share. CloseZip must come last.
 */
#include "zip/zip_frontend.h"

#include <unzip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/fs.h"

namespace trxzip {

namespace {

// Size of the copy buffer. It is allocated once per handle, on the first WriteEntry, and reused
// after that.
constexpr uint32_t kCopyBufferSize = 16384;
constexpr int kBadPassword = -106;  // minizip's password-check failure

// The memory archive source: minizip reads the caller's bytes through it in place.
struct LUFILE {
  const uint8_t* data;
  uint32_t length;
  // 64-bit so that seeks cannot wrap. A position at or past length makes SourceRead return 0
  // instead of reading beyond the data.
  uint64_t position;
};

// Hands the LUFILE given to unzOpen2_64 back as the stream. From then on the reader owns it, and
// SourceClose frees it.
voidpf ZCALLBACK SourceOpen(voidpf, const void* source, int) { return const_cast<void*>(source); }

// Copies only what remains. With length 100, position 90 and size 16, it copies 10 bytes and
// position becomes 100; the next call returns 0.
uLong ZCALLBACK SourceRead(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* f = static_cast<LUFILE*>(stream);
  if (f->position >= f->length) return 0;
  const uint64_t n = std::min<uint64_t>(size, f->length - f->position);
  std::memcpy(buffer, f->data + f->position, static_cast<size_t>(n));
  f->position += n;
  return static_cast<uLong>(n);
}

// Always reports 0 bytes written, because the source can only be read.
uLong ZCALLBACK SourceWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK SourceTell(voidpf, voidpf stream) {
  return static_cast<LUFILE*>(stream)->position;
}

// Offsets are not bounded here. A position outside the data only shows up as a short read. An
// unknown origin returns -1.
long ZCALLBACK SourceSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<LUFILE*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: f->position = offset; break;
    case ZLIB_FILEFUNC_SEEK_CUR: f->position += offset; break;
    case ZLIB_FILEFUNC_SEEK_END: f->position = uint64_t{f->length} + offset; break;
    default: return -1;
  }
  return 0;
}

// Frees the LUFILE allocated in OpenZip. The caller's bytes are not touched.
int ZCALLBACK SourceClose(voidpf, voidpf stream) {
  delete static_cast<LUFILE*>(stream);
  return 0;
}

int ZCALLBACK SourceError(voidpf, voidpf) { return 0; }

struct CUnzipHandle {
  unzFile reader = nullptr;
  int32_t count = 0;
  int32_t current = -1;   // entry whose data is open for reading
  int32_t position = -1;  // the reader's entry; -1 when unknown (after a failed step)
  // A one-record cache. ReadRecord fills it on success and LoadRecord reads it; cached_index -1
  // means the cache is empty.
  ZIPENTRY cached{};
  bool cached_encrypted = false;
  int32_t cached_index = -1;
  // Allocated lazily by WriteEntry and reused for every later entry.
  std::unique_ptr<char[]> buffer;
  std::string root;  // current folder at opening, ending in '/'
};

// Every public entry point calls this before moving the reader, so Seek and ReadRecord never start
// while an entry's data is open.
void CloseOpenEntry(CUnzipHandle* z) {
  if (z->current >= 0) {
    unzCloseCurrentFile(z->reader);
    z->current = -1;
  }
}

// Steps the reader to `index`; a damaged directory that cannot be walked fails, never loops.
uint32_t Seek(CUnzipHandle* z, int32_t index) {
  // Going back, or an unknown position, restarts from the first entry, because the reader only
  // steps forward. For example, from position 5 a seek to index 2 goes to the first entry and then
  // takes two steps.
  if (z->position < 0 || index < z->position) {
    if (unzGoToFirstFile(z->reader) != UNZ_OK) {
      z->position = -1;
      return ZIP_RESULT_CORRUPT;
    }
    z->position = 0;
  }
  while (z->position < index) {
    if (unzGoToNextFile(z->reader) != UNZ_OK) {
      z->position = -1;
      return ZIP_RESULT_CORRUPT;
    }
    ++z->position;
  }
  return ZIP_RESULT_OK;
}

// Values above INT32_MAX become INT32_MAX, so sizes of 2 GiB or more all read as INT32_MAX.
int32_t Saturate(ZPOS64_T v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

// MS-DOS date and time are local time; 0 when they name no calendar time.
FILETIME DosToFileTime(uLong dos) {
  // Bit layout: year in 7 bits counted from 1980, month in 4, day in 5, hour in 5, minute in 6,
  // and seconds in 2-second units in the low 5 bits.
  const int year = static_cast<int>((dos >> 25) & 0x7F) + 1980;
  const int month = static_cast<int>((dos >> 21) & 0x0F);
  const int day = static_cast<int>((dos >> 16) & 0x1F);
  const int hour = static_cast<int>((dos >> 11) & 0x1F);
  const int minute = static_cast<int>((dos >> 5) & 0x3F);
  const int second = static_cast<int>(dos & 0x1F) * 2;
  // February allows 29 here. The leap-year test below rejects the 29th in other years.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59) {
    return 0;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies to this local time.
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  // A time mktime cannot represent, or one before 1970, gives 0.
  if (t == static_cast<time_t>(-1) || t < 0) return 0;
  // Seconds times 10,000,000 gives 100 ns units. For example, t = 1 gives kFileTimeUnixEpoch +
  // 10000000.
  return static_cast<FILETIME>(t) * 10000000ull + kFileTimeUnixEpoch;
}

// The multiply is done in 64 bits so that no int32 overflows. Negative Unix times land below
// kFileTimeUnixEpoch.
FILETIME UnixToFileTime(int32_t t) {
  return static_cast<FILETIME>(static_cast<int64_t>(t) * 10000000 +
                               static_cast<int64_t>(kFileTimeUnixEpoch));
}

int64_t FileTimeToNs(FILETIME ft) {
  if (ft <= kFileTimeUnixEpoch) return -1;  // unknown or before 1970: leave the file's time
  // Converts 100 ns units to nanoseconds. kFileTimeUnixEpoch + 10000000 gives 1,000,000,000 ns,
  // which is one second.
  return static_cast<int64_t>(ft - kFileTimeUnixEpoch) * 100;
}

// Little-endian. The result is signed, so stored times before 1970 come out negative.
int32_t LoadLe32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

// The "UT" extended-timestamp field of the local extra data replaces the DOS times it carries.
void ApplyExtendedTimes(const std::vector<uint8_t>& extra, ZIPENTRY* e) {
  size_t offset = 0;
  // Each block is a 2-byte id, a 2-byte little-endian length, then data. The loop runs only while
  // the flags byte at offset + 4 exists.
  while (offset + 4 < extra.size()) {
    const size_t length = extra[offset + 2] | (extra[offset + 3] << 8);
    if (extra[offset] != 'U' || extra[offset + 1] != 'T') {
      // A block other than "UT" is skipped by its declared length.
      offset += 4 + length;
      continue;
    }
    // Clamps the block's end to the vector, so a declared length beyond the buffer cannot lead
    // reads past it.
    const size_t end = std::min(extra.size(), offset + 4 + length);
    const uint8_t flags = extra[offset + 4];
    size_t p = offset + 5;
    FILETIME* targets[] = {&e->mtime, &e->atime, &e->ctime};
    // Flag bits 0, 1 and 2 select mtime, atime and ctime, packed one after another. With flags
    // 0x05, mtime is read at p and ctime at p + 4.
    for (int bit = 0; bit < 3; ++bit) {
      if ((flags & (1 << bit)) == 0) continue;
      // A truncated time ends the reading. The times before it are kept.
      if (p + 4 > end) break;
      *targets[bit] = UnixToFileTime(LoadLe32(&extra[p]));
      p += 4;
    }
    // Only the first "UT" block is used.
    return;
  }
}

// For these host ids, the external attributes are read as DOS bits in the low byte. Every other
// host takes a Unix mode from the high 16 bits.
bool IsDosHost(uint32_t host) { return host == 0 || host == 7 || host == 11 || host == 14; }

uint32_t ReadRecord(CUnzipHandle* z, int32_t index, ZIPENTRY* e, bool* encrypted) {
  if (const uint32_t rc = Seek(z, index); rc != ZIP_RESULT_OK) return rc;
  unz_file_info64 info;
  char stored[kMaxZipName];
  // Only the name is fetched. The central directory's extra field and comment are not read.
  if (unzGetCurrentFileInfo64(z->reader, &info, stored, sizeof(stored), nullptr, 0, nullptr, 0) !=
      UNZ_OK) {
    return ZIP_RESULT_CORRUPT;
  }
  // The reader leaves a name that fills the buffer unterminated; such a name does not fit ours.
  if (info.size_filename >= sizeof(stored)) return ZIP_RESULT_NOFILE;
  stored[info.size_filename] = '\0';

  // Opening the entry runs the reader's local-header check and gives the local extra field.
  if (unzOpenCurrentFile(z->reader) != UNZ_OK) return ZIP_RESULT_CORRUPT;
  // A call with no buffer gives the field's length, and a negative result is an error. The second
  // call must then return exactly that many bytes.
  const int extra_length = unzGetLocalExtrafield(z->reader, nullptr, 0);
  std::vector<uint8_t> extra(extra_length > 0 ? static_cast<size_t>(extra_length) : 0);
  const bool extra_ok =
      extra_length >= 0 &&
      (extra_length == 0 ||
       unzGetLocalExtrafield(z->reader, extra.data(), static_cast<unsigned>(extra_length)) ==
           extra_length);
  // Closed straight away, so no entry stays open after a record is read and current stays -1.
  unzCloseCurrentFile(z->reader);
  if (!extra_ok) return ZIP_RESULT_READ;

  *e = ZIPENTRY{};
  e->index = index;
  const std::string name = CleanZipName(std::string(stored, info.size_filename));
  std::memcpy(e->name, name.c_str(), name.size() + 1);  // never longer than the stored name

  // For non-DOS hosts, the high half holds the Unix mode. 0x40000000 is the directory type bit
  // (040000 << 16), and 0x00800000 is owner write (0200 << 16). Mode 0444 therefore reads as
  // read-only.
  const uint32_t a = static_cast<uint32_t>(info.external_fa);
  const uint32_t host = static_cast<uint32_t>(info.version >> 8) & 0xFF;
  bool folder = (a & 0x40000000) != 0;
  bool read_only = (a & 0x00800000) == 0;
  // Non-DOS entries always get the archive bit. DOS entries take it from bit 0x20.
  bool hidden = false, system = false, archive = true;
  uint32_t unix_mode = 0;
  // DOS hosts leave unix_mode at 0, so their mode ends as 0644, or 0444 when read-only.
  if (IsDosHost(host)) {
    read_only = (a & 0x01) != 0;
    hidden = (a & 0x02) != 0;
    system = (a & 0x04) != 0;
    folder = (a & 0x10) != 0;
    archive = (a & 0x20) != 0;
  } else {
    unix_mode = a >> 16;
  }
  e->attr = (folder ? kZipAttrFolder : 0) | (archive ? kZipAttrArchive : 0) |
            (hidden ? kZipAttrHidden : 0) | (read_only ? kZipAttrReadOnly : 0) |
            (system ? kZipAttrSystem : 0);
  // An unpacked engine must be able to run: any execute bit gives 0755, never more.
  e->mode = (unix_mode & 0111) != 0 ? 0755 : 0644;
  // Read-only removes every write bit: 0755 becomes 0555 and 0644 becomes 0444.
  if (read_only) e->mode &= ~0222u;

  e->comp_size = Saturate(info.compressed_size);
  e->unc_size = Saturate(info.uncompressed_size);
  // The DOS time fills all three times first. A "UT" field then overwrites only the times it
  // carries.
  e->atime = e->ctime = e->mtime = DosToFileTime(info.dosDate);
  ApplyExtendedTimes(extra, e);

  *encrypted = (info.flag & 1) != 0;
  // Cached only on success. A failed read leaves the previous entry in the cache.
  z->cached = *e;
  z->cached_index = index;
  z->cached_encrypted = *encrypted;
  return ZIP_RESULT_OK;
}

// A cache hit returns without moving the reader, so GetZipItem followed by unzip of the same index
// needs no second seek.
uint32_t LoadRecord(CUnzipHandle* z, int32_t index, ZIPENTRY* e, bool* encrypted) {
  if (index == z->cached_index) {
    *e = z->cached;
    *encrypted = z->cached_encrypted;
    return ZIP_RESULT_OK;
  }
  return ReadRecord(z, index, e, encrypted);
}

// Copies the entry's data into `file` (one component) in the folder `dir`.
uint32_t WriteEntry(CUnzipHandle* z, int32_t index, const ZIPENTRY& e, bool encrypted, int dir,
                    const std::string& file) {
  // minizip without a password would decode an encrypted entry as garbage: refuse it up front.
  if (encrypted) return ZIP_RESULT_PASSWORD;
  // The file is created before the entry is opened. Every later failure therefore happens with the
  // file already in place.
  platform::UniqueFd fd = platform::CreateFileIn(dir, file);
  if (!fd.valid()) return ZIP_RESULT_NOFILE;
  if (unzOpenCurrentFile(z->reader) != UNZ_OK) return ZIP_RESULT_CORRUPT;
  // Marks the entry as open while its data is read. It is reset to -1 after the close below.
  z->current = index;
  if (!z->buffer) z->buffer = std::make_unique<char[]>(kCopyBufferSize);

  uint32_t result = ZIP_RESULT_OK;
  // Reads until end of entry. A read error other than the password code, or a 0-byte read before
  // the end, is reported as ZIP_RESULT_FLATE.
  for (;;) {
    const int n = unzReadCurrentFile(z->reader, z->buffer.get(), kCopyBufferSize);
    if (n == kBadPassword) {
      result = ZIP_RESULT_PASSWORD;
      break;
    }
    if (n < 0) {
      result = ZIP_RESULT_FLATE;
      break;
    }
    if (n > 0 && !platform::WriteAll(fd.get(), z->buffer.get(), static_cast<size_t>(n))) {
      result = ZIP_RESULT_WRITE;
      break;
    }
    // End of entry is checked after writing, so the last chunk is kept.
    if (unzeof(z->reader)) break;
    if (n == 0) {
      result = ZIP_RESULT_FLATE;
      break;
    }
  }
  // Times and mode are applied only when every byte was written. An atime or mtime of 0 passes -1.
  if (result == ZIP_RESULT_OK) {
    platform::SetFileTimes(fd.get(), FileTimeToNs(e.atime), FileTimeToNs(e.mtime));
    platform::SetFileMode(fd.get(), e.mode);
  }
  // A failed close turns success into ZIP_RESULT_WRITE but never replaces an earlier error.
  if (!fd.Close() && result == ZIP_RESULT_OK) result = ZIP_RESULT_WRITE;
  // Data that decodes but fails its CRC-32 is damaged: it is not reported as written.
  const int close_rc = unzCloseCurrentFile(z->reader);
  z->current = -1;
  // A CRC mismatch appears only when the entry is closed, after all data has been written.
  if (result == ZIP_RESULT_OK && close_rc == UNZ_CRCERROR) result = ZIP_RESULT_FLATE;
  return result;
}

bool IsFolder(const ZIPENTRY& e) { return (e.attr & kZipAttrFolder) != 0; }

}  // namespace

// HZIP points at this record. Object maps a null handle to null, and CloseZip deletes both the
// record and its object.
struct ZipHandleRecord {
  uint32_t kind = 1;
  CUnzipHandle* object = nullptr;
};

namespace {
CUnzipHandle* Object(HZIP hz) { return hz != nullptr ? hz->object : nullptr; }
}  // namespace

// Example: "a/../C:/../../x". The first "/../" drops "a/../", leaving "C:/../../x". The drive rule
// leaves "/../../x" and the slash rule "../../x". The "/../" rule then drops "../../", leaving
// "x".
std::string CleanZipName(const std::string& stored) {
  std::string s = stored;
  std::replace(s.begin(), s.end(), '\\', '/');
  for (bool changed = true; changed;) {
    // Set at the start of each pass. Only the final branch clears it, so passes repeat until no
    // rule applies.
    changed = true;
    // A colon at index 1 counts as a drive prefix, whatever character comes before it.
    if (s.size() >= 2 && s[1] == ':') {
      s.erase(0, 2);
    } else if (!s.empty() && s[0] == '/') {
      s.erase(0, 1);
    } else if (const size_t up = s.find("/../"); up != std::string::npos) {
      s.erase(0, up + 4);
    } else if (s.compare(0, 3, "../") == 0) {
      s.erase(0, 3);
    } else {
      changed = false;
    }
  }
  // What the rules above leave can still hold "." or empty levels and a final "..".
  std::string out;
  size_t start = 0;
  // Splits on '/' and drops empty, "." and ".." parts. A kept part keeps its slash only if one
  // followed it, so "d/" stays "d/", "a/.." becomes "a/" and "./a//b/./c" becomes "a/b/c".
  while (start < s.size()) {
    size_t slash = s.find('/', start);
    const bool has_slash = slash != std::string::npos;
    if (!has_slash) slash = s.size();
    const std::string part = s.substr(start, slash - start);
    if (!part.empty() && part != "." && part != "..") {
      out += part;
      if (has_slash) out += '/';
    }
    start = slash + 1;
  }
  return out;
}

HZIP OpenZip(const void* data, uint32_t length) {
  if (data == nullptr || length == 0) return nullptr;
  auto z = std::make_unique<CUnzipHandle>();
  // Captured once, so UnzipItem resolves relative targets against the folder current at opening,
  // even if it changes later.
  z->root = platform::CurrentDirectory();
  if (z->root.empty() || z->root.back() != '/') z->root += '/';

  zlib_filefunc64_def functions{};
  functions.zopen64_file = SourceOpen;
  functions.zread_file = SourceRead;
  functions.zwrite_file = SourceWrite;
  functions.ztell64_file = SourceTell;
  functions.zseek64_file = SourceSeek;
  functions.zclose_file = SourceClose;
  functions.zerror_file = SourceError;
  // Owned by the reader from here on. SourceClose frees it.
  auto* source = new LUFILE{static_cast<const uint8_t*>(data), length, 0};
  z->reader = unzOpen2_64(source, &functions);  // closes (frees) the source on failure too
  // z is freed by its unique_ptr.
  if (z->reader == nullptr) return nullptr;

  unz_global_info64 global;
  if (unzGetGlobalInfo64(z->reader, &global) != UNZ_OK) {
    // Closing the reader also frees the source through SourceClose.
    unzClose(z->reader);
    return nullptr;
  }
  z->count = global.number_entry > INT32_MAX ? INT32_MAX : static_cast<int32_t>(global.number_entry);
  z->position = 0;  // the reader opens at the first entry
  // Freed by CloseZip. The caller's data must stay valid until then.
  auto* record = new ZipHandleRecord;
  record->object = z.release();
  return record;
}

uint32_t GetZipItem(HZIP hz, int32_t index, ZIPENTRY* entry) {
  // These fields are cleared before the arguments are checked, so a failed call still leaves an
  // empty name and index 0.
  if (entry != nullptr) {
    entry->index = 0;
    entry->name[0] = '\0';
    entry->unc_size = 0;
  }
  CUnzipHandle* z = Object(hz);
  if (z == nullptr || entry == nullptr) return ZIP_RESULT_ARGS;
  if (index < -1 || index >= z->count) return ZIP_RESULT_ARGS;
  CloseOpenEntry(z);
  // The count query returns the number of entries in index, with every other field zeroed, and
  // does not touch the reader.
  if (index == -1) {
    *entry = ZIPENTRY{};
    entry->index = z->count;
    return ZIP_RESULT_OK;
  }
  bool encrypted = false;
  return LoadRecord(z, index, entry, &encrypted);
}

uint32_t UnzipItem(HZIP hz, int32_t index, const char* target) {
  CUnzipHandle* z = Object(hz);
  if (z == nullptr) return ZIP_RESULT_ARGS;
  CloseOpenEntry(z);
  // The index is checked before the target, so a bad index gives ZIP_RESULT_ARGS even with a null
  // target.
  if (index < 0 || index >= z->count) return ZIP_RESULT_ARGS;
  ZIPENTRY e;
  bool encrypted = false;
  if (const uint32_t rc = LoadRecord(z, index, &e, &encrypted); rc != ZIP_RESULT_OK) return rc;
  if (target == nullptr || *target == '\0') return ZIP_RESULT_NOFILE;

  const std::string t = target;
  const bool absolute = t[0] == '/';
  // A folder entry makes its folder and reports success whether or not creation worked.
  if (IsFolder(e)) {
    platform::CreateFolders(absolute ? t : z->root + t);
    return ZIP_RESULT_OK;
  }
  const size_t slash = t.rfind('/');
  const std::string file = slash == std::string::npos ? t : t.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "" : t.substr(0, slash + 1);
  // A relative "deep/er/x.txt" gives base root + "deep/er/" and file "x.txt". A target ending in
  // '/' leaves file empty and is refused below.
  const std::string base = absolute ? folder : z->root + folder;
  if (base.size() >= PATH_MAX || file.empty()) return ZIP_RESULT_NOFILE;
  platform::CreateFolders(base);
  platform::UniqueFd dir = platform::OpenDirectory(base);
  if (!dir.valid()) return ZIP_RESULT_NOFILE;
  return WriteEntry(z, index, e, encrypted, dir.get(), file);
}

uint32_t UnzipItemInto(HZIP hz, int32_t index, const std::string& folder, const std::string& name) {
  CUnzipHandle* z = Object(hz);
  if (z == nullptr) return ZIP_RESULT_ARGS;
  CloseOpenEntry(z);
  if (index < 0 || index >= z->count) return ZIP_RESULT_ARGS;
  ZIPENTRY e;
  bool encrypted = false;
  if (const uint32_t rc = LoadRecord(z, index, &e, &encrypted); rc != ZIP_RESULT_OK) return rc;
  if (folder.empty() || folder.size() >= PATH_MAX) return ZIP_RESULT_NOFILE;

  // Example: name "conf/a/b/c.ini" opens "conf/a/b" beneath folder, creating each level, and
  // writes "c.ini" there. A name with no slash is written straight into folder.
  platform::CreateFolders(folder);
  platform::UniqueFd base = platform::OpenDirectory(folder);
  if (IsFolder(e)) {
    // Folder creation never fails by itself; a missing folder shows when its files are made.
    if (base.valid() && platform::IsContainedRelativePath(name)) {
      platform::OpenDirectoryBeneath(base.get(), name, true);
    }
    return ZIP_RESULT_OK;
  }
  if (!base.valid() || !platform::IsContainedRelativePath(name)) return ZIP_RESULT_NOFILE;
  const size_t slash = name.rfind('/');
  const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  // Without a slash, the folder's own descriptor is moved into dir; base is not used after this.
  platform::UniqueFd dir = slash == std::string::npos
                               ? std::move(base)
                               : platform::OpenDirectoryBeneath(base.get(), name.substr(0, slash), true);
  if (!dir.valid() || file.empty()) return ZIP_RESULT_NOFILE;
  return WriteEntry(z, index, e, encrypted, dir.get(), file);
}

// Order: any open entry, then the reader (which frees the source), then the handle, then the
// record. hz must not be used afterwards.
uint32_t CloseZip(HZIP hz) {
  CUnzipHandle* z = Object(hz);
  if (z == nullptr) return ZIP_RESULT_ARGS;
  CloseOpenEntry(z);
  unzClose(z->reader);
  delete z;
  delete hz;
  return ZIP_RESULT_OK;
}

bool ExtractZipToFolder(const std::string& folder, const void* data, int64_t length) {
  if (data == nullptr || length <= 0 || length > UINT32_MAX || folder.empty()) return false;
  HZIP hz = OpenZip(data, static_cast<uint32_t>(length));
  if (hz == nullptr) return false;
  ZIPENTRY e;
  // The count comes back in e.index.
  GetZipItem(hz, -1, &e);
  const int32_t count = e.index;
  bool ok = true;
  for (int32_t i = 0; i < count; ++i) {
    // Clears the whole record between entries.
    std::memset(&e, 0, sizeof(e));
    // The result is not checked. UnzipItemInto reloads the record itself, so an entry that cannot
    // be read fails there and clears ok.
    GetZipItem(hz, i, &e);
    // One failing entry clears ok but does not stop the remaining entries.
    if (UnzipItemInto(hz, i, folder, e.name) != ZIP_RESULT_OK) ok = false;
  }
  CloseZip(hz);
  return ok;
}

// Appends to names without clearing it. An entry whose record cannot be read is added as an empty
// name. Returns true whenever the archive opens.
bool ListZipEntries(std::vector<std::string>& names, const void* data, int64_t length) {
  if (data == nullptr || length <= 0 || length > UINT32_MAX) return false;
  HZIP hz = OpenZip(data, static_cast<uint32_t>(length));
  if (hz == nullptr) return false;
  ZIPENTRY e;
  GetZipItem(hz, -1, &e);
  const int32_t count = e.index;
  for (int32_t i = 0; i < count; ++i) {
    std::memset(&e, 0, sizeof(e));
    GetZipItem(hz, i, &e);
    names.emplace_back(e.name);
  }
  CloseZip(hz);
  return true;
}

}  // namespace trxzip
