/*
 * Tests of the file helpers. Each test runs in a fresh folder under /tmp that holds "outside" and
 * "target", and dir_ is an open descriptor on target that serves as the base for the *Beneath and
 * CreateFileIn calls. Several cases plant links from target into outside, then check that nothing
 * outside was created or opened. TearDown closes dir_, then restores owner-write permission over
 * the whole tree before deleting it.
 */
#include "platform/fs.h"

#include "platform/codepage_test_support.h"
#include "testing/names/long_name.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trx_fs_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    outside_ = root_ + "/outside";
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    target_ = root_ + "/target";
    // The final slash is accepted because Components drops the empty part.
    ASSERT_TRUE(CreateFolders(target_ + "/"));
    dir_ = OpenDirectory(target_);
    ASSERT_TRUE(dir_.valid());
  }
  void TearDown() override {
    dir_.Reset();
    std::system(("chmod -R u+w '" + root_ + "' && rm -rf '" + root_ + "'").c_str());
  }
  // lstat is used, so a dangling link still counts as existing and no link is followed.
  bool Exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
  }

  std::string root_, outside_, target_;
  UniqueFd dir_;
};

// Empty and "." parts are ignored, but any ".." part fails, even one that would resolve back
// inside.
TEST_F(FsTest, RelativePathsMustStayBeneath) {
  const struct {
    const char* path;
    bool ok;
  } kCases[] = {{"a", true},     {"a/b/c", true}, {"./a//b/", true}, {"", false},
                {"/etc", false}, {"..", false},   {"a/../b", false}, {"a/..", false}};
  for (const auto& c : kCases) EXPECT_EQ(IsContainedRelativePath(c.path), c.ok) << c.path;
}

TEST_F(FsTest, CreatesNestedFoldersAndFiles) {
  UniqueFd sub = OpenDirectoryBeneath(dir_.get(), "a/b", true);
  ASSERT_TRUE(sub.valid());
  UniqueFd f = CreateFileIn(sub.get(), "x.txt");
  ASSERT_TRUE(f.valid());
  ASSERT_TRUE(WriteAll(f.get(), "hello", 5));
  // 04000 is a set-id bit, which SetFileMode must drop.
  ASSERT_TRUE(SetFileMode(f.get(), 0755 | 04000));
  // 1'000'000'000'123 ns is 1000 s and 123 ns; only the whole seconds of the access time are
  // checked below.
  ASSERT_TRUE(SetFileTimes(f.get(), 1'000'000'000'123, 2'000'000'000'456));
  ASSERT_TRUE(f.Close());
  struct stat st;
  ASSERT_EQ(::stat((target_ + "/a/b/x.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // never set-id bits
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 456);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  // Without create, a missing level fails instead of being made.
  EXPECT_FALSE(OpenDirectoryBeneath(dir_.get(), "missing", false).valid());
}

TEST_F(FsTest, NeverFollowsLinksOrReplacesReadOnlyFiles) {
  // A link to outside_ sits in target. Opening it or going through it must fail, and the create
  // flag must not make sub inside outside_.
  ASSERT_EQ(::symlink(outside_.c_str(), (target_ + "/link").c_str()), 0);
  EXPECT_FALSE(OpenDirectoryBeneath(dir_.get(), "link", true).valid());
  EXPECT_FALSE(OpenDirectoryBeneath(dir_.get(), "link/sub", true).valid());
  EXPECT_FALSE(Exists(outside_ + "/sub"));

  // A dangling link: following it would create outside_/victim.
  ASSERT_EQ(::symlink((outside_ + "/victim").c_str(), (target_ + "/file_link").c_str()), 0);
  EXPECT_FALSE(CreateFileIn(dir_.get(), "file_link").valid());
  EXPECT_FALSE(Exists(outside_ + "/victim"));

  {
    UniqueFd f = CreateFileIn(dir_.get(), "ro");
    ASSERT_TRUE(f.valid());
    // After this the file exists with mode 0444, so the next CreateFileIn must refuse it on the
    // mode bits alone.
    ASSERT_TRUE(SetFileMode(f.get(), 0444));
  }
  EXPECT_FALSE(CreateFileIn(dir_.get(), "ro").valid());  // also when running as root
  // Names that contain a slash, or that equal "..", are refused before any file-system call.
  EXPECT_FALSE(CreateFileIn(dir_.get(), "../escape").valid());
  EXPECT_FALSE(CreateFileIn(dir_.get(), "..").valid());
  ASSERT_EQ(::mkdir((target_ + "/d").c_str(), 0755), 0);
  // An existing folder is not a regular file, so it is refused.
  EXPECT_FALSE(CreateFileIn(dir_.get(), "d").valid());
}

TEST_F(FsTest, OpensOnlyRegularFilesInsideTheFolderForReading) {
  ASSERT_TRUE(OpenDirectoryBeneath(dir_.get(), "sub", true).valid());
  for (const char* name : {"/plain", "/sub/inner"}) {
    // These files are made with a plain open, not through the helpers under test.
    UniqueFd f(::open((target_ + name).c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(WriteAll(f.get(), "data", 4));
  }
  // secret now exists outside; file_link and dir_link reach it only through links.
  UniqueFd outsideFile(::open((outside_ + "/secret").c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(outsideFile.valid());
  ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), (target_ + "/file_link").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), (target_ + "/dir_link").c_str()), 0);
  ASSERT_EQ(::mkfifo((target_ + "/fifo").c_str(), 0600), 0);
  // Rows: a plain file, a nested file and a path with "." and doubled slashes open. A link to a
  // file, a path through a linked folder, a folder, a FIFO, a missing name, a ".." path and an
  // empty path do not open.
  const struct {
    const char* relative;
    bool opened;
  } kCases[] = {{"plain", true},       {"sub/inner", true},  {"./sub//inner", true}, {"file_link", false},
                {"dir_link/secret", false}, {"sub", false}, {"fifo", false},        {"missing", false},
                {"../outside/secret", false}, {"", false}};
  for (const auto& c : kCases) {
    UniqueFd f = OpenRegularFileBeneath(dir_.get(), c.relative);
    EXPECT_EQ(f.valid(), c.opened) << c.relative;
    if (!f.valid()) continue;
    char buffer[8] = {};
    // Each file that opens holds the four bytes written above, so asking for 8 returns 4.
    EXPECT_EQ(::read(f.get(), buffer, sizeof buffer), 4) << c.relative;
    // The descriptor was opened read-only, so the write fails.
    EXPECT_EQ(::write(f.get(), "x", 1), -1) << c.relative;  // read-only
  }
}

TEST_F(FsTest, PrivateFoldersAreNewAndOwnerOnly) {
  const std::string first = MakeUniquePrivateFolder(root_, "copy-");
  // A parent given with and without a final slash must give the same form of path.
  const std::string second = MakeUniquePrivateFolder(root_ + "/", "copy-");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  // rfind with position 0 only checks for a prefix.
  EXPECT_EQ(first.rfind(root_ + "/copy-", 0), 0u) << first;
  EXPECT_EQ(first.back(), '/');
  struct stat st;
  ASSERT_EQ(::lstat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A missing parent, an empty parent and a prefix containing a slash all give "".
  EXPECT_EQ(MakeUniquePrivateFolder(root_ + "/missing", "copy-"), "");
  EXPECT_EQ(MakeUniquePrivateFolder("", "copy-"), "");
  EXPECT_EQ(MakeUniquePrivateFolder(root_, "a/b"), "");
}

TEST_F(FsTest, CopiesAFileWhole) {
  // 200 KiB plus 7 is not a multiple of the 64 KiB copy buffer, so the last read is partial.
  std::string big(200 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  {
    UniqueFd f = CreateFileIn(dir_.get(), "from");
    ASSERT_TRUE(WriteAll(f.get(), big.data(), big.size()));
  }
  UniqueFd from = OpenRegularFileBeneath(dir_.get(), "from");
  UniqueFd to = CreateFileIn(dir_.get(), "to");
  ASSERT_TRUE(CopyFileContents(from.get(), to.get()));
  ASSERT_TRUE(to.Close());
  UniqueFd back = OpenRegularFileBeneath(dir_.get(), "to");
  // The buffer is one byte larger than expected, so a copy that came out too long would show in
  // the read count.
  std::string read(big.size() + 1, '\0');
  EXPECT_EQ(::read(back.get(), read.data(), read.size()), static_cast<ssize_t>(big.size()));
  read.resize(big.size());
  EXPECT_EQ(read, big);
  // An invalid source descriptor fails before any read.
  EXPECT_FALSE(CopyFileContents(-1, back.get()));
}

// A write that fails part-way tells how much went into the file first, as a full disk takes what
// fits and then refuses; the file-size limit cuts a write in the same way.
TEST_F(FsTest, WriteAllTellsWhatItWroteAlsoWhenItFails) {
  // 3 MiB plus 5 spans several 1 MiB write chunks.
  const std::string data(3 * 1024 * 1024 + 5, 'd');
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct Case {
    const char* name;
    rlim_t limit;
    bool whole;
    size_t written;
  } cases[] = {
      {"no limit", saved.rlim_cur, true, data.size()},
      {"cut after 1000 bytes", 1000, false, 1000},
      {"cut after 2 MiB and 3 bytes", 2 * 1024 * 1024 + 3, false, 2 * 1024 * 1024 + 3},
  };
  // Crossing RLIMIT_FSIZE raises SIGXFSZ, which would end the process. With the signal ignored,
  // the write instead returns a short count or fails with EFBIG.
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd f = CreateFileIn(dir_.get(), "cut");
    ASSERT_TRUE(f.valid());
    struct rlimit small = saved;
    small.rlim_cur = c.limit;
    // The limit is lowered only around WriteAll and restored before the checks, so later file
    // writes are not cut.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 12345 is a marker that WriteAll must overwrite.
    size_t written = 12345;
    const bool whole = WriteAll(f.get(), data.data(), data.size(), &written);
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(written, c.written);
    struct stat st;
    ASSERT_EQ(::fstat(f.get(), &st), 0);
    // The file's size on disk must match what written reports.
    EXPECT_EQ(static_cast<size_t>(st.st_size), c.written);
  }
  signal(SIGXFSZ, old_handler);
  size_t written = 12345;
  // With an invalid descriptor the first write fails, so written is 0.
  EXPECT_FALSE(WriteAll(-1, data.data(), data.size(), &written));
  EXPECT_EQ(written, 0u);
}

TEST_F(FsTest, WritesBuffersOfAnySizeWholeAndInOrder) {
  // Around the size the writes are cut into (1 MiB), and well beyond it.
  constexpr size_t kMiB = size_t{1} << 20;
  struct Row {
    const char* name;
    size_t size;
  };
  const Row rows[] = {
      {"empty", 0}, {"one byte", 1}, {"just under a chunk", kMiB - 1}, {"one chunk", kMiB},
      {"just over a chunk", kMiB + 1}, {"several chunks and a tail", 3 * kMiB + 12345},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string data(row.size, '\0');
    // Bytes that vary with position, taken from the top byte of a product of the index, so a chunk
    // written out of place would show.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 24);
    {
      UniqueFd f = CreateFileIn(dir_.get(), "written");
      ASSERT_TRUE(f.valid());
      ASSERT_TRUE(WriteAll(f.get(), data.data(), data.size()));
    }
    UniqueFd back = OpenRegularFileBeneath(dir_.get(), "written");
    std::string read(data.size() + 1, '\0');
    size_t got = 0;
    // Reads in a loop, because one read may return less than was asked.
    for (ssize_t n; (n = ::read(back.get(), read.data() + got, read.size() - got)) > 0;) got += static_cast<size_t>(n);
    EXPECT_EQ(got, data.size());
    read.resize(got);
    EXPECT_TRUE(read == data);
    back.Reset();
    // The file is removed so that the next row creates it anew.
    ASSERT_EQ(::unlinkat(dir_.get(), "written", 0), 0);
  }
}

// A name too long for a file name is cut to the most one may hold, never inside a character of
// the ANSI code page, and what is left of it can be created.
TEST_F(FsTest, LongNamesAreCutToWhatAFileNameHoldsBetweenTwoCharacters) {
  using trxtest::Repeat;
  const std::string han = "\xED\x95\x9C";  // 한 in UTF-8
  const std::string gak = "\x81\x41";       // 갂 in CP949: its second byte is the letter A
  const std::string n255(255, 'n');
  // Worked rows: 86 three-byte characters make 258 bytes, and 85 end exactly at 255. 253 bytes
  // plus a four-byte character would end at 257, so only the 253 stay. One bad byte plus 84
  // characters is 253 bytes, and an 85th would end at 256. In CP949, 127 two-byte characters make
  // 254 bytes; with a leading x the pairs start at odd offsets and 1 + 254 = 255.
  struct Case {
    const char* what;
    const char* codePage;
    std::string name;
    std::string cut;
  } cases[] = {
      {"short", "UTF-8", "data1.pak", "data1.pak"},
      {"empty", "UTF-8", "", ""},
      {"255 bytes", "UTF-8", n255, n255},
      {"256 bytes", "UTF-8", n255 + "n", n255},
      {"a syllable across byte 255", "UTF-8", trxtest::kLongHangulName, trxtest::kLongHangulNameCut},
      {"a syllable ending at byte 255", "UTF-8", Repeat(han, 86), Repeat(han, 85)},
      {"a four-byte character across byte 255", "UTF-8", std::string(253, 'n') + "\xF0\x9F\x98\x80",
       std::string(253, 'n')},
      {"bytes that start no character", "UTF-8", std::string(300, '\xFF'), std::string(255, '\xFF')},
      {"a bad byte before the cut", "UTF-8", "\xFF" + Repeat(han, 90), "\xFF" + Repeat(han, 84)},
      {"CP949: a character across byte 255", "CP949", Repeat(gak, 150) + "x", Repeat(gak, 127)},
      {"CP949: a character ending at byte 255", "CP949", "x" + Repeat(gak, 150), "x" + Repeat(gak, 127)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The code page is set per row and restored when the row ends, also when an assertion returns
    // early.
    ScopedAnsiCodePage codePage(c.codePage);
    ASSERT_TRUE(codePage.ok());
    const std::string cut = CutFileName(c.name);
    EXPECT_EQ(cut, c.cut);
    // An empty name cannot be created, so only non-empty cuts are tried.
    if (!cut.empty()) {
      EXPECT_TRUE(CreateFileIn(dir_.get(), cut).valid()) << std::strerror(errno);
    }
  }
  // The limit is the file system's own: one byte more is refused.
  EXPECT_FALSE(CreateFileIn(dir_.get(), n255 + "n").valid());
  // errno is read right after the failed call, before anything else can change it.
  EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
}  // namespace platform
