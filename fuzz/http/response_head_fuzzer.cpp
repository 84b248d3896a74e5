// Feeds arbitrary bytes to the response-head search and parser, in one piece and split in two
// deliveries as a peer can send them, then through a whole HTTP layer whose listener consumes a
// varying share of each offer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/fake_connection.h"
#include "http/http_client_layer.h"
#include "http/http_response.h"
#include "resolve/host_resolve_cache.h"

namespace {

// Answers every host name with one fixed address and success, so opening the layer needs no real
// lookup.
tvResult AnswerLoopback(const char*, std::vector<uint32_t>* addresses) {
  *addresses = {0x0100007F};
  return CP_OK;
}

class Listener : public nwIHttpClientExEventListener {
 public:
  void OnConnected(void*) override {}
  void OnResponseHeader(void*) override {
    if (headers++ != 0 || closed) abort();  // once per layer, never after the close
  }
  int32_t OnReceiveData(void*, const uint8_t*, uint32_t length) override {
    if (closed || headers != 1) abort();
    received += length;
    if (limit > 0 && received > limit) abort();  // never past Content-Length
    // The listener keeps only part of each offer, e.g. share 200 and length 50 give 200 % 51 = 47
    // taken, and the 3 left over are subtracted so `received` counts only taken bytes.
    uint32_t take = share % (length + 1);
    received -= length - take;
    return static_cast<int32_t>(take);
  }
  void OnReceiveComplete(void*) override {}
  void OnSendReady(void*) override { abort(); }
  void OnClosed(void*) override {
    if (closed) abort();
    closed = true;
  }
  void OnConnectFailed(void*) override {}
  void OnTimeout(void*) override {}
  void OnHostUnreachable(void*) override {}

  int headers = 0;
  bool closed = false;
  uint32_t share = 0;
  uint64_t received = 0;
  uint64_t limit = 0;
};

// Sends a GET over a fake connection, delivers the input in two pieces split at `split`, offers
// one empty piece and closes; the listener must have seen the close by the end.
void DriveLayer(const uint8_t* data, uint32_t n, uint32_t split) {
  FakeConnection connection;
  connection.AddLayer(CLSID_nwCHttpClientExLayer, 0);
  auto* layer = static_cast<tvIHttpClientExLayer*>(connection.GetTopLayer());
  Listener listener;
  // The last input byte sets how much of each offer the listener takes; empty input takes nothing.
  listener.share = n ? data[n - 1] : 0;
  layer->SetListener(&listener, nullptr);
  if (layer->Open("http://h/f") != NW_OK) abort();
  layer->SendGET();
  connection.Connected();
  const std::string bytes(reinterpret_cast<const char*>(data), n);
  connection.Receive(bytes.substr(0, split));
  // The length is read after the first piece, when the head may already be parsed; a length of 0
  // leaves the limit check off.
  uint64_t length = 0;
  layer->GetContentLength(&length);
  listener.limit = length;
  connection.Receive(bytes.substr(split));
  connection.Receive("");
  connection.Close();
  if (!listener.closed) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Installs the resolver once per process, before any layer opens.
  static bool ready = [] {
    nwCHostResolveCache::SetResolverForTesting(&AnswerLoopback);
    return true;
  }();
  (void)ready;
  if (size > kHttpMaxHeadBytes + 1024) return 0;
  const uint32_t n = static_cast<uint32_t>(size);
  uint32_t from = 0;
  // The split lies in [0, n], e.g. n = 10 and data[0] = 25 give 25 % 11 = 3.
  uint32_t split = n ? data[0] % (n + 1) : 0;
  // The search runs first over only the first piece and, if it finds no end (0), resumes over the
  // whole input with the same `from` state.
  uint32_t end = nwHttpFindHeaderEnd(data, split, &from);
  if (end == 0) end = nwHttpFindHeaderEnd(data, n, &from);
  uint32_t fresh = 0;
  if (end != nwHttpFindHeaderEnd(data, n, &fresh)) abort();  // resuming must find the same end
  if (end > n) abort();
  nwCHttpResponse response;
  // Parses the found head, or the whole input when no end was found.
  response.Parse(data, end ? end : n);
  (void)response.GetStatusCode();
  (void)response.GetContentLength();
  (void)response.HasTransferCoding();
  (void)response.FindResponseHeader("Location:");
  DriveLayer(data, n, split);
  return 0;
}
