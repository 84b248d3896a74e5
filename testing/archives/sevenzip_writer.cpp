// A small 7z writer for the layouts libarchive's writer cannot make: one folder per file
// (non-solid) and the x86 BCJ and BCJ2 coder chains that engine packages use. The folder
// layouts are the ones common 7z decoders expect.

#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "testing/archives/archive_fixtures.h"

namespace trxtest {

namespace {

using Bytes = std::vector<uint8_t>;

// The Unix epoch as a Windows FILETIME, in 100-nanosecond steps; mtime seconds are scaled by 10^7
// and added to it.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

enum : uint8_t {
  kEnd = 0x00, kHeader = 0x01, kMainStreamsInfo = 0x04, kFilesInfo = 0x05, kPackInfo = 0x06,
  kUnPackInfo = 0x07, kSubStreamsInfo = 0x08, kSize = 0x09, kCRC = 0x0A, kFolder = 0x0B,
  kCodersUnPackSize = 0x0C, kNumUnPackStream = 0x0D, kEmptyStream = 0x0E, kEmptyFile = 0x0F,
  kName = 0x11, kMTime = 0x14, kAttributes = 0x15,
};

// In and out streams are numbered across a folder in coder order. In the BCJ2 chain the three
// one-in coders own in 0–2 and out 0–2, and the four-in coder owns in 3–6 and out 3.
struct Coder {
  Bytes id;
  uint32_t in = 1, out = 1;
  Bytes props;
};

// Readers derive the counts from the coders: binds must be one fewer than the out streams, and
// pack streams must equal in streams minus binds. substreams and crcs hold one entry per file in
// the folder.
struct FolderOut {
  std::vector<Coder> coders;
  std::vector<std::pair<uint32_t, uint32_t>> binds;  // (in index, out index)
  std::vector<uint32_t> packed_in;                    // in indices fed by pack streams, in order
  std::vector<uint64_t> unpack_sizes;                 // per out stream
  std::vector<Bytes> packs;
  std::vector<uint64_t> substreams;
  std::vector<uint32_t> crcs;
};

class Writer {
 public:
  Bytes bytes;
  void Byte(uint8_t b) { bytes.push_back(b); }
  void Raw(const Bytes& b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
  void Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
  }
  // 7z variable-length number: the leading 1 bits of the first byte count the little-endian bytes
  // that follow, and its low bits hold the value's top. Example: 300 ≥ 128 sets 0x80; 300 < 16384
  // ORs in 300 >> 8 = 1, giving 0x81, then 0x2C.
  void Number(uint64_t v) {
    uint8_t first = 0, mask = 0x80;
    int i = 0;
    for (; i < 8; ++i) {
      if (v < (uint64_t{1} << (7 * (i + 1)))) {
        first |= static_cast<uint8_t>(v >> (8 * i));
        break;
      }
      first |= mask;
      mask >>= 1;
    }
    Byte(first);
    for (; i > 0; --i) {
      Byte(static_cast<uint8_t>(v));
      v >>= 8;
    }
  }
  // Most significant bit first, and the last byte is padded with zeros: {true, false, true} gives
  // 0xA0.
  void Bits(const std::vector<bool>& bits) {
    uint8_t b = 0;
    int n = 0;
    for (bool bit : bits) {
      b = static_cast<uint8_t>(b | (bit ? 0x80 >> n : 0));
      if (++n == 8) {
        Byte(b);
        b = 0;
        n = 0;
      }
    }
    if (n) Byte(b);
  }
};

uint32_t Crc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), p, static_cast<uInt>(n)));
}

Bytes RawEncode(lzma_filter* filters, const Bytes& data) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder");
  // The output room is one and a half times the input plus 1 KiB; if the result does not fit,
  // lzma_code never reaches LZMA_STREAM_END and this throws.
  Bytes out(data.size() + data.size() / 2 + 1024);
  s.next_in = data.data();
  s.avail_in = data.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  const lzma_ret rc = lzma_code(&s, LZMA_FINISH);
  out.resize(out.size() - s.avail_out);
  lzma_end(&s);
  if (rc != LZMA_STREAM_END) throw std::runtime_error("lzma_code");
  return out;
}

Coder LzmaCoder(lzma_filter* filter) {
  Coder c;
  uint32_t size = 0;
  lzma_properties_size(&size, filter);
  c.props.resize(size);
  lzma_properties_encode(filter, c.props.data());
  c.id = filter->id == LZMA_FILTER_LZMA2 ? Bytes{0x21} : Bytes{0x03, 0x01, 0x01};
  return c;
}

// With bcj, the x86 filter runs before LZMA1 in one raw chain, so one pack stream holds both; the
// returned coder describes only the LZMA1 stage.
Bytes Lzma1(const Bytes& data, Coder* coder, bool bcj = false) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 1);
  lzma_filter filters[3];
  int n = 0;
  if (bcj) filters[n++] = {LZMA_FILTER_X86, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA1, &opt};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  *coder = LzmaCoder(&filters[n - 1]);
  return RawEncode(filters, data);
}

// BCJ2 with no call or jump converted: the main stream is the data itself and the range coder
// says "not converted" for every candidate byte (all its bits are 0, so its bytes are all 0).
Bytes Bcj2RangeStream(const Bytes& data) {
  uint16_t probs[258];
  for (auto& p : probs) p = 1024;
  uint32_t range = 0xFFFFFFFF;
  size_t normalizations = 0;
  uint8_t prev = 0;
  for (uint8_t b : data) {
    // The candidates are E8, E9, and a 0F followed by 8x. E8 takes a probability chosen by the
    // previous byte, and E9 and the 0F 8x pair each have one of their own.
    const bool jcc = prev == 0x0F && (b & 0xF0) == 0x80;
    if ((b & 0xFE) == 0xE8 || jcc) {
      uint16_t& p = b == 0xE8 ? probs[prev] : b == 0xE9 ? probs[256] : probs[257];
      // Coding a 0 shrinks range to (range >> 11) * p and raises p; each fall below 2^24 scales
      // range up and counts one more zero byte on top of the fixed 5.
      range = (range >> 11) * p;
      p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
      if (range < (1u << 24)) {
        range <<= 8;
        ++normalizations;
      }
    }
    prev = b;
  }
  return Bytes(5 + normalizations, 0);
}

// Builds one folder: its coders and binds, the pack streams in the order packed_in names their
// inputs, and one unpack size per out stream. Methods without a case throw.
FolderOut EncodeFolder(const Bytes& data, SevenZipMethod method) {
  FolderOut f;
  switch (method) {
    case SevenZipMethod::kCopy:
      f.coders.push_back({{0x00}, 1, 1, {}});
      f.packs.push_back(data);
      f.unpack_sizes = {data.size()};
      break;
    case SevenZipMethod::kLzma: {
      Coder c;
      f.packs.push_back(Lzma1(data, &c));
      f.coders.push_back(c);
      f.unpack_sizes = {data.size()};
      break;
    }
    case SevenZipMethod::kLzma2: {
      lzma_options_lzma opt;
      lzma_lzma_preset(&opt, 1);
      lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      f.coders.push_back(LzmaCoder(&filters[0]));
      f.packs.push_back(RawEncode(filters, data));
      f.unpack_sizes = {data.size()};
      break;
    }
    case SevenZipMethod::kBcjLzma: {
      Coder lzma;
      f.packs.push_back(Lzma1(data, &lzma, true));
      f.coders = {lzma, Coder{{0x03, 0x03, 0x01, 0x03}, 1, 1, {}}};
      // The BCJ coder's in 1 reads the LZMA coder's out 0, and the single pack stream feeds in 0.
      // Both unpack sizes equal the data size because the x86 filter keeps the length.
      f.binds = {{1, 0}};
      f.packed_in = {0};
      f.unpack_sizes = {data.size(), data.size()};
      break;
    }
    case SevenZipMethod::kBcj2Lzma: {
      Coder jump, call, main;
      // Nothing is converted, so jump and call are LZMA1 encodings of empty input and main carries
      // all the data.
      const Bytes jump_packed = Lzma1({}, &jump);
      const Bytes call_packed = Lzma1({}, &call);
      const Bytes main_packed = Lzma1(data, &main);
      f.coders = {jump, call, main, Coder{{0x03, 0x03, 0x01, 0x1B}, 4, 1, {}}};
      // in 5←out 0, in 4←out 1, in 3←out 2. The packs feed in 2, in 6 (the range stream, stored
      // raw), in 1 and in 0, in that order. The unpack sizes 0, 0, size, size follow out 0–3.
      f.binds = {{5, 0}, {4, 1}, {3, 2}};
      f.packed_in = {2, 6, 1, 0};
      f.packs = {main_packed, Bcj2RangeStream(data), call_packed, jump_packed};
      f.unpack_sizes = {0, 0, data.size(), data.size()};
      break;
    }
    default:
      throw std::runtime_error("7z method not available in the non-solid writer");
  }
  return f;
}

// Decodes UTF-8 without checking it and turns code points above 0xFFFF into surrogate pairs.
// Example: U+1F600 − 0x10000 = 0xF600, giving 0xD83D then 0xDE00.
std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    uint32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (s[i] & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace

// Only entries with non-empty data become pack streams; the others get only bits. The header is
// built after the packed data because the start header must carry its size and CRC.
std::vector<uint8_t> MakeSevenZipOwn(const std::vector<ArchiveEntry>& entries,
                                     const SevenZipOptions& options) {
  // Files with data go into folders: one each, or all in one when solid.
  std::vector<FolderOut> folders;
  std::vector<bool> empty_stream, empty_file;
  Bytes solid;
  std::vector<uint64_t> solid_sizes;
  std::vector<uint32_t> solid_crcs;
  for (const auto& e : entries) {
    // A link with a target counts as having data, and its target is stored as the contents.
    const bool has_data = e.kind != ArchiveEntry::Kind::kFolder && !e.data.empty();
    empty_stream.push_back(!has_data);
    if (!has_data) {
      // empty_file has one bit for each entry without a stream, and the bit is true unless that
      // entry is a folder.
      empty_file.push_back(e.kind != ArchiveEntry::Kind::kFolder);
      continue;
    }
    const Bytes data(e.data.begin(), e.data.end());
    if (options.solid) {
      solid.insert(solid.end(), data.begin(), data.end());
      solid_sizes.push_back(data.size());
      solid_crcs.push_back(Crc(data.data(), data.size()));
    } else {
      FolderOut f = EncodeFolder(data, options.method);
      f.substreams = {data.size()};
      f.crcs = {Crc(data.data(), data.size())};
      folders.push_back(std::move(f));
    }
  }
  // Solid mode makes a single folder whose substreams are the file sizes in entry order; with no
  // data at all there is no folder.
  if (options.solid && !solid.empty()) {
    FolderOut f = EncodeFolder(solid, options.method);
    f.substreams = solid_sizes;
    f.crcs = solid_crcs;
    folders.push_back(std::move(f));
  }

  Bytes packed;
  std::vector<uint64_t> pack_sizes;
  for (const auto& f : folders) {
    for (const auto& p : f.packs) {
      packed.insert(packed.end(), p.begin(), p.end());
      pack_sizes.push_back(p.size());
    }
  }

  Writer h;
  h.Byte(kHeader);
  if (!folders.empty()) {
    h.Byte(kMainStreamsInfo);
    h.Byte(kPackInfo);
    h.Number(0);
    h.Number(pack_sizes.size());
    h.Byte(kSize);
    for (uint64_t s : pack_sizes) h.Number(s);
    h.Byte(kEnd);

    h.Byte(kUnPackInfo);
    h.Byte(kFolder);
    h.Number(folders.size());
    h.Byte(0);  // not external
    for (const auto& f : folders) {
      h.Number(f.coders.size());
      for (const auto& c : f.coders) {
        const bool complex = c.in != 1 || c.out != 1;
        // The low four bits give the id length; 0x10 marks a coder that is not one-in one-out, and
        // 0x20 marks properties.
        h.Byte(static_cast<uint8_t>(c.id.size() | (complex ? 0x10 : 0) | (c.props.empty() ? 0 : 0x20)));
        h.Raw(c.id);
        if (complex) {
          h.Number(c.in);
          h.Number(c.out);
        }
        if (!c.props.empty()) {
          h.Number(c.props.size());
          h.Raw(c.props);
        }
      }
      for (const auto& [in, out] : f.binds) {
        h.Number(in);
        h.Number(out);
      }
      // With a single pack stream its input is implied, so indices are written only when there are
      // more.
      if (f.packed_in.size() > 1) {
        for (uint32_t i : f.packed_in) h.Number(i);
      }
    }
    h.Byte(kCodersUnPackSize);
    for (const auto& f : folders) {
      for (uint64_t s : f.unpack_sizes) h.Number(s);
    }
    h.Byte(kEnd);

    h.Byte(kSubStreamsInfo);
    h.Byte(kNumUnPackStream);
    bool any_multi = false;
    for (const auto& f : folders) {
      h.Number(f.substreams.size());
      any_multi |= f.substreams.size() > 1;
    }
    if (any_multi) {
      h.Byte(kSize);
      for (const auto& f : folders) {
        // Each folder's last substream size is omitted, because readers take it from the folder's
        // unpack size.
        for (size_t i = 0; i + 1 < f.substreams.size(); ++i) h.Number(f.substreams[i]);
      }
    }
    h.Byte(kCRC);
    // CRCs are given per file rather than per folder, in the order of the files with data.
    h.Byte(1);  // all defined
    for (const auto& f : folders) {
      for (uint32_t c : f.crcs) h.Le(c, 4);
    }
    h.Byte(kEnd);
    h.Byte(kEnd);
  }

  h.Byte(kFilesInfo);
  h.Number(entries.size());
  bool any_empty = false;
  for (bool b : empty_stream) any_empty |= b;
  if (any_empty) {
    Writer v;
    v.Bits(empty_stream);
    h.Byte(kEmptyStream);
    h.Number(v.bytes.size());
    h.Raw(v.bytes);
    Writer w;
    w.Bits(empty_file);
    h.Byte(kEmptyFile);
    h.Number(w.bytes.size());
    h.Raw(w.bytes);
  }
  {
    Writer n;
    n.Byte(0);
    for (const auto& e : entries) {
      for (char16_t c : Utf16(e.name)) n.Le(c, 2);
      n.Le(0, 2);
    }
    h.Byte(kName);
    h.Number(n.bytes.size());
    h.Raw(n.bytes);
  }
  {
    Writer t;
    t.Byte(1);  // all defined
    t.Byte(0);
    for (const auto& e : entries) t.Le(static_cast<uint64_t>(e.mtime) * 10000000 + kFileTimeUnixEpoch, 8);
    h.Byte(kMTime);
    h.Number(t.bytes.size());
    h.Raw(t.bytes);
  }
  {
    Writer a;
    a.Byte(1);
    a.Byte(0);
    for (const auto& e : entries) {
      uint32_t type = e.kind == ArchiveEntry::Kind::kFolder ? 0040000
                      : e.kind == ArchiveEntry::Kind::kSymlink ? 0120000 : 0100000;
      // The Unix type and mode go in the top 16 bits, flagged by 0x8000. A 0644 file gives
      // (0100000 | 0644) << 16 | 0x8000 = 0x81A48000.
      uint32_t attr = 0x8000 | ((type | (e.mode & 07777)) << 16);
      if (e.kind == ArchiveEntry::Kind::kFolder) attr |= 0x10;
      a.Le(attr, 4);
    }
    h.Byte(kAttributes);
    h.Number(a.bytes.size());
    h.Raw(a.bytes);
  }
  h.Byte(kEnd);  // files info
  h.Byte(kEnd);  // header

  Writer out;
  out.Raw({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4});
  Writer start;
  // The next-header offset is packed.size() because the header follows the packed data; the CRC of
  // these 20 bytes is written before them.
  start.Le(packed.size(), 8);
  start.Le(h.bytes.size(), 8);
  start.Le(Crc(h.bytes.data(), h.bytes.size()), 4);
  out.Le(Crc(start.bytes.data(), start.bytes.size()), 4);
  out.Raw(start.bytes);
  out.Raw(packed);
  out.Raw(h.bytes);
  return out.bytes;
}

}  // namespace trxtest
