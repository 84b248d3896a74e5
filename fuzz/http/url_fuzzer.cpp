// Arbitrary text as a URL: parse it, split its query, build the target, and run the codec both
// ways over it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "url/uri_codec.h"
#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* url = text.c_str();
  tvCString host, path;
  uint16_t port = 0;
  uint32_t scheme = 0;
  if (ParseUrl(url, host, path, port, scheme)) {
    if (scheme != kUrlSchemeHttp && scheme != kUrlSchemeHttps) abort();
    tvCString bare;
    nwQueryList query;
    ParseQueryString(path, bare, query);
    tvCString target = BuildRequestTarget(bare, query);
    const char* t = target.GetBuffer();
    if (t[0] != '/') abort();
    if (std::strpbrk(t, " #\r\n") != nullptr) abort();  // never a raw space, fragment or line end
  }
  tvCString encoded(url), decoded(url);
  UriEncodeInPlace(encoded);
  UriDecodeInPlace(decoded);
  if (decoded.GetLength() > std::strlen(url)) abort();
  tvCString round(encoded);
  UriDecodeInPlace(round);
  if (round != tvCString(url)) abort();  // decoding what was encoded gives the text back
  return 0;
}
