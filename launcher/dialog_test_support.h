#pragma once
// What the main window's tests share: a test user's home, the built-in values of a test build
// (addresses where nothing listens: the fake library never fetches them) and the generated skin
// archive, whose path the test target gives as TRX_SKIN_ZIP.

#include <QByteArray>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "launcher/launcher_values.h"
#include "testing/archives/temp_dir.h"

// Settings, the library's files and the download folder go under `home`, never to the home of
// whoever runs the tests.
inline void UseTestHome(const std::filesystem::path& home) {
  qputenv("HOME", home.c_str());
  qputenv("XDG_CONFIG_HOME", (home / "config").c_str());
  qputenv("XDG_DATA_HOME", (home / "data").c_str());
  std::filesystem::create_directories(home / "config");
}

// The test user's home for the whole test program, removed when it ends. Qt keeps the settings
// folder it first finds for the whole process, so every suite of one program shares one home.
inline const std::filesystem::path& UseProgramTestHome() {
  static const trxtest::TempDir home;
  UseTestHome(home.path());
  return home.path();
}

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
