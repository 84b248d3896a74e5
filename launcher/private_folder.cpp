/*
 * Finds or makes a per-user folder named TRXDownloader, first under XDG_RUNTIME_DIR when that is
 * an existing folder, else under the cache base (XDG_CACHE_HOME or ~/.cache). EnsurePrivateFolder
 * makes it with owner-only rights and accepts it only when it is a real, writable directory with
 * no group or other bits; any refusal yields an empty string.
 */
#include "launcher/private_folder.h"

#include <QDir>
#include <QFileInfo>

#include "platform/folders.h"

namespace {

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                                QFileDevice::WriteUser | QFileDevice::ExeUser;

std::string WithSlash(std::string path) {
  if (!path.empty() && path.back() != '/') path += '/';
  return path;
}

}  // namespace

bool EnsurePrivateFolder(const std::string& path) {
  const QString folder = QString::fromStdString(path);
  QFileInfo info(folder);
  // A dangling link does not exist for QFileInfo yet is a link; it is left alone rather than
  // handed to mkdir, and is refused below.
  if (!info.exists() && !info.isSymLink()) QDir().mkdir(folder, kOwnerOnly);
  info.refresh();
  if (info.isSymLink() || !info.isDir()) return false;
  // Group or others may not even look inside.
  const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                          QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
  // A folder made earlier with looser rights is refused, not tightened.
  return (info.permissions() & others) == 0 && info.isWritable();
}

namespace {

std::string CacheBase() {
  const QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  const std::string base = cache.isEmpty() ? WithSlash(platform::HomeFolder()) + ".cache" : cache.toStdString();
  QDir().mkpath(QString::fromStdString(base));
  return base;
}

std::string OurFolderIn(const std::string& base) {
  const std::string folder = WithSlash(base) + "TRXDownloader";
  return EnsurePrivateFolder(folder) ? folder + "/" : std::string();
}

}  // namespace

std::string PrivateLauncherFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) return OurFolderIn(runtime.toStdString());
  return OurFolderIn(CacheBase());
}

std::string PrivateCacheFolder() { return OurFolderIn(CacheBase()); }
