#pragma once
// Signed-installer fixtures made at test time: a test CA and a second, untrusted CA (openssl), a
// code-signing certificate under each, and a tiny PE file unsigned, signed by each, and signed
// then altered (osslsigncode sign).

#include <string>

namespace trx_testing {

struct SigningFixture {
  bool ok = false;
  std::string error;         // what failed when !ok
  std::string dir;           // scratch folder holding everything below
  std::string ca_pem;        // the trusted test CA
  std::string other_ca_pem;  // a CA the launcher is not told to trust
  std::string unsigned_exe;
  std::string signed_exe;           // signed under ca_pem
  std::string signed_by_other_exe;  // signed under other_ca_pem
  std::string tampered_exe;         // signed under ca_pem, then one byte of its code changed
};

// Made once per process (key generation and signing take a moment) and removed at exit.
const SigningFixture& GetSigningFixture();

// Writes the smallest PE32 image the signing tools accept: headers and one code section.
bool WriteTinyPe(const std::string& path);

}  // namespace trx_testing
