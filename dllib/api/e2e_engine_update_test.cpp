// The engine as a real program: the library fetches the update manifest and the engine package,
// checks and unpacks it into the engine folder, starts the program (the fake engine, which tells
// it is ready), connects to it and runs a job through it. And an update whose package cannot be
// unpacked: 527, then plain HTTP.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/e2e_fixture.h"
#include "core/engine_launch.h"
#include "core/service_log.h"
#include "Lib_SSL/openssl_session.h"
#include "testing/archives/archive_fixtures.h"
#include "testing/archives/temp_dir.h"
#include "testing/fake_engine/fake_engine_program.h"
#include "testing/nginx/nginx_fixture.h"
#include "testing/socket/reserved_port.h"

namespace {

using dlapitest::Event;
using dlapitest::LibraryFixture;
using trxtest::HttpReply;

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An engine folder of its own: an engine installed here must not be found by other tests. The
// engine's port stays held until the engine the library starts listens there, seconds later.
class LibraryEngineUpdateTest : public LibraryFixture {
 protected:
  LibraryEngineUpdateTest() {
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldHome_ = old;
    setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    setenv(trxtest::kFakeEnginePortVariable, std::to_string(enginePort_.port()).c_str(), 1);
    setenv(trxtest::kFakeEnginePidFileVariable, (home_.path() / "engine.pid").c_str(), 1);
    ForgetServiceLogPathForTesting();
    SetEngineReadyTimeoutForTesting(20000);
  }
  ~LibraryEngineUpdateTest() override {
    DlFinalize();
    trxtest::StopFakeEngineFromPidFile((home_.path() / "engine.pid").string());
    SetEngineReadyTimeoutForTesting(0);
    unsetenv(trxtest::kFakeEnginePortVariable);
    unsetenv(trxtest::kFakeEnginePidFileVariable);
    if (oldHome_) setenv("XDG_DATA_HOME", oldHome_->c_str(), 1);
    ForgetServiceLogPathForTesting();
  }
  void SetUp() override {
    ASSERT_NE(enginePort_.port(), 0);
    LibraryFixture::SetUp();
  }
  void AdjustBuiltIns(CBuiltInValues& values) override {
    values.enginePort = enginePort_.port();
    values.engineExeName = "rqDownload";
  }

  void Publish(const std::string& name, const std::vector<uint8_t>& package) {
    engineServer_.ServeFile("/pkg/" + name, Text(package));
    engineServer_.ServeFile("/pkg/" + name + ".md4", Text(trxtest::MakeBlockHashList(package)));
    std::string manifest = "<?xml version=\"1.0\"?>\n<update>\n <file><rqDownload ver=\"" +
                           trxtest::FakeEngineProgramVersion() + "\" url=\"" + engineServer_.Url("/pkg/" + name) +
                           "\" hash=\"" + engineServer_.Url("/pkg/" + name + ".md4") + "\"/></file>\n <all></all>\n</update>\n";
    engineServer_.On("/update/VTU_updater.xml", HttpReply::Status(200, "OK", manifest));
  }

  DlJob NewJob(const std::string& url) {
    DlJob job = DL_NO_JOB;
    EXPECT_EQ(DlCreateJob(&job, "", "frostgleam"), DL_RESULT_OK);
    EXPECT_EQ(DlAddJobFile(job, url.c_str(), folder_.c_str(), "", 5000, 0, 1), DL_RESULT_OK);
    return job;
  }

  trxtest::TempDir home_;
  std::optional<std::string> oldHome_;
  trxtest::ReservedPort enginePort_;
  std::string folder_ = home_.folder() + "game/";
};

TEST_F(LibraryEngineUpdateTest, EngineIsInstalledStartedAndRunsTheJob) {
  const std::string program = trxtest::FakeEngineProgramBytes();
  ASSERT_FALSE(program.empty());
  Publish("engine.zip", trxtest::MakeZip({trxtest::File("rqDownload", program, 0755)}, {trxtest::ZipMethod::kDeflated, "", 1}));
  Start();
  DlJob job = NewJob("http://127.0.0.1/game/a.bin");
  ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_JOB_COMPLETE));

  std::vector<uint32_t> codes = window_.codes();
  auto has = [&](uint32_t code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
  EXPECT_TRUE(has(DL_EVENT_ENGINE_UPDATE_FILE));
  EXPECT_TRUE(has(DL_EVENT_ENGINE_READY));
  EXPECT_FALSE(has(DL_EVENT_ENGINE_UPDATE_FAILED));
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "Halvo/rqDownloader/rqDownload"));
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "engine.pid"));
  DlJobResult result{};
  ASSERT_EQ(DlGetJobResult(job, &result), DL_RESULT_OK);
  EXPECT_EQ(result.fileCount, 1u);
  EXPECT_EQ(result.value1, 1u);
}

// An engine that never tells it is ready holds the library thread in the ready wait: finalising
// ends that wait, so the thread ends within its bound and the manager goes with it.
TEST_F(LibraryEngineUpdateTest, FinalizeEndsTheWaitForAnEngineThatNeverGetsReady) {
  const std::filesystem::path program = home_.path() / "Halvo/rqDownloader/rqDownload";
  const std::filesystem::path pid = home_.path() / "engine.pid";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\necho $$ > '" << pid.string() << ".tmp'\nmv '" << pid.string() << ".tmp' '"
                         << pid.string() << "'\nexec sleep 600\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // No update: the installed program is started as it is.
  engineServer_.On("/update/VTU_updater.xml", HttpReply::Status(404, "Not Found", ""));
  Start();
  ASSERT_TRUE(window_.PumpUntil([&] { return std::filesystem::exists(pid); }));

  EXPECT_EQ(DlFinalize(), DL_RESULT_OK);
  const std::vector<std::string> lines = dlapitest::ServiceLogLines();
  auto has = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) != lines.end(); };
  EXPECT_TRUE(has("[HiveFetchLib] End WFII"));
  EXPECT_TRUE(has("[HiveFetchLib] Destroy JobManager"));
  EXPECT_FALSE(has("[HiveFetchLib] Library thread still running, left to end by itself"));
}

TEST_F(LibraryEngineUpdateTest, PackageThatCannotBeUnpackedRaises527AndJobsGoToPlainHttp) {
  // It passes its hash check but is of no kind the library unpacks.
  Publish("engine.rar", std::vector<uint8_t>(100, 'r'));
  server_.ServeFile("/game/a.bin", std::string(5000, 'a'));
  Start();
  DlJob job = NewJob(server_.Url("/game/a.bin"));
  ASSERT_EQ(DlStartJob(job, 1), DL_RESULT_OK);
  ASSERT_TRUE(WaitForEvent(DL_EVENT_JOB_COMPLETE));
  std::vector<Event> path;
  for (const Event& e : window_.events()) {
    if (e.code == DL_EVENT_ENGINE_PATH_FAILED) path.push_back(e);
  }
  EXPECT_EQ(path, (std::vector<Event>{{DL_EVENT_ENGINE_PATH_FAILED, DL_EVENT_VALUE_NO_JOB, 0}}));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "engine.pid"));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "a.bin"));
  auto lines = dlapitest::ServiceLogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[HiveFetchLib] engine path access failed"), lines.end());
}

// Packages of several MiB from nginx: a body this large outgrows what one read pass takes, and the
// update session keeps it all in the connection until the last byte is there.
struct LargeUpdateCase {
  const char* name;
  bool zip;
  bool https;
};
void PrintTo(const LargeUpdateCase& c, std::ostream* out) { *out << c.name; }

class LibraryLargeEngineUpdateTest : public LibraryEngineUpdateTest,
                                     public ::testing::WithParamInterface<LargeUpdateCase> {
 protected:
  static constexpr size_t kFillerBytes = 1u << 20;  // beside an engine of over 1 MiB

  static void SetUpTestSuite() {
    nginx_ = new trxtest::NginxFixture;
    nginx_->Start();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    if (!nginx_->error().empty() || nginx_->https_port() == 0) GTEST_SKIP() << "nginx: " << nginx_->error();
    LibraryEngineUpdateTest::SetUp();
  }
  void AdjustBuiltIns(CBuiltInValues& values) override {
    LibraryEngineUpdateTest::AdjustBuiltIns(values);
    values.engineManifestUrl = Url("/" + Folder() + "/VTU_updater.xml");
  }

  std::string Folder() const { return GetParam().name; }
  std::string Url(const std::string& target) const {
    return GetParam().https ? nginx_->HttpsUrl(target) : nginx_->HttpUrl(target);
  }
  // Noise does not shrink when packed, so the package on the wire stays as large as its content.
  static std::string Filler() {
    std::mt19937 random(7);
    std::string bytes(kFillerBytes, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    return bytes;
  }
  std::vector<uint8_t> Package(const std::string& program, const std::string& filler) const {
    std::vector<trxtest::ArchiveEntry> entries = {trxtest::File("rqDownload", program, 0755),
                                                  trxtest::File("engine.dat", filler)};
    if (GetParam().zip) return trxtest::MakeZip(entries, {trxtest::ZipMethod::kStored, ""});
    return trxtest::MakeSevenZip(entries, {trxtest::SevenZipMethod::kCopy, true});
  }

  static trxtest::NginxFixture* nginx_;
};
trxtest::NginxFixture* LibraryLargeEngineUpdateTest::nginx_ = nullptr;

TEST_P(LibraryLargeEngineUpdateTest, PackageOfSeveralMebibytesIsCheckedUnpackedAndStarted) {
  const std::string program = trxtest::FakeEngineProgramBytes();
  ASSERT_FALSE(program.empty());
  const std::string filler = Filler();
  const std::vector<uint8_t> package = Package(program, filler);
  ASSERT_GT(package.size(), 2u << 20);  // well past what one read pass takes
  const std::string name = GetParam().zip ? "engine.zip" : "engine.7z";
  nginx_->AddFile(Folder() + "/" + name, Text(package));
  nginx_->AddFile(Folder() + "/" + name + ".md4", Text(trxtest::MakeBlockHashList(package)));
  nginx_->AddFile(Folder() + "/VTU_updater.xml",
                  "<update><file><rqDownload ver=\"" + trxtest::FakeEngineProgramVersion() + "\" url=\"" +
                      Url("/" + Folder() + "/" + name) + "\" hash=\"" + Url("/" + Folder() + "/" + name + ".md4") +
                      "\"/></file></update>");
  // The anchors added now are taken up when the library starts its TLS.
  if (GetParam().https) {
    ASSERT_EQ(cpSslAddCertificate("nginx test CA", nginx_->ca_pem().c_str()), CP_OK);
  }
  Start();
  // Progress comes with every delivery of the body: only the events since the last look are read.
  size_t seen = 0;
  uint32_t outcome = 0;
  ASSERT_TRUE(window_.PumpUntil([&] {
    const std::vector<Event>& events = window_.events();
    for (; seen < events.size() && outcome == 0; ++seen) {
      const uint32_t code = events[seen].code;
      if (code == DL_EVENT_ENGINE_READY || code == DL_EVENT_ENGINE_UPDATE_FAILED || code == DL_EVENT_ENGINE_PATH_FAILED) {
        outcome = code;
      }
    }
    return outcome != 0;
  }));
  // Ready comes also after an update whose tries all ended without an answer: the files decide.
  EXPECT_EQ(outcome, DL_EVENT_ENGINE_READY);
  // Compared without printing: a mismatch of megabytes says nothing more than false.
  EXPECT_TRUE(ReadFile(home_.path() / "Halvo/rqDownloader/engine.dat") == filler);
  EXPECT_TRUE(ReadFile(home_.path() / "Halvo/rqDownloader/rqDownload") == program);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "engine.pid"));
}

INSTANTIATE_TEST_SUITE_P(ZipAnd7zOverHttpAndHttps, LibraryLargeEngineUpdateTest,
                         ::testing::Values(LargeUpdateCase{"zip_http", true, false},
                                           LargeUpdateCase{"sevenzip_http", false, false},
                                           LargeUpdateCase{"zip_https", true, true},
                                           LargeUpdateCase{"sevenzip_https", false, true}),
                         [](const ::testing::TestParamInfo<LargeUpdateCase>& info) { return std::string(info.param.name); });

}  // namespace
