/*
 * Runs a private nginx for tests in a fresh temporary folder. Start makes a CA and a certificate
 * naming only localhost with the openssl tool. For up to five attempts it then draws two loopback
 * ports, writes a config for them and launches nginx. Launch counts the start only once both ports
 * serve a random per-start token file, the HTTPS one verified against the fixture's own CA. It
 * gives up the attempt when nginx exits, a stranger answers, or ten seconds pass. Stop ends the
 * master, killing it if it lingers; StartAgain relaunches on the same ports after a stop.
 */
#include "testing/nginx/nginx_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace trxtest {
namespace {

// Bound given to RunToCompletion for each openssl command.
constexpr uint32_t kToolTimeoutMs = 30000;
constexpr int kStartAttempts = 5;
constexpr auto kReadyBound = std::chrono::seconds(10);
// nginx answers a loopback request within milliseconds; a peer that keeps silent longer is not it.
constexpr int kProbeTimeoutMs = 2000;
// Served only until the start is proven.
constexpr char kTokenFile[] = "start-token";

}  // namespace

// Binds port 0 on loopback, reads the port the kernel chose and closes the socket. The port is
// free again when nginx binds it, but another process can take it in between; Launch detects that
// case. Returns 0 when any step fails.
uint16_t NginxFixture::FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

namespace {

enum class Answer { kNobody, kOurs, kStranger };

// A socket BIO that never raises SIGPIPE when the peer has gone.
BIO_METHOD* NoSigpipeSocketMethod() {
  // Built once, on the first call, and kept for the life of the process. The fd is stored as the
  // BIO's data pointer, so reads and writes go straight to the socket.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fixture probe socket");
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int length) {
      return static_cast<int>(send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data,
                                   static_cast<size_t>(length), MSG_NOSIGNAL));
    });
    BIO_meth_set_read(m, [](BIO* bio, char* data, int length) {
      return static_cast<int>(
          recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))), data, static_cast<size_t>(length), 0));
    });
    // Only a flush succeeds; every other control answers 0.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The whole answer to `request`, read until the peer closes or keeps silent too long; over TLS
// only when the peer proves to hold the certificate our CA signed for "localhost".
std::string Exchange(int fd, const std::string& request, const std::filesystem::path* ca) {
  std::string reply;
  char buffer[4096];
  // Plain HTTP: a short send gives up with an empty reply. Otherwise it reads until the peer
  // closes, the receive timeout fires, or an error occurs.
  if (ca == nullptr) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
    return reply;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return "";
  // With SSL_VERIFY_PEER and the fixture's CA as the only trust anchor, a peer whose chain does
  // not lead to that CA fails the handshake, and the reply stays empty.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = nullptr;
  BIO* bio = nullptr;
  if (SSL_CTX_load_verify_locations(context, ca->c_str(), nullptr) == 1 && (ssl = SSL_new(context)) != nullptr &&
      (bio = BIO_new(NoSigpipeSocketMethod())) != nullptr) {
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);
    SSL_set_tlsext_host_name(ssl, "localhost");
    // SNI and the hostname check both use localhost, the only name in the server certificate.
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      int n;
      while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<size_t>(n));
    }
  }
  SSL_free(ssl);  // frees the BIO with it
  SSL_CTX_free(context);
  return reply;
}

// Who answers on the port: nothing yet, this start's nginx (it serves this start's token), or
// someone else who took the port first.
Answer Probe(uint16_t port, const std::string& token, const std::filesystem::path* ca) {
  // A socket that cannot be made reads as nobody, so the caller keeps polling.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Answer::kNobody;
  // 2000 ms becomes {2 s, 0 µs}. The bounds keep a silent peer from blocking the probe.
  timeval bound{kProbeTimeoutMs / 1000, (kProbeTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Refused: nothing listens yet.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return Answer::kNobody;
  }
  // HTTP/1.0, so nginx closes after answering and the read loop in Exchange ends.
  const std::string reply =
      Exchange(fd, std::string("GET /") + kTokenFile + " HTTP/1.0\r\nHost: localhost\r\n\r\n", ca);
  close(fd);
  // Anything but a 200 whose body is exactly the token counts as a stranger. That includes an
  // empty reply from a failed handshake or a silent peer.
  const bool ours = reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("\r\n\r\n" + token);
  return ours ? Answer::kOurs : Answer::kStranger;
}

// Four random_device draws in hex plus the pid, so a server left from another start cannot serve
// the same token.
std::string NewToken() {
  std::random_device random;
  std::ostringstream s;
  s << std::hex << random() << random() << random() << random() << "-" << getpid();
  return s.str();
}

// Truncates any old content; the result is the stream state after the write.
bool WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// Returns an empty string when the file cannot be read.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Success is exit status 0. Otherwise the message names the tool and its first argument, such as
// "openssl req failed with status 1", so argv needs at least two entries.
bool Run(const std::vector<std::string>& argv, std::string* error) {
  platform::SpawnOptions options;
  options.quiet = true;
  int status = platform::RunToCompletion(argv, options, kToolTimeoutMs);
  if (status == 0) return true;
  *error = argv[0] + " " + argv[1] + " failed with status " + std::to_string(status);
  return false;
}

}  // namespace

// Removal errors are ignored through the error_code.
NginxFixture::~NginxFixture() {
  Stop();
  if (!prefix_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }
}

bool NginxFixture::Start() {
  // mkdtemp replaces the XXXXXX in place, so pattern becomes the path of the created folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "trx_nginx_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "no scratch folder";
    return false;
  }
  prefix_ = pattern;
  root_ = prefix_ / "www";
  for (const char* folder : {"www", "logs", "tmp"}) std::filesystem::create_directories(prefix_ / folder);
  // Certificates are made once per Start and reused by every attempt.
  if (!MakeCertificates()) return false;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    http_port_ = port_source_();
    https_port_ = port_source_();
    // A draw of 0, or two equal ports, skips the attempt without launching.
    if (http_port_ == 0 || https_port_ == 0 || http_port_ == https_port_) continue;
    // The config is rewritten each attempt because it names the ports.
    if (!WriteConfig()) return false;
    // Launch appends to error_ when it fails, so the message grows with each failed attempt.
    if (Launch()) return true;
  }
  if (error_.empty()) error_ = "nginx did not come up";
  error_ += "; error log: " + ReadFile(prefix_ / "logs" / "error.log");
  return false;
}

bool NginxFixture::StartAgain() {
  // Already running counts as success; pid_ is -1 only after Stop or a failed launch.
  if (pid_ >= 0) return true;
  // The ports stay 0 until Start draws them, so this refuses a fixture that never started.
  if (http_port_ == 0 || https_port_ == 0) {
    error_ = "never started";
    return false;
  }
  error_.clear();
  if (Launch()) return true;
  error_ += "error log: " + ReadFile(prefix_ / "logs" / "error.log");
  return false;
}

// Writes ca.key and ca.pem (self-signed, valid two days), then server.key and server.csr for CN
// localhost. It then writes server.pem, signed by the CA with the extensions from server.ext. The
// first failing openssl step sets error_ and stops.
bool NginxFixture::MakeCertificates() {
  const std::string dir = prefix_.string() + "/";
  ca_path_ = prefix_ / "ca.pem";
  // Debian's default security level 2 refuses keys under 2048 bits and SHA-1 signatures.
  if (!Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "2", "-keyout",
            dir + "ca.key", "-out", dir + "ca.pem", "-subj", "/CN=trx test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
           &error_)) {
    return false;
  }
  if (!Run({"openssl", "req", "-newkey", "rsa:2048", "-sha256", "-nodes", "-keyout", dir + "server.key", "-out",
            dir + "server.csr", "-subj", "/CN=localhost"},
           &error_)) {
    return false;
  }
  // Only the name "localhost": a request to 127.0.0.1 meets a certificate for another host.
  WriteFile(prefix_ / "server.ext",
            "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n");
  if (!Run({"openssl", "x509", "-req", "-in", dir + "server.csr", "-CA", dir + "ca.pem", "-CAkey", dir + "ca.key",
            "-CAcreateserial", "-out", dir + "server.pem", "-days", "2", "-sha256", "-extfile", dir + "server.ext"},
           &error_)) {
    return false;
  }
  // The CA in PEM text, for tests to register with the TLS layer; an empty read counts as failure.
  ca_pem_ = ReadFile(ca_path_);
  return !ca_pem_.empty();
}

bool NginxFixture::WriteConfig() {
  const std::string p = prefix_.string() + "/";
  std::string config;
  // Workers of a root master would switch to an unprivileged user that cannot read the scratch
  // folder; a normal user's nginx keeps its own user and must not name one.
  if (geteuid() == 0) config += "user root;\n";
  // With daemon off, the spawned process stays the master, the pid that Stop signals. The temp
  // paths, pid file and error log all sit in the scratch folder. The empty types block with
  // default_type serves every file as application/octet-stream, and /slow/ and /paced/ limit the
  // send rate.
  config +=
      "daemon off;\n"
      "master_process on;\n"
      "worker_processes 1;\n"
      "pid " + p + "nginx.pid;\n"
      "error_log " + p + "logs/error.log warn;\n"
      "events { worker_connections 256; }\n"
      "http {\n"
      "  access_log off;\n"
      "  default_type application/octet-stream;\n"
      "  types { }\n"
      "  sendfile on;\n"
      "  client_body_temp_path " + p + "tmp/body;\n"
      "  proxy_temp_path " + p + "tmp/proxy;\n"
      "  fastcgi_temp_path " + p + "tmp/fastcgi;\n"
      "  uwsgi_temp_path " + p + "tmp/uwsgi;\n"
      "  scgi_temp_path " + p + "tmp/scgi;\n"
      "  server {\n"
      "    listen 127.0.0.1:" + std::to_string(http_port_) + ";\n"
      "    listen 127.0.0.1:" + std::to_string(https_port_) + " ssl;\n"
      "    server_name localhost;\n"
      "    ssl_certificate " + p + "server.pem;\n"
      "    ssl_certificate_key " + p + "server.key;\n"
      "    root " + p + "www;\n"
      "    location /slow/ { limit_rate 256k; }\n"
      "    location /paced/ { limit_rate 40m; }\n"
      "  }\n"
      "}\n";
  return WriteFile(prefix_ / "nginx.conf", config);
}

bool NginxFixture::Launch() {
  // A port can be taken between choosing it and nginx binding it, and then nginx only retries
  // and gives up while the taker answers: the start counts once both ports serve this start's
  // token, the HTTPS one behind our own certificate.
  const std::string token = NewToken();
  // A fresh token per launch, so a server from an earlier launch that still answers with an older
  // token is not taken for this one.
  if (!WriteFile(root_ / kTokenFile, token)) {
    error_ = "cannot write the start token";
    return false;
  }
  const std::string p = prefix_.string() + "/";
  const std::string ports = std::to_string(http_port_) + "/" + std::to_string(https_port_);
  platform::SpawnOptions options;
  options.quiet = true;
  int spawn_error = 0;
  pid_ = platform::SpawnProcess({"nginx", "-p", p, "-c", p + "nginx.conf", "-e", p + "logs/error.log"}, options,
                                &spawn_error);
  if (pid_ < 0) {
    error_ = "cannot start nginx (error " + std::to_string(spawn_error) + ")";
    return false;
  }
  // Each answer sticks once it is kOurs; only unconfirmed ports are probed again.
  Answer http = Answer::kNobody, https = Answer::kNobody;
  const auto deadline = std::chrono::steady_clock::now() + kReadyBound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A zero wait only polls whether nginx has exited.
    if (platform::WaitForExit(pid_, 0, &status) == platform::WaitResult::kExited) {
      pid_ = -1;
      error_ += "ports " + ports + ": nginx ended (status " + std::to_string(status) + "); ";
      return false;
    }
    if (http != Answer::kOurs) http = Probe(http_port_, token, nullptr);
    if (https != Answer::kOurs) https = Probe(https_port_, token, &ca_path_);
    if (http == Answer::kOurs && https == Answer::kOurs) {
      std::error_code ec;
      // The token file is removed once proven, so it is not among the served files afterwards.
      std::filesystem::remove(root_ / kTokenFile, ec);
      error_.clear();
      return true;
    }
    // One stranger is enough to stop nginx and let Start draw new ports.
    if (http == Answer::kStranger || https == Answer::kStranger) {
      error_ += "port " + std::to_string(http == Answer::kStranger ? http_port_ : https_port_) +
                " answered without this start's token; ";
      Stop();
      return false;
    }
    // Polls every 10 ms until kReadyBound, 10 s, runs out.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ += "ports " + ports + ": nginx did not answer in time; ";
  Stop();
  return false;
}

void NginxFixture::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);  // the master stops its workers
  int status = 0;
  // Each wait is bounded by 10000; SIGKILL is sent only when SIGTERM did not end nginx.
  if (platform::WaitForExit(pid_, 10000, &status) != platform::WaitResult::kExited) {
    kill(pid_, SIGKILL);
    platform::WaitForExit(pid_, 10000, &status);
  }
  pid_ = -1;
}

// Creates the folders of the path, so "dir/a b.bin" lands in www/dir/.
void NginxFixture::AddFile(const std::string& relative, const std::string& content) {
  std::filesystem::path path = root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path, content);
}

std::string NginxFixture::HttpUrl(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + target;
}

// Unlike HttpUrl, the host is a parameter, so a test can reach the HTTPS port under a name the
// certificate does not hold.
std::string NginxFixture::HttpsUrl(const std::string& target, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(https_port_) + target;
}

}  // namespace trxtest
