/*
 * Builds and reads the agent messages. A record is filled in place. A batch is sized, then copied
 * into a frame payload as a count followed by its records. A reply is read as its first byte.
 */
#include "protocol/agent/agent_messages.h"

#include <cstring>

#include "layer/frame.h"

void nwFillAgentReportRecord(AgentReportRecord* record, const char* job_name, const char* url_list,
                             uint64_t http_bytes) {
  std::memset(record, 0, sizeof *record);
  nwPutCharField(reinterpret_cast<uint8_t*>(record->job_name), kAgentJobNameSize, job_name);
  nwPutCharField(reinterpret_cast<uint8_t*>(record->url_list), kAgentUrlListSize, url_list);
  nwPutU64(record->http_bytes, http_bytes);
  record->one = 1;
}

uint32_t nwAgentReportSize(const AgentReportBatch& batch) {
  if (batch.count > 0 && !batch.records) return 0;
  // Computed in 64 bits, so a count such as 0x00FFFFFF times 298 cannot wrap before the frame
  // limit check.
  uint64_t size = 4 + uint64_t{sizeof(AgentReportRecord)} * batch.count;
  return size > kFrameMaxPayload ? 0 : static_cast<uint32_t>(size);
}

void nwWriteAgentReport(uint8_t* payload, const AgentReportBatch& batch) {
  nwPutU32(payload, batch.count);
  uint8_t* at = payload + 4;
  for (uint32_t i = 0; i < batch.count; ++i, at += sizeof(AgentReportRecord)) {
    std::memcpy(at, &batch.records[i], sizeof(AgentReportRecord));
    // A caller's text that fills its field must not run into the next one at the agent.
    at[kAgentJobNameSize - 1] = 0;
    // The last byte of the URL field is at 33 + 256 - 1 = 288.
    at[kAgentJobNameSize + kAgentUrlListSize - 1] = 0;
  }
}

bool nwParseAgentReply(const uint8_t* p, uint32_t length, uint32_t* value) {
  uint8_t b = 0;
  if (!nwCPayloadReader(p, length).U8(0, &b)) return false;
  *value = b;
  return true;
}
