/*
 * Builds the signing fixture once per process. Make creates a scratch folder under /tmp and writes
 * a tiny PE image into it. It then makes two CA chains with the openssl program, signs the image
 * under each chain with osslsigncode, and copies the first signed image with one byte flipped.
 * Each tool runs through Run, which turns a nonzero status into an error message, and the steps
 * are chained with && so the first failure stops the rest. GetSigningFixture keeps the result for
 * the whole process and removes the folder at exit. WriteTinyPe lays out the image byte by byte
 * with the little-endian helpers Put16 and Put32.
 */
#include "testing/signing/signing_fixture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/process.h"

namespace trx_testing {
namespace {

// The wait handed to every RunToCompletion call here: 60000 ms, one minute.
constexpr uint32_t kToolTimeoutMs = 60000;

// Little-endian, as PE fields are: Put16(b, at, 0x014C) writes 0x4C at `at` and 0x01 after it.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
// Byte i gets bits 8i to 8i+7 of v, so 0x400000 goes out as 00 00 40 00.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// Any status other than 0 becomes an error such as "failed (1): openssl req ..." with the whole
// command line, replacing any earlier text. Callers chain calls with &&, so the message left
// behind is the first failure's.
bool Run(const std::vector<std::string>& argv, std::string* error) {
  platform::SpawnOptions quiet;
  quiet.quiet = true;
  int status = platform::RunToCompletion(argv, quiet, kToolTimeoutMs);
  if (status == 0) return true;
  *error = "failed (" + std::to_string(status) + "):";
  for (const std::string& a : argv) *error += " " + a;
  return false;
}

// True only when the file opened and the write went through.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// A CA and a code-signing certificate under it, as files <name>_ca.pem, <name>_leaf.pem,
// <name>_leaf.key.
bool MakeChain(const std::string& dir, const std::string& name, std::string* error) {
  // All file names share the prefix dir/name, so the chains for "test" and "other" sit side by
  // side without clashing.
  const std::string ca_key = dir + "/" + name + "_ca.key", ca = dir + "/" + name + "_ca.pem";
  const std::string key = dir + "/" + name + "_leaf.key", csr = dir + "/" + name + "_leaf.csr";
  const std::string leaf = dir + "/" + name + "_leaf.pem", ext = dir + "/" + name + "_leaf.ext";
  // RSA: the key type every Authenticode verifier handles, older osslsigncode releases included.
  const std::vector<std::string> key_type = {"-newkey", "rsa:2048", "-nodes"};
  // The CA is self-signed (req -x509) and carries CA:TRUE with keyCertSign. Two days of validity
  // covers one test run.
  std::vector<std::string> req_ca = {"openssl", "req", "-x509"};
  req_ca.insert(req_ca.end(), key_type.begin(), key_type.end());
  req_ca.insert(req_ca.end(), {"-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=TRX " + name + " CA",
                               "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                               "keyUsage=critical,keyCertSign,cRLSign"});
  // The leaf starts as a signing request with a fresh key of its own. The x509 -req step below
  // signs it with the CA key and adds the .ext extensions, which make it a non-CA code-signing
  // certificate.
  std::vector<std::string> req_leaf = {"openssl", "req"};
  req_leaf.insert(req_leaf.end(), key_type.begin(), key_type.end());
  req_leaf.insert(req_leaf.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=TRX " + name + " signer"});
  // The CA has to exist before x509 -req, which reads both its certificate and its key.
  // -CAcreateserial writes a serial file beside the CA.
  return Run(req_ca, error) && Run(req_leaf, error) &&
         WriteText(ext, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                        "extendedKeyUsage=codeSigning\n") &&
         Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", leaf,
              "-days", "2", "-extfile", ext},
             error);
}

// Uses the leaf certificate and key that MakeChain wrote for `chain` in the same folder. Leaves
// `in` as it was, so one unsigned image serves both signings.
bool Sign(const std::string& dir, const std::string& chain, const std::string& in, const std::string& out,
          std::string* error) {
  return Run({"osslsigncode", "sign", "-certs", dir + "/" + chain + "_leaf.pem", "-key", dir + "/" + chain + "_leaf.key",
              "-h", "sha256", "-in", in, "-out", out},
             error);
}

// Refuses images under 0x400 bytes. WriteTinyPe writes 0x200 bytes of headers and a 0x200-byte
// section, so a signed copy is larger, and byte 0x201 lies in the section that starts at 0x200.
// XOR with 0x5A always changes the byte.
bool Tamper(const std::string& in, const std::string& out) {
  std::ifstream src(in, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
  if (bytes.size() < 0x400) return false;
  bytes[0x201] ^= 0x5A;  // inside the code section, which the signature covers
  std::ofstream dst(out, std::ios::binary);
  dst.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(dst);
}

// All paths are filled before any work starts. f.ok is true only when every step succeeded. A
// failed mkdtemp leaves dir empty, which GetSigningFixture reads as nothing to remove.
SigningFixture Make() {
  SigningFixture f;
  char templ[] = "/tmp/trx-signing-XXXXXX";
  if (!mkdtemp(templ)) {
    f.error = "mkdtemp";
    return f;
  }
  f.dir = templ;
  // These are the CA files MakeChain writes for the names "test" and "other".
  f.ca_pem = f.dir + "/test_ca.pem";
  f.other_ca_pem = f.dir + "/other_ca.pem";
  f.unsigned_exe = f.dir + "/unsigned.exe";
  f.signed_exe = f.dir + "/signed.exe";
  f.signed_by_other_exe = f.dir + "/signed_by_other.exe";
  f.tampered_exe = f.dir + "/tampered.exe";
  if (!WriteTinyPe(f.unsigned_exe)) {
    f.error = "cannot write the PE file";
    return f;
  }
  // Both chains are made before either signing. Tamper sets no error text, so if only it fails, ok
  // is false and error is empty.
  f.ok = MakeChain(f.dir, "test", &f.error) && MakeChain(f.dir, "other", &f.error) &&
         Sign(f.dir, "test", f.unsigned_exe, f.signed_exe, &f.error) &&
         Sign(f.dir, "other", f.unsigned_exe, f.signed_by_other_exe, &f.error) &&
         Tamper(f.signed_exe, f.tampered_exe);
  return f;
}

// rm gets its arguments directly, with "--" ending its options, so a path that starts with '-' is
// not read as an option. Its status is ignored.
void RemoveFixture(const std::string& dir) {
  // Our own scratch folder of flat files only; no shell.
  platform::RunToCompletion({"rm", "-rf", "--", dir}, {}, kToolTimeoutMs);
}

}  // namespace

// The image is 0x400 bytes. The PE header is at 0x40, as the field at 0x3C says; the COFF header
// follows the signature at 0x44, and the 224-byte optional header follows at 0x58, so the section
// header starts at 0x138.
bool WriteTinyPe(const std::string& path) {
  constexpr size_t kHeaders = 0x200, kSection = 0x200;
  std::vector<uint8_t> b(kHeaders + kSection, 0);
  b[0] = 'M';
  b[1] = 'Z';
  constexpr size_t pe = 0x40;
  Put32(b, 0x3C, pe);
  std::memcpy(&b[pe], "PE\0\0", 4);
  const size_t coff = pe + 4;
  Put16(b, coff + 0, 0x014C);   // i386
  Put16(b, coff + 2, 1);        // one section
  Put16(b, coff + 16, 224);     // optional header size
  Put16(b, coff + 18, 0x0102);  // executable, 32-bit
  const size_t opt = coff + 20;
  Put16(b, opt + 0, 0x010B);  // PE32
  Put32(b, opt + 4, kSection);
  Put32(b, opt + 16, 0x1000);  // entry point
  Put32(b, opt + 20, 0x1000);  // base of code
  Put32(b, opt + 28, 0x400000);
  Put32(b, opt + 32, 0x1000);  // section alignment
  Put32(b, opt + 36, 0x200);   // file alignment
  Put16(b, opt + 40, 4);
  Put16(b, opt + 48, 4);
  Put32(b, opt + 56, 0x2000);  // image size
  Put32(b, opt + 60, kHeaders);
  Put16(b, opt + 68, 2);  // GUI subsystem
  Put32(b, opt + 72, 0x100000);
  Put32(b, opt + 76, 0x1000);
  Put32(b, opt + 80, 0x100000);
  Put32(b, opt + 84, 0x1000);
  Put32(b, opt + 92, 16);  // data directories, the security one among them
  const size_t section = opt + 224;
  std::memcpy(&b[section], ".text", 5);
  Put32(b, section + 8, 1);        // virtual size
  Put32(b, section + 12, 0x1000);  // virtual address
  // Raw size and file offset: the section is the file's second 0x200 bytes, which is why
  // b[kHeaders] is its first instruction.
  Put32(b, section + 16, kSection);
  Put32(b, section + 20, kHeaders);
  Put32(b, section + 36, 0x60000020);  // code, readable, executable
  b[kHeaders] = 0xC3;                  // ret
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

// The fixture is built on the first call, never freed, and returned by every later call whether it
// failed or not. The folder name is copied into a static because the atexit handler has to be a
// captureless lambda.
const SigningFixture& GetSigningFixture() {
  static const SigningFixture* fixture = [] {
    auto* f = new SigningFixture(Make());
    if (!f->dir.empty()) {
      static std::string dir = f->dir;
      atexit([] { RemoveFixture(dir); });
    }
    return f;
  }();
  return *fixture;
}

}  // namespace trx_testing
