#pragma once
// The TLS adapter: a thin set of functions over OpenSSL that owns the library's start and end,
// the memory BIO method ("tovrel BIO") through which OpenSSL's encrypted bytes reach the layer
// stack instead of a socket, the shared trust store, and one COpenSSLSession per connection.

#include <cstdint>

#include "object/result_codes.h"

class COpenSSLSession;

struct cpSslCallbacks {
  void* user = nullptr;
  // Bytes OpenSSL wants sent, in the order it produced them.
  void (*SendEncrypted)(const uint8_t* data, uint32_t length, void* user) = nullptr;
  // The handshake finished and the server's chain and host name verified.
  void (*HandshakeDone)(void* user) = nullptr;
  // One decrypted record's bytes.
  void (*DecryptedData)(const uint8_t* data, uint32_t length, void* user) = nullptr;
};

// Library start and end. Initialising again after a clean-up is allowed.
tvResult cpSslInitialize();
tvResult cpSslCleanup();

// Adds one PEM certificate as an extra trust anchor next to the system's (tests use it for a
// test CA). CP_FAIL for a null argument or a text that holds no certificate.
tvResult cpSslAddCertificate(const char* name, const char* pem);

// The folder of hashed CA certificates used as the system trust store: $SSL_CERT_DIR, else
// OpenSSL's default (/usr/lib/ssl/certs, i.e. /etc/ssl/certs on Debian). Certificates are read
// from it when a chain needs them, never the whole bundle per connection.
const char* cpSslTrustFolder();

// CP_FAIL for a host that IsAcceptableHost refuses: an empty one would switch the check off.
tvResult cpSslCreate(COpenSSLSession** out, const cpSslCallbacks& callbacks, const char* host);
tvResult cpSslStartHandshake(COpenSSLSession* session);
tvResult cpSslHandshake(COpenSSLSession* session, const uint8_t* data, uint32_t length, uint32_t* taken);
tvResult cpSslRead(COpenSSLSession* session, const uint8_t* data, uint32_t length, uint32_t* taken);
tvResult cpSslWrite(COpenSSLSession* session, const uint8_t* data, uint32_t length);
tvResult cpSslDestroy(COpenSSLSession* session);

// Decrypted data is passed up one record at a time, in pieces of at most this size.
inline constexpr uint32_t kSslReadBufferSize = 24576;
