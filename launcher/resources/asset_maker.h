#pragma once
// The launcher's own artwork, drawn here rather than shipped as binaries: the loading animation,
// the window icon and the skin images with the archive the content server hands out.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace launcher::assets {

using Bytes = std::vector<uint8_t>;

// A looping GIF89a of a turning ring of dots, 32 x 32 pixels.
Bytes MakeLoadingGif();
// The window icon, PNG.
Bytes MakeIconPng();
// Every image the skin archive holds, by entry name (JPEG). Needs a QGuiApplication for text.
std::map<std::string, Bytes> MakeSkinImages();
// Writes a zip archive of the named files at its root (deflated). False on any failure.
bool WriteZipArchive(const std::string& path, const std::map<std::string, Bytes>& files);

}  // namespace launcher::assets
