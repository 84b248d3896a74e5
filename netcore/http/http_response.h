#pragma once
// The response head of an HTTP client layer: finding where it ends and taking it apart. Pure
// functions over bytes, so the parser can be fuzzed on its own.

#include <cstdint>
#include <vector>

#include "util/string.h"

// A head that has not ended within this many bytes is refused, so a peer that never ends its
// head cannot make us buffer without bound.
inline constexpr uint32_t kHttpMaxHeadBytes = 64 * 1024;

// The length of the head (up to and including the first CR LF CR LF) in data, or 0 when it has
// not ended yet. *scanFrom is where the search starts and is moved on past what has been ruled
// out, so bytes offered again with more behind them are not searched twice. Reads nothing
// outside data.
uint32_t nwHttpFindHeaderEnd(const uint8_t* data, uint32_t length, uint32_t* scanFrom);

struct nwHttpResponseEntry {
  tvCString name;   // the text before a line's first space: "HTTP/1.1", "Content-Length:"
  tvCString value;  // the rest of the line, percent-decoded
};

class nwCHttpResponse {
 public:
  // Replaces the entries with those of the head block (n bytes). A 0 byte ends the block; CR
  // bytes are dropped wherever they stand; a line without a space is dropped.
  void Parse(const uint8_t* block, uint32_t n);

  // The first entry named `name` or `name` plus ':', in any ASCII letter case; null when none.
  const nwHttpResponseEntry* FindResponseHeader(const char* name) const;
  // The same entry, but only when every entry of that name holds the same value; null when two
  // disagree (which of them would be the answer cannot be told).
  const nwHttpResponseEntry* FindAgreedResponseHeader(const char* name) const;
  // The status code of a first line that begins "HTTP/", else 0.
  uint32_t GetStatusCode() const;
  // The leading digits of "Content-Length"; 0 without them, or when they do not fit 64 bits.
  uint64_t GetContentLength() const;
  // A transfer coding other than "identity" is named: the body is not the file's bytes.
  bool HasTransferCoding() const;

  const std::vector<nwHttpResponseEntry>& entries() const { return entries_; }

 private:
  std::vector<nwHttpResponseEntry> entries_;
};
