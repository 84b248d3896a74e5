/*
 * Turns header pairs set by a caller into the text of one GET request. nwCHttpRequest keeps pairs
 * in a pending list until Build, then creates the builder, replays the pairs into it in order and
 * has it write the text; pairs set after that go straight to the builder. The builder writes the
 * request line, then a fixed run of known headers in a set order (the caller's value if set,
 * otherwise a default), then every other pair, percent-encoded.
 */
#include "http/http_request.h"

#include <cstring>

#include "trx/built_in_values.h"
#include "url/uri_codec.h"
#include "util/string.h"

namespace {

// Case-sensitive, so "get" does not count as a path entry here.
bool StartsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

const char* nwHttpReferrerAddress() { return TRX_BUILT_IN_REFERRER; }

void nwCHttpRequestHeaderBuilder::SetHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  tvCString stored(value);
  // For path entries, ParseQueryString receives the value, the stored copy and the query list; by
  // the class comment, only the text before '?' ends up stored.
  if (StartsWith(name, "GET") || StartsWith(name, "POST")) {
    ParseQueryString(value, stored, query_);
  }
  // Names compare in any ASCII case, so "host" set after "Host" replaces the value but keeps the
  // first spelling of the name.
  if (nwHttpHeaderEntry* entry = FindHeader(name)) {
    entry->value = stored;
    return;
  }
  headers_.push_back({tvCString(name), stored, 0});
}

nwHttpHeaderEntry* nwCHttpRequestHeaderBuilder::FindHeader(const char* name) {
  for (nwHttpHeaderEntry& entry : headers_) {
    if (tvEqualsIgnoreAsciiCase(entry.name, name)) return &entry;
  }
  return nullptr;
}

void nwCHttpRequestHeaderBuilder::WriteHeaderLine(tvCString& out, const char* name, const char* value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void nwCHttpRequestHeaderBuilder::WriteHeader(tvCString& out, const char* name, const char* defaultValue) {
  if (nwHttpHeaderEntry* entry = FindHeader(name)) {
    // Marking it keeps WriteRemainingHeaders from writing it again; the line uses the builder's
    // spelling of the name, not the caller's.
    entry->written = 1;
    WriteHeaderLine(out, name, entry->value);
  } else if (defaultValue != nullptr && defaultValue[0] != '\0') {
    WriteHeaderLine(out, name, defaultValue);
  }
}

void nwCHttpRequestHeaderBuilder::WriteRemainingHeaders(tvCString& out) {
  for (nwHttpHeaderEntry& entry : headers_) {
    if (entry.written) continue;
    entry.written = 1;
    tvCString value(entry.value);
    // The comparison is case-sensitive: only the exact name "Cookie" keeps its value as given.
    if (std::strcmp(entry.name, "Cookie") != 0) UriEncodeInPlace(value);
    WriteHeaderLine(out, entry.name, value);
  }
}

void nwCHttpGETHeaderBuilder::Build(tvCString& text) {
  tvCString path("/");
  // The path comes from a GET entry, else a POST one, else "/"; marking it written keeps it out of
  // the trailing headers.
  nwHttpHeaderEntry* item = FindHeader("GET");
  if (item == nullptr) item = FindHeader("POST");
  if (item != nullptr) {
    item->written = 1;
    path = item->value;
  }
  text = "GET ";
  text += BuildRequestTarget(path, query_);
  text += " HTTP/1.1\r\n";
  WriteHeader(text, "Accept", "*/*");
  WriteHeader(text, "Referer", nwHttpReferrerAddress());
  WriteHeader(text, "Accept-Language", "ko");
  WriteHeader(text, "User-Agent", "VaxelClient");
  WriteHeader(text, "Range", nullptr);
  WriteHeader(text, "Host", nullptr);
  WriteHeader(text, "Connection", "Keep-Alive");
  WriteRemainingHeaders(text);
  text += "\r\n";
}

nwCHttpRequestHeaderBuilder* CreateHttpHeaderBuilder(uint32_t type) {
  if (type == kHttpRequestGET) return new nwCHttpGETHeaderBuilder;
  return nullptr;
}

nwCHttpRequest::~nwCHttpRequest() { delete builder_; }

void nwCHttpRequest::SetHeader(const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return;
  if (builder_ != nullptr) {
    builder_->SetHeader(name, value);
    return;
  }
  for (nwHttpHeaderEntry& entry : pending_) {
    if (StartsWith(entry.name, name)) {
      entry.value = value;
      return;
    }
  }
  pending_.push_back({tvCString(name), tvCString(value), 0});
}

void nwCHttpRequest::Build(uint32_t type, tvCString& text) {
  // A second call returns at once and leaves text untouched.
  if (builder_ != nullptr) return;
  builder_ = CreateHttpHeaderBuilder(type);
  // builder_ stays null for an unknown type, so a later call may try again.
  if (builder_ == nullptr) return;
  // Replayed in insertion order; the builder's case-insensitive match may merge entries that the
  // case-sensitive pending list kept apart.
  for (const nwHttpHeaderEntry& entry : pending_) builder_->SetHeader(entry.name, entry.value);
  builder_->Build(text);
}
