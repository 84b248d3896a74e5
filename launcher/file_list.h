#pragma once
// The file list: one file a line, each line one address or several alternatives joined by '|'.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint64_t kMaxFileListLine = 1023;  // bytes, end mark excluded, before trimming

struct ParsedFileList {
  std::vector<std::string> lines;  // accepted lines in file order, cut at NUL and trimmed
  int refusedLines = 0;            // lines of 1024 bytes or more; each one ends the program
};

// Splits the body at LF and CR LF (a lone CR is an ordinary byte). Empty lines are skipped; a tail
// without end mark counts only from 3 bytes on. An empty `lines` means the list failed.
ParsedFileList ParseFileList(const char* body, uint64_t size);

// Appends body[start, start + length) trimmed, or refuses it (false) when it is too long.
bool AddFileListLine(std::vector<std::string>& list, const char* body, uint64_t start, uint64_t length);

// For each line, whether it names the file of an earlier line (the same address again, or a mirror
// with the same file name): a job holds one file per name (CDownloadHelper::JobFileName) and takes
// only the first. A line that names no file repeats none.
std::vector<bool> RepeatedFileLines(const std::vector<std::string>& list);
// For each line, whether its file is another than an earlier line's whose name is the same once
// cut (names differing only past the 255 bytes a file name holds): a job would write both under
// one name, so it cannot take the list.
std::vector<bool> ClashingFileLines(const std::vector<std::string>& list);
// The list without the repeated lines: the files a job fetches, as Ready counts and sizes them.
std::vector<std::string> DistinctFileLines(const std::vector<std::string>& list);

// "[number/count]name" of the line at `index`, name being FileNameFromUrl of the line. False (and
// the caption left alone) when there is no such line.
bool UpdateFileCaption(const std::vector<std::string>& list, int index, int number, std::string* caption);

// Bytes after the last '/' (or '\') of the line; the whole length without one.
int GetUrlFileNameLength(std::string_view line);
