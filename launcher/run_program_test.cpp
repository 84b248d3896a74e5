#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "launcher/download_helper.h"
#include "launcher/launcher_texts.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "testing/signing/signing_fixture.h"
#include "testing/wait/bounded_wait.h"

namespace {

const std::string kChild = TRX_FAKE_CHILD;

class RunProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const trx_testing::SigningFixture& f = trx_testing::GetSigningFixture();
    ASSERT_TRUE(f.ok) << f.error;
    char templ[] = "/tmp/trx-run-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    scratch_ = templ;
    folder_ = scratch_ + "/Downloads/frostgleam/";
    record_ = scratch_ + "/opener-argv.txt";
    ASSERT_TRUE(platform::EnsureFolder(scratch_ + "/Downloads"));
    ASSERT_TRUE(platform::EnsureFolder(folder_));
    Copy(f.unsigned_exe, folder_ + "unsigned.exe");
    Copy(f.signed_exe, folder_ + "Setup.exe");
    Copy(f.signed_by_other_exe, folder_ + "other.exe");
    Copy(f.tampered_exe, folder_ + "tampered.exe");
    Copy(f.signed_exe, scratch_ + "/outside.exe");
    ASSERT_EQ(symlink((scratch_ + "/outside.exe").c_str(), (folder_ + "link.exe").c_str()), 0);
    ASSERT_TRUE(platform::EnsureFolder(folder_ + "dir.exe"));

    settings_.trust_store = f.ca_pem;
    settings_.opener = {kChild, "--record=" + record_, "--mode=ready-exit"};
    settings_.copy_folder = scratch_ + "/private/";
    ASSERT_EQ(mkdir(settings_.copy_folder.c_str(), 0700), 0);
    settings_.ready_timeout_ms = 20000;
  }
  void TearDown() override { platform::RunToCompletion({"rm", "-rf", "--", scratch_}, {}, 20000); }

  static void Copy(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::vector<std::string> OpenerArgv() const {
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The installers in the copy folder, one a copy folder.
  std::vector<std::string> Copies() const {
    std::vector<std::string> out;
    for (const auto& folder : std::filesystem::directory_iterator(settings_.copy_folder)) {
      for (const auto& file : std::filesystem::directory_iterator(folder.path())) out.push_back(file.path());
    }
    return out;
  }

  std::string scratch_, folder_, record_;
  InstallerStartSettings settings_;
};

TEST_F(RunProgramTest, OnlyASignedFileOfTheDownloadFolderIsOpened) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void(InstallerStartSettings&)> tweak;
    bool started;
    std::string message;  // empty: the message names the verified copy, which is kept
  };
  const std::string unverified = launcher::texts::kCannotRunUnverified;
  const std::string missing = folder_ + "missing.exe";
  std::vector<Case> cases = {
      {"no path", "", nullptr, false, launcher::texts::kNoFileNull},
      {"missing", missing, nullptr, false, "해당 경로(" + missing + ")에 파일이 존재 하지 않습니다."},
      {"missing, percent signs", folder_ + "100%s%n.exe", nullptr, false,
       "해당 경로(" + folder_ + "100%s%n.exe)에 파일이 존재 하지 않습니다."},
      {"unsigned", folder_ + "unsigned.exe", nullptr, false, unverified},
      {"untrusted CA", folder_ + "other.exe", nullptr, false, unverified},
      {"altered after signing", folder_ + "tampered.exe", nullptr, false, unverified},
      {"outside the folder", scratch_ + "/outside.exe", nullptr, false, unverified},
      {"link leading outside", folder_ + "link.exe", nullptr, false, unverified},
      {"a folder", folder_ + "dir.exe", nullptr, false, unverified},
      {"no trust store", folder_ + "Setup.exe", [](auto& s) { s.trust_store = "/nonexistent/ca.pem"; }, false,
       unverified},
      {"empty trust store setting", folder_ + "Setup.exe", [](auto& s) { s.trust_store.clear(); }, false, unverified},
      {"no checker", folder_ + "Setup.exe", [](auto& s) { s.verifier = "/nonexistent/osslsigncode"; }, false,
       unverified},
      // A verified installer the opener could not open: the user is told where the verified copy is,
      // so that what is started by other means is what was checked.
      {"opener missing", folder_ + "Setup.exe", [](auto& s) { s.opener = {"/nonexistent/xdg-open"}; }, false, ""},
      {"opener fails", folder_ + "Setup.exe", [](auto& s) { s.opener = {kChild, "--mode=exit=3"}; }, false, ""},
      {"opener killed", folder_ + "Setup.exe", [](auto& s) { s.opener = {"/bin/sh", "-c", "kill -9 $$"}; }, false, ""},
      {"no opener", folder_ + "Setup.exe", [](auto& s) { s.opener.clear(); }, false, ""},
  };
  for (const Case& c : cases) {
    unlink(record_.c_str());
    for (const auto& entry : std::filesystem::directory_iterator(settings_.copy_folder)) {
      std::filesystem::remove_all(entry.path());
    }
    InstallerStartSettings settings = settings_;
    if (c.tweak) c.tweak(settings);
    CDownloadHelper helper;
    helper.SetInstallerStartSettings(settings);
    std::string message = "stale";
    EXPECT_EQ(helper.RunProgram(c.path.empty() ? nullptr : c.path.c_str(), folder_, &message), c.started) << c.name;
    EXPECT_NE(access(record_.c_str(), F_OK), 0) << c.name << ": the opener must not have run";
    const std::vector<std::string> copies = Copies();
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.name;
      EXPECT_TRUE(copies.empty()) << c.name << ": a copy that was never verified was kept";
      continue;
    }
    ASSERT_EQ(copies.size(), 1u) << c.name << ": the verified copy was not kept";
    EXPECT_EQ(message, launcher::texts::Fill(launcher::texts::kInstallerNotOpenedFormat, copies[0])) << c.name;
    EXPECT_TRUE(ReadAll(copies[0]) == ReadAll(folder_ + "Setup.exe")) << c.name;
  }
}

TEST_F(RunProgramTest, SignedInstallerIsHandedToTheOpenerAsOneArgument) {
  CDownloadHelper helper;
  helper.SetInstallerStartSettings(settings_);
  std::string message = "stale";
  // Reached through another spelling of the folder: the opener gets the resolved path.
  ASSERT_TRUE(helper.RunProgram((folder_ + "../frostgleam/Setup.exe").c_str(), folder_, &message));
  EXPECT_EQ(message, "");
  std::vector<std::string> argv = OpenerArgv();
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(argv[0], kChild);
  EXPECT_EQ(argv[1], "--record=" + record_);
  EXPECT_EQ(argv[2], "--mode=ready-exit");
  // The opener gets the private copy that was verified, under its own name, never the download
  // folder's file.
  const std::string copy = argv[3];
  EXPECT_EQ(copy.rfind(settings_.copy_folder, 0), 0u) << copy;
  EXPECT_EQ(copy.substr(copy.rfind('/')), "/Setup.exe");
  EXPECT_EQ(ReadAll(copy), ReadAll(folder_ + "Setup.exe"));
  EXPECT_EQ(argv[4].rfind("NOTIFY_SOCKET=@", 0), 0u) << argv[4];  // the ready wait was offered
  EXPECT_EQ(argv[5], "FDS=0");
  struct stat st;
  ASSERT_EQ(stat(copy.substr(0, copy.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RunProgramTest, CopiesOlderThanADayGoOnceANewCopyWasVerifiedAndStarted) {
  // An installer can be large: the copies of earlier starts do not pile up. But an installer of an
  // earlier start may still be running from its copy, so only a start that verified and started
  // its own copy removes earlier ones, and only those older than a day.
  CDownloadHelper helper;
  helper.SetInstallerStartSettings(settings_);
  std::string message;
  ASSERT_TRUE(helper.RunProgram((folder_ + "Setup.exe").c_str(), folder_, &message));
  const std::string earlier = OpenerArgv().at(3);
  const std::string earlierFolder = earlier.substr(0, earlier.rfind('/'));

  struct Failing {
    const char* name;
    std::string path;
    std::vector<std::string> opener;
    bool keepsItsCopy;  // verified, but not opened: the user is sent to it
  };
  const std::vector<Failing> failing = {
      {.name = "check fails", .path = folder_ + "unsigned.exe", .opener = settings_.opener, .keepsItsCopy = false},
      {.name = "altered after signing", .path = folder_ + "tampered.exe", .opener = settings_.opener,
       .keepsItsCopy = false},
      {.name = "opener fails", .path = folder_ + "Setup.exe", .opener = {kChild, "--mode=exit=3"}, .keepsItsCopy = true},
  };
  std::vector<std::string> kept = {earlier};
  for (const Failing& f : failing) {
    InstallerStartSettings settings = settings_;
    settings.opener = f.opener;
    helper.SetInstallerStartSettings(settings);
    EXPECT_FALSE(helper.RunProgram(f.path.c_str(), folder_, &message)) << f.name;
    EXPECT_TRUE(ReadAll(earlier) == ReadAll(folder_ + "Setup.exe")) << f.name << ": the earlier copy was removed";
    std::vector<std::string> copies = Copies();
    for (const std::string& copy : kept) std::erase(copies, copy);
    EXPECT_EQ(copies.size(), f.keepsItsCopy ? 1u : 0u) << f.name;
    kept.insert(kept.end(), copies.begin(), copies.end());
  }
  ASSERT_EQ(kept.size(), 2u);

  // The first copy is a day and an hour old, the kept one a day less an hour.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(earlierFolder, now - std::chrono::hours(25));
  const std::string youngerFolder = kept[1].substr(0, kept[1].rfind('/'));
  std::filesystem::last_write_time(youngerFolder, now - std::chrono::hours(23));
  helper.SetInstallerStartSettings(settings_);
  ASSERT_TRUE(helper.RunProgram((folder_ + "Setup.exe").c_str(), folder_, &message));
  const std::string latest = OpenerArgv().at(3);
  ASSERT_NE(latest, earlier);
  EXPECT_NE(access(earlierFolder.c_str(), F_OK), 0) << "a copy older than a day outlived a verified start";
  EXPECT_TRUE(ReadAll(kept[1]) == ReadAll(folder_ + "Setup.exe")) << "a copy of the last day was removed";
  EXPECT_TRUE(ReadAll(latest) == ReadAll(folder_ + "Setup.exe"));
}

TEST_F(RunProgramTest, AnotherStartLeavesTheCopyOfAnInstallerThatStillRuns) {
  // Two launchers share the user's copy folder: another game's, or this one started again. The
  // first one's installer still runs when the second starts its own, and only then opens its own
  // file again by path, as installers often do.
  const std::string gate = scratch_ + "/gate", read = scratch_ + "/first-read";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  InstallerStartSettings first = settings_;
  first.opener = {"/bin/sh", "-c", "read x < \"$0\"; cat -- \"$2\" > \"$1.part\" 2> \"$1.error\"; mv -- \"$1.part\" \"$1\"",
                  gate, read};
  first.ready_timeout_ms = 100;  // the installer is still running when the wait ends
  // Should the test stop early, the installer is not left waiting on its gate.
  struct LetGo {
    std::string gate;
    ~LetGo() {
      const int fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
  } letGo{gate};
  CDownloadHelper firstLauncher;
  firstLauncher.SetInstallerStartSettings(first);
  std::string message;
  ASSERT_TRUE(firstLauncher.RunProgram((folder_ + "Setup.exe").c_str(), folder_, &message)) << message;

  struct Second {
    const char* name;
    std::string folder;
  };
  const Second seconds[] = {
      {.name = "another game", .folder = scratch_ + "/Downloads/other/"},
      {.name = "the same game again", .folder = folder_},
  };
  for (const Second& s : seconds) {
    ASSERT_TRUE(platform::EnsureFolder(s.folder));
    Copy(trx_testing::GetSigningFixture().signed_exe, s.folder + "Setup.exe");
    CDownloadHelper secondLauncher;
    secondLauncher.SetInstallerStartSettings(settings_);
    ASSERT_TRUE(secondLauncher.RunProgram((s.folder + "Setup.exe").c_str(), s.folder, &message)) << s.name;
  }

  // The first installer reads its own file now.
  int fd = -1;
  ASSERT_TRUE(trxtest::WaitUntil(
      [&] {
        fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
      },
      std::chrono::seconds(20), "the first installer waiting on its gate"));
  close(fd);
  ASSERT_TRUE(trxtest::WaitUntil([&] { return access(read.c_str(), F_OK) == 0; }, std::chrono::seconds(20),
                                 "the first installer reading its file"));
  EXPECT_TRUE(ReadAll(read) == ReadAll(folder_ + "Setup.exe"))
      << "the first installer read " << ReadAll(read).size() << " bytes: " << ReadAll(read + ".error");
}

TEST_F(RunProgramTest, OpenerStillRunningWhenTheWaitEndsCountsAsStarted) {
  // Only the bounded wait is looked at: an opener that fails after it is not seen. This one waits
  // on a pipe the test opens only once the start has returned, then fails.
  const std::string gate = scratch_ + "/gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  InstallerStartSettings settings = settings_;
  settings.opener = {"/bin/sh", "-c", "read x < \"$0\"; exit 3", gate};
  settings.ready_timeout_ms = 100;
  CDownloadHelper helper;
  helper.SetInstallerStartSettings(settings);
  std::string message = "stale";
  EXPECT_TRUE(helper.RunProgram((folder_ + "Setup.exe").c_str(), folder_, &message));
  EXPECT_EQ(message, "");
  EXPECT_FALSE(std::filesystem::is_empty(settings_.copy_folder)) << "the started copy stays";
  // Lets the opener go; the write end opens once it reads, which it does within the bound.
  int fd = -1;
  for (int i = 0; i < 2000 && fd < 0; ++i) {
    fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) usleep(10000);
  }
  ASSERT_GE(fd, 0) << "the opener never waited on the pipe";
  close(fd);
}

TEST_F(RunProgramTest, FileSwappedWhileItStartsIsNeverStartedUnsigned) {
  // Something that may write the download folder swaps the installer between a signed and an
  // unsigned file as fast as it can while the launcher starts it again and again. The opener
  // writes down, for each start, whether the file it was handed is the signed one ("0").
  const trx_testing::SigningFixture& f = trx_testing::GetSigningFixture();
  Copy(f.signed_exe, folder_ + "signed.bin");
  Copy(f.unsigned_exe, folder_ + "unsigned.bin");
  Copy(f.signed_exe, folder_ + "Setup.exe");
  const std::string starts = scratch_ + "/starts.txt";
  InstallerStartSettings settings = settings_;
  settings.opener = {"/bin/sh", "-c", "cmp -s -- \"$3\" \"$1\"; echo $? >> \"$2\"", "sh", f.signed_exe, starts};
  CDownloadHelper helper;
  helper.SetInstallerStartSettings(settings);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string target = folder_ + "Setup.exe", next = folder_ + "next.tmp";
    for (bool useSigned = false; !stop; useSigned = !useSigned) {
      link((folder_ + (useSigned ? "signed.bin" : "unsigned.bin")).c_str(), next.c_str());
      rename(next.c_str(), target.c_str());  // the name always exists, now as one file, now as the other
    }
  });
  constexpr int kTries = 200;
  int started = 0;
  for (int i = 0; i < kTries; ++i) {
    std::string message;
    if (helper.RunProgram((folder_ + "Setup.exe").c_str(), folder_, &message)) ++started;
  }
  stop = true;
  swapper.join();

  std::ifstream in(starts);
  int signedStarts = 0, unsignedStarts = 0;
  for (std::string line; std::getline(in, line);) ++(line == "0" ? signedStarts : unsignedStarts);
  EXPECT_EQ(unsignedStarts, 0) << "of " << started << " starts";
  EXPECT_EQ(signedStarts, started);
  EXPECT_GT(started, 0);  // the swap let some starts through: the loop did test something
}

}  // namespace
