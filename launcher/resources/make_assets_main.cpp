// Writes the launcher's artwork into a folder: loading.gif and icon.png for the program's
// resources, and skin/ with every skin image and img.zip for the tests and the demo server.
#include <QGuiApplication>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "launcher/resources/asset_maker.h"
#include "launcher/skin_fonts.h"

namespace {

bool Write(const std::filesystem::path& path, const launcher::assets::Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);
  InstallSkinFontSubstitutes();
  const std::filesystem::path out(argv[1]);
  std::filesystem::create_directories(out / "skin");
  bool ok = Write(out / "loading.gif", launcher::assets::MakeLoadingGif()) &&
            Write(out / "icon.png", launcher::assets::MakeIconPng());
  const auto skin = launcher::assets::MakeSkinImages();
  for (const auto& [name, data] : skin) ok = ok && Write(out / "skin" / name, data);
  ok = ok && launcher::assets::WriteZipArchive((out / "skin" / "img.zip").string(), skin);
  if (!ok) std::fprintf(stderr, "could not write the assets into %s\n", argv[1]);
  return ok ? 0 : 1;
}
