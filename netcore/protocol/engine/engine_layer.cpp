/*
 * Implements the engine layer. The constructor caps incoming frames at kEngineMaxReplyLength and
 * registers one static handler per engine message, each given this layer as its user pointer. A
 * send rejects a null record with NW_FAIL, allocates a payload of the message's size, writes the
 * fields and returns SendFrame's result. Each handler parses its payload and, when a listener is
 * set and parsing succeeds, passes the parsed record to the matching listener method. Handlers
 * test only whether a listener is set, not closed_. closed_ makes OnClosed report once and
 * silences later connect and connect-failure events.
 */
#include "protocol/engine/engine_layer.h"

#include <cstring>

nwCCDNLocalClientLayer::nwCCDNLocalClientLayer() {
  dispatcher().SetMaxFrameLength(kEngineMaxReplyLength);
  RegisterMessageHandlers();
}

void nwCCDNLocalClientLayer::RegisterMessageHandlers() {
  struct Entry {
    uint16_t id;
    nwMessageHandler handler;
  };
  // One table keeps the id-to-handler pairs together; the loop registers each under the engine
  // category with this as user.
  static constexpr Entry kHandlers[] = {
      {kEngineMsgJobAccepted, &HandleJobAccepted},
      {kEngineMsgJobRefused, &HandleJobRefused},
      {kEngineMsgProgress, &HandleProgress},
      {kEngineMsgJobFinished, &HandleJobFinished},
      {kEngineMsgFileDone, &HandleFileDone},
      {kEngineMsgDiskNotice, &HandleDiskNotice},
      {kEngineMsgNetworkLost, &HandleNetworkLost},
      {kEngineMsgNetworkRestored, &HandleNetworkRestored},
      {kEngineMsgFileDoneFinal, &HandleFileDoneFinal},
      {kEngineMsgResumeQuestion, &HandleResumeQuestion},
      {kEngineMsgEngineState, &HandleEngineState},
  };
  for (const Entry& e : kHandlers) RegisterMessageHandler(kFrameCategoryEngine, e.id, e.handler, this);
}

tvResult nwCCDNLocalClientLayer::SetListener(nwICDNLocalClientEventListener* listener, void* user) {
  listener_ = listener;
  user_ = user;
  return NW_OK;
}

tvResult nwCCDNLocalClientLayer::SendSpeedMode(const EngineSpeedMode* record) {
  if (!record) return NW_FAIL;
  // The record is copied as it lies in memory, so its layout is its wire form.
  uint8_t* p = AllocFrame(sizeof *record);
  std::memcpy(p, record, sizeof *record);
  return SendFrame(kFrameCategoryEngine, p, sizeof *record, kEngineMsgSpeedMode);
}

tvResult nwCCDNLocalClientLayer::SendJobCode(const EngineJobCode* record) {
  if (!record) return NW_FAIL;
  // Unlike the speed mode, the code text is not copied raw but written through nwPutCharField into
  // a field of kEngineJobCodeSize bytes.
  uint8_t* p = AllocFrame(kEngineJobCodeSize);
  nwPutCharField(p, kEngineJobCodeSize, record->code);
  return SendFrame(kFrameCategoryEngine, p, kEngineJobCodeSize, kEngineMsgJobCode);
}

tvResult nwCCDNLocalClientLayer::SendFileList(const EngineFileListHead* head) {
  if (!head) return NW_FAIL;
  // A size of 0 marks a list the helper refuses, such as one too large for a frame.
  uint32_t n = nwEngineFileListSize(*head);
  if (n == 0) return NW_FAIL;
  uint8_t* p = AllocFrame(n);
  nwWriteEngineFileList(p, *head);
  // The whole list goes under kFrameCategoryEngineFileList, not the engine category every other
  // send here uses.
  return SendFrame(kFrameCategoryEngineFileList, p, n, kEngineMsgFileList);
}

// Only the head is sent here; each file follows in its own frame through SendFileListEntry.
tvResult nwCCDNLocalClientLayer::SendFileListBegin(const EngineFileListHead* head) {
  if (!head) return NW_FAIL;
  uint8_t* p = AllocFrame(kEngineFileListHeadSize);
  nwWriteEngineFileListHead(p, *head);
  return SendFrame(kFrameCategoryEngine, p, kEngineFileListHeadSize, kEngineMsgFileListBegin);
}

tvResult nwCCDNLocalClientLayer::SendFileListEntry(const EngineFileRecord* file) {
  if (!file) return NW_FAIL;
  uint32_t n = nwEngineFileListEntrySize(*file);
  if (n == 0) return NW_FAIL;
  uint8_t* p = AllocFrame(n);
  nwWriteEngineFileListEntry(p, *file);
  return SendFrame(kFrameCategoryEngine, p, n, kEngineMsgFileListEntry);
}

tvResult nwCCDNLocalClientLayer::SendFileListEnd(uint32_t job_id) {
  return SendU32(kEngineMsgFileListEnd, job_id);
}

tvResult nwCCDNLocalClientLayer::SendStopJob(const EngineStopJob* record) {
  if (!record) return NW_FAIL;
  // 8 bytes: job id, then engine handle, each a u32.
  uint8_t* p = AllocFrame(8);
  nwPutU32(p, record->job_id);
  nwPutU32(p + 4, record->engine_handle);
  return SendFrame(kFrameCategoryEngine, p, 8, kEngineMsgStopJob);
}

tvResult nwCCDNLocalClientLayer::SendTag(const char* text) {
  uint8_t* p = AllocFrame(kEngineTagSize);
  nwPutCharField(p, kEngineTagSize, text);
  return SendFrame(kFrameCategoryEngine, p, kEngineTagSize, kEngineMsgTag);
}

tvResult nwCCDNLocalClientLayer::SendJobIdentity(uint32_t job_id) {
  return SendU32(kEngineMsgJobIdentity, job_id);
}

tvResult nwCCDNLocalClientLayer::SendResumeAnswer(const EngineResumeAnswer* record) {
  if (!record) return NW_FAIL;
  // 10 bytes: here the handle comes first, then the job id, then the two flags as one byte each.
  uint8_t* p = AllocFrame(10);
  nwPutU32(p, record->engine_handle);
  nwPutU32(p + 4, record->job_id);
  p[8] = record->resume;
  p[9] = record->apply_to_all;
  return SendFrame(kFrameCategoryEngine, p, 10, kEngineMsgResumeAnswer);
}

// Shared by the messages whose payload is a single u32: file-list end and job identity.
tvResult nwCCDNLocalClientLayer::SendU32(uint16_t message_id, uint32_t value) {
  uint8_t* p = AllocFrame(4);
  nwPutU32(p, value);
  return SendFrame(kFrameCategoryEngine, p, 4, message_id);
}

bool nwCCDNLocalClientLayer::OnConnected() {
  if (listener_ && !closed_) listener_->OnConnected(user_);
  return true;
}

// closed_ is set before the listener call, so a second close, even one raised from inside
// OnClosed, returns early.
void nwCCDNLocalClientLayer::OnClosed() {
  if (closed_) return;
  closed_ = true;
  if (listener_) listener_->OnClosed(user_);
}

bool nwCCDNLocalClientLayer::OnConnectFailed() {
  if (listener_ && !closed_) listener_->OnConnectFailed(user_);
  return true;
}

// Each handler makes the listener call the last thing it does: the listener may drop the
// connection, and with it this layer, from inside the call. A message that fails its bounds is
// dropped without telling the listener; the frame still counts as consumed.

void nwCCDNLocalClientLayer::HandleJobAccepted(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
  EngineJobAccepted r;
  if (self->listener_ && nwParseEngineJobAccepted(p, length, &r))
    self->listener_->OnJobAccepted(&r, self->user_);
}

void nwCCDNLocalClientLayer::HandleJobRefused(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
  EngineJobRefused r;
  if (self->listener_ && nwParseEngineJobRefused(p, length, &r))
    self->listener_->OnJobRefused(&r, self->user_);
}

void nwCCDNLocalClientLayer::HandleProgress(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
  // Returning before parsing skips filling items when nobody would receive them.
  if (!self->listener_) return;
  EngineProgress r;
  std::vector<EngineProgressItem> items;  // freed after the call, whatever the listener did
  if (nwParseEngineProgress(p, length, &r, &items)) self->listener_->OnProgress(&r, self->user_);
}

void nwCCDNLocalClientLayer::HandleJobFinished(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
  EngineJobFinished r;
  if (self->listener_ && nwParseEngineJobFinished(p, length, &r))
    self->listener_->OnJobFinished(&r, self->user_);
}

void nwCCDNLocalClientLayer::HandleFileDone(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
  EngineFileDone r;
  if (self->listener_ && nwParseEngineFileDone(p, length, &r))
    self->listener_->OnFileDone(&r, self->user_);
}

void nwCCDNLocalClientLayer::HandleDiskNotice(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
  EngineDiskNotice r;
  if (self->listener_ && nwParseEngineDiskNotice(p, length, &r))
    self->listener_->OnDiskNotice(&r, self->user_);
}

void nwCCDNLocalClientLayer::HandleNetworkLost(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
  EngineNetworkNotice r;
  if (self->listener_ && nwParseEngineNetworkNotice(p, length, &r))
    self->listener_->OnNetworkLost(&r, self->user_);
}

// Lost and restored share one record type and parser; only the listener method differs.
void nwCCDNLocalClientLayer::HandleNetworkRestored(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
  EngineNetworkNotice r;
  if (self->listener_ && nwParseEngineNetworkNotice(p, length, &r))
    self->listener_->OnNetworkRestored(&r, self->user_);
}

void nwCCDNLocalClientLayer::HandleFileDoneFinal(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
  EngineFileDoneFinal r;
  if (self->listener_ && nwParseEngineFileDoneFinal(p, length, &r))
    self->listener_->OnFileDoneFinal(&r, self->user_);
}

void nwCCDNLocalClientLayer::HandleResumeQuestion(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
  uint32_t job_id = 0;
  // OnResumeQuestion gets only the job id, without the user value the other listener calls
  // receive.
  if (self->listener_ && nwParseEngineU32(p, length, &job_id))
    self->listener_->OnResumeQuestion(job_id);
}

void nwCCDNLocalClientLayer::HandleEngineState(const uint8_t* p, uint32_t length, void* user) {
  auto* self = static_cast<nwCCDNLocalClientLayer*>(user);
  uint32_t state = 0;
  // The state is passed on as the plain u32 read from the payload.
  if (self->listener_ && nwParseEngineU32(p, length, &state))
    self->listener_->OnEngineState(state, self->user_);
}
