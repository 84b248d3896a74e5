/*
 * Reads a package version out of a 64-bit little-endian ELF file. ReadPackageVersion walks the
 * section header table and loads each note section of bounded size. FindPackageJson scans that
 * section's notes for the first one owned by "FDO" with the packaging-metadata type and returns
 * its descriptor as text. JsonReader then takes the top-level "version" string from that text.
 * Offsets and sizes are checked against the file or buffer before use, and a malformed header,
 * table or note yields no version. PackageVersionFromJson exposes the JSON step on its own.
 */
#include "platform/package_note.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace platform {
namespace {

constexpr uint32_t kFdoPackagingMetadata = 0xcafe1a7e;
// A metadata note is a few hundred bytes; anything far larger is not one we read.
constexpr uint64_t kMaxNoteBytes = 64 * 1024;
// e_shnum is a uint16 and could name up to 65535 headers; this cap bounds how many header reads a
// bogus file costs.
constexpr size_t kMaxSections = 4096;

// clear() comes first because an earlier short read leaves eof/fail set, and a seekg on a failed
// stream does nothing, so every later read would fail too. Success means exactly `size` bytes
// arrived, so a read that runs past the end of the file counts as failure.
bool ReadAt(std::ifstream& in, uint64_t offset, void* out, size_t size) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<size_t>(in.gcount()) == size;
}

// Note names and descriptors are padded to 4-byte boundaries. For example, n_namesz 4 stays 4, and
// 5 rounds to 8.
size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Walks the notes of one note area; the JSON of the first FDO packaging note.
std::optional<std::string> FindPackageJson(const std::vector<char>& notes) {
  size_t pos = 0;
  while (pos + sizeof(Elf64_Nhdr) <= notes.size()) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + pos, sizeof header);
    pos += sizeof header;
    // name_end < pos catches a wrapped addition. Both bounds are checked before any byte of the
    // name is touched.
    size_t name_end = pos + Align4(header.n_namesz);
    if (name_end < pos || name_end > notes.size()) return std::nullopt;
    // Compares against the space left rather than adding n_descsz to name_end, so a huge n_descsz
    // cannot wrap past the check.
    if (header.n_descsz > notes.size() - name_end) return std::nullopt;
    // n_namesz 4 counts the terminating NUL, so the 4-byte memcmp also requires the NUL and
    // rejects owners such as "FDOX".
    bool fdo = header.n_namesz == 4 && std::memcmp(notes.data() + pos, "FDO", 4) == 0;
    if (fdo && header.n_type == kFdoPackagingMetadata) {
      const char* desc = notes.data() + name_end;
      // strnlen stops at the first NUL inside the descriptor, which drops NUL padding. A
      // descriptor with no NUL is taken whole.
      return std::string(desc, strnlen(desc, header.n_descsz));
    }
    // Clamping ends the loop when the last note's padding runs past the buffer. For example, with
    // size 40, name_end 28 and n_descsz 10, Align4 gives 12 and pos becomes 40.
    pos = std::min(notes.size(), name_end + Align4(header.n_descsz));
  }
  return std::nullopt;
}

// A single forward pass over a borrowed text. s_ is a reference, so the text must outlive the
// reader, and i_ only moves forward.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}

  // Needs an object whose members each have a string name. A later member with the same key
  // replaces an earlier one. A key whose value is not a string leaves nothing found, so
  // {"version":3} gives nothing. An empty object, or a trailing comma (String fails on '}'), also
  // gives nothing.
  std::optional<std::string> TopLevelString(const std::string& key) {
    SkipSpace();
    if (!Eat('{')) return std::nullopt;
    std::optional<std::string> found;
    SkipSpace();
    if (Eat('}')) return std::nullopt;
    for (;;) {
      SkipSpace();
      auto name = String();
      if (!name) return std::nullopt;
      SkipSpace();
      if (!Eat(':')) return std::nullopt;
      SkipSpace();
      if (Peek() == '"') {
        auto value = String();
        if (!value) return std::nullopt;
        if (*name == key) found = value;
      } else if (!SkipValue()) {
        return std::nullopt;
      }
      SkipSpace();
      if (Eat(',')) continue;
      // Text after the closing brace is not examined.
      if (Eat('}')) return found;
      return std::nullopt;
    }
  }

 private:
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Four hex digits give at most 0xFFFF, so three branches suffice. For example, 0x2D gives one
  // byte '-', and 0xE9 gives the two bytes C3 A9. Surrogate halves are each encoded alone.
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      // Raw control characters inside a string are rejected, as JSON requires.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) return std::nullopt;
          uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
            else return std::nullopt;
          }
          AppendUtf8(out, cp);  // a version never holds surrogate pairs worth joining
          break;
        }
        default: return std::nullopt;
      }
    }
    // The text ended before a closing quote, as in {"version":"1.2.
    return std::nullopt;
  }

  // Numbers, literals, arrays and objects under the top level: skipped, strings honoured.
  bool SkipValue() {
    // Bracket kinds are only counted, not matched. Strings go through String, so brackets inside
    // them do not count. The loop stops without consuming a depth-0 ',' or '}'. Tracing
    // [1,"]",{"a":"}"}]: depth goes 1, then the string "]" is skipped, '{' takes it to 2, the
    // string "}" is skipped, '}' brings it to 1, ']' brings it to 0, and the ',' that follows ends
    // the skip.
    int depth = 0;
    while (i_ < s_.size()) {
      char c = Peek();
      if (c == '"') {
        if (!String()) return false;
        if (depth == 0) return true;
        continue;
      }
      if (depth == 0 && (c == ',' || c == '}')) return true;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // A closer with no opener, as in a value of "]", is malformed.
        if (--depth < 0) return false;
      }
      ++i_;
    }
    return false;
  }

  const std::string& s_;
  size_t i_ = 0;
};

}  // namespace

// The temporary reader lives for the whole expression, so its reference to `json` stays valid.
std::optional<std::string> PackageVersionFromJson(const std::string& json) {
  return JsonReader(json).TopLevelString("version");
}

std::optional<std::string> ReadPackageVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Elf64_Ehdr eh;
  if (!ReadAt(in, 0, &eh, sizeof eh)) return std::nullopt;
  // Header fields are used as read, with no byte swapping, so only little-endian 64-bit files are
  // accepted. A mismatched e_shentsize would make the fixed-size header reads below misaligned.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum > kMaxSections) {
    return std::nullopt;
  }
  for (uint16_t i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    // A section table beyond the end of the file fails here and gives nothing.
    if (!ReadAt(in, eh.e_shoff + static_cast<uint64_t>(i) * sizeof sh, &sh, sizeof sh)) return std::nullopt;
    // Empty or oversized note sections are skipped before any allocation, so sh_size never sizes a
    // large buffer.
    if (sh.sh_type != SHT_NOTE || sh.sh_size == 0 || sh.sh_size > kMaxNoteBytes) continue;
    std::vector<char> notes(sh.sh_size);
    // A note section whose bytes cannot be read is skipped, and later sections are still searched.
    if (!ReadAt(in, sh.sh_offset, notes.data(), notes.size())) continue;
    // The first packaging note found decides the result. If its JSON has no version, the result is
    // nothing and later sections are not searched.
    if (auto json = FindPackageJson(notes)) return PackageVersionFromJson(*json);
  }
  return std::nullopt;
}

}  // namespace platform
