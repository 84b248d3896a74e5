// Feeds arbitrary bytes to the response-head search and parser, in one piece and split in two
// deliveries, as a peer can send them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kHttpMaxHeadBytes) return 0;
  const uint32_t n = static_cast<uint32_t>(size);
  uint32_t from = 0;
  uint32_t split = n ? data[0] % (n + 1) : 0;
  uint32_t end = nwHttpFindHeaderEnd(data, split, &from);
  if (end == 0) end = nwHttpFindHeaderEnd(data, n, &from);
  uint32_t fresh = 0;
  if (end != nwHttpFindHeaderEnd(data, n, &fresh)) abort();  // resuming must find the same end
  if (end > n) abort();
  nwCHttpResponse response;
  response.Parse(data, end ? end : n);
  (void)response.GetStatusCode();
  (void)response.GetContentLength();
  (void)response.HasTransferCoding();
  (void)response.FindResponseHeader("Location:");
  return 0;
}
