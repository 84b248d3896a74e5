/*
 * Splits '|'-separated URL lists with the tokenizer, and copies text into fixed-size char fields
 * that are zero-filled and keep a terminating zero.
 */
#include "plain/plain_util.h"

#include <algorithm>
#include <cstring>

#include "util/ptr_list.h"

std::vector<std::string> SplitUrlList(const std::string& list) {
  std::vector<std::string> out;
  tvCStringTokenizer tokens;
  tokens.Split(list.c_str(), '|');
  while (tokens.HasMoreTokens()) out.emplace_back(tokens.NextToken());
  return out;
}

void CopyJobName(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  if (size == 0) return;
  // Size 8 with 10 bytes of text copies 7 bytes and leaves field[7] zero.
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}
