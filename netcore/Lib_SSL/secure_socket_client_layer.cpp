/*
 * Puts a TLS client session between the byte stream below and the layer above. OnConnected creates
 * the session for the host from GetHostName and sends the client hello. Bytes from below arrive in
 * OnStream and go to the handshake or to reads; encrypted output leaves through SendRaw, and
 * decrypted bytes go up through PassUp, with whatever the layer above leaves kept in kept_. Sends
 * made before the handshake is verified wait in queued_ and are written in order once it is. A
 * close during a session call only sets session_end_deferred_, and EndSessionCall destroys the
 * session when the outermost call returns.
 */
#include "Lib_SSL/secure_socket_client_layer.h"

#include <utility>

nwCSecureSocketClientLayer::nwCSecureSocketClientLayer() { RegisterMessageHandlers(); }

nwCSecureSocketClientLayer::~nwCSecureSocketClientLayer() { DestroySession(); }

void nwCSecureSocketClientLayer::RegisterMessageHandlers() { RegisterStreamHandler(&StreamThunk, this); }

// session_ is cleared before the destroy, so a repeated call does nothing.
void nwCSecureSocketClientLayer::DestroySession() {
  if (session_ == nullptr) return;
  COpenSSLSession* session = session_;
  session_ = nullptr;
  cpSslDestroy(session);
}

// Pairs with BeginSessionCall; the last call to return runs a destroy that OnClosed put off.
void nwCSecureSocketClientLayer::EndSessionCall() {
  if (session_depth_ > 0) --session_depth_;
  if (session_depth_ == 0 && session_end_deferred_) {
    session_end_deferred_ = 0;
    DestroySession();
  }
}

void nwCSecureSocketClientLayer::WriteInSessionCall(const uint8_t* data, uint32_t length) {
  if (session_ == nullptr) return;
  BeginSessionCall();
  cpSslWrite(session_, data, length);
  EndSessionCall();
}

// A failed host lookup leaves host null, which cpSslCreate refuses, so the connection is closed.
bool nwCSecureSocketClientLayer::OnConnected() {
  const char* host = nullptr;
  if (tvFailed(GetHostName(&host))) host = nullptr;
  cpSslCallbacks callbacks;
  callbacks.user = this;
  callbacks.SendEncrypted = &SendEncryptedThunk;
  callbacks.HandshakeDone = &HandshakeDoneThunk;
  callbacks.DecryptedData = &DecryptedDataThunk;
  DestroySession();
  if (tvFailed(cpSslCreate(&session_, callbacks, host))) {
    Close();
    return false;
  }
  BeginSessionCall();
  tvResult r = cpSslStartHandshake(session_);
  EndSessionCall();
  // session_ may already be null if EndSessionCall ran a deferred destroy.
  if (tvFailed(r) || session_ == nullptr) {
    Close();
    return false;
  }
  return true;
}

void nwCSecureSocketClientLayer::Send(const nwDataRef* data) {
  if (data == nullptr || data->data == nullptr || data->length == 0) return;
  // Copied, because the bytes are written only after the handshake.
  if (!handshake_done_) {
    queued_.emplace_back(data->data, data->data + data->length);
    return;
  }
  WriteInSessionCall(data->data, data->length);
}

// Writes one queued buffer per drain and then returns false; returns true when there is nothing to
// write.
bool nwCSecureSocketClientLayer::OnSendDrained() {
  // Queued sends wait for a verified server: nothing leaves before the handshake is done.
  if (!handshake_done_ || queued_.empty()) return true;
  std::vector<uint8_t> first = std::move(queued_.front());
  queued_.pop_front();
  WriteInSessionCall(first.data(), static_cast<uint32_t>(first.size()));
  return false;
}

void nwCSecureSocketClientLayer::OnClosed() {
  if (session_depth_ > 0) {
    session_end_deferred_ = 1;
    return;
  }
  DestroySession();
}

int32_t nwCSecureSocketClientLayer::StreamThunk(const uint8_t* data, uint32_t length, void* user) {
  return static_cast<nwCSecureSocketClientLayer*>(user)->OnStream(data, length);
}

// Returns how many bytes the session took, so the layer below keeps the rest for the next call.
// Returns 0 after a failed call, once the connection is closed, and -1 with no session.
int32_t nwCSecureSocketClientLayer::OnStream(const uint8_t* data, uint32_t length) {
  if (session_ == nullptr) return -1;
  uint32_t taken = 0;
  BeginSessionCall();
  tvResult r = handshake_done_ ? cpSslRead(session_, data, length, &taken) : cpSslHandshake(session_, data, length, &taken);
  EndSessionCall();
  if (tvFailed(r)) {
    Close();
    return 0;
  }
  // Never reports more bytes than it was given.
  return static_cast<int32_t>(taken <= length ? taken : length);
}

void nwCSecureSocketClientLayer::SendEncryptedThunk(const uint8_t* data, uint32_t length, void* user) {
  static_cast<nwCSecureSocketClientLayer*>(user)->SendRaw(data, length);
}

void nwCSecureSocketClientLayer::HandshakeDoneThunk(void* user) {
  static_cast<nwCSecureSocketClientLayer*>(user)->OnHandshakeDone();
}

void nwCSecureSocketClientLayer::DecryptedDataThunk(const uint8_t* data, uint32_t length, void* user) {
  static_cast<nwCSecureSocketClientLayer*>(user)->OnDecryptedData(data, length);
}

void nwCSecureSocketClientLayer::OnHandshakeDone() {
  handshake_done_ = 1;
  // In queue order; a close in the middle (deferred while we are inside the session) ends it.
  while (!queued_.empty() && session_ != nullptr && !session_end_deferred_) {
    std::vector<uint8_t> first = std::move(queued_.front());
    queued_.pop_front();
    WriteInSessionCall(first.data(), static_cast<uint32_t>(first.size()));
  }
}

// Example: kept_ holds 10 bytes and a 20-byte record arrives, so 30 are offered; if PassUp takes
// 25, the last 5 become kept_. A negative answer, or one larger than the count offered, closes the
// connection.
void nwCSecureSocketClientLayer::OnDecryptedData(const uint8_t* data, uint32_t length) {
  if (session_ == nullptr || session_end_deferred_) return;
  // Kept bytes go first; without any, the record is offered straight from OpenSSL's buffer
  // (the layer above copies what it keeps).
  std::vector<uint8_t> offered;
  const uint8_t* bytes = data;
  uint32_t count = length;
  if (!kept_.empty()) {
    offered = std::move(kept_);
    offered.insert(offered.end(), data, data + length);
    bytes = offered.data();
    count = static_cast<uint32_t>(offered.size());
  }
  // A moved-from vector is valid but not surely empty; clear makes it empty.
  kept_.clear();
  int32_t r = PassUp(bytes, count);
  if (r < 0 || static_cast<uint32_t>(r) > count) {
    Close();
    return;
  }
  if (offered.empty()) {
    // Copied, because the session's read buffer is overwritten by the next read.
    kept_.assign(bytes + r, bytes + count);
    return;
  }
  // The kept block goes back with its capacity: a layer above that waits for a whole body would
  // otherwise cost a fresh copy of everything it holds for every record.
  offered.erase(offered.begin(), offered.begin() + r);
  kept_ = std::move(offered);
}
