#pragma once
// The engine protocol's messages: the records a caller hands to the engine layer, the records the
// layer hands to its listener, and the writers and parsers of their payloads. Payload offsets are
// from the start of the payload; every multi-byte field is little-endian.

#include <cstdint>
#include <vector>

// Message ids, category kFrameCategoryEngine unless noted.
inline constexpr uint16_t kEngineMsgSpeedMode = 0;
inline constexpr uint16_t kEngineMsgJobCode = 1;
inline constexpr uint16_t kEngineMsgStopJob = 3;
inline constexpr uint16_t kEngineMsgJobAccepted = 4;
inline constexpr uint16_t kEngineMsgProgress = 5;
inline constexpr uint16_t kEngineMsgJobFinished = 6;
inline constexpr uint16_t kEngineMsgFileDone = 7;
inline constexpr uint16_t kEngineMsgDiskNotice = 8;
inline constexpr uint16_t kEngineMsgNetworkLost = 9;
inline constexpr uint16_t kEngineMsgNetworkRestored = 10;
inline constexpr uint16_t kEngineMsgJobRefused = 11;
inline constexpr uint16_t kEngineMsgTag = 12;
inline constexpr uint16_t kEngineMsgFileList = 14;  // category kFrameCategoryEngineFileList
inline constexpr uint16_t kEngineMsgFileDoneFinal = 15;
inline constexpr uint16_t kEngineMsgResumeQuestion = 16;
inline constexpr uint16_t kEngineMsgJobIdentity = 17;
inline constexpr uint16_t kEngineMsgResumeAnswer = 18;
inline constexpr uint16_t kEngineMsgFileListBegin = 19;
inline constexpr uint16_t kEngineMsgFileListEntry = 20;
inline constexpr uint16_t kEngineMsgFileListEnd = 21;
inline constexpr uint16_t kEngineMsgEngineState = 22;

inline constexpr uint32_t kEnginePathSize = 260;
inline constexpr uint32_t kEngineJobNameSize = 33;
inline constexpr uint32_t kEngineJobCodeSize = 20;
inline constexpr uint32_t kEngineTagSize = 260;
inline constexpr uint32_t kEngineFileListHeadSize = 41;
inline constexpr uint32_t kEngineShortRecordFixedSize = 530;  // plus the URL list and its NUL
inline constexpr uint32_t kEngineLongRecordFixedSize = 540;   // plus the URL list, no NUL
inline constexpr uint32_t kEngineMaxUrlListLength = 32767;    // the long record's i16 length
inline constexpr uint32_t kEngineProgressHeadSize = 64;
inline constexpr uint32_t kEngineProgressRecordSize = 65;
inline constexpr uint32_t kEngineMaxReplyLength = 1u << 20;

inline constexpr uint8_t kEngineSpeedNormal = 1;
inline constexpr uint8_t kEngineSpeedHigh = 2;

// --- Sent to the engine --------------------------------------------------------------------

struct EngineSpeedMode {  // message 0: 17 bytes unchanged
  uint8_t mode = kEngineSpeedNormal;
  uint8_t zero[16] = {};
};
static_assert(sizeof(EngineSpeedMode) == 17);

struct EngineJobCode {  // message 1: 20 bytes; the code is at most 3 characters in practice
  char code[kEngineJobCodeSize] = {};
};
static_assert(sizeof(EngineJobCode) == 20);

struct EngineStopJob {  // message 3
  uint32_t job_id = 0;
  uint32_t engine_handle = 0;
};

struct EngineResumeAnswer {  // message 18: the engine handle comes first, unlike message 3
  uint32_t engine_handle = 0;
  uint32_t job_id = 0;
  uint8_t resume = 0;        // 1 yes, 0 no
  uint8_t apply_to_all = 0;  // 1 yes, 0 no
};

struct EngineFileRecord {
  uint32_t job_id = 0;
  uint32_t file_index = 0;
  uint8_t file_flag = 0;
  uint8_t zero = 0;
  int64_t size = -1;  // -1 when unknown
  char folder[kEnginePathSize] = {};
  char file_name[kEnginePathSize] = {};
  const char* url_list = nullptr;  // addresses separated by '|'; not owned
};

struct EngineFileListHead {
  uint32_t job_id = 0;
  uint32_t file_count = 0;
  char job_name[kEngineJobNameSize] = {};
  const EngineFileRecord* files = nullptr;  // file_count records, for the whole list only
};

// Payload sizes; 0 refuses the record (a URL list too long for its field, a list too large for a
// frame, files missing). Writers fill a zero-filled payload of exactly that size and cut every
// text to its field with room for a NUL.
uint32_t nwEngineFileListSize(const EngineFileListHead& head);
void nwWriteEngineFileList(uint8_t* payload, const EngineFileListHead& head);
void nwWriteEngineFileListHead(uint8_t* payload, const EngineFileListHead& head);
uint32_t nwEngineFileListEntrySize(const EngineFileRecord& file);
void nwWriteEngineFileListEntry(uint8_t* payload, const EngineFileRecord& file);

// --- Received from the engine --------------------------------------------------------------
// Text pointers point into the received payload; records live only for the listener call.

struct EngineJobAccepted {  // message 4
  uint32_t job_id;
  uint32_t engine_handle;
  uint32_t file_count;
  uint64_t total_bytes;
};

struct EngineJobRefused {  // message 11
  uint32_t job_id;
  uint32_t unread4;
  const char* reason;
  uint8_t trailer[16];
};

struct EngineProgressHead {  // message 5, its first 64 bytes
  uint32_t job_id;
  uint32_t engine_handle;
  uint32_t unread8;
  uint32_t file_count;
  uint32_t files_finished;
  uint64_t total_bytes;
  uint64_t done_bytes;
  uint32_t speed;  // bytes per second
  uint32_t unread40;
  uint64_t elapsed_seconds;
  uint8_t unread52[8];
  int32_t record_count;  // 0 or less: no records
};

struct EngineProgressItem {  // one 65-byte progress record and its text
  uint8_t unread0[33];
  uint64_t file_size;
  uint64_t file_done;
  uint32_t speed;
  uint8_t unread53[12];
  const char* text;
};

struct EngineProgress {
  EngineProgressHead head;
  const EngineProgressItem* items;  // null when the head's count is 0 or less
  uint32_t item_count;              // the validated count
};

struct EngineFileDone {  // message 7
  uint32_t job_id;
  uint32_t engine_handle;
  uint8_t unread8[33];
  char path[kEnginePathSize];  // always NUL-terminated
  const char* source;
};

struct EngineFileDoneFinal {  // message 15
  uint32_t job_id;
  uint32_t engine_handle;
  uint8_t unread8[33];
  char path[kEnginePathSize];
  char final_path[kEnginePathSize];
  const char* source;
};

struct EngineJobFinished {  // message 6
  uint32_t job_id;
  uint32_t engine_handle;
  uint32_t unread8;
  uint32_t files_finished;
  uint32_t files_failed;
};

struct EngineDiskNotice {  // message 8
  uint32_t job_id;
  uint32_t engine_handle;
  uint8_t kind;
  const char* text;
  uint8_t trailer[16];
};

struct EngineNetworkNotice {  // messages 9 and 10
  uint8_t bytes[16];
};

// Each parser reads no byte at or past `length` and fails when the message does not fit it: a
// fixed field past the end, a text without its NUL, more progress records than the payload holds.
bool nwParseEngineJobAccepted(const uint8_t* p, uint32_t length, EngineJobAccepted* out);
bool nwParseEngineJobRefused(const uint8_t* p, uint32_t length, EngineJobRefused* out);
bool nwParseEngineProgress(const uint8_t* p, uint32_t length, EngineProgress* out,
                           std::vector<EngineProgressItem>* items);
bool nwParseEngineFileDone(const uint8_t* p, uint32_t length, EngineFileDone* out);
bool nwParseEngineFileDoneFinal(const uint8_t* p, uint32_t length, EngineFileDoneFinal* out);
bool nwParseEngineJobFinished(const uint8_t* p, uint32_t length, EngineJobFinished* out);
bool nwParseEngineDiskNotice(const uint8_t* p, uint32_t length, EngineDiskNotice* out);
bool nwParseEngineNetworkNotice(const uint8_t* p, uint32_t length, EngineNetworkNotice* out);
bool nwParseEngineU32(const uint8_t* p, uint32_t length, uint32_t* out);  // messages 16 and 22
