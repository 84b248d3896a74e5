/*
 * Builds outgoing engine payloads and parses incoming ones. For each outgoing message, a size
 * function either gives the exact payload size or returns 0 to refuse the record. The matching
 * writer then fills a payload of that size, so the size must be asked for and checked first:
 * nwWriteEngineFileList reads head.files without checking it. Parsers read through
 * nwCPayloadReader at fixed offsets. Texts are left as pointers into the payload, so records stay
 * valid only while the payload does.
 */
#include "protocol/engine/engine_messages.h"

#include <cstring>

#include "layer/frame.h"

namespace {

// strnlen stops at limit + 1, so a result above limit marks a list as too long without scanning a
// huge string to its end. A null list counts as length 0.
uint32_t UrlListLength(const char* urls, uint32_t limit) {
  return urls ? static_cast<uint32_t>(strnlen(urls, static_cast<size_t>(limit) + 1)) : 0;
}

}  // namespace

uint32_t nwEngineFileListSize(const EngineFileListHead& head) {
  // A count with no records is refused here. Without this, the writer would read through a null
  // pointer.
  if (head.file_count > 0 && !head.files) return 0;
  // The sum is kept in 64 bits and checked after each record, so many large lists cannot wrap the
  // total before the frame limit catches it.
  uint64_t size = kEngineFileListHeadSize;
  for (uint32_t i = 0; i < head.file_count; ++i) {
    // Each short record is its 530 fixed bytes, the list and its NUL. For example, a 10-byte list
    // gives 541.
    size += kEngineShortRecordFixedSize + UrlListLength(head.files[i].url_list, kFrameMaxPayload) + 1;
    if (size > kFrameMaxPayload) return 0;
  }
  return static_cast<uint32_t>(size);
}

void nwWriteEngineFileListHead(uint8_t* payload, const EngineFileListHead& head) {
  nwPutU32(payload, head.job_id);
  nwPutU32(payload + 4, head.file_count);
  nwPutCharField(payload + 8, kEngineJobNameSize, head.job_name);
}

void nwWriteEngineFileList(uint8_t* payload, const EngineFileListHead& head) {
  nwWriteEngineFileListHead(payload, head);
  uint8_t* at = payload + kEngineFileListHeadSize;
  for (uint32_t i = 0; i < head.file_count; ++i) {
    const EngineFileRecord& f = head.files[i];
    // Record layout: flag at 0, a zero byte, the size at 2, folder at 10, file name at 270, the
    // URL list at 530.
    at[0] = f.file_flag;
    at[1] = 0;
    nwPutU64(at + 2, static_cast<uint64_t>(f.size));
    // The in-memory fields are copied through a NUL-terminating cut: a caller's 260 bytes
    // without a NUL must not run the engine's read into the next field.
    nwPutCharField(at + 10, kEnginePathSize, f.folder);
    nwPutCharField(at + 270, kEnginePathSize, f.file_name);
    // The same limit as in nwEngineFileListSize. A list that passed that check is copied whole
    // here.
    uint32_t n = UrlListLength(f.url_list, kFrameMaxPayload);
    if (n) std::memcpy(at + 530, f.url_list, n);
    // The NUL closes the list, and the next record starts right after it.
    at[530 + n] = 0;
    at += kEngineShortRecordFixedSize + n + 1;
  }
}

uint32_t nwEngineFileListEntrySize(const EngineFileRecord& file) {
  // The limit is the i16 field's range, not the frame's. For example, a 100-byte list gives 540 +
  // 100 = 640.
  uint32_t n = UrlListLength(file.url_list, kEngineMaxUrlListLength);
  // The length travels as an i16: a longer list would be read back as negative.
  if (n > kEngineMaxUrlListLength) return 0;
  return kEngineLongRecordFixedSize + n;
}

void nwWriteEngineFileListEntry(uint8_t* payload, const EngineFileRecord& f) {
  uint32_t n = UrlListLength(f.url_list, kEngineMaxUrlListLength);
  // Clamping keeps the copy within 540 + 32767 bytes even when a caller skips the size check.
  if (n > kEngineMaxUrlListLength) n = kEngineMaxUrlListLength;
  nwPutU32(payload, f.job_id);
  nwPutU32(payload + 4, f.file_index);
  payload[8] = f.file_flag;
  payload[9] = 0;
  nwPutU64(payload + 10, static_cast<uint64_t>(f.size));
  nwPutCharField(payload + 18, kEnginePathSize, f.folder);
  nwPutCharField(payload + 278, kEnginePathSize, f.file_name);
  // n is at most 32767, so the u16 written here keeps its top bit clear and reads back as a
  // non-negative i16.
  nwPutU16(payload + 538, static_cast<uint16_t>(n));
  if (n) std::memcpy(payload + 540, f.url_list, n);
}

// The && chain stops at the first field past length, so out may be partly filled when this returns
// false.
bool nwParseEngineJobAccepted(const uint8_t* p, uint32_t length, EngineJobAccepted* out) {
  nwCPayloadReader r(p, length);
  return r.U32(0, &out->job_id) && r.U32(4, &out->engine_handle) && r.U32(8, &out->file_count) &&
         r.U64(12, &out->total_bytes);
}

bool nwParseEngineJobRefused(const uint8_t* p, uint32_t length, EngineJobRefused* out) {
  nwCPayloadReader r(p, length);
  uint32_t next = 0;
  // Text sets next to the offset just past the reason's NUL. The trailer follows from there.
  if (!r.U32(0, &out->job_id) || !r.U32(4, &out->unread4) || !r.Text(8, &out->reason, &next))
    return false;
  // The trailer is optional: bytes the frame lacks are zero-filled, and the message still
  // succeeds.
  r.BytesOrZero(next, out->trailer, sizeof out->trailer);
  return true;
}

// items belongs to the caller and holds the parsed records. out->items points into it, so it must
// outlive the listener call.
bool nwParseEngineProgress(const uint8_t* p, uint32_t length, EngineProgress* out,
                           std::vector<EngineProgressItem>* items) {
  nwCPayloadReader r(p, length);
  EngineProgressHead& h = out->head;
  uint32_t count = 0;
  // The whole 64-byte head is checked once, so the single reads below cannot fail.
  if (!r.Has(0, kEngineProgressHeadSize)) return false;
  r.U32(0, &h.job_id);
  r.U32(4, &h.engine_handle);
  r.U32(8, &h.unread8);
  r.U32(12, &h.file_count);
  r.U32(16, &h.files_finished);
  r.U64(20, &h.total_bytes);
  r.U64(28, &h.done_bytes);
  r.U32(36, &h.speed);
  r.U32(40, &h.unread40);
  r.U64(44, &h.elapsed_seconds);
  r.Bytes(52, h.unread52, sizeof h.unread52);
  r.U32(60, &count);
  // The count is read unsigned but judged signed. 0xFFFFFFFF becomes -1 and means no records, not
  // a huge count.
  h.record_count = static_cast<int32_t>(count);
  items->clear();
  out->items = nullptr;
  out->item_count = 0;
  if (h.record_count <= 0) return true;
  // Each record takes at least its 65 bytes and a NUL: a count beyond that is a lie, and the
  // array is sized only from a count the payload can hold.
  uint32_t fits = (length - kEngineProgressHeadSize) / (kEngineProgressRecordSize + 1);
  if (count > fits) return false;
  items->resize(count);
  uint32_t at = kEngineProgressHeadSize;
  for (uint32_t i = 0; i < count; ++i) {
    EngineProgressItem& it = (*items)[i];
    if (!r.Has(at, kEngineProgressRecordSize)) return false;
    r.Bytes(at, it.unread0, sizeof it.unread0);
    r.U64(at + 33, &it.file_size);
    r.U64(at + 41, &it.file_done);
    r.U32(at + 49, &it.speed);
    r.Bytes(at + 53, it.unread53, sizeof it.unread53);
    // Text moves at past the text's NUL, which is where the next record begins.
    if (!r.Text(at + kEngineProgressRecordSize, &it.text, &at)) return false;
  }
  // The pointer and count are set only after every record parsed. A failure leaves them null and
  // 0.
  out->items = items->data();
  out->item_count = count;
  return true;
}

bool nwParseEngineFileDone(const uint8_t* p, uint32_t length, EngineFileDone* out) {
  nwCPayloadReader r(p, length);
  uint32_t next = 0;
  // 33 raw bytes sit at 8. The path is copied from 41 into a 260-byte array and cut with a NUL.
  // The source text starts at 301.
  return r.U32(0, &out->job_id) && r.U32(4, &out->engine_handle) &&
         r.Bytes(8, out->unread8, sizeof out->unread8) &&
         r.CharField(41, out->path, kEnginePathSize) && r.Text(301, &out->source, &next);
}

bool nwParseEngineFileDoneFinal(const uint8_t* p, uint32_t length, EngineFileDoneFinal* out) {
  nwCPayloadReader r(p, length);
  uint32_t next = 0;
  return r.U32(0, &out->job_id) && r.U32(4, &out->engine_handle) &&
         r.Bytes(8, out->unread8, sizeof out->unread8) &&
         r.CharField(41, out->path, kEnginePathSize) &&
         r.CharField(301, out->final_path, kEnginePathSize) && r.Text(561, &out->source, &next);
}

bool nwParseEngineJobFinished(const uint8_t* p, uint32_t length, EngineJobFinished* out) {
  nwCPayloadReader r(p, length);
  return r.U32(0, &out->job_id) && r.U32(4, &out->engine_handle) && r.U32(8, &out->unread8) &&
         r.U32(12, &out->files_finished) && r.U32(16, &out->files_failed);
}

bool nwParseEngineDiskNotice(const uint8_t* p, uint32_t length, EngineDiskNotice* out) {
  nwCPayloadReader r(p, length);
  uint32_t next = 0;
  // The kind byte at 8 pushes the text to offset 9. The trailer after its NUL is optional, as in
  // the refused message.
  if (!r.U32(0, &out->job_id) || !r.U32(4, &out->engine_handle) || !r.U8(8, &out->kind) ||
      !r.Text(9, &out->text, &next))
    return false;
  r.BytesOrZero(next, out->trailer, sizeof out->trailer);
  return true;
}

bool nwParseEngineNetworkNotice(const uint8_t* p, uint32_t length, EngineNetworkNotice* out) {
  // Carried, never read: whatever the engine sent of the 16 bytes, the rest zero.
  nwCPayloadReader(p, length).BytesOrZero(0, out->bytes, sizeof out->bytes);
  return true;
}

bool nwParseEngineU32(const uint8_t* p, uint32_t length, uint32_t* out) {
  // Fails only when the payload is shorter than 4 bytes.
  return nwCPayloadReader(p, length).U32(0, out);
}
