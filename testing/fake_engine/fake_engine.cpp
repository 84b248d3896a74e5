/*
 * Implements the fake engine: static decoders for the job frames a client sends, static builders
 * for each message the engine sends back, and a script that answers a job order with accepted,
 * progress, one file-done per file and finished. A job order comes either as one whole-list frame
 * in the file-list category or as a head frame, entry frames and a closing frame in the main
 * category. JobOrders rebuilds both kinds from the server's recorded frames, in arrival order. All
 * integers are little-endian.
 */
#include "testing/fake_engine/fake_engine.h"

#include <cstring>

#include "testing/wire/wire_bytes.h"

namespace trxtest {

namespace {

// The caller must have checked that four bytes exist at at.
uint32_t U32(const std::vector<uint8_t>& p, size_t at) {
  return uint32_t{p[at]} | (uint32_t{p[at + 1]} << 8) | (uint32_t{p[at + 2]} << 16) | (uint32_t{p[at + 3]} << 24);
}
// The low word comes first, so the bytes 01 00 00 00 02 00 00 00 read as 0x2'0000'0001.
uint64_t U64(const std::vector<uint8_t>& p, size_t at) { return U32(p, at) | (uint64_t{U32(p, at + 4)} << 32); }

// A fixed char[width] field read as the engine would: up to the first NUL within the field.
std::string Field(const std::vector<uint8_t>& p, size_t at, size_t width) {
  size_t n = 0;
  while (n < width && p[at + n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p.data() + at), n);
}

}  // namespace

FakeEngine::FakeEngine() : server_(1u << 24) {}

// The payload starts with a 41-byte head: job id, file count and a 33-byte name. Each file then
// has 530 fixed bytes (flag at 0, 64-bit size at 2, a 260-byte folder at 10, a 260-byte name at
// 270), followed by a NUL-terminated URL list. The next file starts just past that NUL. A file
// whose URL list is "u" takes 532 bytes.
bool FakeEngine::DecodeWholeList(const std::vector<uint8_t>& p, EngineJobOrder* out) {
  if (p.size() < 41) return false;
  out->job_id = U32(p, 0);
  out->file_count = U32(p, 4);
  out->job_name = Field(p, 8, 33);
  out->files.clear();
  size_t at = 41;
  for (uint32_t i = 0; i < out->file_count; ++i) {
    // 531 bytes covers the fixed part and at least the list's terminator.
    if (p.size() < at + 531) return false;
    EngineFileEntry f;
    f.job_id = out->job_id;
    f.index = i;
    f.flag = p[at];
    f.size = static_cast<int64_t>(U64(p, at + 2));
    f.folder = Field(p, at + 10, 260);
    f.name = Field(p, at + 270, 260);
    size_t end = at + 530;
    while (end < p.size() && p[end] != 0) ++end;
    // A list with no NUL before the end of the payload fails. The files decoded before it stay in
    // out.
    if (end >= p.size()) return false;
    f.urls.assign(reinterpret_cast<const char*>(p.data() + at + 530), end - (at + 530));
    out->files.push_back(f);
    at = end + 1;
  }
  return true;
}

// The layout is job id, index, flag at 8, 64-bit size at 10, 260-byte folder at 18 and 260-byte
// name at 278. A signed 16-bit length at 538 is followed by that many URL bytes, with no
// terminator.
bool FakeEngine::DecodeEntry(const std::vector<uint8_t>& p, EngineFileEntry* out) {
  if (p.size() < 540) return false;
  out->job_id = U32(p, 0);
  out->index = U32(p, 4);
  out->flag = p[8];
  out->size = static_cast<int64_t>(U64(p, 10));
  out->folder = Field(p, 18, 260);
  out->name = Field(p, 278, 260);
  // Lengths of 0x8000 and above come out negative and are refused, as is a length that runs past
  // the payload.
  int16_t n = static_cast<int16_t>(p[538] | (p[539] << 8));
  if (n < 0 || p.size() < 540u + static_cast<size_t>(n)) return false;
  out->urls.assign(reinterpret_cast<const char*>(p.data() + 540), static_cast<size_t>(n));
  return true;
}

std::string FakeEngine::DecodeTag(const std::vector<uint8_t>& p) {
  // A payload shorter than the 260-byte field gives an empty tag.
  return p.size() < 260 ? std::string() : Field(p, 0, 260);
}

// A whole-list frame adds its order at once. A head frame (19) starts a new order and drops any
// unfinished one. Entries (20) count only while an order is open, and entries that fail to decode
// are skipped. A closing frame (21) adds the order. A closing frame with no open order is ignored.
// So is a head frame under 41 bytes, which leaves an earlier open order still collecting entries.
std::vector<EngineJobOrder> FakeEngine::JobOrders() const {
  std::vector<EngineJobOrder> orders;
  EngineJobOrder building;
  bool open = false;
  for (const auto& f : server_.frames()) {
    if (f.category == kFileListCategory && f.id == 14) {
      EngineJobOrder o;
      if (DecodeWholeList(f.payload, &o)) orders.push_back(o);
    } else if (f.category == kCategory && f.id == 19 && f.payload.size() >= 41) {
      building = EngineJobOrder{};
      building.job_id = U32(f.payload, 0);
      building.file_count = U32(f.payload, 4);
      building.job_name = Field(f.payload, 8, 33);
      open = true;
    } else if (f.category == kCategory && f.id == 20 && open) {
      EngineFileEntry e;
      if (DecodeEntry(f.payload, &e)) building.files.push_back(e);
    } else if (f.category == kCategory && f.id == 21 && open) {
      orders.push_back(building);
      open = false;
    }
  }
  return orders;
}

std::vector<std::vector<uint8_t>> FakeEngine::FinishJob(const EngineJobOrder& o) {
  std::vector<std::vector<uint8_t>> out;
  uint64_t total = 0;
  // Only positive sizes add to the total, so a zero or negative size counts as 0.
  for (const auto& f : o.files) total += f.size > 0 ? static_cast<uint64_t>(f.size) : 0;
  uint32_t files = static_cast<uint32_t>(o.files.size());
  out.push_back(JobAccepted(o.job_id, handle_, files, total));
  // The one progress message reports half the total done, at speed 1000, with no per-file items.
  out.push_back(Progress(o.job_id, handle_, files, 0, total, total / 2, 1000, {}));
  for (const auto& f : o.files) {
    // Folders come with their final separator; a second one would name another path.
    const bool separated = !f.folder.empty() && (f.folder.back() == '/' || f.folder.back() == '\\');
    out.push_back(FileDone(o.job_id, handle_, f.folder + (separated ? "" : "/") + f.name, f.urls));
  }
  out.push_back(JobFinished(o.job_id, handle_, files, 0));
  // The callback runs after the replies are built and before they are returned.
  if (job_answered_) job_answered_(o);
  return out;
}

// The handle is stored for every later reply. The whole-list handler and the closing-frame handler
// both finish a job, and the closing-frame handler finishes the most recent order that JobOrders
// can rebuild from the recorded frames.
void FakeEngine::ScriptAcceptAndFinish(uint32_t engine_handle) {
  handle_ = engine_handle;
  server_.On(kFileListCategory, 14, [this](const ReceivedFrame& f) {
    EngineJobOrder o;
    if (!DecodeWholeList(f.payload, &o)) return std::vector<std::vector<uint8_t>>{};
    return FinishJob(o);
  });
  server_.On(kCategory, 21, [this](const ReceivedFrame&) {
    auto orders = JobOrders();
    if (orders.empty()) return std::vector<std::vector<uint8_t>>{};
    return FinishJob(orders.back());
  });
  // The payload's first two words go back as the job id and handle of a finished message with zero
  // counts. A payload under 8 bytes gets no answer.
  server_.On(kCategory, 3, [](const ReceivedFrame& f) {
    if (f.payload.size() < 8) return std::vector<std::vector<uint8_t>>{};
    return std::vector<std::vector<uint8_t>>{JobFinished(U32(f.payload, 0), U32(f.payload, 4), 0, 0)};
  });
}

std::vector<uint8_t> FakeEngine::JobAccepted(uint32_t job_id, uint32_t handle, uint32_t files, uint64_t bytes) {
  return MakeFrame(kCategory, 4, WireBytes().u32(job_id).u32(handle).u32(files).u64(bytes).bytes());
}

std::vector<uint8_t> FakeEngine::JobRefused(uint32_t job_id, const std::string& reason) {
  // The word after the job id is 0. The reason is NUL-terminated and followed by 16 zero bytes.
  return MakeFrame(kCategory, 11, WireBytes().u32(job_id).u32(0).cstr(reason).zeros(16).bytes());
}

std::vector<uint8_t> FakeEngine::Progress(uint32_t job_id, uint32_t handle, uint32_t files, uint32_t finished,
                                          uint64_t total, uint64_t done, uint32_t speed,
                                          const std::vector<ProgressItem>& items) {
  WireBytes w;
  // The words in order are job id, handle, 0, file count, finished count, 64-bit total, 64-bit
  // done, speed and 0. A zero 64-bit value, 8 zero bytes and the item count follow.
  w.u32(job_id).u32(handle).u32(0).u32(files).u32(finished).u64(total).u64(done).u32(speed).u32(0);
  w.u64(0).zeros(8).u32(static_cast<uint32_t>(items.size()));
  // Each item is 33 zero bytes, its size, done count, speed, 12 zero bytes and its NUL-terminated
  // text.
  for (const auto& it : items) w.zeros(33).u64(it.size).u64(it.done).u32(it.speed).zeros(12).cstr(it.text);
  return MakeFrame(kCategory, 5, w.bytes());
}

std::vector<uint8_t> FakeEngine::FileDone(uint32_t job_id, uint32_t handle, const std::string& path,
                                          const std::string& source) {
  // The path is cut to 259 characters so that its 260-byte field keeps a NUL. The source list
  // follows with its own terminator.
  return MakeFrame(kCategory, 7,
                   WireBytes().u32(job_id).u32(handle).zeros(33).field(path.substr(0, 259), 260).cstr(source).bytes());
}

std::vector<uint8_t> FakeEngine::FileDoneFinal(uint32_t job_id, uint32_t handle, const std::string& path,
                                               const std::string& final_path, const std::string& source) {
  // Both paths are cut to 259 characters for their 260-byte fields. The source list follows.
  return MakeFrame(kCategory, 15,
                   WireBytes()
                       .u32(job_id).u32(handle).zeros(33)
                       .field(path.substr(0, 259), 260).field(final_path.substr(0, 259), 260).cstr(source)
                       .bytes());
}

std::vector<uint8_t> FakeEngine::JobFinished(uint32_t job_id, uint32_t handle, uint32_t finished, uint32_t failed) {
  // The words are job id, handle, 0, files finished and files failed.
  return MakeFrame(kCategory, 6, WireBytes().u32(job_id).u32(handle).u32(0).u32(finished).u32(failed).bytes());
}

std::vector<uint8_t> FakeEngine::DiskNotice(uint32_t job_id, uint32_t handle, uint8_t kind, const std::string& text) {
  // A one-byte kind sits between the handle and the NUL-terminated text, followed by 16 zero
  // bytes.
  return MakeFrame(kCategory, 8, WireBytes().u32(job_id).u32(handle).u8(kind).cstr(text).zeros(16).bytes());
}

// Both network notices carry 16 zero bytes and differ only in message id.
std::vector<uint8_t> FakeEngine::NetworkLost() { return MakeFrame(kCategory, 9, WireBytes().zeros(16).bytes()); }
std::vector<uint8_t> FakeEngine::NetworkRestored() { return MakeFrame(kCategory, 10, WireBytes().zeros(16).bytes()); }
std::vector<uint8_t> FakeEngine::ResumeQuestion(uint32_t job_id) {
  return MakeFrame(kCategory, 16, WireBytes().u32(job_id).bytes());
}
std::vector<uint8_t> FakeEngine::EngineState(uint32_t state) {
  return MakeFrame(kCategory, 22, WireBytes().u32(state).bytes());
}

}  // namespace trxtest
