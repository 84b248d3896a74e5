#include "platform/codepage.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <mutex>

namespace platform {
namespace {

std::mutex g_code_page_mutex;
std::string g_ansi_code_page = "UTF-8";  // guarded by g_code_page_mutex

// The pivot between the two code pages: one 32-bit code point per character, so a character
// the target lacks is skipped exactly, as the wide-character step on Windows allows.
constexpr const char* kPivot = "UTF-32LE";
constexpr uint32_t kReplacement = '?';

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

void AppendCodePoint(std::u32string* out, uint32_t cp) { out->push_back(static_cast<char32_t>(cp)); }

// Source bytes to code points; a byte that starts no valid character becomes '?'.
void Decode(const Iconv& cd, std::string_view in, std::u32string* out) {
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char32_t chunk[256];
  while (src_left > 0) {
    char* dst = reinterpret_cast<char*>(chunk);
    size_t dst_left = sizeof(chunk);
    size_t r = iconv(cd.get(), &src, &src_left, &dst, &dst_left);
    out->append(chunk, (sizeof(chunk) - dst_left) / sizeof(char32_t));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ, or EINVAL for a sequence cut short at the end: replace one byte and go on.
    AppendCodePoint(out, kReplacement);
    ++src;
    --src_left;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
}

// Code points to target bytes; a character the target lacks becomes '?'.
void Encode(const Iconv& cd, const std::u32string& in, std::string* out) {
  char* src = reinterpret_cast<char*>(const_cast<char32_t*>(in.data()));
  size_t src_left = in.size() * sizeof(char32_t);
  char chunk[1024];
  while (src_left > 0) {
    char* dst = chunk;
    size_t dst_left = sizeof(chunk);
    size_t r = iconv(cd.get(), &src, &src_left, &dst, &dst_left);
    out->append(chunk, sizeof(chunk) - dst_left);
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out->push_back(static_cast<char>(kReplacement));
    src += sizeof(char32_t);
    src_left -= sizeof(char32_t);
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  // Flush any shift state the target keeps.
  char* dst = chunk;
  size_t dst_left = sizeof(chunk);
  iconv(cd.get(), nullptr, nullptr, &dst, &dst_left);
  out->append(chunk, sizeof(chunk) - dst_left);
}

}  // namespace

size_t AnsiCharacterBoundary(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  Iconv decoder(kPivot, AnsiCodePage().c_str());
  if (!decoder.ok()) return limit;
  // One character at a time: with room for one code point iconv stops after each.
  char* src = const_cast<char*>(text.data());
  size_t src_left = text.size();
  size_t boundary = 0;
  while (src_left > 0) {
    char32_t code_point;
    char* dst = reinterpret_cast<char*>(&code_point);
    size_t dst_left = sizeof(code_point);
    char* const before = src;
    const size_t r = iconv(decoder.get(), &src, &src_left, &dst, &dst_left);
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      iconv(decoder.get(), nullptr, nullptr, nullptr, nullptr);
      // A byte that starts no character (or one cut short at the end) stands alone, as the
      // converters replace it alone.
      if (src == before) {
        ++src;
        --src_left;
      }
    } else if (src == before) {
      break;  // nothing taken
    }
    const size_t end = static_cast<size_t>(src - text.data());
    if (end > limit) break;
    boundary = end;
  }
  return boundary;
}

std::string AnsiCodePage() {
  std::lock_guard<std::mutex> lock(g_code_page_mutex);
  return g_ansi_code_page;
}

bool SetAnsiCodePage(const std::string& name) {
  Iconv probe(kPivot, name.c_str());
  if (!probe.ok()) return false;
  std::lock_guard<std::mutex> lock(g_code_page_mutex);
  g_ansi_code_page = name;
  return true;
}

bool ConvertCodePage(const char* from, const char* to, std::string_view in, std::string* out) {
  out->clear();
  Iconv decoder(kPivot, from);
  Iconv encoder(to, kPivot);
  if (!decoder.ok() || !encoder.ok()) return false;
  std::u32string code_points;
  Decode(decoder, in, &code_points);
  // Anything iconv treats as a byte-order mark or shift sequence stays inside the pivot.
  Encode(encoder, code_points, out);
  return true;
}

}  // namespace platform
