#pragma once
// Taking an absolute URL apart, and forming the request target from its path and query.

#include <cstdint>
#include <vector>

#include "util/string.h"

inline constexpr uint32_t kUrlSchemeHttp = 1;
inline constexpr uint32_t kUrlSchemeHttps = 3;

// "http://" or "https://" in any letter case, then host[:port][/path]. The host keeps its case;
// the path runs from the first '/' after the host to the end, query and fragment included. The
// port text is read as atoi does and kept to 16 bits; nothing checks the host or the port.
bool ParseUrl(const char* url, tvCString& host, tvCString& path, uint16_t& port, uint32_t& scheme);

// A host the core will connect to and verify: 1 to 253 bytes, none of them 0x20 or below.
bool IsAcceptableHost(const char* host);

struct nwQueryParam {
  tvCString name;
  tvCString value;
};
using nwQueryList = std::vector<nwQueryParam>;

// Cuts a request path at its first '?': `path` gets the text before it (the whole text when
// there is none), and every "name=value" piece after it is merged into `query` (a name seen
// again, in any letter case, replaces the value in its first place). Pieces without '=' are
// dropped; nothing is decoded.
void ParseQueryString(const char* pathWithQuery, tvCString& path, nwQueryList& query);

// The UTF-8 path cut at '/', each non-empty segment percent-encoded, each preceded by '/';
// "/" when no segment remains.
tvCString EncodePathSegments(const char* utf8Path);

// The request target: the path (ANSI, converted to UTF-8) through EncodePathSegments, then
// "?name=value&..." with names and values encoded as the bytes they are.
tvCString BuildRequestTarget(const tvCString& path, const nwQueryList& query);
