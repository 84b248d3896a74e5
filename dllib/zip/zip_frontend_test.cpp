/*
 * Tests the zip front-end against archives that MakeZip builds in memory, extracting them into
 * temporary folders. The cases cover name cleaning, the count query and the record cache,
 * attributes and modes for Unix and DOS hosts, and stored and deflated extraction with times. They
 * also cover absolute and relative targets, hostile names and links, a failing entry among good
 * ones, encryption, damaged data, overlong names and bad arguments. The Zip holder closes each
 * handle.
 */
#include "zip/zip_frontend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "testing/archives/archive_fixtures.h"
#include "testing/archives/temp_dir.h"

namespace trxzip {
namespace {

using trxtest::ArchiveEntry;
using trxtest::MakeZip;
using trxtest::TempDir;

// Rewrites the host system and external attributes of every central-directory record.
void PatchCentralDirectory(std::vector<uint8_t>& zip, uint8_t host, uint32_t external) {
  // Each match of the central-directory signature needs its 46-byte fixed header in range. Offset
  // 5 is the host byte of "version made by", and offsets 38 to 41 hold the external attributes,
  // little-endian.
  for (size_t i = 0; i + 46 <= zip.size(); ++i) {
    if (std::memcmp(&zip[i], "PK\1\2", 4) != 0) continue;
    zip[i + 5] = host;
    for (int b = 0; b < 4; ++b) zip[i + 38 + b] = static_cast<uint8_t>(external >> (8 * b));
  }
}

int64_t MtimeSeconds(const std::filesystem::path& p) {
  const auto t = std::filesystem::last_write_time(p);
  // Converts file_clock to system_clock, so the seconds count from 1970 like the times set in the
  // archives.
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

struct Zip {
  // Holds only a pointer to the bytes, so the vector must outlive the Zip.
  explicit Zip(const std::vector<uint8_t>& bytes)
      : hz(OpenZip(bytes.data(), static_cast<uint32_t>(bytes.size()))) {}
  ~Zip() {
    if (hz) CloseZip(hz);
  }
  HZIP hz;
};

TEST(ZipFrontendTest, CleansStoredNames) {
  const struct {
    const char* stored;
    const char* cleaned;
  } kCases[] = {
      {"C:\\temp\\a.txt", "temp/a.txt"},
      {"/etc/x", "etc/x"},
      {"\\\\server\\share\\f", "server/share/f"},
      {"a/b/../../../c.txt", "c.txt"},
      {"../x.txt", "x.txt"},
      {"..\\..\\x.txt", "x.txt"},
      {"d/e.txt", "d/e.txt"},
      {"d/", "d/"},
      {"a/..", "a/"},
      {"..", ""},
      {"./a//b/./c", "a/b/c"},
      {"a/../C:/../../x", "x"},
  };
  // Example: "\\\\server\\share\\f" becomes "//server/share/f", and the slash rule runs twice,
  // leaving "server/share/f".
  for (const auto& c : kCases) EXPECT_EQ(CleanZipName(c.stored), c.cleaned) << c.stored;
}

TEST(ZipFrontendTest, RecordsAndCount) {
  auto bytes = MakeZip({trxtest::Folder("bin/"), trxtest::File("bin/x.dll", "0123456789", 0755),
                        trxtest::File("ro.txt", "r", 0444)});
  Zip z(bytes);
  ASSERT_NE(z.hz, nullptr);
  ZIPENTRY e;
  std::memset(&e, 0x55, sizeof(e));
  // The 0x55 fill proves the count query zeroes the whole record rather than leaving old bytes.
  ASSERT_EQ(GetZipItem(z.hz, -1, &e), ZIP_RESULT_OK);
  EXPECT_EQ(e.index, 3);
  EXPECT_STREQ(e.name, "");
  EXPECT_EQ(e.attr, 0u);
  EXPECT_EQ(e.mtime, 0u);
  EXPECT_EQ(e.unc_size, 0);

  EXPECT_EQ(GetZipItem(z.hz, -2, &e), ZIP_RESULT_ARGS);
  EXPECT_EQ(GetZipItem(z.hz, 3, &e), ZIP_RESULT_ARGS);
  EXPECT_EQ(GetZipItem(nullptr, 0, &e), ZIP_RESULT_ARGS);
  EXPECT_EQ(UnzipItem(nullptr, 0, "/tmp/x"), ZIP_RESULT_ARGS);
  EXPECT_EQ(CloseZip(nullptr), ZIP_RESULT_ARGS);

  // Out of order, and again from the cache.
  for (int i : {2, 0, 1, 1}) {
    ASSERT_EQ(GetZipItem(z.hz, i, &e), ZIP_RESULT_OK);
    EXPECT_EQ(e.index, i);
  }
  EXPECT_STREQ(e.name, "bin/x.dll");
  EXPECT_EQ(e.unc_size, 10);
  // Unix host with owner write set: not read-only, and the archive bit is set by default.
  EXPECT_EQ(e.attr, kZipAttrArchive);
  EXPECT_EQ(e.mode, 0755u);
  ASSERT_EQ(GetZipItem(z.hz, 0, &e), ZIP_RESULT_OK);
  EXPECT_EQ(e.attr, kZipAttrFolder | kZipAttrArchive);
  ASSERT_EQ(GetZipItem(z.hz, 2, &e), ZIP_RESULT_OK);
  EXPECT_EQ(e.attr, kZipAttrReadOnly | kZipAttrArchive);  // Unix host: no owner-write bit
  EXPECT_EQ(e.mode, 0444u);
}

TEST(ZipFrontendTest, DosHostAttributesComeFromTheLowByte) {
  auto bytes = MakeZip({trxtest::File("a.txt", "a")});
  // Host 0 with low byte 0x07. Bit 0x20 is clear, so no archive bit is set, and read-only turns
  // 0644 into 0444.
  PatchCentralDirectory(bytes, 0, 0x01 | 0x02 | 0x04);
  Zip z(bytes);
  ZIPENTRY e;
  ASSERT_EQ(GetZipItem(z.hz, 0, &e), ZIP_RESULT_OK);
  EXPECT_EQ(e.attr, kZipAttrReadOnly | kZipAttrHidden | kZipAttrSystem);
  EXPECT_EQ(e.mode, 0444u);
}

TEST(ZipFrontendTest, ExtractsStoredAndDeflatedWithModesAndTimes) {
  for (auto method : {trxtest::ZipMethod::kStored, trxtest::ZipMethod::kDeflated}) {
    ArchiveEntry engine = trxtest::File("bin/engine", std::string(100000, 'e'), 0775);
    // These times reach ReadRecord through the "UT" extra field and override the DOS time.
    engine.mtime = 1600000000;
    engine.atime = 1500000000;
    ArchiveEntry conf = trxtest::File("conf/a/b/c.ini", "k=v\n", 0444);
    conf.mtime = 1300000000;
    auto bytes = MakeZip({trxtest::Folder("empty/"), engine, conf, trxtest::File("top.txt", "")},
                         {method, {}});
    TempDir dir;
    ASSERT_TRUE(ExtractZipToFolder(dir.folder(), bytes.data(), static_cast<int64_t>(bytes.size())));
    // Folders such as "conf/a/" appear because the nested entry's levels were created beneath the
    // target folder.
    EXPECT_EQ(dir.Listing(),
              "bin/ bin/engine conf/ conf/a/ conf/a/b/ conf/a/b/c.ini empty/ top.txt");
    EXPECT_EQ(dir.Read("bin/engine"), std::string(100000, 'e'));
    // 0775 has execute bits, so it becomes 0755.
    EXPECT_EQ(dir.Mode("bin/engine"), 0755u);
    EXPECT_EQ(dir.Mode("conf/a/b/c.ini"), 0444u);
    // The empty file is written with 0644.
    EXPECT_EQ(dir.Mode("top.txt"), 0644u);
    EXPECT_EQ(MtimeSeconds(dir / "bin/engine"), 1600000000);
    EXPECT_EQ(MtimeSeconds(dir / "conf/a/b/c.ini"), 1300000000);

    // Over an existing read-only file: refused, whatever the user's privileges.
    Zip z(bytes);
    EXPECT_EQ(UnzipItemInto(z.hz, 2, dir.folder(), "conf/a/b/c.ini"), ZIP_RESULT_NOFILE);
    EXPECT_EQ(UnzipItemInto(z.hz, 1, dir.folder(), "bin/engine"), ZIP_RESULT_OK);
  }
}

TEST(ZipFrontendTest, UnzipItemTakesAbsoluteAndRelativeTargets) {
  auto bytes = MakeZip({trxtest::File("x.txt", "xx")});
  TempDir dir;
  Zip z(bytes);
  EXPECT_EQ(UnzipItem(z.hz, 0, (dir.folder() + "deep/er/x.txt").c_str()), ZIP_RESULT_OK);
  EXPECT_EQ(dir.Read("deep/er/x.txt"), "xx");
  // Index 1 is past the single entry, so ZIP_RESULT_ARGS is returned before the target is looked
  // at.
  EXPECT_EQ(UnzipItem(z.hz, 1, (dir.folder() + "y").c_str()), ZIP_RESULT_ARGS);
  EXPECT_EQ(UnzipItem(z.hz, -1, (dir.folder() + "y").c_str()), ZIP_RESULT_ARGS);

  // Relative targets resolve against the folder that was current at opening.
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Zip z2(bytes);
  std::filesystem::current_path(saved);
  EXPECT_EQ(UnzipItem(z2.hz, 0, "rel/x.txt"), ZIP_RESULT_OK);
  EXPECT_EQ(dir.Read("rel/x.txt"), "xx");
}

TEST(ZipFrontendTest, HostileNamesStayInsideAndLinksAreNeverMadeOrFollowed) {
  TempDir outside;
  TempDir dir;
  std::filesystem::create_directory_symlink(outside.path(), dir / "planted");
  // Cleaned names: "escape1.txt", "abs/escape2.txt", "escape3.txt" (the first "/../" drops
  // "a/../", then the leading "../" goes) and "win/escape4.txt".
  auto bytes = MakeZip({
      trxtest::File("../../escape1.txt", "1"),
      trxtest::File("/abs/escape2.txt", "2"),
      trxtest::File("a/../../escape3.txt", "3"),
      trxtest::File("..\\win\\escape4.txt", "4"),
      trxtest::Symlink("link", outside.path().string()),
      trxtest::File("link/through.txt", "5"),
      trxtest::File("planted/through.txt", "6"),
  });
  // False overall because the entries through "link" and "planted" cannot be written.
  EXPECT_FALSE(ExtractZipToFolder(dir.folder(), bytes.data(), static_cast<int64_t>(bytes.size())));
  EXPECT_EQ(outside.Listing(), "");
  EXPECT_EQ(dir.Read("escape1.txt"), "1");
  EXPECT_EQ(dir.Read("abs/escape2.txt"), "2");
  EXPECT_EQ(dir.Read("escape3.txt"), "3");
  EXPECT_EQ(dir.Read("win/escape4.txt"), "4");
  // The link entry became a plain file holding its target, so "link/" cannot be a folder.
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(dir.Read("link"), outside.path().string());
  EXPECT_FALSE(dir.Exists("link/through.txt"));
}

TEST(ZipFrontendTest, OneFailingEntryDoesNotStopTheOthers) {
  TempDir dir;
  // Creating b.txt fails against this folder.
  std::filesystem::create_directory(dir / "b.txt");  // a folder where a file should go
  auto bytes = MakeZip({trxtest::File("a.txt", "a"), trxtest::File("b.txt", "b"),
                        trxtest::File("c.txt", "c")});
  EXPECT_FALSE(ExtractZipToFolder(dir.folder(), bytes.data(), static_cast<int64_t>(bytes.size())));
  EXPECT_EQ(dir.Read("a.txt"), "a");
  EXPECT_EQ(dir.Read("c.txt"), "c");
}

TEST(ZipFrontendTest, EncryptedEntryReportsPasswordAndWritesNothing) {
  auto bytes = MakeZip({trxtest::File("secret.txt", "top secret data")},
                       {trxtest::ZipMethod::kDeflated, "pw"});
  TempDir dir;
  Zip z(bytes);
  ASSERT_NE(z.hz, nullptr);
  EXPECT_EQ(UnzipItemInto(z.hz, 0, dir.folder(), "secret.txt"), ZIP_RESULT_PASSWORD);
  EXPECT_FALSE(dir.Exists("secret.txt"));
}

TEST(ZipFrontendTest, DamagedArchives) {
  const std::string payload(50000, 'z');
  auto bytes = MakeZip({trxtest::File("a.bin", payload)}, {trxtest::ZipMethod::kStored, {}});
  const std::string garbage = "this is no zip archive at all";
  EXPECT_EQ(OpenZip(garbage.data(), static_cast<uint32_t>(garbage.size())), nullptr);
  EXPECT_EQ(OpenZip(bytes.data(), 0), nullptr);
  EXPECT_EQ(OpenZip(nullptr, 10), nullptr);
  // Half the bytes lose the central directory at the end, so the reader cannot open them.
  EXPECT_EQ(OpenZip(bytes.data(), static_cast<uint32_t>(bytes.size() / 2)), nullptr);  // truncated

  // Stored data damaged in place: it decodes, but its CRC-32 does not match.
  auto damaged = bytes;
  // Byte 1000 falls inside the 50000-byte stored payload. The data copies fine and only the CRC
  // check at close fails.
  damaged[1000] ^= 0xFF;
  TempDir dir;
  Zip z(damaged);
  ASSERT_NE(z.hz, nullptr);
  EXPECT_EQ(UnzipItemInto(z.hz, 0, dir.folder(), "a.bin"), ZIP_RESULT_FLATE);

  // Deflated data damaged: inflate fails or the CRC does.
  auto deflated = MakeZip({trxtest::File("a.bin", payload + "tail")});
  for (size_t i = 60; i < 90; ++i) deflated[i] ^= 0x5A;
  Zip z2(deflated);
  ASSERT_NE(z2.hz, nullptr);
  EXPECT_EQ(UnzipItemInto(z2.hz, 0, dir.folder(), "b.bin"), ZIP_RESULT_FLATE);
}

TEST(ZipFrontendTest, OverlongNamesAreRefusedWithoutOverrun) {
  const std::string long_name = std::string(300, 'n') + ".txt";
  // The 304-character name exceeds the 260-byte name buffer in ReadRecord.
  auto bytes = MakeZip({trxtest::File(long_name, "x"), trxtest::File("ok.txt", "y")});
  Zip z(bytes);
  ZIPENTRY e;
  EXPECT_EQ(GetZipItem(z.hz, 0, &e), ZIP_RESULT_NOFILE);
  // The name stays empty because GetZipItem clears it before reading.
  EXPECT_STREQ(e.name, "");
  EXPECT_EQ(GetZipItem(z.hz, 1, &e), ZIP_RESULT_OK);
  TempDir dir;
  EXPECT_FALSE(ExtractZipToFolder(dir.folder(), bytes.data(), static_cast<int64_t>(bytes.size())));
  // Only the readable entry is written. The overlong one makes the extraction return false.
  EXPECT_EQ(dir.Listing(), "ok.txt");
}

TEST(ZipFrontendTest, LauncherOperationsRefuseBadArguments) {
  auto bytes = MakeZip({trxtest::File("a.txt", "a")});
  TempDir dir;
  EXPECT_FALSE(ExtractZipToFolder(dir.folder(), bytes.data(), 0));
  EXPECT_FALSE(ExtractZipToFolder(dir.folder(), bytes.data(), -5));
  EXPECT_FALSE(ExtractZipToFolder("", bytes.data(), static_cast<int64_t>(bytes.size())));
  EXPECT_FALSE(ExtractZipToFolder(dir.folder(), nullptr, 10));
  // A length beyond 32 bits is refused, never cut to its low bits (which would be 1 here).
  EXPECT_FALSE(ExtractZipToFolder(dir.folder(), bytes.data(), (int64_t{1} << 32) + 1));
  EXPECT_EQ(dir.Listing(), "");

  std::vector<std::string> names = {"kept"};
  ASSERT_TRUE(ListZipEntries(names, bytes.data(), static_cast<int64_t>(bytes.size())));
  // Entries are appended after what names already held.
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "a.txt"}));
  EXPECT_FALSE(ListZipEntries(names, bytes.data(), (int64_t{1} << 32) + 1));
}

}  // namespace
}  // namespace trxzip
