#pragma once
// The TLS layer: sits next to the socket under a protocol layer. Encrypted bytes that OpenSSL
// writes go down as ordinary sends; received bytes are handed to OpenSSL from memory and the
// decrypted bytes go up. The layers above hear "connected" as soon as the handshake starts; what
// they send meanwhile waits here until the server has been verified.

#include <cstdint>
#include <deque>
#include <vector>

#include "Lib_SSL/openssl_session.h"
#include "layer/application_stack.h"

class tvISecureSocketClientLayer : public tvIUnknown {};

class nwCSecureSocketClientLayer : public nwCApplicationStack, public tvISecureSocketClientLayer {
 public:
  nwCSecureSocketClientLayer();
  ~nwCSecureSocketClientLayer() override;

  tvResult AddRef() override { return nwCApplicationStack::AddRef(); }
  tvResult Release() override { return nwCApplicationStack::Release(); }
  tvResult QueryInterface(uint32_t iid, void** out) override { return nwCApplicationStack::QueryInterface(iid, out); }

  void Send(const nwDataRef* data) override;
  bool OnConnected() override;
  bool OnHostUnreachable() override { return true; }
  void OnClosed() override;
  bool OnConnectFailed() override { return true; }
  bool OnSendDrained() override;
  bool OnIdleTimeout() override { return true; }
  bool OnConnectionEvent64() override { return true; }
  virtual void RegisterMessageHandlers();

  bool handshake_done() const { return handshake_done_ != 0; }
  bool has_session() const { return session_ != nullptr; }
  size_t queued_sends() const { return queued_.size(); }

 private:
  static int32_t StreamThunk(const uint8_t* data, uint32_t length, void* user);
  static void SendEncryptedThunk(const uint8_t* data, uint32_t length, void* user);
  static void HandshakeDoneThunk(void* user);
  static void DecryptedDataThunk(const uint8_t* data, uint32_t length, void* user);

  int32_t OnStream(const uint8_t* data, uint32_t length);
  void OnHandshakeDone();
  void OnDecryptedData(const uint8_t* data, uint32_t length);
  void WriteInSessionCall(const uint8_t* data, uint32_t length);
  void BeginSessionCall() { ++session_depth_; }
  void EndSessionCall();
  void DestroySession();

  COpenSSLSession* session_ = nullptr;
  uint8_t handshake_done_ = 0;
  std::deque<std::vector<uint8_t>> queued_;
  std::vector<uint8_t> kept_;  // decrypted bytes the layer above has not consumed yet
  // A depth, not a flag: calls into the session nest (a handshake that completes flushes the
  // queued sends from inside itself), and the session may only go once the outermost returns.
  uint32_t session_depth_ = 0;
  uint8_t session_end_deferred_ = 0;
};
