/*
 * Parses the downloaded file list into trimmed lines and sorts those lines by the name a download
 * job would write them under. ParseFileList splits the body at LF or CRLF, gives each non-empty
 * line to AddFileListLine and counts the lines it refuses. ListedFiles makes one pass, keeping for
 * each job file name the whole address name of the first line that had it, and marks a later line
 * as repeated when its whole name matches that first one and as clashing when it differs.
 * RepeatedFileLines, ClashingFileLines and DistinctFileLines are each built from one such pass.
 */
#include "launcher/file_list.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "launcher/download_helper.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

ParsedFileList ParseFileList(const char* body, uint64_t size) {
  ParsedFileList out;
  if (!body) return out;
  uint64_t pos = 0, lineStart = 0;
  while (pos < size) {
    const char b = body[pos];
    // A '\r' that is not followed by '\n', including one in the last byte, ends no line and stays
    // in it until trimming.
    const bool crlf = b == '\r' && pos + 1 < size && body[pos + 1] == '\n';
    if (crlf || b == '\n') {
      const uint64_t length = pos - lineStart;
      const uint64_t next = pos + (crlf ? 2 : 1);
      // Two breaks in a row make a zero-length line, which is skipped without being counted as
      // refused. A line of blanks only is added as an empty entry.
      if (length > 0 && !AddFileListLine(out.lines, body, lineStart, length)) ++out.refusedLines;
      lineStart = pos = next;
    } else {
      ++pos;
    }
  }
  // A short unterminated tail is taken for debris after the last line (a stray CR, a byte order
  // fragment), not for an address.
  if (lineStart < size && size - lineStart >= 3 && !AddFileListLine(out.lines, body, lineStart, size - lineStart)) {
    ++out.refusedLines;
  }
  return out;
}

bool AddFileListLine(std::vector<std::string>& list, const char* body, uint64_t start, uint64_t length) {
  if (length == 0) return false;
  if (length > kMaxFileListLine) return false;
  std::string_view raw(body + start, static_cast<size_t>(length));
  // Anything after an embedded NUL is dropped; when there is none, find gives npos and the whole
  // line stays.
  raw = raw.substr(0, raw.find('\0'));
  size_t first = 0, last = raw.size();
  while (first < last && IsBlank(raw[first])) ++first;
  while (last > first && IsBlank(raw[last - 1])) --last;
  list.emplace_back(raw.substr(first, last - first));
  return true;
}

namespace {

enum class ListedFile { kNew, kRepeated, kClashing };

std::vector<ListedFile> ListedFiles(const std::vector<std::string>& list) {
  std::vector<ListedFile> files;
  std::map<std::string, std::string> wholeNames;  // by the name a job writes under: the first line's whole name
  for (const std::string& line : list) {
    const std::string name = CDownloadHelper::JobFileName(line);
    // A line with no job file name (no slash, "." or "..", a trailing '/') is always new, so it is
    // never dropped or flagged.
    if (name.empty()) {
      files.push_back(ListedFile::kNew);
      continue;
    }
    const std::string whole = CDownloadHelper::FileNameFromUrl(line.c_str());
    const auto [first, added] = wholeNames.emplace(name, whole);
    files.push_back(added ? ListedFile::kNew : first->second == whole ? ListedFile::kRepeated : ListedFile::kClashing);
  }
  return files;
}

std::vector<bool> LinesThat(const std::vector<std::string>& list, ListedFile kind) {
  std::vector<bool> out;
  for (ListedFile file : ListedFiles(list)) out.push_back(file == kind);
  return out;
}

}  // namespace

std::vector<bool> RepeatedFileLines(const std::vector<std::string>& list) {
  return LinesThat(list, ListedFile::kRepeated);
}

std::vector<bool> ClashingFileLines(const std::vector<std::string>& list) {
  return LinesThat(list, ListedFile::kClashing);
}

// Only repeated lines are dropped: the first line of each name and every clashing line stay, in
// their order.
std::vector<std::string> DistinctFileLines(const std::vector<std::string>& list) {
  const std::vector<bool> repeated = RepeatedFileLines(list);
  std::vector<std::string> distinct;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!repeated[i]) distinct.push_back(list[i]);
  }
  return distinct;
}

// The total shown is the list's size, while the number is shown as given, e.g. "[1/3]a.pak". An
// index out of range returns false and leaves the caption untouched.
bool UpdateFileCaption(const std::vector<std::string>& list, int index, int number, std::string* caption) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return false;
  const std::string name = CDownloadHelper::FileNameFromUrl(list[static_cast<size_t>(index)].c_str());
  char head[64];
  std::snprintf(head, sizeof head, "[%d/%d]", number, static_cast<int>(list.size()));
  *caption = head + name;
  return true;
}

int GetUrlFileNameLength(std::string_view line) {
  size_t slash = line.find_last_of("/\\");
  return static_cast<int>(slash == std::string_view::npos ? line.size() : line.size() - slash - 1);
}
