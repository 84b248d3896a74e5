/*
 * Drives both extractors through CreateExtractAction on archives the fixtures build in memory,
 * each unpacked into a fresh temporary folder. The tests pin the result codes, the resulting
 * listing, file contents and modes, and how hostile names and symlinks end up. They also check
 * that a failing entry stops extraction while earlier entries stay, how damaged, foreign and
 * oversized inputs are refused, and that locale and current folder are left as they were.
 */
#include "extract/extract_action.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>

#include "testing/archives/archive_fixtures.h"
#include "testing/archives/temp_dir.h"

namespace {

using trxtest::ArchiveEntry;
using trxtest::SevenZipMethod;
using trxtest::TempDir;

// Only called with kPackageSevenZip or kPackageZip, for which ArgumentsAndKinds expects a non-null
// action, so the pointer is used unchecked.
uint32_t ExtractInto(int kind, const std::vector<uint8_t>& bytes, const TempDir& dir) {
  auto action = CreateExtractAction(kind);
  return action->Extract(bytes.data(), static_cast<int64_t>(bytes.size()), dir.folder().c_str());
}

// Code-like bytes: calls, jumps and conditional jumps for the BCJ filters to look at.
std::string CodeLike(size_t n) {
  // Appends the pattern, varied by i, until at least n bytes exist; resize then trims to exactly
  // n. i % 4 cycles the byte after 0x0F through four values.
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += static_cast<char>(0xE8);
    s += static_cast<char>(i);
    s += "\x10\x00\x00";
    s += static_cast<char>(0x0F);
    s += static_cast<char>(0x84 + (i % 4));
    s += "\x20\x00\x00\x00\x90";
    s += static_cast<char>(0xE9);
    s += "text between calls ";
  }
  s.resize(n);
  return s;
}

// Covers folders implied only by a file path (config/deep/er), an empty file, an empty folder, and
// files with an explicit mode and without one.
std::vector<ArchiveEntry> Package() {
  return {
      trxtest::Folder("bin"),
      trxtest::File("bin/engine", CodeLike(70000), 0755),
      trxtest::File("bin/x.dll", CodeLike(3000) + std::string(5000, 'x')),
      trxtest::File("config/deep/er/settings.ini", "[a]\nb=c\n", 0444),
      trxtest::File("empty.txt", ""),
      trxtest::Folder("empty_folder"),
      trxtest::File("readme.txt", std::string(20000, 'r')),
  };
}

// Each case gets its own archive and folder, so a failure in one cannot leave files behind for the
// next.
TEST(ExtractActionTest, SevenZipMethodsAndLayouts) {
  const struct {
    SevenZipMethod method;
    bool solid;
    const char* name;
  } kCases[] = {
      {SevenZipMethod::kCopy, true, "copy solid"},       {SevenZipMethod::kCopy, false, "copy"},
      {SevenZipMethod::kLzma, true, "lzma solid"},       {SevenZipMethod::kLzma, false, "lzma"},
      {SevenZipMethod::kLzma2, true, "lzma2 solid"},     {SevenZipMethod::kLzma2, false, "lzma2"},
      {SevenZipMethod::kPpmd, true, "ppmd solid"},       {SevenZipMethod::kBzip2, true, "bzip2 solid"},
      {SevenZipMethod::kDeflate, true, "deflate solid"}, {SevenZipMethod::kBcjLzma, true, "bcj solid"},
      {SevenZipMethod::kBcjLzma, false, "bcj"},          {SevenZipMethod::kBcj2Lzma, true, "bcj2 solid"},
      {SevenZipMethod::kBcj2Lzma, false, "bcj2"},
  };
  const auto entries = Package();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto bytes = trxtest::MakeSevenZip(entries, {c.method, c.solid});
    TempDir dir;
    ASSERT_EQ(ExtractInto(kPackageSevenZip, bytes, dir), kExtractOk);
    // The 7z listing has no empty_folder/ while the zip listing does; the config/ folders come
    // from file paths alone.
    EXPECT_EQ(dir.Listing(),
              "bin/ bin/engine bin/x.dll config/ config/deep/ config/deep/er/ "
              "config/deep/er/settings.ini empty.txt readme.txt");
    for (const auto& e : entries) {
      if (e.kind == ArchiveEntry::Kind::kFile) {
        EXPECT_EQ(dir.Read(e.name), e.data) << e.name;
      }
    }
    // bin/x.dll was given no mode and comes out 0644; the other two keep the modes Package gives
    // them.
    EXPECT_EQ(dir.Mode("bin/engine"), 0755u);
    EXPECT_EQ(dir.Mode("bin/x.dll"), 0644u);
    EXPECT_EQ(dir.Mode("config/deep/er/settings.ini"), 0444u);
  }
}

TEST(ExtractActionTest, ZipPackage) {
  for (auto method : {trxtest::ZipMethod::kStored, trxtest::ZipMethod::kDeflated}) {
    const auto bytes = trxtest::MakeZip(Package(), {method, {}});
    TempDir dir;
    ASSERT_EQ(ExtractInto(kPackageZip, bytes, dir), kExtractOk);
    EXPECT_EQ(dir.Listing(),
              "bin/ bin/engine bin/x.dll config/ config/deep/ config/deep/er/ "
              "config/deep/er/settings.ini empty.txt empty_folder/ readme.txt");
    EXPECT_EQ(dir.Read("bin/engine"), CodeLike(70000));
    EXPECT_EQ(dir.Mode("bin/engine"), 0755u);
  }
}

// Per the expected listing: leading ../ and / and a drive prefix are dropped, backslashes act as
// separators, a/../../../b.txt lands as b.txt, and the symlink entry becomes a plain file holding
// its target text. Both formats still return 0, and outside stays empty.
TEST(ExtractActionTest, HostileNamesStayInside) {
  TempDir outside;
  const std::vector<ArchiveEntry> entries = {
      trxtest::File("../../up.txt", "1"),
      trxtest::File("/abs/root.txt", "2"),
      trxtest::File("C:\\drive\\c.txt", "3"),
      trxtest::File("a/../../../b.txt", "4"),
      trxtest::Symlink("link", outside.path().string()),
      trxtest::File("z.txt", "5"),
  };
  for (bool seven : {true, false}) {
    SCOPED_TRACE(seven ? "7z" : "zip");
    const auto bytes = seven ? trxtest::MakeSevenZip(entries, {SevenZipMethod::kLzma2, false})
                             : trxtest::MakeZip(entries);
    TempDir dir;
    EXPECT_EQ(ExtractInto(seven ? kPackageSevenZip : kPackageZip, bytes, dir), kExtractOk);
    EXPECT_EQ(dir.Listing(), "abs/ abs/root.txt b.txt drive/ drive/c.txt link up.txt z.txt");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(dir.Read("link"), outside.path().string());
    EXPECT_EQ(outside.Listing(), "");
  }
}

TEST(ExtractActionTest, PlantedLinksAreNotFollowed) {
  TempDir outside;
  const std::vector<ArchiveEntry> entries = {trxtest::File("first.txt", "1"),
                                             trxtest::File("planted/evil.txt", "2"),
                                             trxtest::File("last.txt", "3")};
  for (bool seven : {true, false}) {
    TempDir dir;
    // A directory symlink inside the target pointing outside: writing planted/evil.txt must fail
    // with the format's entry error instead of following it.
    std::filesystem::create_directory_symlink(outside.path(), dir / "planted");
    const auto bytes = seven ? trxtest::MakeSevenZip(entries, {SevenZipMethod::kCopy, false})
                             : trxtest::MakeZip(entries);
    EXPECT_EQ(ExtractInto(seven ? kPackageSevenZip : kPackageZip, bytes, dir),
              seven ? kExtractEntryFailed : kExtractZipFailed);
    EXPECT_EQ(dir.Read("first.txt"), "1");  // entries before the failure stay
    EXPECT_FALSE(dir.Exists("last.txt"));   // extraction stops at the failing entry
    EXPECT_EQ(outside.Listing(), "");
  }
}

TEST(ExtractActionTest, ReadOnlyFileInTheWayStopsSevenZip) {
  const std::vector<ArchiveEntry> entries = {trxtest::File("a.txt", "a"), trxtest::File("b.txt", "b")};
  const auto bytes = trxtest::MakeSevenZip(entries, {SevenZipMethod::kLzma, true});
  TempDir dir;
  ASSERT_EQ(ExtractInto(kPackageSevenZip, bytes, dir), kExtractOk);
  // The second run over the same folder recreates the removed a.txt, then stops with 1 at b.txt,
  // whose owner-write bit is gone.
  std::filesystem::permissions(dir / "b.txt", std::filesystem::perms::owner_read);
  std::filesystem::remove(dir / "a.txt");
  EXPECT_EQ(ExtractInto(kPackageSevenZip, bytes, dir), kExtractEntryFailed);
  EXPECT_EQ(dir.Read("a.txt"), "a");
}

TEST(ExtractActionTest, DamagedAndForeignArchives) {
  const auto seven = trxtest::MakeSevenZip(Package(), {SevenZipMethod::kLzma2, true});
  const auto zip = trxtest::MakeZip(Package());
  {
    // A zip given to the 7z extractor is refused at open (2), a 7z given to the zip extractor
    // gives 4, and neither writes anything.
    TempDir dir;
    EXPECT_EQ(ExtractInto(kPackageSevenZip, zip, dir), kExtractOpenFailed);
    EXPECT_EQ(ExtractInto(kPackageZip, seven, dir), kExtractZipFailed);
    EXPECT_EQ(dir.Listing(), "");
  }
  {
    TempDir dir;  // the 7z header sits at the end: a cut archive has none
    const std::vector<uint8_t> cut(seven.begin(), seven.begin() + seven.size() / 2);
    EXPECT_EQ(ExtractInto(kPackageSevenZip, cut, dir), kExtractOpenFailed);
    EXPECT_EQ(ExtractInto(kPackageZip, std::vector<uint8_t>(zip.begin(), zip.begin() + zip.size() / 2), dir),
              kExtractZipFailed);
  }
  {
    TempDir dir;  // packed data damaged: decoding fails on an entry
    auto damaged = seven;
    // Bytes 100-399 are flipped while the header at the end stays intact, so the archive opens and
    // the failure is 1 from decoding, not 2.
    for (size_t i = 100; i < 400; ++i) damaged[i] ^= 0xA5;
    EXPECT_EQ(ExtractInto(kPackageSevenZip, damaged, dir), kExtractEntryFailed);
  }
}

TEST(ExtractActionTest, EncryptedZipEntryFails) {
  const auto bytes = trxtest::MakeZip({trxtest::File("s.txt", "secret")},
                                      {trxtest::ZipMethod::kDeflated, "pw"});
  TempDir dir;
  // The password-protected entry is refused with 4 and s.txt is not left behind.
  EXPECT_EQ(ExtractInto(kPackageZip, bytes, dir), kExtractZipFailed);
  EXPECT_FALSE(dir.Exists("s.txt"));
}

TEST(ExtractActionTest, ArgumentsAndKinds) {
  // Kinds outside 1 and 2 give null; for each known kind, null data, a size of 0 or below, and an
  // empty or null folder give 3 before the target folder is made.
  EXPECT_EQ(CreateExtractAction(0), nullptr);
  EXPECT_EQ(CreateExtractAction(3), nullptr);
  const auto bytes = trxtest::MakeSevenZip({trxtest::File("a", "a")});
  TempDir parent;
  // The trailing separator is deliberate: the 7z extractor must still make made/ below parent.
  const std::string target = (parent / "made").string() + "/";
  for (int kind : {kPackageSevenZip, kPackageZip}) {
    auto action = CreateExtractAction(kind);
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->Extract(nullptr, 10, target.c_str()), kExtractBadArgs);
    EXPECT_EQ(action->Extract(bytes.data(), 0, target.c_str()), kExtractBadArgs);
    EXPECT_EQ(action->Extract(bytes.data(), -1, target.c_str()), kExtractBadArgs);
    EXPECT_EQ(action->Extract(bytes.data(), 10, ""), kExtractBadArgs);
    EXPECT_EQ(action->Extract(bytes.data(), 10, nullptr), kExtractBadArgs);
  }
  EXPECT_EQ(parent.Listing(), "");
  // Lengths beyond the 32-bit counts are refused before any byte is read.
  EXPECT_EQ(CreateExtractAction(kPackageSevenZip)->Extract(bytes.data(), int64_t{1} << 31, target.c_str()),
            kExtractOpenFailed);
  // 2^32 + 1 is past a 32-bit unsigned count, while the 7z call above already refuses 2^31, one
  // past the largest int32_t length ExtractSevenZipToFolder takes.
  EXPECT_EQ(CreateExtractAction(kPackageZip)->Extract(bytes.data(), (int64_t{1} << 32) + 1, target.c_str()),
            kExtractZipFailed);
  // The 7z extractor makes its target folder.
  EXPECT_EQ(CreateExtractAction(kPackageSevenZip)
                ->Extract(bytes.data(), static_cast<int64_t>(bytes.size()), target.c_str()),
            kExtractOk);
  EXPECT_EQ(parent.Read("made/a"), "a");
}

TEST(ExtractActionTest, NonAsciiNamesWithoutTouchingProcessState) {
  const std::vector<ArchiveEntry> entries = {trxtest::File("엔진/설정.ini", "k"),
                                             trxtest::File("données.txt", "d")};
  // Names are UTF-8 in two scripts; LC_CTYPE and the current folder are compared before and after
  // both layouts, so the extractor may neither switch the locale nor change into the folder.
  const std::string locale_before = std::setlocale(LC_CTYPE, nullptr);
  const auto cwd_before = std::filesystem::current_path();
  for (bool solid : {true, false}) {
    TempDir dir;
    const auto bytes = trxtest::MakeSevenZip(entries, {SevenZipMethod::kLzma2, solid});
    ASSERT_EQ(ExtractInto(kPackageSevenZip, bytes, dir), kExtractOk);
    EXPECT_EQ(dir.Read("엔진/설정.ini"), "k");
    EXPECT_EQ(dir.Read("données.txt"), "d");
  }
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), locale_before);
  EXPECT_EQ(std::filesystem::current_path(), cwd_before);
}

}  // namespace
