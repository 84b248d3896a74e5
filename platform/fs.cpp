/*
 * File access on POSIX descriptors. The *Beneath functions split a relative path into components
 * and walk them one openat at a time from a duplicate of the base descriptor, with O_NOFOLLOW on
 * each single-component open, so no level is reached through a link. CreateFileIn then works
 * inside one directory descriptor. UniqueFd closes each descriptor on every return path. The write
 * helpers retry interrupted writes, and WriteAll limits each write to kWriteChunkBytes.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/codepage.h"

namespace platform {

// Ties the header's constant to the platform's NAME_MAX, so the build fails if the two differ.
static_assert(kMaxFileNameBytes == NAME_MAX);

namespace {

constexpr size_t kWriteChunkBytes = size_t{1} << 20;

// Splits on '/', dropping empty and "." parts but keeping ".." so callers can refuse it. The loop
// runs one step past the last slash so that the tail is included. Example: "./a//b/" gives {a, b},
// and "" gives no parts.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

}  // namespace

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// fd_ is cleared whatever close returns, so the destructor never closes it a second time.
bool UniqueFd::Close() {
  if (fd_ < 0) return false;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0;
}

std::string CutFileName(std::string_view name) {
  // Example: 256 ASCII bytes keep 255; a multi-byte character that would cross byte 255 is dropped
  // whole.
  return std::string(name.substr(0, AnsiCharacterBoundary(name, kMaxFileNameBytes)));
}

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof(buffer)) == nullptr) return {};
  return buffer;
}

bool CreateFolders(const std::string& path) {
  if (path.empty()) return false;
  // An absolute path keeps its leading slash, which Components drops.
  std::string prefix = path[0] == '/' ? "/" : "";
  for (std::string_view part : Components(path)) {
    prefix.append(part);
    // EEXIST lets levels that already exist pass. The final stat catches a last level that exists
    // as something other than a folder.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    prefix += '/';
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool AppendToFile(const std::string& path, const void* data, size_t size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return false;
  ssize_t n;
  do {
    // A single write call, retried only on EINTR. A short write is not continued, because a second
    // write could interleave with another appender.
    n = ::write(fd.get(), data, size);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size) && fd.Close();
}

bool RecreateEmptyFile(const std::string& path) {
  // A missing file is not an error. Unlinking first gives a new file rather than truncating the
  // old one in place.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  return fd.valid() && fd.Close();
}

UniqueFd OpenDirectory(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool IsContainedRelativePath(std::string_view relative) {
  if (relative.empty() || relative[0] == '/') return false;
  for (std::string_view part : Components(relative)) {
    if (part == "..") return false;
  }
  return true;
}

UniqueFd OpenDirectoryBeneath(int base, std::string_view relative, bool create) {
  if (base < 0 || !IsContainedRelativePath(relative)) return UniqueFd();
  // A duplicate lets the loop replace current without closing the caller's base.
  UniqueFd current(::dup(base));
  for (std::string_view part : Components(relative)) {
    const std::string name(part);
    // mkdirat runs before openat; EEXIST covers a level that is already there, and O_NOFOLLOW
    // makes the openat fail when that level is a link.
    if (create && ::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return UniqueFd();
    }
    UniqueFd next(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return UniqueFd();
    current = std::move(next);
  }
  return current;
}

UniqueFd CreateFileIn(int dir, const std::string& name) {
  if (dir < 0 || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    return UniqueFd();
  }
  struct stat st;
  // An existing entry is checked without following links. Anything other than a regular file, or a
  // file lacking the owner-write bit, is refused before O_TRUNC could empty it.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR) == 0) return UniqueFd();
  }
  // O_NOFOLLOW also refuses a link that appears between the check and the open.
  return UniqueFd(::openat(dir, name.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
}

UniqueFd OpenRegularFileBeneath(int base, std::string_view relative) {
  if (base < 0 || !IsContainedRelativePath(relative)) return UniqueFd();
  const std::vector<std::string_view> parts = Components(relative);
  if (parts.empty()) return UniqueFd();
  // The folder part is everything before the last slash and is opened without following links;
  // with no slash, a duplicate of the base itself is used.
  const size_t slash = relative.rfind('/');
  UniqueFd dir = slash == std::string_view::npos ? UniqueFd(::dup(base))
                                                 : OpenDirectoryBeneath(base, relative.substr(0, slash), false);
  if (!dir.valid()) return UniqueFd();
  const std::string name(parts.back());
  // O_NONBLOCK keeps a FIFO from blocking the open. The fstat on the opened descriptor then
  // rejects the FIFO along with folders and devices.
  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return file;
}

std::string MakeUniquePrivateFolder(const std::string& parent, const std::string& prefix) {
  if (parent.empty() || prefix.find('/') != std::string::npos) return {};
  std::string templ = parent;
  // A separator is added only when missing, so "/p" and "/p/" both give /p/ followed by the prefix
  // and XXXXXX.
  if (templ.back() != '/') templ += '/';
  templ += prefix + "XXXXXX";
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700.
  if (::mkdtemp(templ.data()) == nullptr) return {};
  return templ + '/';
}

bool CopyFileContents(int from, int to) {
  if (from < 0 || to < 0) return false;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A read of 0 is end of file; copying starts at the current offset of from.
    if (n == 0) return true;
    if (!WriteAll(to, buffer, static_cast<size_t>(n))) return false;
  }
}

bool WriteAll(int fd, const void* data, size_t size, size_t* written) {
  const char* const start = static_cast<const char*>(data);
  const char* p = start;
  while (size > 0) {
    // One call for a buffer of a hundred MiB makes the kernel copy it all into the page cache
    // before the caller hears back; bounded calls keep that work in step with the disk.
    const ssize_t n = ::write(fd, p, std::min(size, kWriteChunkBytes));
    // An interrupted write retries the same piece.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0, or any other error, stops the loop with size still above zero, so the result
    // is false.
    if (n <= 0) break;
    p += n;
    size -= static_cast<size_t>(n);
  }
  // Example: with a file-size limit of 1000 bytes, the first write returns 1000 and the next one
  // fails, so written is 1000.
  if (written != nullptr) *written = static_cast<size_t>(p - start);
  return size == 0;
}

// Masking with 0777 drops the set-id and sticky bits, so 04755 becomes 0755.
bool SetFileMode(int fd, uint32_t mode) { return ::fchmod(fd, mode & 0777) == 0; }

bool SetFileTimes(int fd, int64_t access_ns, int64_t modification_ns) {
  auto to_timespec = [](int64_t ns) {
    struct timespec ts;
    // UTIME_OMIT in tv_nsec leaves that time unchanged, and tv_sec is then ignored.
    if (ns < 0) {
      ts.tv_sec = 0;
      ts.tv_nsec = UTIME_OMIT;
    } else {
      // Example: 2000000000456 ns gives 2000 s and 456 ns.
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    return ts;
  };
  const struct timespec times[2] = {to_timespec(access_ns), to_timespec(modification_ns)};
  return ::futimens(fd, times) == 0;
}

}  // namespace platform
