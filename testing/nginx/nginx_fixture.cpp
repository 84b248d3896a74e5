#include "testing/nginx/nginx_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace trxtest {
namespace {

constexpr uint32_t kToolTimeoutMs = 30000;
constexpr int kStartAttempts = 3;
constexpr auto kReadyBound = std::chrono::seconds(10);

// A port nothing listens on right now. Another process may take it before nginx does; Start
// then tries again with new ports.
uint16_t FreeLoopbackPort() {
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

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Run(const std::vector<std::string>& argv, std::string* error) {
  platform::SpawnOptions options;
  options.quiet = true;
  int status = platform::RunToCompletion(argv, options, kToolTimeoutMs);
  if (status == 0) return true;
  *error = argv[0] + " " + argv[1] + " failed with status " + std::to_string(status);
  return false;
}

}  // namespace

NginxFixture::~NginxFixture() {
  Stop();
  if (!prefix_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(prefix_, ec);
  }
}

bool NginxFixture::Start() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trx_nginx_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "no scratch folder";
    return false;
  }
  prefix_ = pattern;
  root_ = prefix_ / "www";
  for (const char* folder : {"www", "logs", "tmp"}) std::filesystem::create_directories(prefix_ / folder);
  if (!MakeCertificates()) return false;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    http_port_ = FreeLoopbackPort();
    https_port_ = FreeLoopbackPort();
    if (http_port_ == 0 || https_port_ == 0 || http_port_ == https_port_) continue;
    if (!WriteConfig()) return false;
    if (Launch()) return true;
  }
  if (error_.empty()) error_ = "nginx did not come up";
  error_ += "; error log: " + ReadFile(prefix_ / "logs" / "error.log");
  return false;
}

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
  ca_pem_ = ReadFile(ca_path_);
  return !ca_pem_.empty();
}

bool NginxFixture::WriteConfig() {
  const std::string p = prefix_.string() + "/";
  std::string config;
  // Workers of a root master would switch to an unprivileged user that cannot read the scratch
  // folder; a normal user's nginx keeps its own user and must not name one.
  if (geteuid() == 0) config += "user root;\n";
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
      "  }\n"
      "}\n";
  return WriteFile(prefix_ / "nginx.conf", config);
}

bool NginxFixture::Launch() {
  const std::string p = prefix_.string() + "/";
  platform::SpawnOptions options;
  options.quiet = true;
  int spawn_error = 0;
  pid_ = platform::SpawnProcess({"nginx", "-p", p, "-c", p + "nginx.conf", "-e", p + "logs/error.log"}, options,
                                &spawn_error);
  if (pid_ < 0) {
    error_ = "cannot start nginx (error " + std::to_string(spawn_error) + ")";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kReadyBound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (platform::WaitForExit(pid_, 0, &status) == platform::WaitResult::kExited) {
      pid_ = -1;  // most likely a port taken meanwhile: the caller tries new ones
      return false;
    }
    if (Accepts(http_port_) && Accepts(https_port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return false;
}

void NginxFixture::Stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);  // the master stops its workers
  int status = 0;
  if (platform::WaitForExit(pid_, 10000, &status) != platform::WaitResult::kExited) {
    kill(pid_, SIGKILL);
    platform::WaitForExit(pid_, 10000, &status);
  }
  pid_ = -1;
}

void NginxFixture::AddFile(const std::string& relative, const std::string& content) {
  std::filesystem::path path = root_ / relative;
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path, content);
}

std::string NginxFixture::HttpUrl(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + target;
}

std::string NginxFixture::HttpsUrl(const std::string& target, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(https_port_) + target;
}

}  // namespace trxtest
