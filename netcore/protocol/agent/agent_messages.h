#pragma once
// The agent protocol's messages: the report of files received over HTTP, and the one-byte reply.

#include <cstdint>

inline constexpr uint16_t kAgentMsgReply = 131;   // 0x83, from the agent service
inline constexpr uint16_t kAgentMsgReport = 154;  // 0x9A, to the agent service

inline constexpr uint32_t kAgentJobNameSize = 33;
inline constexpr uint32_t kAgentUrlListSize = 256;
inline constexpr uint32_t kAgentMaxReplyLength = 64u * 1024;

// One report record exactly as it travels: 298 bytes, texts NUL-padded, every unused byte 0.
struct AgentReportRecord {
  char job_name[kAgentJobNameSize];
  char url_list[kAgentUrlListSize];
  uint8_t http_bytes[8];  // u64 little-endian
  uint8_t one;            // always 1
};
static_assert(sizeof(AgentReportRecord) == 298);

struct AgentReportBatch {
  uint32_t count = 0;
  const AgentReportRecord* records = nullptr;  // count records, owned by the caller
};

// Zero-fills the record and writes its fields, each text cut to its field with room for a NUL.
void nwFillAgentReportRecord(AgentReportRecord* record, const char* job_name, const char* url_list,
                             uint64_t http_bytes);

// 4 + 298 x count, or 0 for a batch that cannot be sent (null records, too large for a frame).
uint32_t nwAgentReportSize(const AgentReportBatch& batch);
// Count, then the records unchanged but for a NUL forced at the end of each text field.
void nwWriteAgentReport(uint8_t* payload, const AgentReportBatch& batch);

// The reply's first payload byte; false for an empty payload.
bool nwParseAgentReply(const uint8_t* p, uint32_t length, uint32_t* value);
