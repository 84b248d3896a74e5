#pragma once
// The package-metadata note of an ELF executable (section ".note.package", owner "FDO", a JSON
// object): where a program built for this system carries its version.

#include <optional>
#include <string>

namespace platform {

// The "version" text of the executable's package-metadata note; nothing when the file is not a
// 64-bit little-endian ELF file, has no such note, or the note names no version.
std::optional<std::string> ReadPackageVersion(const std::string& path);

// The "version" string member of a JSON object text; nothing when there is none or the text is
// not a JSON object. Only the top level is searched.
std::optional<std::string> PackageVersionFromJson(const std::string& json);

}  // namespace platform
