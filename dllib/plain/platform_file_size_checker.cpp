/*
 * Probes the length of each file whose size is unknown, then totals those lengths with the sizes
 * given up front. The checker copies each unsized entry and runs at most kMaxProbes sessions at a
 * time. Each session gets its own pointer as the listener's user value, so OnChecked can find it
 * and erase it. Each finished probe launches the next one, and once done_ reaches the number of
 * copies, Complete merges probed and given sizes by entry index. A session walks its entry's
 * address list with up to kMaxTries GETs per address, redirects included, reads only the response
 * head and judges the length against the disk's free space.
 */
#include "plain/platform_file_size_checker.h"

#include "core/disk_utils.h"
#include "connection/qos_context.h"
#include "http/http_client_layer.h"
#include "http/http_connection_drop.h"
#include "plain/plain_util.h"
#include "sync/mutex.h"
#include "url/uri_codec.h"

#include "dllib.h"

// Drops any connection still open, closing it, whenever the probe is deleted, including when the
// checker deletes it from inside OnChecked or along with the checker.
CPlatformFileSizeCheckSession::~CPlatformFileSizeCheckSession() { DropConnection(true); }

void CPlatformFileSizeCheckSession::SetListener(IPlatformFileSizeCheckSessionEventListener* listener, void* user) {
  listener_ = listener;
  user_ = user;
}

// With no alternatives the current address is empty; Request still makes its three tries against
// it and then fails, because index 1 is past an empty list.
void CPlatformFileSizeCheckSession::Start(PlatformEntryCopy* copy) {
  copy_ = copy;
  alternatives_ = SplitUrlList(copy->url_list);
  url_index_ = 0;
  current_url_ = alternatives_.empty() ? std::string() : alternatives_[0];
  Request();
}

// Makes one try. When the current address has used its kMaxTries, it moves to the next address
// with a fresh count and no redirect, and fails once the list runs out. Example with the list a|b,
// where a redirects a→a1→a2→a3: a, a1 and a2 use a's three tries, so a3 is never asked and this
// call starts b at try one.
void CPlatformFileSizeCheckSession::Request() {
  if (tries_ >= kMaxTries) {
    tries_ = 0;
    ++url_index_;
    if (url_index_ >= alternatives_.size()) {
      Fail(DL_ERROR_JOB_FAILED);
      return;
    }
    current_url_ = alternatives_[url_index_];
    redirect_url_.clear();
  }
  // One request per probe: while a connection is held nothing new opens and no try is counted.
  if (connection_) return;

  tvSmartPtr connection;
  connection.CreateInstance(CLSID_cpCQoSContext);
  auto* q = connection.As<tvIQoSContext>();
  if (q == nullptr) return;
  // A pending redirect replaces the address until the try limit moves to the next address and
  // clears it.
  const std::string& address = redirect_url_.empty() ? current_url_ : redirect_url_;
  // The lock is held from storing the connection through sending the GET.
  cpCMutexLock lock(GlobalLock());
  connection_ = connection;
  q->Open(kQoSActionHigh, kQoSEventConnectFailed | kQoSEventIdleTimeout, nullptr);
  uint32_t value = kConnectTimeoutSeconds;
  q->SetOption(kQoSOptionConnectTimeout, &value);
  value = kIdleTimeoutPeriods;
  q->SetOption(kQoSOptionIdleTimeout, &value);
  q->AddLayer(CLSID_nwCHttpClientExLayer, 0);
  auto* layer = static_cast<tvIHttpClientExLayer*>(q->GetTopLayer());
  layer->SetListener(this, nullptr);
  // An address the layer cannot open makes no attempt: the idle time-out ends the try.
  layer->Open(address.c_str());
  layer->SendGET();
  ++tries_;
}

void CPlatformFileSizeCheckSession::DropConnection(bool close) {
  nwDropHttpConnection(connection_, close);
}

// The text is the whole address list, not the address that failed, cut to kMaxErrorText
// characters.
void CPlatformFileSizeCheckSession::Fail(uint32_t code) {
  // The probe may be deleted inside the call: the text lives on this frame.
  const std::string text = copy_->url_list.substr(0, kMaxErrorText);
  if (listener_) listener_->OnError(user_, code, text.c_str());
}

void CPlatformFileSizeCheckSession::OnConnected(void*) {}

void CPlatformFileSizeCheckSession::OnResponseHeader(void*) {
  if (!connection_) return;
  auto* layer = static_cast<tvIHttpClientExLayer*>(connection_.As<tvIQoSContext>()->GetTopLayer());
  uint32_t status = 0;
  uint64_t length = 0;
  tvCString location;
  layer->GetStatusCode(&status);
  layer->GetContentLength(&length);
  layer->GetHeader("Location:", &location);
  // Only the head is wanted: the body is never read, whatever the status.
  DropConnection(true);
  // A 200 passes only with a positive length strictly below the free space. With 100 bytes free,
  // 99 succeeds, 100 fails as a job failure and 101 as a full disk.
  if (status == kHttpStatusOk) {
    // A length above INT64_MAX becomes negative here and so ends as a job failure.
    const int64_t content_length = static_cast<int64_t>(length);
    uint64_t free_bytes = 0;  // a disk that cannot be asked has no room
    GetDriveFreeBytes(copy_->folder.c_str(), &free_bytes);
    if (content_length > 0 && free_bytes > static_cast<uint64_t>(content_length)) {
      copy_->size = content_length;
      if (listener_) listener_->OnChecked(user_);
      return;
    }
    // Zero, missing or equal-to-free lengths are job failures; only a positive length larger than
    // the free space is a full disk, so free 0 with length 1 is a full disk.
    Fail(content_length > 0 && free_bytes < static_cast<uint64_t>(content_length) ? DL_ERROR_DISK_FULL : DL_ERROR_JOB_FAILED);
    return;
  }
  // Only 302 and 303 are followed; any other status, 404 or 403 included, fails at once without
  // trying the remaining addresses.
  if (status == kHttpStatusFound || status == kHttpStatusSeeOther) {
    // A redirect uses one of the current address's three tries.
    tvCString ansi;
    // An empty Location leaves redirect_url_ empty, so the next try goes to the current address
    // again.
    if (!location.IsEmpty()) utUtf8ToAnsi(location, ansi);
    redirect_url_ = ansi.GetBuffer();
    Request();
    return;
  }
  Fail(DL_ERROR_JOB_FAILED);
}

// Any body bytes end the connection again, and all of them are reported as taken.
int32_t CPlatformFileSizeCheckSession::OnReceiveData(void*, const uint8_t*, uint32_t length) {
  DropConnection(true);
  return static_cast<int32_t>(length);
}

void CPlatformFileSizeCheckSession::OnReceiveComplete(void*) {}

void CPlatformFileSizeCheckSession::OnSendReady(void*) {}

void CPlatformFileSizeCheckSession::OnClosed(void*) {
  // Ended before a head arrived: a failed try.
  DropConnection(false);
  Request();
}

// Only closes the context; of these handlers, only OnClosed and the redirect path start another
// try.
void CPlatformFileSizeCheckSession::OnConnectFailed(void*) {
  if (connection_) connection_.As<tvIQoSContext>()->Close();
}

void CPlatformFileSizeCheckSession::OnTimeout(void*) {
  if (connection_) connection_.As<tvIQoSContext>()->Close();
}

void CPlatformFileSizeCheckSession::OnHostUnreachable(void*) {}

CPlatformFileSizeChecker::~CPlatformFileSizeChecker() {
  *alive_ = false;
  // Probes point into the copies: they go first.
  running_.clear();
}

void CPlatformFileSizeChecker::SetListener(ICheckerEventListener* listener, void* user) {
  listener_ = listener;
  user_ = user;
}

// Only size -1 is probed; any other size, 0 included, is taken as given, and a repeated index
// keeps the last size given for it.
void CPlatformFileSizeChecker::Start(const std::vector<PlatformEntrySource>& entries) {
  for (const PlatformEntrySource& e : entries) {
    if (e.size == -1) {
      auto copy = std::make_unique<PlatformEntryCopy>();
      copy->index = e.index;
      copy->url_list = e.url_list;
      copy->folder = e.folder;
      copy->name = e.name;
      copies_.push_back(std::move(copy));
    } else {
      given_sizes_[e.index] = e.size;
    }
  }
  if (copies_.empty()) {
    Complete();
    return;
  }
  LaunchProbes();
}

// The local copy of alive_ outlives the checker. A probe's Start can report an error whose
// listener deletes the checker, and the loop then returns before touching a member.
void CPlatformFileSizeChecker::LaunchProbes() {
  const std::shared_ptr<bool> alive = alive_;
  while (next_ < copies_.size()) {
    if (running_.size() >= kMaxProbes) break;
    auto probe = std::make_unique<CPlatformFileSizeCheckSession>();
    CPlatformFileSizeCheckSession* p = probe.get();
    // The probe is its own user value, the key OnChecked uses to find it in running_.
    p->SetListener(this, p);
    running_.push_back(std::move(probe));
    PlatformEntryCopy* copy = copies_[next_].get();
    ++next_;
    p->Start(copy);
    if (!*alive) return;
  }
  // Reached from Start and from each OnChecked; it completes only when every copy is checked, so a
  // call that launched nothing while probes still run does nothing.
  if (done_ == copies_.size()) Complete();
}

void CPlatformFileSizeChecker::OnChecked(void* user) {
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (it->get() == user) {
      running_.erase(it);  // deletes the probe inside its own call: it touches nothing after
      break;
    }
  }
  ++done_;
  LaunchProbes();
}

// Only forwards the code and text: the probe stays in running_ and done_ is unchanged. Ending the
// check is left to the listener, which here deletes the checker and every probe with it.
void CPlatformFileSizeChecker::OnError(void*, uint32_t code, const char* text) {
  if (listener_) listener_->OnCheckError(user_, code, text);
}

void CPlatformFileSizeChecker::Complete() {
  PlatformSizeCheckResult result;
  result.sizes = given_sizes_;
  // Probed sizes overwrite given ones on a shared index, and file_count counts distinct indexes.
  // Example: seven probed lengths 1000 to 1006 plus given 50 and 70 give a total of 7141 over nine
  // files.
  for (const auto& copy : copies_) result.sizes[copy->index] = copy->size;
  for (const auto& [index, size] : result.sizes) result.total += static_cast<uint64_t>(size);
  result.file_count = static_cast<uint32_t>(result.sizes.size());
  if (listener_) listener_->OnCheckComplete(user_, &result);
}
