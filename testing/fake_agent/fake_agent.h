#pragma once
// A stand-in for the agent service on loopback: records every report it receives, decoded by its
// own reading of the layout, and answers each with a one-byte reply (or not, or by closing, or
// later, when the test releases the replies it holds).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/wire/frame_server.h"

namespace trxtest {

struct AgentReportLine {
  std::string job_name;
  std::string urls;
  uint64_t http_bytes = 0;
  uint8_t last = 0;  // the record's final byte, always 1 from a sound client
};

class FakeAgent {
 public:
  static constexpr uint16_t kCategory = 0x300;
  static constexpr uint16_t kReport = 154;
  static constexpr uint16_t kReply = 131;

  enum class Answer { kReply, kSilent, kClose, kHold };

  FakeAgent();
  uint16_t Listen(uint16_t port = 0) { return server_.Listen(port); }
  FakeFrameServer& server() { return server_; }

  // How each report is answered; the reply payload is `reply_bytes` long, its first byte `value`.
  void SetAnswer(Answer answer, uint8_t value = 1, size_t reply_bytes = 1);
  // Sends the replies held so far (kHold), each on the connection of its report, in order; how
  // many.
  size_t ReleaseHeld();

  // Every report received, in order; a report whose count disagrees with its size is not listed
  // and counted in malformed_reports().
  std::vector<std::vector<AgentReportLine>> Reports() const;
  int malformed_reports() const;

  static std::vector<uint8_t> Reply(uint8_t value, size_t bytes = 1);
  static bool DecodeReport(const std::vector<uint8_t>& payload, std::vector<AgentReportLine>* out);

 private:
  FakeFrameServer server_;
  Answer answer_ = Answer::kReply;
  uint8_t value_ = 1;
  size_t reply_bytes_ = 1;
  std::vector<std::pair<int, std::vector<uint8_t>>> held_;  // connection, reply
};

}  // namespace trxtest
