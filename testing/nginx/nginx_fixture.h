#pragma once
// An nginx on a free loopback port for tests and benchmarks, serving HTTP and HTTPS from a
// scratch folder. Its test CA and server certificate (RSA 2048, SHA-256, for "localhost" only)
// are made at start with the openssl program. Everything lives under one temporary prefix (its
// configuration, pid file, logs, temp folders); nginx runs in the foreground as our child and is
// stopped by its own pid. Its ports count as its own only once both serve a token written for that
// start (another process may take a chosen port first); otherwise it starts again on new ones.
// Works as root (workers then stay root so they can read the scratch folder) and as a normal user.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace trxtest {

class NginxFixture {
 public:
  NginxFixture() = default;
  ~NginxFixture();
  NginxFixture(const NginxFixture&) = delete;
  NginxFixture& operator=(const NginxFixture&) = delete;

  // False, with the reason in error(), when nginx or openssl is missing or nginx does not come up.
  bool Start();
  void Stop();
  // After Stop: serves again, on the same ports and from the same folder, so that addresses handed
  // out before work again. False, with the reason in error(), when a port was taken meanwhile.
  bool StartAgain();

  // Where Start takes its ports from (FreePort unless set); the fixture's own tests hand out ports
  // that a stranger already holds.
  void set_port_source(std::function<uint16_t()> source) { port_source_ = std::move(source); }
  // A loopback port nothing listens on right now; anyone may take it before it is used.
  static uint16_t FreePort();

  // A file under the served root (folders made as needed). Files under "slow/" go out at 256 KB
  // a second, for tests that look at a transfer while it runs; files under "paced/" at 40 MiB a
  // second (nginx's "m" is 1048576), a link the reader has to keep up with.
  void AddFile(const std::string& relative, const std::string& content);

  uint16_t http_port() const { return http_port_; }
  uint16_t https_port() const { return https_port_; }
  // "http://127.0.0.1:port" + target, "https://localhost:port" + target.
  std::string HttpUrl(const std::string& target) const;
  std::string HttpsUrl(const std::string& target, const std::string& host = "localhost") const;
  // The test CA as PEM text, to be trusted by the client under test.
  const std::string& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& ca_path() const { return ca_path_; }
  const std::filesystem::path& root() const { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool MakeCertificates();
  bool WriteConfig();
  bool Launch();

  std::filesystem::path prefix_;
  std::filesystem::path root_;
  std::filesystem::path ca_path_;
  std::string ca_pem_;
  std::string error_;
  uint16_t http_port_ = 0;
  uint16_t https_port_ = 0;
  pid_t pid_ = -1;
  std::function<uint16_t()> port_source_ = &FreePort;
};

}  // namespace trxtest
