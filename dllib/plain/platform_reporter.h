#pragma once
// The agent report of the plain downloader: when a job ends or is stopped, one record per file
// that received bytes over HTTP in that run goes to the maker's agent service. Batches wait in a
// queue until a connection is up, go out one message each, oldest first, and the service's reply
// to the last message sent closes the connection. Nothing waits for the report or learns whether
// it arrived.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "object/smart_ptr.h"
#include "protocol/agent/agent_listener.h"
#include "protocol/agent/agent_messages.h"

struct PlatformFileCopy;

class CPlatformReporter : public nwIAgentListener {
 public:
  static constexpr uint32_t kConnectTimeoutSeconds = 5;
  static constexpr uint32_t kIdleTimeoutPeriods = 5;

  CPlatformReporter() = default;
  ~CPlatformReporter() override;
  CPlatformReporter(const CPlatformReporter&) = delete;
  CPlatformReporter& operator=(const CPlatformReporter&) = delete;

  // Keeps its own copy of the batch, then connects or sends through the connection there is.
  void Queue(const AgentReportBatch& batch);
  // Opens the connection to the agent service; false when the host does not resolve or a
  // connection exists already.
  bool Connect();
  // Sends every queued batch while a connection exists; without one the queue stays.
  void Flush();

  void OnConnected(void* user) override;
  void OnReply(void* user, uint32_t value) override;
  void OnClosed(void* user) override;
  void OnConnectFailed(void* user) override;
  void OnTimeout(void* user) override;

  size_t queued() const { return queue_.size(); }
  bool has_connection() const { return static_cast<bool>(connection_); }

 private:
  void DropConnection(bool close);

  tvSmartPtr connection_;
  std::deque<std::vector<AgentReportRecord>> queue_;
  // Messages handed to the connection and not yet replied to: a close before the last reply would
  // drop the later ones unsent or unread.
  uint32_t unanswered_ = 0;
};

// The report of one run: a record per file copy that received bytes, in the job's order, queued as
// one batch. Nothing is queued, and no connection made, when no file received a byte.
void QueueRunReport(CPlatformReporter* reporter, const std::vector<std::unique_ptr<PlatformFileCopy>>& files);
