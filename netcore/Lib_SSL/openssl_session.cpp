/*
 * Adapts OpenSSL to a transport it never touches: a custom BIO method hands every encrypted byte
 * OpenSSL writes to the session's SendEncrypted callback, and reads only the bytes a caller offers
 * for the length of one call. cpSslInitialize creates that method. cpSslCreate builds a verifying
 * client context and SSL object per host, trusting a store built once from the trust folder plus
 * the certificates added by cpSslAddCertificate. cpSslHandshake and cpSslRead offer received
 * bytes, run OpenSSL, then report how many it took. The globals behind g_mutex are shared by all
 * sessions, and cpSslCleanup may run while sessions still live.
 */
#include "Lib_SSL/openssl_session.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "url/url.h"

// One connection's state; the BIO callbacks reach it through the data pointer that cpSslCreate
// sets on both BIOs.
class COpenSSLSession {
 public:
  cpSslCallbacks callbacks;
  SSL* ssl = nullptr;
  SSL_CTX* ctx = nullptr;
  // The encrypted bytes being offered to OpenSSL; empty between calls.
  const uint8_t* input = nullptr;
  // The offered length and how much BioRead has copied out so far; input_taken never exceeds
  // input_length.
  uint32_t input_length = 0;
  uint32_t input_taken = 0;
  std::string host;
  // Filled by one SSL_read and handed to DecryptedData before the next call reuses it.
  uint8_t read_buffer[kSslReadBufferSize];
};

namespace {

// An added trust anchor; the list owns the X509 and cpSslCleanup frees it.
struct NamedCertificate {
  std::string name;
  X509* certificate;
};

// Everything below is guarded by g_mutex. The BIO method is counted: the library start holds
// one use and every live session one more, so a session destroyed after the clean-up (on
// another thread, or late) never finds its BIOs' method freed.
std::mutex g_mutex;
BIO_METHOD* g_bioMethod = nullptr;
uint32_t g_bioMethodUses = 0;
// Set by cpSslInitialize and cleared by cpSslCleanup; cpSslCreate refuses sessions while it is
// false.
bool g_initialized = false;
X509_STORE* g_trustStore = nullptr;  // shared by every session's context
std::vector<NamedCertificate> g_certificateList;

// Drops one use and frees the method on the last one; the zero check keeps an extra release from
// wrapping the count. The caller holds g_mutex.
void ReleaseBioMethodLocked() {
  if (g_bioMethodUses > 0 && --g_bioMethodUses == 0) {
    BIO_meth_free(g_bioMethod);
    g_bioMethod = nullptr;
  }
}

// Marks the BIO ready at once; there is no per-BIO state to allocate, since cpSslCreate sets the
// data pointer afterwards.
int BioCreate(BIO* bio) {
  BIO_set_shutdown(bio, 1);
  BIO_set_init(bio, 1);
  return 1;
}

// Nothing to free: the session named by the data pointer is owned elsewhere.
int BioDestroy(BIO*) { return 1; }

// Everything OpenSSL writes goes straight to SendEncrypted, so a write never blocks, and the full
// length is reported even when no callback is set.
int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  if (data == nullptr || length < 0) {
    ERR_raise(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
    return -1;
  }
  auto* session = static_cast<COpenSSLSession*>(BIO_get_data(bio));
  if (session != nullptr && session->callbacks.SendEncrypted != nullptr && length > 0) {
    session->callbacks.SendEncrypted(reinterpret_cast<const uint8_t*>(data), static_cast<uint32_t>(length),
                                     session->callbacks.user);
  }
  return length;
}

// Copies from the offered input, at most what OpenSSL asked for. Example: with 100 bytes offered
// and 40 taken, wanted 5 gives 5 and wanted 200 gives the remaining 60. With nothing left it
// returns -1 with the retry-read flags, which OpenSSL reports as SSL_ERROR_WANT_READ rather than
// end of stream.
int BioRead(BIO* bio, char* buffer, int wanted) {
  BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  auto* session = static_cast<COpenSSLSession*>(BIO_get_data(bio));
  if (session != nullptr && buffer != nullptr && wanted > 0 && session->input_taken < session->input_length) {
    uint32_t remaining = session->input_length - session->input_taken;
    uint32_t n = remaining < static_cast<uint32_t>(wanted) ? remaining : static_cast<uint32_t>(wanted);
    std::memcpy(buffer, session->input + session->input_taken, n);
    session->input_taken += n;
    return static_cast<int>(n);
  }
  BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  return -1;
}

int BioPuts(BIO* bio, const char* text) {
  return BioWrite(bio, text, text ? static_cast<int>(std::strlen(text)) : -1);
}

// Handles only the controls a source-sink BIO needs. A flush succeeds at once because BioWrite has
// already passed the bytes on, and unknown commands answer 0.
long BioCtrl(BIO* bio, int command, long number, void*) {
  switch (command) {
    case BIO_CTRL_RESET:
      return 0;
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(number));
      return 1;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

BIO_METHOD* CreateBioMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovrel BIO");
  if (method == nullptr) return nullptr;
  BIO_meth_set_write(method, BioWrite);
  BIO_meth_set_read(method, BioRead);
  BIO_meth_set_puts(method, BioPuts);
  BIO_meth_set_ctrl(method, BioCtrl);
  BIO_meth_set_create(method, BioCreate);
  BIO_meth_set_destroy(method, BioDestroy);
  return method;
}

// Built on the first cpSslCreate after each start and then shared. Certificates added before it
// exists are copied in here; later ones are added by cpSslAddCertificate directly. The caller
// holds g_mutex.
X509_STORE* CreateTrustStoreLocked() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // Looked up by subject hash when a chain needs it: no bundle is parsed per connection.
  X509_STORE_load_path(store, cpSslTrustFolder());
  for (const NamedCertificate& named : g_certificateList) X509_STORE_add_cert(store, named.certificate);
  ERR_clear_error();  // a missing folder only means fewer anchors
  return store;
}

// Accepts IPv4 and IPv6 text. A failed parse leaves an error on the queue, which is cleared so it
// cannot mislead a later SSL_get_error.
bool IsIpLiteral(const char* host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host);
  if (ip == nullptr) {
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// The bytes of the current input that OpenSSL took; the input is cleared.
uint32_t TakeInput(COpenSSLSession* session) {
  // Clearing matters: a later SSL_write that makes OpenSSL read finds no stale pointer into a
  // caller's buffer.
  uint32_t taken = session->input_taken;
  session->input = nullptr;
  session->input_length = 0;
  session->input_taken = 0;
  return taken;
}

// Points BioRead at the caller's bytes for the call that follows; a null pointer counts as zero
// length, whatever length says.
void Offer(COpenSSLSession* session, const uint8_t* data, uint32_t length) {
  session->input = data;
  session->input_length = data ? length : 0;
  session->input_taken = 0;
}

}  // namespace

// The OpenSSL start calls sit outside the lock and may repeat; OpenSSL runs each only once. A
// method kept alive by a session that outlived the last cleanup is reused: start (1 use), create
// (2), cleanup (1), then start again keeps the method and makes it 2.
tvResult cpSslInitialize() {
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  // A second start while started adds no use, so a single cleanup balances it.
  if (g_initialized) return CP_OK;
  if (g_bioMethod == nullptr) {
    g_bioMethod = CreateBioMethod();
    if (g_bioMethod == nullptr) return CP_FAIL;
  }
  ++g_bioMethodUses;
  g_initialized = true;
  return CP_OK;
}

tvResult cpSslCleanup() {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (NamedCertificate& named : g_certificateList) X509_free(named.certificate);
  g_certificateList.clear();
  // Live sessions keep their own reference to the store through their contexts.
  X509_STORE_free(g_trustStore);
  g_trustStore = nullptr;
  if (g_initialized) {
    g_initialized = false;
    ReleaseBioMethodLocked();
  }
  // OpenSSL itself is never cleaned up: the library may be initialised again in this process.
  return CP_OK;
}

// The PEM is read up to its terminating NUL, and only its first certificate is taken. The name is
// cut to 255 characters.
tvResult cpSslAddCertificate(const char* name, const char* pem) {
  if (name == nullptr || pem == nullptr) return CP_FAIL;
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (bio == nullptr) return CP_FAIL;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) {
    ERR_clear_error();
    return CP_FAIL;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_certificateList.push_back({std::string(name).substr(0, 255), certificate});
  // Without a store yet, the certificate is picked up from the list when CreateTrustStoreLocked
  // builds one.
  if (g_trustStore != nullptr) X509_STORE_add_cert(g_trustStore, certificate);
  ERR_clear_error();  // adding a certificate the store already holds is not a failure
  return CP_OK;
}

const char* cpSslTrustFolder() {
  const char* folder = std::getenv(X509_get_default_cert_dir_env());
  // An empty variable counts as unset.
  return folder != nullptr && folder[0] != '\0' ? folder : X509_get_default_cert_dir();
}

// On every failure *out stays null, and the half-built session goes to cpSslDestroy, which also
// returns the BIO method use taken below.
tvResult cpSslCreate(COpenSSLSession** out, const cpSslCallbacks& callbacks, const char* host) {
  if (out == nullptr) return CP_FAIL;
  *out = nullptr;
  if (!IsAcceptableHost(host)) return CP_FAIL;
  auto* session = new COpenSSLSession;
  session->callbacks = callbacks;
  session->host = host;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_initialized) {
      delete session;
      return CP_FAIL;
    }
    // A store that failed to build stays null and is tried again on the next create; this session
    // then fails.
    if (g_trustStore == nullptr) g_trustStore = CreateTrustStoreLocked();
    // Taken before anything can fail, because cpSslDestroy releases one use whatever state the
    // session reached.
    ++g_bioMethodUses;
    session->ctx = SSL_CTX_new(TLS_client_method());
    // set1 gives the context its own reference to the store.
    if (session->ctx != nullptr && g_trustStore != nullptr) SSL_CTX_set1_cert_store(session->ctx, g_trustStore);
  }
  bool ok = session->ctx != nullptr && g_trustStore != nullptr;
  if (ok) {
    // A chain that fails verification makes SSL_connect fail.
    SSL_CTX_set_verify(session->ctx, SSL_VERIFY_PEER, nullptr);
    session->ssl = SSL_new(session->ctx);
    ok = session->ssl != nullptr;
  }
  if (ok) {
    if (IsIpLiteral(host)) {
      // An address is checked against the certificate's IP entries and sent without SNI.
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session->ssl), host) == 1;
    } else {
      // A name gets both the certificate name check and SNI; partial wildcards such as local*.test
      // do not match.
      SSL_set_hostflags(session->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = SSL_set1_host(session->ssl, host) == 1 && SSL_set_tlsext_host_name(session->ssl, host) == 1;
    }
  }
  if (ok) {
    // SSL_set_bio takes ownership of both BIOs, so SSL_free releases them.
    BIO* read_bio = BIO_new(g_bioMethod);
    BIO* write_bio = BIO_new(g_bioMethod);
    if (read_bio == nullptr || write_bio == nullptr) {
      BIO_free(read_bio);
      BIO_free(write_bio);
      ok = false;
    } else {
      BIO_set_data(read_bio, session);
      BIO_set_data(write_bio, session);
      SSL_set_bio(session->ssl, read_bio, write_bio);
    }
  }
  if (!ok) {
    ERR_clear_error();
    cpSslDestroy(session);
    return CP_FAIL;
  }
  *out = session;
  return CP_OK;
}

// Sends the client hello: with no input offered, SSL_connect writes its first flight through
// BioWrite and stops at WANT_READ, which counts as success.
tvResult cpSslStartHandshake(COpenSSLSession* session) {
  if (session == nullptr || session->ssl == nullptr) return CP_FAIL;
  Offer(session, nullptr, 0);
  // A stale error left on this thread's queue by someone else would make SSL_get_error lie.
  ERR_clear_error();
  int r = SSL_connect(session->ssl);
  bool ok = r == 1 || SSL_get_error(session->ssl, r) == SSL_ERROR_WANT_READ;
  TakeInput(session);
  return ok ? CP_OK : CP_FAIL;
}

// Succeeds when the handshake still waits for bytes or has finished with a verified chain.
// HandshakeDone is called only in the second case, after the input pointer has been cleared.
tvResult cpSslHandshake(COpenSSLSession* session, const uint8_t* data, uint32_t length, uint32_t* taken) {
  if (taken) *taken = 0;
  if (session == nullptr || session->ssl == nullptr) return CP_FAIL;
  Offer(session, data, length);
  ERR_clear_error();
  int r = SSL_connect(session->ssl);
  bool ok = false;
  bool done = false;
  if (r == 1) {
    ok = done = SSL_get_verify_result(session->ssl) == X509_V_OK;
  } else {
    ok = SSL_get_error(session->ssl, r) == SSL_ERROR_WANT_READ;
  }
  uint32_t used = TakeInput(session);
  if (taken) *taken = used;
  // Errors from a failed call are cleared so they do not linger on this thread's queue.
  if (!ok) ERR_clear_error();
  if (done && session->callbacks.HandshakeDone) session->callbacks.HandshakeDone(session->callbacks.user);
  return ok ? CP_OK : CP_FAIL;
}

// One SSL_read per call, so DecryptedData gets at most one record's plaintext, up to
// kSslReadBufferSize. The caller offers the untaken bytes again for the next record. WANT_READ
// with bytes taken means a partial record is held inside OpenSSL.
tvResult cpSslRead(COpenSSLSession* session, const uint8_t* data, uint32_t length, uint32_t* taken) {
  if (taken) *taken = 0;
  if (session == nullptr || session->ssl == nullptr) return CP_FAIL;
  Offer(session, data, length);
  ERR_clear_error();
  int r = SSL_read(session->ssl, session->read_buffer, sizeof(session->read_buffer));
  bool ok = r > 0 || SSL_get_error(session->ssl, r) == SSL_ERROR_WANT_READ;
  uint32_t used = TakeInput(session);
  if (taken) *taken = used;
  if (!ok) ERR_clear_error();
  if (r > 0 && session->callbacks.DecryptedData) {
    session->callbacks.DecryptedData(session->read_buffer, static_cast<uint32_t>(r), session->callbacks.user);
  }
  return ok ? CP_OK : CP_FAIL;
}

// No input is offered, so any read OpenSSL attempts here finds nothing. Succeeds only when
// SSL_write accepted every byte. Lengths above INT32_MAX fail because SSL_write takes an int, and
// a zero length writes nothing.
tvResult cpSslWrite(COpenSSLSession* session, const uint8_t* data, uint32_t length) {
  if (session == nullptr || session->ssl == nullptr || data == nullptr) return CP_FAIL;
  if (length == 0) return CP_OK;
  if (length > static_cast<uint32_t>(INT32_MAX)) return CP_FAIL;
  ERR_clear_error();
  int r = SSL_write(session->ssl, data, static_cast<int>(length));
  if (r <= 0) ERR_clear_error();
  return r == static_cast<int>(length) ? CP_OK : CP_FAIL;
}

// Also tears down a half-built session from cpSslCreate, since the OpenSSL free calls accept null.
// The method use is returned last, after SSL_free has destroyed the BIOs through the method.
tvResult cpSslDestroy(COpenSSLSession* session) {
  if (session == nullptr) return CP_FAIL;
  SSL_free(session->ssl);  // frees both BIOs
  SSL_CTX_free(session->ctx);
  delete session;
  std::lock_guard<std::mutex> lock(g_mutex);
  ReleaseBioMethodLocked();
  return CP_OK;
}
