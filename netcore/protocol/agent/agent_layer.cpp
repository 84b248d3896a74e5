/*
 * Implements the agent layer: the constructor caps incoming frames at kAgentMaxReplyLength and
 * registers HandleReply for the reply message. SendReport sizes, fills and sends one report frame.
 * The connection callbacks forward to the listener. closed_ is set once by OnClosed; after it,
 * connect, failure and timeout events are no longer passed on.
 */
#include "protocol/agent/agent_layer.h"

nwCAgentLayer::nwCAgentLayer() {
  dispatcher().SetMaxFrameLength(kAgentMaxReplyLength);
  RegisterMessageHandlers();
}

void nwCAgentLayer::RegisterMessageHandlers() {
  RegisterMessageHandler(kFrameCategoryAgent, kAgentMsgReply, &HandleReply, this);
}

tvResult nwCAgentLayer::SetListener(nwIAgentListener* listener, void* user) {
  listener_ = listener;
  user_ = user;
  return NW_OK;
}

tvResult nwCAgentLayer::SendReport(const AgentReportBatch* batch) {
  if (!batch) return NW_FAIL;
  uint32_t n = nwAgentReportSize(*batch);
  // A size of 0 means the batch was refused: records missing or too large for a frame.
  if (n == 0) return NW_FAIL;
  uint8_t* p = AllocFrame(n);
  nwWriteAgentReport(p, *batch);
  return SendFrame(kFrameCategoryAgent, p, n, kAgentMsgReport);
}

bool nwCAgentLayer::OnConnected() {
  if (listener_ && !closed_) listener_->OnConnected(user_);
  return true;
}

void nwCAgentLayer::OnClosed() {
  if (closed_) return;
  closed_ = true;
  if (listener_) listener_->OnClosed(user_);
}

bool nwCAgentLayer::OnConnectFailed() {
  if (listener_ && !closed_) listener_->OnConnectFailed(user_);
  return true;
}

bool nwCAgentLayer::OnIdleTimeout() {
  if (listener_ && !closed_) listener_->OnTimeout(user_);
  return true;
}

void nwCAgentLayer::HandleReply(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCAgentLayer*>(user);
  uint32_t value = 0;
  if (self->listener_ && nwParseAgentReply(p, length, &value)) self->listener_->OnReply(self->user_, value);
}
