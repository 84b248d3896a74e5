#pragma once
// The fields of a job's file entry that the plain downloader's probes and session copy.

#include <cstdint>
#include <string>

struct PlatformEntrySource {
  uint32_t index = 0;
  std::string url_list;  // alternatives separated by '|'
  std::string folder;
  std::string name;
  std::string job_name;
  int64_t size = -1;  // -1: not known
};
