// The engine executable's version note comes from a downloaded file: the ELF walk and the JSON
// reader must survive any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/package_note.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/package_note_fuzzer_input";
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  platform::ReadPackageVersion(path);
  platform::PackageVersionFromJson(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
