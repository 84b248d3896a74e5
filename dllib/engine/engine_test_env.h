#pragma once
// What the engine updater and engine downloader tests share: the library thread in miniature
// (loop, fake clock, lock, timers, connections, collector), the scripted HTTP server as the update
// host, a scratch XDG_DATA_HOME holding the engine folder, built-in values pointing at loopback,
// a port held for the engine until it listens there, and the fake engine program packed as the
// server publishes it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "connection/connection_test_util.h"
#include "core/built_in.h"
#include "core/engine_launch.h"
#include "core/service_log.h"
#include "platform/network_state.h"
#include "resolve/host_resolve_cache.h"
#include "testing/archives/archive_fixtures.h"
#include "testing/archives/temp_dir.h"
#include "testing/fake_engine/fake_engine_program.h"
#include "testing/http_server/scripted_http_server.h"
#include "testing/socket/reserved_port.h"
#include "testing/wire/frame_server.h"

namespace enginetest {

using trxtest::HttpReply;
using trxtest::PumpUntil;

inline constexpr char kExeName[] = "rqDownload";

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string ToString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EngineTestEnv : public conntest::ReactorFixture {
 protected:
  EngineTestEnv()
      : data_home_("XDG_DATA_HOME", data_.path().string()),
        engine_port_env_(trxtest::kFakeEnginePortVariable, std::to_string(engine_port_held_.port())),
        pid_file_env_(trxtest::kFakeEnginePidFileVariable, (data_.path() / "engine.pid").string()) {
    nwCHostResolveCache::ClearForTesting();
    ForgetServiceLogPathForTesting();
    ResetServiceLog();  // as the library's initialisation does: it also makes the log's folder
    EXPECT_NE(engine_port_held_.port(), 0);
    EXPECT_NE(server_.Listen(), 0);
    CBuiltInValues values = CBuiltInValues::FromBuild();
    values.engineManifestUrl = server_.Url("/update/VTU_updater.xml");
    values.engineExeName = kExeName;
    values.engineHost = "127.0.0.1";
    values.enginePort = static_cast<uint16_t>(std::atoi(std::getenv(trxtest::kFakeEnginePortVariable)));
    built_in_.emplace(values);
    SetEngineReadyTimeoutForTesting(20000);
    // Test machines often have only loopback: the network watch would see every job offline.
    platform::SetNetworkStateProbe([] { return true; });
  }
  ~EngineTestEnv() override {
    trxtest::StopFakeEngineFromPidFile((data_.path() / "engine.pid").string());
    built_in_.reset();
    SetEngineReadyTimeoutForTesting(0);
    platform::SetNetworkStateProbe(nullptr);
    ForgetServiceLogPathForTesting();
    nwCHostResolveCache::ClearForTesting();
  }

  uint16_t engine_port() const { return BuiltIn().enginePort; }
  std::string EngineFolder() const { return GetEngineFolder(); }
  std::string ExePath() const { return GetEngineExecutablePath(); }
  bool EngineStarted() const { return std::filesystem::exists(data_.path() / "engine.pid"); }

  void InstallEngine(const std::string& bytes) {
    std::filesystem::create_directories(EngineFolder());
    std::ofstream(ExePath(), std::ios::binary) << bytes;
    std::filesystem::permissions(ExePath(), std::filesystem::perms::owner_all);
  }
  std::string ServiceLog() const { return ReadText(EngineFolder() + "config/service.log"); }
  int CountRequests(const std::string& target) const {
    int n = 0;
    for (const auto& r : server_.requests()) n += r.target == target ? 1 : 0;
    return n;
  }

  // The engine executable packed as the update server publishes it, with its block-hash list.
  // The fastest level of each coder: packing the program (several MiB in a sanitizer build) at the
  // default level took most of each test's time, and the unpacking is the same at any level.
  static std::vector<uint8_t> EnginePackage(bool zip, const std::string& program) {
    std::vector<trxtest::ArchiveEntry> entries = {trxtest::File(kExeName, program, 0755)};
    trxtest::ZipOptions zip_options;
    zip_options.level = 1;
    trxtest::SevenZipOptions seven_zip_options;
    seven_zip_options.level = 1;
    return zip ? trxtest::MakeZip(entries, zip_options) : trxtest::MakeSevenZip(entries, seven_zip_options);
  }
  // Publishes a package and its hash list under /pkg/<name> and /pkg/<name>.md4.
  void Publish(const std::string& name, const std::vector<uint8_t>& package) {
    server_.ServeFile("/pkg/" + name, ToString(package));
    server_.ServeFile("/pkg/" + name + ".md4", ToString(trxtest::MakeBlockHashList(package)));
  }
  std::string PackageUrl(const std::string& name) const { return server_.Url("/pkg/" + name); }
  std::string HashUrl(const std::string& name) const { return server_.Url("/pkg/" + name + ".md4"); }
  void ServeManifest(const std::string& xml) {
    server_.On("/update/VTU_updater.xml", HttpReply::Status(200, "OK", xml));
  }

  trxtest::TempDir data_;
  ScopedEnv data_home_;
  trxtest::ReservedPort engine_port_held_;
  ScopedEnv engine_port_env_;
  ScopedEnv pid_file_env_;
  trxtest::ScriptedHttpServer server_;
  std::optional<CScopedBuiltInValues> built_in_;
};

}  // namespace enginetest
