#pragma once
// The launcher's built-in values. The program takes them from the build's generated header;
// tests hand the dialog their own.

#include <string>

struct LauncherValues {
  std::string gameId;       // engine tag, job name, skin folder; "tovrel" when empty
  std::string title;        // window title and the caption of every message
  std::string fileListUrl;  // the file list; also names the single instance
  std::string skinUrl;      // the skin archive
  std::string highSpeed = "2";  // "1" would start jobs in normal mode
};

LauncherValues BuiltInLauncherValues();
