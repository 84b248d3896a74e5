/*
 * Splits http and https URLs into host, port, path and scheme, and splits a path's query into
 * name-value pairs. It also builds a request target from a path and query by converting the path
 * to UTF-8 and percent-encoding each segment, name and value.
 */
#include "url/url.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "url/uri_codec.h"
#include "util/ptr_list.h"
#include "util/string.h"

namespace {

tvCString Slice(const char* begin, const char* end) {
  if (end <= begin) return tvCString();
  return tvCString(std::string(begin, end).c_str());
}

}  // namespace

bool IsAcceptableHost(const char* host) {
  constexpr size_t kMaxHostLength = 253;
  if (host == nullptr) return false;
  size_t n = std::strlen(host);
  if (n == 0 || n > kMaxHostLength) return false;
  for (size_t i = 0; i < n; ++i) {
    // Rejects any space or control byte; bytes 0x80 and above pass.
    if (static_cast<unsigned char>(host[i]) <= 0x20) return false;
  }
  return true;
}

bool ParseUrl(const char* url, tvCString& host, tvCString& path, uint16_t& port, uint32_t& scheme) {
  if (url == nullptr) return false;
  tvCString lower(url);
  lower.MakeLower();
  size_t prefix = 0;
  uint16_t default_port = 0;
  uint32_t kind = 0;
  if (std::strncmp(lower.GetBuffer(), "http://", 7) == 0) {
    prefix = 7;
    default_port = 80;
    kind = kUrlSchemeHttp;
  } else if (std::strncmp(lower.GetBuffer(), "https://", 8) == 0) {
    prefix = 8;
    default_port = 443;
    kind = kUrlSchemeHttps;
  } else {
    return false;
  }
  const char* rest = url + prefix;
  if (*rest == '\0') return false;

  const char* slash = std::strchr(rest, '/');
  const char* host_end = slash ? slash : rest + std::strlen(rest);
  tvCString host_part = Slice(rest, host_end);
  tvCString parsed_path = slash ? tvCString(slash) : tvCString();

  const char* colon = std::strchr(host_part.GetBuffer(), ':');
  if (colon == nullptr) {
    host = host_part;
    port = default_port;
  } else {
    host = Slice(host_part.GetBuffer(), colon);
    // atoi's rules without its overflow: the low 16 bits of the leading digits.
    uint32_t value = 0;
    const char* p = colon + 1;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint32_t>(*p - '0');
    // For example, ":8080" gives 8080, ":99999" gives 99999 mod 65536 = 34463, ":-1" gives 65535,
    // and no digits give 0.
    port = static_cast<uint16_t>(negative ? 0u - value : value);
  }
  path = parsed_path;
  scheme = kind;
  return true;
}

void ParseQueryString(const char* pathWithQuery, tvCString& path, nwQueryList& query) {
  if (pathWithQuery == nullptr) {
    path.Empty();
    return;
  }
  // query is never cleared here: pairs merge into whatever it already holds, and without a '?' it
  // is left untouched.
  const char* mark = std::strchr(pathWithQuery, '?');
  if (mark == nullptr) {
    path = pathWithQuery;
    return;
  }
  path = Slice(pathWithQuery, mark);
  const char* piece = mark + 1;
  while (true) {
    const char* amp = std::strchr(piece, '&');
    const char* end = amp ? amp : piece + std::strlen(piece);
    const char* eq = static_cast<const char*>(std::memchr(piece, '=', static_cast<size_t>(end - piece)));
    // A piece with no '=' is dropped, while "a=" keeps an empty value.
    if (eq != nullptr) {
      nwQueryParam param{Slice(piece, eq), Slice(eq + 1, end)};
      bool merged = false;
      for (nwQueryParam& existing : query) {
        // A repeated name, matched ignoring ASCII case, overwrites the earlier value in place and
        // keeps its position and spelling, so "a=1&A=2" leaves a=2.
        if (tvEqualsIgnoreAsciiCase(existing.name, param.name)) {
          existing.value = param.value;
          merged = true;
          break;
        }
      }
      if (!merged) query.push_back(param);
    }
    if (amp == nullptr) break;
    piece = amp + 1;
  }
}

tvCString EncodePathSegments(const char* utf8Path) {
  tvCStringTokenizer segments;
  segments.Split(utf8Path ? utf8Path : "", '/');
  tvCString target;
  while (segments.HasMoreTokens()) {
    tvCString segment(segments.NextToken());
    // Each segment is encoded on its own, so only the joining slashes stay literal.
    UriEncodeInPlace(segment);
    target += "/";
    target += segment;
  }
  if (target.IsEmpty()) target = "/";
  return target;
}

tvCString BuildRequestTarget(const tvCString& path, const nwQueryList& query) {
  tvCString utf8;
  // The conversion runs first so non-ASCII path characters go out as percent-encoded UTF-8; query
  // names and values are encoded as stored.
  utAnsiToUtf8(path, utf8);
  tvCString target = EncodePathSegments(utf8);
  if (query.empty()) return target;
  target += "?";
  bool first = true;
  for (const nwQueryParam& param : query) {
    if (!first) target += "&";
    first = false;
    tvCString name(param.name), value(param.value);
    // Escaping '=' and '&' inside names and values stops them from splitting pairs; an empty value
    // stays empty, giving "name=".
    UriEncodeInPlace(name);
    UriEncodeInPlace(value);
    target += name;
    target += "=";
    target += value;
  }
  return target;
}
