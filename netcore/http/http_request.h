#pragma once
// The one GET request of an HTTP client layer: header entries collected as the caller sets them,
// and the builder that writes the request text with its fixed headers.

#include <cstdint>
#include <vector>

#include "url/url.h"
#include "util/string.h"

struct nwHttpHeaderEntry {
  tvCString name;
  tvCString value;
  uint8_t written = 0;  // 1 once the entry is in a request text
};

// The address of the maker's peer service, sent as the default "Referer" (a build setting).
const char* nwHttpReferrerAddress();

class nwCHttpRequestHeaderBuilder {
 public:
  virtual ~nwCHttpRequestHeaderBuilder() = default;
  virtual void Build(tvCString& text) = 0;

  // "GET..."/"POST..." entries carry the path: its query goes to the parameter list and only
  // the text before '?' is stored. Other names replace an entry of the same name in any case.
  void SetHeader(const char* name, const char* value);
  nwHttpHeaderEntry* FindHeader(const char* name);

 protected:
  static void WriteHeaderLine(tvCString& out, const char* name, const char* value);
  // The builder's own name text, the caller's value unencoded, or the default when unset.
  void WriteHeader(tvCString& out, const char* name, const char* defaultValue);
  // Every entry not yet written, its value percent-encoded (except "Cookie").
  void WriteRemainingHeaders(tvCString& out);

  std::vector<nwHttpHeaderEntry> headers_;
  nwQueryList query_;
};

class nwCHttpGETHeaderBuilder : public nwCHttpRequestHeaderBuilder {
 public:
  void Build(tvCString& text) override;
};

inline constexpr uint32_t kHttpRequestGET = 1;

// Type 1 (GET) is the only one; null for any other.
nwCHttpRequestHeaderBuilder* CreateHttpHeaderBuilder(uint32_t type);

class nwCHttpRequest {
 public:
  nwCHttpRequest() = default;
  nwCHttpRequest(const nwCHttpRequest&) = delete;
  nwCHttpRequest& operator=(const nwCHttpRequest&) = delete;
  ~nwCHttpRequest();

  // Before the build, an entry whose name begins with the given name (case-sensitive) takes the
  // value; afterwards the pair goes to the builder.
  void SetHeader(const char* name, const char* value);
  // Builds once; later calls leave text empty, as a layer sends one request in its life.
  void Build(uint32_t type, tvCString& text);

 private:
  nwCHttpRequestHeaderBuilder* builder_ = nullptr;
  std::vector<nwHttpHeaderEntry> pending_;
};
