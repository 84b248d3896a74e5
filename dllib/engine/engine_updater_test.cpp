// The engine updater against the scripted HTTP server: the manifest decision, packages checked by
// their block hashes and unpacked into the engine folder, and the fake engine program started.
#include "engine/engine_updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine_launcher.h"
#include "engine/engine_test_env.h"

namespace enginetest {
namespace {

// Serves both the downloader and the launcher; launcher calls reuse the downloader entries, so
// both write the same text, and every ending callback sets `over`, which the tests pump for.
class Recorder : public IDownloaderEventListener, public ILauncherEventListener {
 public:
  // IDownloaderEventListener
  void OnHostUnreachable() override { calls += "unreachable;"; }
  void OnFileHeader(const char* url, uint64_t length) override { calls += "header " + Tail(url) + " " + std::to_string(length) + ";"; }
  void OnFileProgress(const char* url, uint64_t received) override {
    // Progress for a URL is written once per run of reports, so how many chunks arrive does not
    // change the string; last_received keeps the latest count for the size check.
    if (!calls.ends_with("progress " + Tail(url) + ";")) calls += "progress " + Tail(url) + ";";
    last_received = received;
  }
  void OnFinished(uint32_t ran, uint32_t ok, const char* version) override {
    calls += "finished " + std::to_string(ran) + " " + std::to_string(ok) + " " + version + ";";
    over = true;
  }
  void OnPathFailed(uint32_t kind) override {
    calls += "path failed " + std::to_string(kind) + ";";
    over = true;
  }
  // ILauncherEventListener
  void OnUpdateFile(const char* url, uint64_t size) override { OnFileHeader(url, size); }
  void OnUpdateProgress(const char* url, uint64_t received) override { OnFileProgress(url, received); }
  void OnEngineReady() override {
    calls += "ready;";
    over = true;
  }
  void OnUpdateFailed() override {
    calls += "failed;";
    over = true;
  }
  void OnUpdateHostUnreachable() override { OnHostUnreachable(); }

  static std::string Tail(const std::string& url) { return url.substr(url.rfind('/') + 1); }

  std::string calls;
  uint64_t last_received = 0;
  bool over = false;
};

std::string Manifest(const std::string& files, const std::string& all = "") {
  return "<?xml version=\"1.0\"?>\n<update>\n <file>" + files + "</file>\n <all>" + all + "</all>\n</update>\n";
}
// Element("all", "url=\"x\"") gives <all url="x"/>; empty attributes give "<a />".
std::string Element(const std::string& name, const std::string& attributes) {
  return "<" + name + " " + attributes + "/>";
}

class EngineUpdaterTest : public EngineTestEnv {
 protected:
  ~EngineUpdaterTest() override { downloader_.reset(); }

  // Assigning a new downloader destroys the previous one; the pump waits up to 20000 ms for an
  // ending callback and prints the calls on time-out.
  void Update() {
    downloader_ = std::make_unique<CDownloader>(&recorder_);
    downloader_->BeginUpdate();
    ASSERT_TRUE(PumpUntil([&] { return recorder_.over; }, 20000)) << recorder_.calls;
  }
  // Attributes("1.0", "e.7z") gives ver, url and hash attributes; with_hash false leaves the entry
  // with no hash list to check against.
  std::string Attributes(const std::string& version, const std::string& package, bool with_hash = true) const {
    return "ver=\"" + version + "\" url=\"" + PackageUrl(package) + "\"" +
           (with_hash ? " hash=\"" + HashUrl(package) + "\"" : "");
  }
  bool EngineInstalled() const { return GetFileVersionText(ExePath()) == trxtest::FakeEngineProgramVersion(); }

  const std::string version_ = trxtest::FakeEngineProgramVersion();
  const std::string program_ = trxtest::FakeEngineProgramBytes();
  Recorder recorder_;
  std::unique_ptr<CDownloader> downloader_;
};

// An installed version equal to the manifest's means nothing is fetched: only the manifest request
// reaches the server, the file count logged is 0, and the engine is started.
TEST_F(EngineUpdaterTest, InstalledVersionEqualFetchesNothingAndStartsTheEngine) {
  ASSERT_FALSE(program_.empty());
  InstallEngine(program_);
  ServeManifest(Manifest(Element("rqDownload", Attributes(version_, "e.7z"))));
  Update();
  EXPECT_EQ(recorder_.calls, "finished 1 1 " + version_ + ";");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(EngineStarted());
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("[HiveFetchLib] Initialize Downloader\r\n"), std::string::npos);
  EXPECT_NE(log.find("[HiveFetchLib] Begin Update\r\n"), std::string::npos);
  EXPECT_NE(log.find("[HiveFetchLib] Current Version: " + version_ + " / New Version: " + version_ + "\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("[HiveFetchLib] Update File (Count: 0)\r\n"), std::string::npos);
  EXPECT_NE(log.find("[HiveFetchLib] Download Completed (URL: " + server_.Url("/update/VTU_updater.xml") +
                     ")(Code: 0)\r\n"),
            std::string::npos);
}

// With no engine installed the current version is empty, so the rqDownload entry is fetched; the
// <all> package is never requested.
TEST_F(EngineUpdaterTest, MissingEngineIsInstalledFromItsOwnEntryThenStarted) {
  const std::vector<uint8_t> package = EnginePackage(false, program_);
  Publish("e.7z", package);
  Publish("all.zip", EnginePackage(true, program_));
  ServeManifest(Manifest(Element("rqDownload", Attributes(version_, "e.7z")),
                         Element("all", "url=\"" + PackageUrl("all.zip") + "\" hash=\"" + HashUrl("all.zip") + "\"")));
  Update();
  // Header and progress only for the package, never for the manifest or the hash list.
  EXPECT_EQ(recorder_.calls, "header e.7z " + std::to_string(package.size()) + ";progress e.7z;finished 1 1 " +
                                 version_ + ";");
  // The last progress report carries the whole body length, so progress reached the package's full
  // size.
  EXPECT_EQ(recorder_.last_received, package.size());
  // The hash list comes first and once; the package follows once because it passed its check on
  // the first try.
  EXPECT_EQ(CountRequests("/pkg/e.7z.md4"), 1);
  EXPECT_EQ(CountRequests("/pkg/e.7z"), 1);
  EXPECT_EQ(CountRequests("/pkg/all.zip"), 0);
  EXPECT_TRUE(EngineInstalled());
  EXPECT_TRUE(EngineStarted());
  EXPECT_NE(ServiceLog().find("[HiveFetchLib] Current Version:  / New Version: " + version_ + "\r\n"), std::string::npos);
  EXPECT_NE(ServiceLog().find("[HiveFetchLib] Update File (Count: 2)\r\n"), std::string::npos);
}

TEST_F(EngineUpdaterTest, WhichEntryIsFetchedFollowsTheNumberOfFileChildren) {
  struct Case {
    const char* what;
    std::string other_children;
    bool package;
  } cases[] = {
      {"one child", "", false},
      {"two children", Element("helper.dll", "ver=\"1\""), true},
      {"three children", Element("a", "") + Element("b", ""), false},
  };
  Publish("e.zip", EnginePackage(true, program_));
  Publish("all.zip", EnginePackage(true, program_));
  // The server counts requests across cases, so each case compares differences; removing the
  // engine folder makes each case start with no engine.
  for (const Case& c : cases) {
    std::filesystem::remove_all(EngineFolder());
    recorder_ = Recorder();
    const int before_e = CountRequests("/pkg/e.zip"), before_all = CountRequests("/pkg/all.zip");
    ServeManifest(Manifest(Element("rqDownload", Attributes("9.9.9.9", "e.zip")) + c.other_children,
                           Element("all", "url=\"" + PackageUrl("all.zip") + "\" hash=\"" + HashUrl("all.zip") + "\"")));
    Update();
    EXPECT_EQ(CountRequests("/pkg/all.zip") - before_all, c.package ? 1 : 0) << c.what;
    EXPECT_EQ(CountRequests("/pkg/e.zip") - before_e, c.package ? 0 : 1) << c.what;
    EXPECT_TRUE(EngineInstalled()) << c.what;
    // Stops the engine this case started, through its pid file, so it does not keep running into
    // the next case.
    trxtest::StopFakeEngineFromPidFile((data_.path() / "engine.pid").string());
  }
}

// One byte in the middle is flipped after the hashes were made, so the body no longer matches its
// block-hash list.
TEST_F(EngineUpdaterTest, ACorruptedPackageIsRefusedByItsBlockHashes) {
  std::vector<uint8_t> package = EnginePackage(false, program_);
  const std::vector<uint8_t> hashes = trxtest::MakeBlockHashList(package);
  package[package.size() / 2] ^= 0x5A;
  server_.ServeFile("/pkg/e.7z", ToString(package));
  server_.ServeFile("/pkg/e.7z.md4", ToString(hashes));
  ServeManifest(Manifest(Element("rqDownload", Attributes(version_, "e.7z"))));
  downloader_ = std::make_unique<CDownloader>(&recorder_);
  downloader_->BeginUpdate();
  ASSERT_TRUE(PumpUntil([&] { return recorder_.over; }, 20000)) << recorder_.calls;
  // Three tries of the package against the one hash list fetched; nothing unpacked or started.
  EXPECT_EQ(CountRequests("/pkg/e.7z.md4"), 1);
  EXPECT_EQ(CountRequests("/pkg/e.7z"), 3);
  // Ran 0 and ok 0: the engine was not started and the refused body cleared the success flag.
  EXPECT_TRUE(recorder_.calls.ends_with("finished 0 0 " + version_ + ";")) << recorder_.calls;
  EXPECT_FALSE(std::filesystem::exists(ExePath()));
  // Code 4 here is kUpdateHashMismatch.
  EXPECT_NE(ServiceLog().find("(Code: 4)\r\n"), std::string::npos);
}

TEST_F(EngineUpdaterTest, AHashListThatCannotBeFetchedIsTriedAgainEachTime) {
  server_.ServeFile("/pkg/e.7z", ToString(EnginePackage(false, program_)));  // its list is missing: 404
  ServeManifest(Manifest(Element("rqDownload", Attributes(version_, "e.7z"))));
  Update();
  // The hash-list address comes before the main one, so each try stops at its 404 and the package
  // is never requested.
  EXPECT_EQ(CountRequests("/pkg/e.7z.md4"), 3);
  EXPECT_EQ(CountRequests("/pkg/e.7z"), 0);
  // Fetch errors are session errors: they use up the tries but leave the success flag.
  EXPECT_EQ(recorder_.calls, "finished 0 1 " + version_ + ";");
  EXPECT_FALSE(std::filesystem::exists(ExePath()));
}

// Without a hash attribute the package is fetched on each of three tries and refused each time as
// kUpdateHashMismatch, which clears the success flag.
TEST_F(EngineUpdaterTest, APackageWithoutAHashListIsNeverUnpacked) {
  Publish("e.zip", EnginePackage(true, program_));
  ServeManifest(Manifest(Element("rqDownload", Attributes(version_, "e.zip", false))));
  Update();
  EXPECT_EQ(CountRequests("/pkg/e.zip"), 3);
  EXPECT_TRUE(recorder_.calls.ends_with("finished 0 0 " + version_ + ";")) << recorder_.calls;
  EXPECT_FALSE(std::filesystem::exists(ExePath()));
}

// Each manifest yields kUpdateBadManifest; `version` is what was read before the failure, so "9.1"
// stays when ver exists but a needed url does not.
TEST_F(EngineUpdaterTest, UnusableManifestsAreTriedThreeTimes) {
  struct Case {
    const char* what;
    std::string manifest;
    std::string version;  // what the file list keeps
  } cases[] = {
      {"not XML", "this is not a manifest", ""},
      {"no ver", Manifest(Element("rqDownload", "url=\"" + PackageUrl("e.zip") + "\"")), ""},
      {"per-file entry without url", Manifest(Element("rqDownload", "ver=\"9.1\" hash=\"" + HashUrl("e.zip") + "\"")), "9.1"},
      {"package without url", Manifest(Element("rqDownload", "ver=\"9.1\"") + Element("x", ""), Element("all", "hash=\"h\"")), "9.1"},
      {"attribute names are matched exactly", Manifest(Element("rqDownload", "ver=\"9.1\" URL=\"" + PackageUrl("e.zip") + "\"")), "9.1"},
  };
  for (const Case& c : cases) {
    recorder_ = Recorder();
    const int before = CountRequests("/update/VTU_updater.xml");
    ServeManifest(c.manifest);
    Update();
    // Three manifest requests per case show the bad manifest used up all the entry's tries.
    EXPECT_EQ(CountRequests("/update/VTU_updater.xml") - before, 3) << c.what;
    EXPECT_EQ(recorder_.calls, "finished 0 0 " + c.version + ";") << c.what;
    // The folder check comes before anything is read from the manifest.
    EXPECT_TRUE(std::filesystem::is_directory(EngineFolder())) << c.what;
  }
  // Code 3 is kUpdateBadManifest.
  EXPECT_NE(ServiceLog().find("(Code: 3)\r\n"), std::string::npos);
}

// Element names match in capitals, and ".ZIP" still counts as zip because ClassifyArchive ignores
// case.
TEST_F(EngineUpdaterTest, ElementNamesInCapitalsAreFound) {
  Publish("e.ZIP", EnginePackage(true, program_));
  ServeManifest("<UPDATE><FILE>" + Element("RQDOWNLOAD", Attributes(version_, "e.ZIP")) + "</FILE></UPDATE>");
  Update();
  EXPECT_EQ(CountRequests("/pkg/e.ZIP"), 1);
  EXPECT_TRUE(EngineInstalled());
}

// An extension ClassifyArchive gives 0 for, or a body the zip extractor rejects, ends in
// kUpdateExtractFailed: the update stops with "path failed 1" and OnFinished never comes.
TEST_F(EngineUpdaterTest, APackageThatCannotBeUnpackedStopsTheUpdate) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<uint8_t> package;
  } cases[] = {
      {"unknown extension", "e.rar", EnginePackage(true, program_)},
      {"no extension", "engine", EnginePackage(true, program_)},
      {"not a zip", "e.zip", std::vector<uint8_t>(4096, 'x')},
  };
  for (const Case& c : cases) {
    recorder_ = Recorder();
    Publish(c.name, c.package);
    ServeManifest(Manifest(Element("rqDownload", Attributes(version_, c.name))));
    Update();
    EXPECT_TRUE(recorder_.calls.ends_with("path failed 1;")) << c.what << ": " << recorder_.calls;
    EXPECT_EQ(recorder_.calls.find("finished"), std::string::npos) << c.what;
    // over() stays set, so callbacks arriving later start nothing.
    EXPECT_TRUE(downloader_->over()) << c.what;
    EXPECT_FALSE(EngineStarted()) << c.what;
  }
  // The log line carries result 5, kUpdateExtractFailed.
  EXPECT_NE(ServiceLog().find("[HiveFetchLib] 엔진 다운로드 실패 result : 5\r\n"), std::string::npos);
}

// A plain file where the engine folder must go keeps the folder from being made
// (kUpdateNoEngineFolder); the update stops with no header or finish reported.
TEST_F(EngineUpdaterTest, AnEngineFolderThatCannotBeMadeStopsTheUpdate) {
  std::filesystem::remove_all(data_.path() / "Halvo");
  std::ofstream(data_.path() / "Halvo") << "a file where the folder should be";
  ServeManifest(Manifest(Element("rqDownload", Attributes(version_, "e.zip"))));
  Update();
  EXPECT_EQ(recorder_.calls, "path failed 1;");
}

// No manifest is served, so each of the three tries ends in a 404; the flag stays 1 and the
// launcher reports ready though no executable exists and the log says the patch failed.
TEST_F(EngineUpdaterTest, ManifestFetchErrorsKeepTheSuccessFlag) {
  // Session errors (here 404) use up the manifest's tries without clearing the flag.
  CEngineLauncher launcher;
  launcher.SetListener(&recorder_);
  ASSERT_TRUE(PumpUntil([&] { return recorder_.over; }, 20000));
  EXPECT_EQ(CountRequests("/update/VTU_updater.xml"), 3);
  EXPECT_EQ(launcher.downloader().success(), 1u);
  EXPECT_EQ(recorder_.calls, "ready;");
  const std::string log = ServiceLog();
  EXPECT_NE(log.find("[HiveFetchLib] Run Binary (no executable file)\r\n"), std::string::npos);
  EXPECT_NE(log.find("[HiveFetchLib] Patch Fail\r\n"), std::string::npos);
  // Code 4 here is kSessionBadResponse, a status other than 200, which shares its number with
  // kUpdateHashMismatch.
  EXPECT_NE(log.find("(Code: 4)\r\n"), std::string::npos);
}

// A package with no hash list clears the success flag and nothing runs, so the launcher ends with
// OnUpdateFailed.
TEST_F(EngineUpdaterTest, LauncherReportsFailureWhenNothingRanAndATryFailed) {
  Publish("e.zip", EnginePackage(true, program_));
  ServeManifest(Manifest(Element("rqDownload", Attributes(version_, "e.zip", false))));
  CEngineLauncher launcher;
  launcher.SetListener(&recorder_);
  ASSERT_TRUE(PumpUntil([&] { return recorder_.over; }, 20000));
  EXPECT_TRUE(recorder_.calls.ends_with("failed;")) << recorder_.calls;
}

// A package that passes its check is unpacked and started, so the launcher reports ready and logs
// success.
TEST_F(EngineUpdaterTest, LauncherReportsSuccessWithTheEngineStarted) {
  Publish("e.7z", EnginePackage(false, program_));
  ServeManifest(Manifest(Element("rqDownload", Attributes(version_, "e.7z"))));
  CEngineLauncher launcher;
  launcher.SetListener(&recorder_);
  ASSERT_TRUE(PumpUntil([&] { return recorder_.over; }, 20000));
  EXPECT_TRUE(recorder_.calls.ends_with("ready;")) << recorder_.calls;
  EXPECT_NE(ServiceLog().find("[HiveFetchLib] Patch Success\r\n"), std::string::npos);
}

// The first manifest request stalls; the others get "<update/>", a manifest without "ver".
TEST_F(EngineUpdaterTest, UnreachableHostIsRetriedEverySecondWithoutCountingTries) {
  int asked = 0;
  server_.On("/update/VTU_updater.xml", [&](const trxtest::HttpRequestSeen&) {
    return ++asked == 1 ? HttpReply::Stall() : HttpReply::Status(200, "OK", "<update/>");
  });
  downloader_ = std::make_unique<CDownloader>(&recorder_);
  downloader_->BeginUpdate();
  ASSERT_TRUE(PumpUntil([&] { return asked == 1; }));
  // What the HTTP layer reports when the connect finds no route to the host.
  downloader_->session(0)->OnHostUnreachable(nullptr);
  EXPECT_EQ(recorder_.calls, "unreachable;");
  // The unreachable host drops the session and starts the retry timer, but keeps the manifest
  // entry without using up one of its tries.
  EXPECT_TRUE(downloader_->retrying());
  EXPECT_EQ(downloader_->session_count(), 0u);
  ASSERT_EQ(downloader_->file_list().GetCount(), 1);
  // Each tick while no session is active starts a new try; the first connection stops the timer.
  Run(CDownloader::kRetryMs);
  ASSERT_TRUE(PumpUntil([&] { return recorder_.over; }));
  EXPECT_FALSE(downloader_->retrying());
  // Four requests in all: the stalled one that was not counted, then the manifest's three counted
  // tries.
  EXPECT_EQ(asked, 4);  // the stalled one, then three counted tries of a manifest without "ver"
  // "finished 0 0 " with an empty version: nothing ran, the bad manifest cleared the flag, and no
  // "ver" was read.
  EXPECT_EQ(recorder_.calls, "unreachable;finished 0 0 ;");
}

}  // namespace
}  // namespace enginetest
