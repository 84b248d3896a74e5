#include "plain/platform_session.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "connection/qos.h"
#include "connection/qos_context.h"
#include "core/service_log.h"
#include "http/http_client_layer.h"
#include "http/http_connection_drop.h"
#include "plain/plain_util.h"
#include "sync/mutex.h"
#include "url/uri_codec.h"
#include "util/string.h"

#include "dllib.h"

namespace {

bool ReadNumber(std::string_view text, uint64_t* out) {
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, *out);
  return error == std::errc() && at == end;
}

// A 206 is the file only when its Content-Range ("bytes first-last/total", the total possibly
// "*") starts at byte 0, is as long as its body, runs to the end of a total it gives, and, when
// both are known, names a resource of the file's length: a cache or server that answers with
// another part would otherwise be finished as the file.
bool RangeStartsTheFile(std::string_view range, uint64_t body_length, int64_t expected) {
  constexpr std::string_view kBlanks = " \t";
  const size_t from = range.find_first_not_of(kBlanks);
  if (from == std::string_view::npos) return false;
  range = range.substr(from, range.find_last_not_of(kBlanks) + 1 - from);
  const size_t unit = range.find(' ');
  const size_t dash = range.find('-');
  const size_t slash = range.find('/');
  if (unit == std::string_view::npos || dash == std::string_view::npos || slash == std::string_view::npos ||
      !(unit < dash && dash < slash)) {
    return false;
  }
  uint64_t first = 0;
  uint64_t last = 0;
  // A last byte of UINT64_MAX plus one would wrap to an empty body.
  if (!tvEqualsIgnoreAsciiCase(std::string(range.substr(0, unit)).c_str(), "bytes") ||
      !ReadNumber(range.substr(unit + 1, dash - unit - 1), &first) ||
      !ReadNumber(range.substr(dash + 1, slash - dash - 1), &last) || first != 0 || last == UINT64_MAX ||
      last + 1 != body_length) {
    return false;
  }
  const std::string_view total_text = range.substr(slash + 1);
  if (total_text == "*") return true;
  uint64_t total = 0;
  // A total of 0 would need the last byte refused above.
  if (!ReadNumber(total_text, &total) || last != total - 1) return false;
  return expected < 0 || total == static_cast<uint64_t>(expected);
}

}  // namespace

CPlatformSession::CPlatformSession() = default;

CPlatformSession::~CPlatformSession() {
  *alive_ = false;
  DropConnection(true);
  CloseFile();
}

void CPlatformSession::SetListener(IPlatFormSessionEventListener* listener, void* user) {
  listener_ = listener;
  user_ = user;
}

void CPlatformSession::Start(const std::vector<PlatformEntrySource>& entries) {
  for (const PlatformEntrySource& e : entries) {
    if (e.url_list.empty() || e.folder.empty()) continue;
    auto copy = std::make_unique<PlatformFileCopy>();
    copy->index = e.index;
    copy->expected = e.size;
    copy->url_list = e.url_list;
    copy->folder = e.folder;
    copy->name = e.name;
    CopyJobName(copy->job_name, sizeof(copy->job_name), e.job_name);
    files_.push_back(std::move(copy));
  }
  if (files_.empty()) return;
  file_index_ = 0;
  current_ = files_[0].get();
  TakeUrlList(current_->url_list);
  Request(false);
}

void CPlatformSession::TakeUrlList(const std::string& list) {
  alternatives_ = SplitUrlList(list);
  url_index_ = 0;
  redirects_ = 0;
  // A list of separators only has nothing to fetch; the list itself names it in the give-up
  // report, never the address of the file before.
  current_url_ = alternatives_.empty() ? list : alternatives_[0];
}

void CPlatformSession::Request(bool reset_tries) {
  const uint32_t limit = high_speed_ != 0 ? kHighSpeedBytesPerPeriod : kNormalBytesPerPeriod;
  if (reset_tries) tries_ = 0;
  if (current_->name.empty()) {
    // Nothing to write into: the file cannot be opened, and the job must end with its list.
    LogFormat("[HiveFetchLib] WriteFileOpen Failed : %s", current_->url_list.c_str());
    if (listener_) listener_->OnError(user_, current_->url_list.c_str());
    return;
  }
  if (alternatives_.empty()) {
    LogFormat("[HiveFetchLib] TryMax Over : %s", current_url_.c_str());
    if (listener_) listener_->OnError(user_, current_url_.c_str());
    return;
  }
  const std::shared_ptr<bool> alive = alive_;
  const bool opened = OpenCurrentFile();
  if (!*alive) return;
  if (!opened) {
    LogFormat("[HiveFetchLib] WriteFileOpen Failed : %s", current_url_.c_str());
    if (listener_) listener_->OnError(user_, current_url_.c_str());
    return;
  }
  char range[32];
  std::snprintf(range, sizeof(range), "bytes=%lld-", static_cast<long long>(current_->length_at_opening));
  if (connection_) return;

  tvSmartPtr connection;
  connection.CreateInstance(CLSID_cpCQoSContext);
  auto* q = connection.As<tvIQoSContext>();
  if (q == nullptr) return;
  cpCMutexLock lock(GlobalLock());
  connection_ = connection;
  q->Open(kQoSActionOwn, kQoSEventConnectFailed | kQoSEventIdleTimeout, nullptr);
  uint32_t value = kConnectTimeoutSeconds;
  q->SetOption(kQoSOptionConnectTimeout, &value);
  value = kIdleTimeoutPeriods;
  q->SetOption(kQoSOptionIdleTimeout, &value);
  q->AddLayer(CLSID_nwCHttpClientExLayer, 0);
  q->SetAction(kQoSActionOwnReceiveOnly);
  q->SetActionParam(kQoSDirectionReceive, &limit);
  auto* layer = static_cast<tvIHttpClientExLayer*>(q->GetTopLayer());
  layer->SetListener(this, nullptr);
  layer->Open(current_url_.c_str());
  layer->SetHeader("Range", range);
  layer->SendGET();
  ++tries_;
}

bool CPlatformSession::OpenCurrentFile() {
  std::string folder = current_->folder;
  if (folder.back() != '/') folder += '/';
  // A folder that cannot be made shows as a file that cannot be created.
  platform::CreateFolders(folder);
  const std::string path = folder + current_->name;
  platform::UniqueFd fd;
  errno = 0;
  platform::UniqueFd dir = platform::OpenDirectory(folder);
  if (dir.valid()) fd = platform::CreateFileIn(dir.get(), current_->name);
  if (!fd.valid()) {
    const int error = errno != 0 ? errno : EACCES;
    LogFormat("[HiveFetchLib] CreateFile Failed(%d) : %s", error, path.c_str());
    return false;
  }
  CloseFile();
  file_ = std::move(fd);
  path_ = path;
  // Opening empties the file, so what an earlier try put into it leaves the job's count.
  job_done_ -= static_cast<int64_t>(current_->counted);
  current_->counted = 0;
  current_->length_at_opening = 0;
  if (listener_) listener_->OnFileOpened(path_.c_str(), user_);
  return true;
}

bool CPlatformSession::CloseFile() {
  path_.clear();
  if (!file_.valid()) return true;
  return file_.Close();
}

void CPlatformSession::DropConnection(bool close) {
  nwDropHttpConnection(connection_, close);
}

void CPlatformSession::OnConnected(void*) {}

void CPlatformSession::OnResponseHeader(void*) {
  if (!connection_ || current_ == nullptr) return;
  auto* layer = static_cast<tvIHttpClientExLayer*>(connection_.As<tvIQoSContext>()->GetTopLayer());
  uint32_t status = 0;
  uint64_t length = 0;
  layer->GetStatusCode(&status);
  layer->GetContentLength(&length);
  switch (status) {
    case kHttpStatusPartial: {
      tvCString range;
      const bool taken = layer->GetHeader("Content-Range:", &range) == NW_OK;
      if (!taken || !RangeStartsTheFile(range.GetBuffer(), length, current_->expected)) break;
      current_->size = length;
      return;
    }
    case kHttpStatusOk:
      current_->size = length;
      return;
    case kHttpStatusFound:
    case kHttpStatusSeeOther: {
      // A server that keeps redirecting would otherwise be asked forever: past the limit a
      // redirect is a failed try like any other answer.
      if (redirects_ >= kMaxRedirects) break;
      tvCString location;
      const bool taken = layer->GetHeader("Location:", &location) == NW_OK && !location.IsEmpty();
      if (taken) {
        tvCString ansi;
        utUtf8ToAnsi(location, ansi);
        current_url_ = ansi.GetBuffer();
        tries_ = 0;
        ++redirects_;
      }
      DropConnection(true);
      CloseFile();
      if (taken) {
        Request(true);
        return;
      }
      LogFormat("[HiveFetchLib] eNWHSC_HTTP_SEEOTHER  : %s", current_url_.c_str());
      if (listener_) listener_->OnError(user_, current_url_.c_str());
      return;
    }
    case kHttpStatusRangeNotSatisfiable:
      FinishFile();
      return;
    default:
      break;
  }
  // The close comes back as OnClosed, which counts the try.
  connection_.As<tvIQoSContext>()->Close();
}

int32_t CPlatformSession::OnReceiveData(void*, const uint8_t* data, uint32_t length) {
  if (file_.valid() && length > 0) {
    // A body that runs past the file's known length is not the file: nothing beyond that length
    // is written, and the try ends at once rather than when a broken or hostile server stops
    // (which may be after the disk is full).
    const bool overrun = current_->expected >= 0 &&
                         current_->counted + length > static_cast<uint64_t>(current_->expected);
    const uint32_t take =
        overrun ? static_cast<uint32_t>(static_cast<uint64_t>(current_->expected) - current_->counted) : length;
    size_t written = 0;
    const bool whole = take == 0 || platform::WriteAll(file_.get(), data, take, &written);
    // What a failed write put into the file before it failed is in the file: it is counted, so
    // the agent report names the file with what it holds.
    job_done_ += static_cast<int64_t>(written);
    current_->received += written;
    current_->counted += written;
    if (!whole) {
      // The file would end short of its length and still be counted finished: stop here; the
      // application stops the job on this error.
      StopFetching();
      if (listener_) listener_->OnErrorCode(user_, DL_ERROR_DISK_FULL, current_url_.c_str());
      return static_cast<int32_t>(length);
    }
    if (overrun) {
      StopFetching();
      TryAgain();
      return static_cast<int32_t>(length);
    }
  }
  if (listener_) listener_->OnProgress(user_);
  return static_cast<int32_t>(length);
}

void CPlatformSession::OnReceiveComplete(void*) {
  if (current_ != nullptr) FinishFile();
}

void CPlatformSession::OnSendReady(void*) {}

void CPlatformSession::FinishFile() {
  PlatformFileCopy* done = current_;
  // Whatever the server announced, a file whose length is known and that holds another number of
  // bytes did not arrive whole (a short Content-Length, a 416 for a file that is not empty).
  if (done->expected >= 0 && done->counted != static_cast<uint64_t>(done->expected)) {
    StopFetching();
    TryAgain();
    return;
  }
  const bool closed = CloseFile();
  DropConnection(true);
  if (!closed) {
    // A late write error shows only at the close: the file is not whole.
    if (listener_) listener_->OnErrorCode(user_, DL_ERROR_DISK_FULL, current_url_.c_str());
    return;
  }
  ++file_index_;
  current_ = file_index_ < files_.size() ? files_[file_index_].get() : nullptr;
  if (current_ != nullptr) TakeUrlList(current_->url_list);
  const std::shared_ptr<bool> alive = alive_;
  if (listener_) listener_->OnFileDone(user_, done);
  if (!*alive) return;
  if (current_ != nullptr) {
    Request(true);
  } else if (listener_) {
    listener_->OnAllDone(user_);
  }
}

void CPlatformSession::StopFetching() {
  DropConnection(true);
  CloseFile();
}

void CPlatformSession::OnClosed(void*) {
  DropConnection(false);
  CloseFile();
  if (current_ == nullptr) return;
  TryAgain();
}

void CPlatformSession::TryAgain() {
  bool gave_up = false;
  if (tries_ >= kMaxTries) {
    tries_ = 0;
    ++url_index_;
    redirects_ = 0;
    if (url_index_ < alternatives_.size()) {
      current_url_ = alternatives_[url_index_];
    } else {
      gave_up = true;
    }
  }
  if (!gave_up) {
    Request(false);
    return;
  }
  LogFormat("[HiveFetchLib] TryMax Over : %s", current_url_.c_str());
  if (listener_) listener_->OnError(user_, current_url_.c_str());
}

void CPlatformSession::OnConnectFailed(void*) {
  // OnClosed follows from inside the close and decides about the next try.
  if (connection_) connection_.As<tvIQoSContext>()->Close();
}

void CPlatformSession::OnTimeout(void*) {
  if (connection_) connection_.As<tvIQoSContext>()->Close();
}

void CPlatformSession::OnHostUnreachable(void*) {}
