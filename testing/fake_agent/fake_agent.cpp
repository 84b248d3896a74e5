/*
 * Implements the fake agent as a frame server whose handler for report frames answers in the mode
 * set by SetAnswer: it replies at once, holds a reply for ReleaseHeld, closes the connection, or
 * sends nothing. Reports are not decoded when they arrive. Reports and malformed_reports read the
 * recorded report frames again from the server on each call, so both cover every frame received so
 * far.
 */
#include "testing/fake_agent/fake_agent.h"

#include "testing/wire/wire_bytes.h"

namespace trxtest {

namespace {

// Stops at the first NUL or after width bytes, so a field filled to its full width yields width
// characters. The caller must already know that at + width fits in p.
std::string Field(const std::vector<uint8_t>& p, size_t at, size_t width) {
  size_t n = 0;
  while (n < width && p[at + n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p.data() + at), n);
}

}  // namespace

FakeAgent::FakeAgent() : server_(1u << 24) {
  // Only one mode applies to each report. kSilent matches none of the three tests, so the empty
  // list goes out and nothing is sent. A held reply is built now, from the value and size in force
  // at this moment, so a later SetAnswer does not change it.
  server_.On(kCategory, kReport, [this](const ReceivedFrame& f) {
    std::vector<std::vector<uint8_t>> out;
    if (answer_ == Answer::kReply) out.push_back(Reply(value_, reply_bytes_));
    if (answer_ == Answer::kHold) held_.emplace_back(f.connection, Reply(value_, reply_bytes_));
    if (answer_ == Answer::kClose) server_.CloseConnection(f.connection);
    return out;
  });
}

void FakeAgent::SetAnswer(Answer answer, uint8_t value, size_t reply_bytes) {
  answer_ = answer;
  value_ = value;
  reply_bytes_ = reply_bytes;
}

size_t FakeAgent::ReleaseHeld() {
  std::vector<std::pair<int, std::vector<uint8_t>>> held;
  // Swapping first leaves held_ empty while the sends run, so a second call returns 0 until new
  // reports are held.
  held.swap(held_);
  for (const auto& [connection, reply] : held) server_.Send(connection, reply);
  return held.size();
}

std::vector<uint8_t> FakeAgent::Reply(uint8_t value, size_t bytes) {
  WireBytes w;
  w.u8(value);
  // Reply(3, 16) gives 3 followed by fifteen zero bytes; Reply(v, 0) gives an empty payload.
  if (bytes > 1) w.zeros(bytes - 1);
  return MakeFrame(kCategory, kReply, bytes == 0 ? std::vector<uint8_t>{} : w.bytes());
}

bool FakeAgent::DecodeReport(const std::vector<uint8_t>& p, std::vector<AgentReportLine>* out) {
  if (p.size() < 4) return false;
  uint32_t count = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  // Each record takes 298 bytes: a 33-byte name at 0, a 256-byte URL field at 33, a little-endian
  // 64-bit count at 289 and one byte at 297. Working in 64 bits keeps a huge count from wrapping.
  // A count of 2 needs 600 bytes, and sizes 600 through 607 pass.
  uint64_t need = 4 + uint64_t{count} * 298;
  // The length counts up to 7 bytes of padding after the records, never more.
  if (need > p.size() || p.size() - need > 7) return false;
  // Cleared only after the size check, so a rejected payload leaves out as it was.
  out->clear();
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = 4 + size_t{i} * 298;
    AgentReportLine line;
    line.job_name = Field(p, at, 33);
    line.urls = Field(p, at + 33, 256);
    // Builds the value from the highest byte down, which reads the eight bytes as little-endian.
    for (int b = 7; b >= 0; --b) line.http_bytes = (line.http_bytes << 8) | p[at + 289 + b];
    line.last = p[at + 297];
    out->push_back(line);
  }
  return true;
}

std::vector<std::vector<AgentReportLine>> FakeAgent::Reports() const {
  std::vector<std::vector<AgentReportLine>> out;
  for (const auto& f : server_.FramesOf(kCategory, kReport)) {
    std::vector<AgentReportLine> lines;
    if (DecodeReport(f.payload, &lines)) out.push_back(lines);
  }
  return out;
}

int FakeAgent::malformed_reports() const {
  int n = 0;
  for (const auto& f : server_.FramesOf(kCategory, kReport)) {
    std::vector<AgentReportLine> lines;
    if (!DecodeReport(f.payload, &lines)) ++n;
  }
  return n;
}

}  // namespace trxtest
