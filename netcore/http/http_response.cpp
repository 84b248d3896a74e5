/*
 * Finds where a response head ends in the bytes received so far and splits the head into (name,
 * value) entries, one per line. Lookups match entry names in any letter case, with or without a
 * trailing ':'. The status code and Content-Length are read as decimals with overflow checks, and
 * a repeated header counts only when its copies agree.
 */
#include "http/http_response.h"

#include <cstring>
#include <string>

#include "url/uri_codec.h"
#include "util/string.h"

namespace {

// Reads the digits at text and stops at the first non-digit, so "302 Found" gives 302. Fails when
// there is no leading digit or when the value would pass UINT64_MAX.
bool ReadDecimal(const char* text, uint64_t* out) {
  uint64_t value = 0;
  if (!(*text >= '0' && *text <= '9')) return false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    // Checked before multiplying. With value 1844674407370955161, digit 5 passes (giving
    // UINT64_MAX) and digit 6 fails.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// A header name as entries are matched against it: itself or itself plus ':', in any ASCII
// letter case.
class HeaderName {
 public:
  explicit HeaderName(const char* name) : plain_(name) {
    plain_.MakeLower();
    with_colon_ = plain_;
    with_colon_ += ":";
  }
  bool Names(const nwHttpResponseEntry& entry) const {
    tvCString have(entry.name);
    have.MakeLower();
    return have == plain_ || have == with_colon_;
  }

 private:
  tvCString plain_;
  tvCString with_colon_;
};

}  // namespace

uint32_t nwHttpFindHeaderEnd(const uint8_t* data, uint32_t length, uint32_t* scanFrom) {
  // Under four bytes there can be no end, and *scanFrom is left as it was.
  if (data == nullptr || length < 4) return 0;
  uint32_t p = *scanFrom < length ? *scanFrom : length;
  for (; p + 4 <= length; ++p) {
    if (data[p] == '\r' && data[p + 1] == '\n' && data[p + 2] == '\r' && data[p + 3] == '\n') {
      return p + 4;
    }
  }
  // The last three bytes may begin an end that the next bytes complete.
  *scanFrom = length - 3;
  return 0;
}

void nwCHttpResponse::Parse(const uint8_t* block, uint32_t n) {
  entries_.clear();
  if (block == nullptr) return;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(block, 0, n));
  // Bytes from the first 0 onward are ignored.
  if (nul != nullptr) n = static_cast<uint32_t>(nul - block);
  std::string line;
  auto take_line = [&]() {
    size_t space = line.find(' ');
    // Empty lines and lines without a space make no entry; this includes the blank line that ends
    // the head.
    if (space != std::string::npos) {
      nwHttpResponseEntry entry{tvCString(line.substr(0, space).c_str()), tvCString(line.c_str() + space + 1)};
      UriDecodeInPlace(entry.value);
      entries_.push_back(entry);
    }
    line.clear();
  };
  for (uint32_t i = 0; i < n; ++i) {
    char c = static_cast<char>(block[i]);
    if (c == '\r') continue;
    if (c == '\n') {
      take_line();
    } else {
      line.push_back(c);
    }
  }
  // Takes the last line when the block does not end in '\n'.
  take_line();
}

const nwHttpResponseEntry* nwCHttpResponse::FindResponseHeader(const char* name) const {
  if (name == nullptr || name[0] == '\0') return nullptr;
  const HeaderName wanted(name);
  for (const nwHttpResponseEntry& entry : entries_) {
    if (wanted.Names(entry)) return &entry;
  }
  return nullptr;
}

const nwHttpResponseEntry* nwCHttpResponse::FindAgreedResponseHeader(const char* name) const {
  const nwHttpResponseEntry* first = FindResponseHeader(name);
  if (first == nullptr) return nullptr;
  const HeaderName wanted(name);
  for (const nwHttpResponseEntry& entry : entries_) {
    // Values compare exactly, so "bytes 0-9/10" against "bytes 5-9/10" gives null; the first entry
    // is also compared with itself.
    if (wanted.Names(entry) && entry.value != first->value) return nullptr;
  }
  return first;
}

uint32_t nwCHttpResponse::GetStatusCode() const {
  if (entries_.empty()) return 0;
  const nwHttpResponseEntry& first = entries_.front();
  // Only the first entry is looked at, and "HTTP/" must match in exactly this letter case.
  if (std::strncmp(first.name, "HTTP/", 5) != 0) return 0;
  uint64_t value = 0;
  if (!ReadDecimal(first.value, &value) || value > UINT32_MAX) return 0;
  return static_cast<uint32_t>(value);
}

uint64_t nwCHttpResponse::GetContentLength() const {
  const nwHttpResponseEntry* first = FindResponseHeader("Content-Length");
  uint64_t length = 0;
  if (first == nullptr || !ReadDecimal(first->value, &length)) return 0;
  // A length stated more than once (further headers, or a list in one) must agree everywhere:
  // taking one of two lengths would cut the file short, or wait for bytes that never come.
  for (const nwHttpResponseEntry& entry : entries_) {
    // Entries named like the first, in any letter case, are checked; the first is rechecked too,
    // so a list inside it is caught.
    if (!tvEqualsIgnoreAsciiCase(entry.name, first->name)) continue;
    const char* p = entry.value;
    for (;;) {
      uint64_t value = 0;
      if (!ReadDecimal(p, &value) || value != length) return 0;
      while (*p >= '0' && *p <= '9') ++p;
      while (*p == ' ' || *p == '\t') ++p;
      // Text after a number other than a comma ends the check for that entry. A comma must be
      // followed by another equal number, so "3000," gives 0.
      if (*p != ',') break;
      ++p;
      while (*p == ' ' || *p == '\t') ++p;
    }
  }
  return length;
}

bool nwCHttpResponse::HasTransferCoding() const {
  const nwHttpResponseEntry* entry = FindResponseHeader("Transfer-Encoding");
  if (entry == nullptr) return false;
  tvCString value(entry->value);
  value.MakeLower();
  // Any value other than "identity", in any letter case, counts; only the first Transfer-Encoding
  // entry is read.
  return value != tvCString("identity");
}
