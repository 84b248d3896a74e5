// The engine update over HTTPS from nginx on loopback, with a test CA trusted for the test: the
// manifest, the block-hash list and the package all come through verified TLS.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Lib_SSL/openssl_session.h"
#include "engine/engine_test_env.h"
#include "engine/engine_updater.h"
#include "testing/nginx/nginx_fixture.h"

namespace enginetest {
namespace {

// Turns each callback into text, so one string comparison checks which callbacks fired and in what
// order; header and progress reports are dropped here, so only the ending callback shows.
class Finished : public IDownloaderEventListener {
 public:
  void OnHostUnreachable() override { calls += "unreachable;"; }
  void OnFileHeader(const char*, uint64_t) override {}
  void OnFileProgress(const char*, uint64_t) override {}
  void OnFinished(uint32_t ran, uint32_t ok, const char* version) override {
    calls += "finished " + std::to_string(ran) + " " + std::to_string(ok) + " " + version + ";";
  }
  void OnPathFailed(uint32_t kind) override { calls += "path failed " + std::to_string(kind) + ";"; }
  std::string calls;
};

class EngineUpdaterNginxTest : public EngineTestEnv {
 protected:
  EngineUpdaterNginxTest() { cpSslInitialize(); }
  // The downloader is reset before cpSslCleanup, so none of its sessions is left when the SSL
  // library is cleaned up, which cpSslInitialize in the constructor set up for this test.
  ~EngineUpdaterNginxTest() override {
    downloader_.reset();
    cpSslCleanup();
  }

  trxtest::NginxFixture nginx_;
  std::unique_ptr<CDownloader> downloader_;
};

TEST_F(EngineUpdaterNginxTest, UpdateOverHttpsInstallsAndStartsTheEngine) {
  ASSERT_TRUE(nginx_.Start()) << nginx_.error();
  // Trusts the fixture's own CA, so the loopback server's certificate passes verification for the
  // manifest, the hash list and the package alike.
  cpSslAddCertificate("nginx test CA", nginx_.ca_pem().c_str());
  const std::string version = trxtest::FakeEngineProgramVersion();
  const std::vector<uint8_t> package = EnginePackage(false, trxtest::FakeEngineProgramBytes());
  nginx_.AddFile("pkg/engine.7z", ToString(package));
  // The hash list sits at the package address plus ".md4", the same address the manifest's hash
  // attribute names below.
  nginx_.AddFile("pkg/engine.7z.md4", ToString(trxtest::MakeBlockHashList(package)));
  nginx_.AddFile("update/VTU_updater.xml",
                 "<update><file><rqDownload ver=\"" + version + "\" url=\"" + nginx_.HttpsUrl("/pkg/engine.7z") +
                     "\" hash=\"" + nginx_.HttpsUrl("/pkg/engine.7z.md4") + "\"/></file></update>");
  CBuiltInValues values = BuiltIn();
  values.engineManifestUrl = nginx_.HttpsUrl("/update/VTU_updater.xml");
  CScopedBuiltInValues https(values);

  Finished listener;
  downloader_ = std::make_unique<CDownloader>(&listener);
  downloader_->BeginUpdate();
  // "finished 1 1 <version>" means the engine ran, the success flag stayed 1, and the manifest's
  // version was passed on.
  ASSERT_TRUE(PumpUntil([&] { return !listener.calls.empty(); }, 20000));
  EXPECT_EQ(listener.calls, "finished 1 1 " + version + ";");
  // Equal versions show that the package came through TLS, passed its block-hash check and was
  // unpacked into the engine folder.
  EXPECT_EQ(GetFileVersionText(ExePath()), version);
  EXPECT_TRUE(EngineStarted());
}

}  // namespace
}  // namespace enginetest
