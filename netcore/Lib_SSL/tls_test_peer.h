#pragma once
// Test-only: certificates made in memory and a TLS server over memory BIOs, so the client
// session can be driven byte by byte in one thread without sockets.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

namespace tls_test {

struct KeyAndCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  KeyAndCert() = default;
  KeyAndCert(const KeyAndCert&) = delete;
  KeyAndCert& operator=(const KeyAndCert&) = delete;
  ~KeyAndCert();
  std::string CertPem() const;
};

// A self-signed CA.
void MakeCa(const char* common_name, KeyAndCert* out);
// A server certificate signed by the CA. `san` is an OpenSSL subjectAltName text such as
// "DNS:localhost,IP:127.0.0.1"; validity runs from now + not_before_s to now + not_after_s.
void MakeServerCert(const KeyAndCert& ca, const char* san, long not_before_s, long not_after_s, KeyAndCert* out);

// A TLS server on memory BIOs: bytes from the client go in with Feed, bytes for the client come
// out of TakeOutput.
class MemoryTlsServer {
 public:
  MemoryTlsServer(const KeyAndCert& server, const KeyAndCert& ca);
  ~MemoryTlsServer();
  MemoryTlsServer(const MemoryTlsServer&) = delete;
  MemoryTlsServer& operator=(const MemoryTlsServer&) = delete;

  void Feed(const uint8_t* data, size_t length);
  // Runs the handshake and reads what arrived; returns the plaintext received so far.
  void Pump();
  std::vector<uint8_t> TakeOutput();
  // Encrypts one record of the bytes (SSL_write of them whole).
  void Write(const std::string& text);

  bool handshake_done() const { return handshake_done_; }
  bool failed() const { return failed_; }
  const std::string& received() const { return received_; }
  const std::string& server_name() const { return server_name_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool handshake_done_ = false;
  bool failed_ = false;
  std::string received_;
  std::string server_name_;
};

// Moves bytes both ways until neither side has anything more to say: `take` gives what the client
// has sent since the last call, `deliver` hands the server's bytes to the client.
void ExchangeUntilQuiet(MemoryTlsServer& server, const std::function<std::string()>& take,
                        const std::function<void(const std::string&)>& deliver);

}  // namespace tls_test
