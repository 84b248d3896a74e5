#pragma once
// What the main window's tests share: the built-in values of a test build (addresses where
// nothing listens: the fake library never fetches them) and the generated skin archive, whose
// path the test target gives as TRX_SKIN_ZIP.

#include <fstream>
#include <iterator>
#include <string>

#include "launcher/launcher_values.h"

inline LauncherValues TestValues() {
  LauncherValues v;
  v.gameId = "frostgleam";
  v.title = "Frostgleam";
  v.fileListUrl = "http://127.0.0.1:9/Launcher/filelist.txt";
  v.skinUrl = "http://127.0.0.1:9/Launcher/img.zip";
  return v;
}

inline std::string SkinZip() {
  std::ifstream in(TRX_SKIN_ZIP, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
