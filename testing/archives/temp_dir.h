/*
 * Makes a folder under the system temp directory, named from two random_device draws, and deletes
 * it with its contents when the object goes. Before deleting, the destructor walks the tree and
 * adds owner read, write and execute to every entry that is not a link, so read-only folders can
 * be entered and emptied. Errors there go into an error_code and are ignored. The helpers take
 * paths relative to the folder.
 */
#pragma once
// A scratch folder for extraction tests, removed with everything in it (read-only files too).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace trxtest {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("trx_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Links are skipped because permissions() follows a link and would change its target, which
      // may lie outside the folder.
      if (!it->is_symlink()) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as text ending in '/', the form the extractors take.
  std::string folder() const { return path_.string() + "/"; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

  std::string Read(const std::string& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& relative) const {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path_ / relative, ec));
  }
  unsigned Mode(const std::string& relative) const {
    // status follows links, so a link reports its target's mode; a missing path has unknown
    // permissions, which mask to 0777.
    return static_cast<unsigned>(std::filesystem::status(path_ / relative).permissions()) & 0777;
  }
  // Every file and folder beneath, relative, sorted; links marked with '@'.
  std::string Listing() const {
    std::vector<std::string> names;
    // Linked folders are not entered. Example: folder a with file b and link c lists as "a/ a/b
    // a/c@".
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) {
      std::string n = std::filesystem::relative(e.path(), path_).string();
      if (e.is_symlink()) n += "@";
      else if (e.is_directory()) n += "/";
      names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace trxtest
