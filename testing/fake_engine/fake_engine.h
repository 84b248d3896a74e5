#pragma once
// A stand-in for the local download engine on loopback: it reads the client's frames by its own
// reading of the layout, records them, and answers from a script with engine messages it builds
// itself. Used by the layer tests, the engine downloader tests, and as the engine program.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/wire/frame_server.h"

namespace trxtest {

// Client messages as the engine reads them.
struct EngineFileEntry {  // message 20, or one short record of message 14
  uint32_t job_id = 0;
  uint32_t index = 0;
  uint8_t flag = 0;
  int64_t size = 0;
  std::string folder, name, urls;
};

struct EngineJobOrder {  // message 14, or 19 + 20... + 21
  uint32_t job_id = 0;
  uint32_t file_count = 0;
  std::string job_name;
  std::vector<EngineFileEntry> files;
};

class FakeEngine {
 public:
  static constexpr uint16_t kCategory = 0x100;
  static constexpr uint16_t kFileListCategory = 0x102;

  FakeEngine();
  uint16_t Listen(uint16_t port = 0) { return server_.Listen(port); }
  FakeFrameServer& server() { return server_; }

  // Canned script: a job order (whole list, or begin/entries/end) is accepted with the given
  // handle, then one progress message, a file-done message per file and a job-finished message
  // follow at once. A stop (message 3) is answered with job finished.
  void ScriptAcceptAndFinish(uint32_t engine_handle = 500);
  // Told of each job order the canned script has just answered as finished.
  void OnJobAnswered(std::function<void(const EngineJobOrder&)> listener) { job_answered_ = std::move(listener); }

  // The job orders received so far, decoded; false from Decode* when a frame does not hold one.
  std::vector<EngineJobOrder> JobOrders() const;
  static bool DecodeWholeList(const std::vector<uint8_t>& payload, EngineJobOrder* out);
  static bool DecodeEntry(const std::vector<uint8_t>& payload, EngineFileEntry* out);
  static std::string DecodeTag(const std::vector<uint8_t>& payload);

  // Engine messages, whole frames.
  static std::vector<uint8_t> JobAccepted(uint32_t job_id, uint32_t handle, uint32_t files, uint64_t bytes);
  static std::vector<uint8_t> JobRefused(uint32_t job_id, const std::string& reason);
  struct ProgressItem {
    uint64_t size, done;
    uint32_t speed;
    std::string text;
  };
  static std::vector<uint8_t> Progress(uint32_t job_id, uint32_t handle, uint32_t files, uint32_t finished,
                                       uint64_t total, uint64_t done, uint32_t speed,
                                       const std::vector<ProgressItem>& items);
  static std::vector<uint8_t> FileDone(uint32_t job_id, uint32_t handle, const std::string& path,
                                       const std::string& source);
  static std::vector<uint8_t> FileDoneFinal(uint32_t job_id, uint32_t handle, const std::string& path,
                                            const std::string& final_path, const std::string& source);
  static std::vector<uint8_t> JobFinished(uint32_t job_id, uint32_t handle, uint32_t finished, uint32_t failed);
  static std::vector<uint8_t> DiskNotice(uint32_t job_id, uint32_t handle, uint8_t kind, const std::string& text);
  static std::vector<uint8_t> NetworkLost();
  static std::vector<uint8_t> NetworkRestored();
  static std::vector<uint8_t> ResumeQuestion(uint32_t job_id);
  static std::vector<uint8_t> EngineState(uint32_t state);

 private:
  std::vector<std::vector<uint8_t>> FinishJob(const EngineJobOrder& order);

  FakeFrameServer server_;
  uint32_t handle_ = 500;
  std::function<void(const EngineJobOrder&)> job_answered_;
};

}  // namespace trxtest
