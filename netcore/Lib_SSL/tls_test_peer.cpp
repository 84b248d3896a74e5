/*
 * Builds throwaway P-256 certificates and a server-role TLS endpoint whose input and output are
 * memory buffers, so a client can be driven in one thread. Any setup step that fails prints
 * OpenSSL's error queue and aborts the process. ExchangeUntilQuiet pairs with a client's send and
 * receive hooks: each round it feeds the client's bytes in, pumps the server, and delivers its
 * reply.
 */
#include "Lib_SSL/tls_test_peer.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace tls_test {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    std::fprintf(stderr, "tls_test: %s failed\n", what);
    std::abort();
  }
}

// The context names issuer and subject so that extensions such as a "hash" key identifier can be
// worked out from the certificates. The added extension is freed here because X509_add_ext stores
// its own copy.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void Make(const char* cn, const KeyAndCert* issuer, const char* san, bool is_ca, long not_before_s, long not_after_s,
          KeyAndCert* out) {
  // A counter shared by every call, so certificates made in one run get distinct serial numbers.
  static long serial = 1;
  out->key = EVP_EC_gen("P-256");
  Check(out->key != nullptr, "key");
  out->cert = X509_new();
  // The value 2 selects X.509 v3, the version that carries extensions.
  X509_set_version(out->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out->cert), serial++);
  // The offsets are seconds from now; for MakeCa, -3600 and 86400 give a span from an hour ago to
  // a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(out->cert), not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(out->cert), not_after_s);
  X509_set_pubkey(out->cert, out->key);
  X509_NAME* name = X509_get_subject_name(out->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject and it is
  // signed with its own key.
  X509* issuer_cert = issuer ? issuer->cert : out->cert;
  X509_set_issuer_name(out->cert, X509_get_subject_name(issuer_cert));
  if (is_ca) {
    AddExtension(out->cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(out->cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(out->cert, issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(out->cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
    AddExtension(out->cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExtension(out->cert, issuer_cert, NID_subject_alt_name, san);
  }
  Check(X509_sign(out->cert, issuer ? issuer->key : out->key, EVP_sha256()) > 0, "sign");
}

// Records the host name the client sent in its hello, or empty if it sent none, and never rejects
// the handshake.
int ServerNameCallback(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  *static_cast<std::string*>(arg) = name ? name : "";
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

KeyAndCert::~KeyAndCert() {
  EVP_PKEY_free(key);
  X509_free(cert);
}

// The text is copied into the string before the BIO is freed, because the data pointer points into
// the BIO's own buffer.
std::string KeyAndCert::CertPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

void MakeCa(const char* common_name, KeyAndCert* out) { Make(common_name, nullptr, nullptr, true, -3600, 86400, out); }

void MakeServerCert(const KeyAndCert& ca, const char* san, long not_before_s, long not_after_s, KeyAndCert* out) {
  Make("test server", &ca, san, false, not_before_s, not_after_s, out);
}

MemoryTlsServer::MemoryTlsServer(const KeyAndCert& server, const KeyAndCert& ca) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  Check(ctx_ != nullptr, "server context");
  Check(SSL_CTX_use_certificate(ctx_, server.cert) == 1, "server certificate");
  // The CA is sent along with the leaf certificate as its chain.
  Check(SSL_CTX_add1_chain_cert(ctx_, ca.cert) == 1, "chain");
  Check(SSL_CTX_use_PrivateKey(ctx_, server.key) == 1, "server key");
  SSL_CTX_set_tlsext_servername_callback(ctx_, ServerNameCallback);
  // The callback writes through a pointer to this member, so the server object must stay where it
  // is, which is why copying is deleted.
  SSL_CTX_set_tlsext_servername_arg(ctx_, &server_name_);
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // From here both BIOs belong to ssl_ and are freed by SSL_free in the destructor.
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_accept_state(ssl_);
}

MemoryTlsServer::~MemoryTlsServer() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

void MemoryTlsServer::Feed(const uint8_t* data, size_t length) { BIO_write(in_, data, static_cast<int>(length)); }

void MemoryTlsServer::Pump() {
  // Failure is sticky: once a handshake error is seen, later pumps do nothing.
  if (failed_) return;
  if (!handshake_done_) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      handshake_done_ = true;
    } else {
      int e = SSL_get_error(ssl_, r);
      // WANT_READ only means more client bytes are needed; any other error ends the server.
      if (e != SSL_ERROR_WANT_READ) failed_ = true;
      // The error queue is emptied so stale entries cannot skew a later SSL_get_error.
      ERR_clear_error();
      return;
    }
  }
  char buffer[4096];
  while (true) {
    // Reads until OpenSSL has no more decrypted bytes, in chunks of up to 4096, appending all of
    // them.
    int r = SSL_read(ssl_, buffer, sizeof(buffer));
    if (r <= 0) {
      ERR_clear_error();
      break;
    }
    received_.append(buffer, static_cast<size_t>(r));
  }
}

std::vector<uint8_t> MemoryTlsServer::TakeOutput() {
  std::vector<uint8_t> out;
  char buffer[4096];
  int r;
  while ((r = BIO_read(out_, buffer, sizeof(buffer))) > 0) out.insert(out.end(), buffer, buffer + r);
  return out;
}

void MemoryTlsServer::Write(const std::string& text) {
  Check(SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size()), "server write");
}

void ExchangeUntilQuiet(MemoryTlsServer& server, const std::function<std::string()>& take,
                        const std::function<void(const std::string&)>& deliver) {
  // At most ten rounds, so two sides that never go quiet cannot loop forever.
  for (int i = 0; i < 10; ++i) {
    std::string out = take();
    server.Feed(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    server.Pump();
    std::vector<uint8_t> in = server.TakeOutput();
    // Quiet means the client sent nothing and the server answered nothing in the same round.
    if (out.empty() && in.empty()) return;
    if (!in.empty()) deliver(std::string(in.begin(), in.end()));
  }
}

}  // namespace tls_test
