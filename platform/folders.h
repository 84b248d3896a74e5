#pragma once
// The user's folders and small path services.

#include <optional>
#include <string>

namespace platform {

// $HOME, else the home folder of the user's account entry.
std::string HomeFolder();

// $XDG_CONFIG_HOME, else ~/.config.
std::string XdgConfigHome();

// $XDG_DATA_HOME, else ~/.local/share; empty when the user has no home folder of their own.
std::string XdgDataHome();

// The folder of the running program (from /proc/self/exe); empty when it cannot be read.
std::string ProgramFolder();

// The user's well-known folder `name` ("DOWNLOAD", "DESKTOP", ...) as xdg-user-dir gives it: read
// from $XDG_CONFIG_HOME/user-dirs.dirs; `fallback` (relative to the home folder) when unset.
// Never ends with '/' (unless it is "/").
std::string XdgUserDir(const std::string& name, const std::string& fallback);

// The canonical absolute path (symbolic links, "." and ".." resolved); nothing when it does not
// exist.
std::optional<std::string> RealPath(const std::string& path);

bool PathExists(const std::string& path);
bool IsRegularFile(const std::string& path);  // follows links
// True when `folder` exists and this process may create files in it: write and search permission
// for its effective user, on a file system mounted for writing.
bool CanCreateFilesIn(const std::string& folder);

// `path` itself when it is a folder, else the nearest of its ancestors that is one (a relative path
// ends at "."); empty when none is, or for an empty path. A folder about to be made counts on the
// disk of this one.
std::string NearestExistingFolder(const std::string& path);

// Creates the folder when it does not exist, one level only (a missing parent makes it fail).
bool EnsureFolder(const std::string& path);

}  // namespace platform
