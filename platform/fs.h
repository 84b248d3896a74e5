#pragma once
// File access: folder-relative access for unpacking archives (a target folder is opened once and
// every entry is created beneath it, never following a symbolic link and never leaving the
// folder), whole writes, and the length of a file name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();
  // Closes now and reports whether the close succeeded (a late write error shows here).
  bool Close();

 private:
  int fd_ = -1;
};

// The most bytes one file name (a path component) may hold (NAME_MAX).
inline constexpr size_t kMaxFileNameBytes = 255;

// `name` cut to what a file name may hold: its first kMaxFileNameBytes bytes at most, ending
// between two characters of the ANSI code page.
std::string CutFileName(std::string_view name);

// The process's current folder, or empty when it cannot be read.
std::string CurrentDirectory();

// Creates every missing folder of `path` (absolute, or relative to the current folder). Links in
// the path are followed: it is the caller's own path. True when it is a folder afterwards.
bool CreateFolders(const std::string& path);

// Appends `data` to the file with a single write() (O_APPEND), so that writers in several threads
// or processes never mix their pieces; creates the file when missing. False when it cannot be
// opened or the write fails or comes short.
bool AppendToFile(const std::string& path, const void* data, size_t size);

// Deletes the file when present, then creates it empty.
bool RecreateEmptyFile(const std::string& path);

// Opens an existing folder for the *At operations below.
UniqueFd OpenDirectory(const std::string& path);

// True when `relative` names something strictly beneath a folder: not empty, not absolute, and
// no component is "..". Empty and "." components are allowed and ignored.
bool IsContainedRelativePath(std::string_view relative);

// Opens the folder `relative` beneath `base`, creating missing levels when `create` is set. Every
// level is opened without following links, so a link planted in the tree cannot redirect us.
// Refuses anything IsContainedRelativePath refuses.
UniqueFd OpenDirectoryBeneath(int base, std::string_view relative, bool create);

// Creates or empties the regular file `name` (one path component) in the folder `dir` for
// writing, without following a link. A file whose mode lacks the owner-write bit is refused
// whatever the user's privileges: read-only means read-only, also for root.
UniqueFd CreateFileIn(int dir, const std::string& name);

// Opens the regular file `relative` beneath the folder `base` for reading. No level is followed
// through a link, so what is opened lies inside the folder; a folder, a FIFO or a device is
// refused (and a FIFO never blocks the open).
UniqueFd OpenRegularFileBeneath(int base, std::string_view relative);

// Makes a new folder inside `parent` whose name is `prefix` and six random characters, that only
// its owner may enter (mode 0700). Returns its path with a final '/', "" on failure.
std::string MakeUniquePrivateFolder(const std::string& parent, const std::string& prefix);

// Copies everything from `from` (from its current offset to its end) to `to`; false on any error.
bool CopyFileContents(int from, int to);

// Writes all of `data`; false on any error. `written`, when given, receives the bytes written,
// also when the write failed part-way (a full disk takes what fits, then refuses).
bool WriteAll(int fd, const void* data, size_t size, size_t* written = nullptr);

// Sets permission bits (never file-type or set-id bits).
bool SetFileMode(int fd, uint32_t mode);

// Sets access and modification times, in nanoseconds since 1970 UTC; a negative value leaves
// that time as it is.
bool SetFileTimes(int fd, int64_t access_ns, int64_t modification_ns);

}  // namespace platform
