/*
 * Sends per-run download records to the agent service named by the built-in values. Queue copies a
 * batch into a FIFO, then opens a connection or flushes through the one that exists. Batches leave
 * only from Flush, on OnConnected or while a connection is held. unanswered_ counts messages on
 * the current connection, and a reply that brings it to zero with nothing queued closes it.
 * OnClosed forgets the connection and its count, keeping unsent batches for the next Queue.
 */
#include "plain/platform_reporter.h"

#include "collector/garbage_collector.h"
#include "connection/qos_context.h"
#include "core/built_in.h"
#include "plain/platform_session.h"
#include "protocol/agent/agent_layer.h"
#include "resolve/host_resolve_cache.h"

CPlatformReporter::~CPlatformReporter() { DropConnection(true); }

// Empty batches are ignored. Connect returns false for an unresolved host or an existing
// connection, and Flush then sends only in the second case, leaving the batch queued in the first.
void CPlatformReporter::Queue(const AgentReportBatch& batch) {
  if (batch.count == 0 || batch.records == nullptr) return;
  queue_.emplace_back(batch.records, batch.records + batch.count);
  if (!Connect()) Flush();
}

bool CPlatformReporter::Connect() {
  const CBuiltInValues& values = BuiltIn();
  cpAddress address;
  address.port = values.agentPort;
  // Resolution is checked first, so an unresolvable host also makes Queue flush through a
  // connection that already exists.
  if (!nwCHostResolveCache::Resolve(values.agentHost.c_str(), values.agentPort, &address.ip)) return false;
  if (connection_) return false;

  tvSmartPtr connection;
  connection.CreateInstance(CLSID_cpCQoSContext);
  auto* q = connection.As<tvIQoSContext>();
  if (q == nullptr) return false;
  connection_ = connection;
  q->Open(kQoSActionHigh, kQoSEventConnectFailed | kQoSEventIdleTimeout, nullptr);
  q->AddLayer(CLSID_nwCAgentLayer, 0);
  uint32_t value = kConnectTimeoutSeconds;
  q->SetOption(kQoSOptionConnectTimeout, &value);
  value = kIdleTimeoutPeriods;
  q->SetOption(kQoSOptionIdleTimeout, &value);
  static_cast<tvIAgentLayer*>(q->GetTopLayer())->SetListener(this, nullptr);
  q->Connect(address);
  // Queued batches wait for OnConnected to flush them.
  return true;
}

void CPlatformReporter::Flush() {
  if (!connection_) return;
  auto* layer = static_cast<tvIAgentLayer*>(connection_.As<tvIQoSContext>()->GetTopLayer());
  while (!queue_.empty()) {
    // Until the connection is up the message waits in its send queue.
    AgentReportBatch batch;
    batch.count = static_cast<uint32_t>(queue_.front().size());
    batch.records = queue_.front().data();
    layer->SendReport(&batch);
    queue_.pop_front();
    // One reply is expected per message sent on this connection.
    ++unanswered_;
  }
}

void CPlatformReporter::DropConnection(bool close) {
  if (!connection_) return;
  auto* q = connection_.As<tvIQoSContext>();
  // The listener is detached before the connection goes to the garbage collector, so its events
  // stop coming here.
  if (auto* layer = static_cast<tvIAgentLayer*>(q->GetTopLayer())) layer->SetListener(nullptr, nullptr);
  if (close) q->Close();
  tvCGarbageCollector::Instance()->Put(connection_);
  connection_ = nullptr;
  // What was sent through it is gone with it; the next connection waits for its own replies.
  unanswered_ = 0;
}

void CPlatformReporter::OnConnected(void*) { Flush(); }

void CPlatformReporter::OnReply(void*, uint32_t) {
  // What the reply says is the service's business; that the last one came is enough to close.
  if (unanswered_ > 0) --unanswered_;
  // Example: with three messages sent, the first reply makes 2 and leaves the connection open, and
  // the third reply closes it.
  if (unanswered_ == 0 && queue_.empty() && connection_) connection_.As<tvIQoSContext>()->Close();
}

void CPlatformReporter::OnClosed(void*) {
  // Batches not yet sent stay for the next connection.
  DropConnection(false);
}

void CPlatformReporter::OnConnectFailed(void*) {
  if (connection_) connection_.As<tvIQoSContext>()->Close();
}

void CPlatformReporter::OnTimeout(void*) {
  if (connection_) connection_.As<tvIQoSContext>()->Close();
}

void QueueRunReport(CPlatformReporter* reporter, const std::vector<std::unique_ptr<PlatformFileCopy>>& files) {
  if (reporter == nullptr) return;
  std::vector<AgentReportRecord> records;
  for (const auto& file : files) {
    // Files that received nothing are left out; if none remain, no batch is queued.
    if (file->received == 0) continue;
    AgentReportRecord record;
    // Zero-filled, texts cut to their fields, the last byte 1.
    nwFillAgentReportRecord(&record, file->job_name, file->url_list.c_str(), file->received);
    records.push_back(record);
  }
  if (records.empty()) return;
  AgentReportBatch batch;
  batch.count = static_cast<uint32_t>(records.size());
  batch.records = records.data();
  reporter->Queue(batch);
}
