// Publishes the fake engine as the engine's update server does, for the demo:
//   trx_demo_engine_update ENGINE_PROGRAM OUTPUT_FOLDER BASE_URL
// writes OUTPUT_FOLDER/engine/engine.zip (the program as "rqDownload"), its block-hash list
// engine.zip.md4, and the manifest OUTPUT_FOLDER/ActiveX/update/VTU_updater.xml naming both under
// BASE_URL with the program's own version.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/package_note.h"
#include "testing/archives/archive_fixtures.h"

namespace {

bool Write(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ENGINE_PROGRAM OUTPUT_FOLDER BASE_URL\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const std::filesystem::path out = argv[2];
  const std::string base = argv[3];
  std::ifstream in(program, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<std::string> version = platform::ReadPackageVersion(program);
  if (bytes.empty() || !version) {
    std::fprintf(stderr, "%s: no program with a version note\n", program.c_str());
    return 1;
  }
  const std::vector<uint8_t> package = trxtest::MakeZip({trxtest::File("rqDownload", bytes, 0755)});
  const std::string manifest = "<update><file><rqDownload ver=\"" + *version + "\" url=\"" + base +
                               "/engine/engine.zip\" hash=\"" + base + "/engine/engine.zip.md4\"/></file></update>";
  const bool ok = Write(out / "engine/engine.zip", Text(package)) &&
                  Write(out / "engine/engine.zip.md4", Text(trxtest::MakeBlockHashList(package))) &&
                  Write(out / "ActiveX/update/VTU_updater.xml", manifest);
  return ok ? 0 : 1;
}
