// The engine executable's version note comes from a downloaded file: the ELF walk and the JSON
// reader must survive any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/package_note.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One file per process, gone after each input: runs side by side share the temporary folder.
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/package_note_fuzzer_input." + std::to_string(getpid());
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  platform::ReadPackageVersion(path);
  std::remove(path.c_str());
  platform::PackageVersionFromJson(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
