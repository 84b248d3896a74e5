/*
 * Checks ReadPackageVersion on a built fixture whose note gives "4.5.6-test". It also checks files
 * that must give nothing: the test binary itself, a missing path, a shell script, and an ELF
 * header cut off before its section table. A table drives PackageVersionFromJson through nested
 * keys, brackets inside strings, escapes, non-string values and malformed text.
 */
#include "platform/package_note.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/archives/temp_dir.h"

namespace platform {
namespace {

TEST(PackageNoteTest, ReadsTheVersionOfABuiltProgram) {
  EXPECT_EQ(ReadPackageVersion(TRX_NOTE_FIXTURE), std::optional<std::string>("4.5.6-test"));
}

TEST(PackageNoteTest, NoNoteOrNoElfGivesNoVersion) {
  EXPECT_EQ(ReadPackageVersion("/proc/self/exe"), std::nullopt);  // this test carries no note
  EXPECT_EQ(ReadPackageVersion("/nonexistent/engine"), std::nullopt);
  trxtest::TempDir dir;
  std::string text = (dir / "not_elf").string();
  std::ofstream(text) << "#!/bin/sh\necho 1.0\n";
  EXPECT_EQ(ReadPackageVersion(text), std::nullopt);
  // An ELF header whose section table lies beyond the end of the file.
  std::string cut = (dir / "cut_elf").string();
  {
    std::ifstream in(TRX_NOTE_FIXTURE, std::ios::binary);
    // 64 bytes is one Elf64_Ehdr, so the header passes every check but e_shoff points past the end
    // of the file.
    std::string head(64, '\0');
    in.read(head.data(), 64);
    std::ofstream(cut, std::ios::binary) << head;
  }
  EXPECT_EQ(ReadPackageVersion(cut), std::nullopt);
}

TEST(PackageNoteTest, VersionFromJson) {
  struct Case {
    const char* json;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {R"({"type":"deb","os":"debian","name":"rq","version":"1.2.3"})", "1.2.3"},
      {R"( { "version" : "7" } )", "7"},
      {R"({"deps":{"version":"inner"},"list":[1,"]",{"a":"}"}],"version":"outer"})", "outer"},
      {R"({"version":"1.0\u002d1\"x"})", "1.0-1\"x"},
      {R"({"version":3})", std::nullopt},
      {R"({"name":"rq"})", std::nullopt},
      {R"(["version","1"])", std::nullopt},
      {R"({"version":"1.2)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackageVersionFromJson(c.json), c.version) << c.json;
  }
}

}  // namespace
}  // namespace platform
