/*
 * Tests nwCCDNLocalClientLayer from both ends, as the engine would see it. Sends are checked byte
 * for byte: CapturedEngineLayer keeps each frame that PassDown receives. Receives are fed through
 * OnReceive, and LogListener turns every listener call into one line, which a table compares
 * against. Every received case must be consumed whole, whether it reaches the listener or is
 * dropped. Further tests cover connection events, closing, running without a listener, and
 * creating the layer by class id.
 */
#include "protocol/engine/engine_layer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "object/smart_ptr.h"
#include "testing/wire/wire_bytes.h"

namespace {

using trxtest::MakeFrame;
using trxtest::WireBytes;
using Bytes = std::vector<uint8_t>;

// The layer with its downward path captured: what would reach the connection's send queue.
class CapturedEngineLayer : public nwCCDNLocalClientLayer {
 public:
  // Each PassDown call is stored as one frame, so a send that produces no frame or several frames
  // shows in sent.size().
  void PassDown(const nwDataRef* data) override { sent.emplace_back(data->data, data->data + data->length); }
  std::vector<Bytes> sent;
};

// Writes every listener call as one line, so that a table can state the expected calls.
class LogListener : public nwICDNLocalClientEventListener {
 public:
  // Every call except OnResumeQuestion goes through Log, which also checks the user value passed
  // with the call.
  void OnConnected(void* u) override { Log("connected", u); }
  void OnJobAccepted(const EngineJobAccepted* r, void* u) override {
    Log("accepted " + N(r->job_id) + " " + N(r->engine_handle) + " " + N(r->file_count) + " " +
            N(r->total_bytes),
        u);
  }
  void OnJobRefused(const EngineJobRefused* r, void* u) override {
    // Only the first and last trailer bytes are logged. That is enough to tell a copied trailer
    // (171 from 0xAB) from one that was zero-filled because the frame ended.
    Log("refused " + N(r->job_id) + " " + N(r->unread4) + " [" + r->reason + "] " + N(r->trailer[0]) +
            " " + N(r->trailer[15]),
        u);
  }
  void OnProgress(const EngineProgress* r, void* u) override {
    const EngineProgressHead& h = r->head;
    std::string s = "progress " + N(h.job_id) + " " + N(h.engine_handle) + " " + N(h.file_count) + " " +
                    N(h.files_finished) + " " + N(h.total_bytes) + " " + N(h.done_bytes) + " " +
                    N(h.speed) + " " + N(h.elapsed_seconds) + " n=" + std::to_string(h.record_count);
    // " null" separates an absent items pointer from an empty list, since the layer sets items to
    // null whenever the head's count is 0 or less.
    if (!r->items) s += " null";
    for (uint32_t i = 0; i < r->item_count; ++i)
      s += " {" + N(r->items[i].file_size) + " " + N(r->items[i].file_done) + " " +
           N(r->items[i].speed) + " " + r->items[i].text + "}";
    Log(s, u);
  }
  void OnFileDone(const EngineFileDone* r, void* u) override {
    Log("done " + N(r->job_id) + " " + N(r->engine_handle) + " [" + r->path + "] [" + r->source + "]", u);
  }
  void OnFileDoneFinal(const EngineFileDoneFinal* r, void* u) override {
    Log("final " + N(r->job_id) + " " + N(r->engine_handle) + " [" + r->path + "] [" + r->final_path +
            "] [" + r->source + "]",
        u);
  }
  void OnJobFinished(const EngineJobFinished* r, void* u) override {
    Log("finished " + N(r->job_id) + " " + N(r->engine_handle) + " " + N(r->files_finished) + " " +
            N(r->files_failed),
        u);
  }
  void OnDiskNotice(const EngineDiskNotice* r, void* u) override {
    Log("disk " + N(r->job_id) + " " + N(r->engine_handle) + " " + N(r->kind) + " [" + r->text + "]", u);
  }
  // Lost logs byte 0 and restored logs byte 15, so together they cover both ends of the 16 bytes.
  // An empty payload must log 0.
  void OnNetworkLost(const EngineNetworkNotice* r, void* u) override { Log("lost " + N(r->bytes[0]), u); }
  void OnNetworkRestored(const EngineNetworkNotice* r, void* u) override {
    Log("restored " + N(r->bytes[15]), u);
  }
  void OnClosed(void* u) override { Log("closed", u); }
  void OnConnectFailed(void* u) override { Log("connect failed", u); }
  void OnResumeQuestion(uint32_t job_id) override { log.push_back("resume? " + N(job_id)); }
  void OnEngineState(uint32_t state, void* u) override { Log("state " + N(state), u); }

  // Every unsigned field is widened to uint64_t here. record_count is signed, so OnProgress prints
  // it with std::to_string instead, which lets a count of -1 print as "n=-1".
  static std::string N(uint64_t v) { return std::to_string(v); }
  // When a call brings a different user value than the one given to SetListener, an extra "wrong
  // user" line appears and breaks the table's expected log.
  void Log(const std::string& s, void* user) {
    log.push_back(s);
    if (user != expected_user) log.push_back("wrong user");
  }
  std::vector<std::string> log;
  void* expected_user = nullptr;
  std::function<void()> on_log;
};

class EngineLayerTest : public ::testing::Test {
 protected:
  // Any non-null value works as expected_user, because it only has to differ from null and from
  // anything the layer might pass by mistake.
  void SetUp() override {
    holder = static_cast<tvICDNLocalClientLayer*>(layer);
    listener.expected_user = reinterpret_cast<void*>(uintptr_t{0x123456789ABCull});
    layer->SetListener(&listener, listener.expected_user);
  }
  // OnReceive returns the number of bytes consumed: the whole buffer when its frames are handled,
  // 0 after close, -1 for a frame that is refused.
  int32_t Receive(const Bytes& b) { return layer->OnReceive(b.data(), static_cast<uint32_t>(b.size())); }

  // The layer is created with new, then handed to holder in SetUp through its
  // tvICDNLocalClientLayer interface.
  CapturedEngineLayer* layer = new CapturedEngineLayer;
  tvSmartPtr holder;
  LogListener listener;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Each send's frame is compared with one built by MakeFrame(category, id, payload). This pins down
// the category, the id, the field order, and how each text is cut.
TEST_F(EngineLayerTest, SentMessagesMatchTheirBytes) {
  EngineFileRecord files[2];
  for (int i = 0; i < 2; ++i) {
    files[i].job_id = 3;
    files[i].file_index = static_cast<uint32_t>(i);
    files[i].file_flag = static_cast<uint8_t>(0x10 + i);
    // A size of -1 goes out as its two's-complement bit pattern, which is why the second short
    // record expects ~0ull.
    files[i].size = i == 0 ? 0x0102030405060708 : -1;
    std::snprintf(files[i].folder, sizeof files[i].folder, "/games/f%d", i);
    std::snprintf(files[i].file_name, sizeof files[i].file_name, "file%d.bin", i);
  }
  // The 20-byte list holds two addresses separated by '|'. The layer copies it unchanged, so its
  // length sets the record size.
  std::string url10 = "http://a/b", url20 = "http://c/d|http://ef";
  files[0].url_list = url10.c_str();
  files[1].url_list = url20.c_str();
  EngineFileListHead head;
  head.job_id = 3;
  head.file_count = 2;
  std::snprintf(head.job_name, sizeof head.job_name, "%s", "game job");
  head.files = files;
  std::string url100 = Repeat('u', 100);
  EngineFileRecord entry = files[0];
  entry.file_index = 7;
  entry.url_list = url100.c_str();

  EngineSpeedMode speed;
  speed.mode = kEngineSpeedHigh;
  EngineJobCode code;
  std::snprintf(code.code, sizeof code.code, "%s", "K01");
  EngineJobCode long_code;
  // With no NUL anywhere in the 20 bytes, the writer must stop at 19 characters and add the NUL
  // itself.
  std::memset(long_code.code, 'Z', sizeof long_code.code);  // no NUL at all
  EngineStopJob stop{5, 9};
  EngineResumeAnswer answer{9, 5, 1, 0};

  // Mirrors the short record of the whole-list message. It has no job id or file index, unlike the
  // long record of message 20, and it ends its URL list with a NUL instead of carrying a length.
  auto short_record = [](uint8_t flag, uint64_t size, const std::string& folder,
                         const std::string& name, const std::string& urls) {
    WireBytes w;
    w.u8(flag).u8(0).u64(size).field(folder, 260).field(name, 260).cstr(urls);
    return w.bytes();
  };

  // The resume answer sends the engine handle before the job id, unlike the stop message. The
  // whole list goes out under category 0x102; every other message uses 0x100.
  struct Case {
    const char* name;
    std::function<tvResult()> send;
    Bytes frame;
  } cases[] = {
      {"tag", [&] { return layer->SendTag("abcdefg"); },
       MakeFrame(0x100, 12, WireBytes().field("abcdefg", 260).bytes())},
      {"null tag", [&] { return layer->SendTag(nullptr); }, MakeFrame(0x100, 12, Bytes(260, 0))},
      {"long tag cut", [&] { return layer->SendTag(Repeat('t', 300).c_str()); },
       MakeFrame(0x100, 12, WireBytes().field(Repeat('t', 259), 260).bytes())},
      {"job code", [&] { return layer->SendJobCode(&code); },
       MakeFrame(0x100, 1, WireBytes().field("K01", 20).bytes())},
      {"job code without NUL cut", [&] { return layer->SendJobCode(&long_code); },
       MakeFrame(0x100, 1, WireBytes().field(Repeat('Z', 19), 20).bytes())},
      {"speed mode", [&] { return layer->SendSpeedMode(&speed); },
       MakeFrame(0x100, 0, WireBytes().u8(2).zeros(16).bytes())},
      {"job identity", [&] { return layer->SendJobIdentity(0x01020304); },
       MakeFrame(0x100, 17, WireBytes().u32(0x01020304).bytes())},
      {"file list end", [&] { return layer->SendFileListEnd(77); },
       MakeFrame(0x100, 21, WireBytes().u32(77).bytes())},
      {"stop job", [&] { return layer->SendStopJob(&stop); },
       MakeFrame(0x100, 3, WireBytes().u32(5).u32(9).bytes())},
      {"resume answer", [&] { return layer->SendResumeAnswer(&answer); },
       MakeFrame(0x100, 18, WireBytes().u32(9).u32(5).u8(1).u8(0).bytes())},
      {"file list begin", [&] { return layer->SendFileListBegin(&head); },
       MakeFrame(0x100, 19, WireBytes().u32(3).u32(2).field("game job", 33).bytes())},
      {"file list entry", [&] { return layer->SendFileListEntry(&entry); },
       MakeFrame(0x100, 20,
                 WireBytes()
                     .u32(3).u32(7).u8(0x10).u8(0).u64(0x0102030405060708)
                     .field("/games/f0", 260).field("file0.bin", 260).u16(100).raw(url100)
                     .bytes())},
      {"whole file list", [&] { return layer->SendFileList(&head); },
       MakeFrame(0x102, 14,
                 WireBytes()
                     .u32(3).u32(2).field("game job", 33)
                     .raw(short_record(0x10, 0x0102030405060708, "/games/f0", "file0.bin", url10))
                     .raw(short_record(0x11, ~0ull, "/games/f1", "file1.bin", url20))
                     .bytes())},
  };
  // sent is cleared before each case, so exactly one frame per call shows that no message is split
  // or repeated.
  for (const auto& c : cases) {
    layer->sent.clear();
    EXPECT_EQ(c.send(), NW_OK) << c.name;
    ASSERT_EQ(layer->sent.size(), 1u) << c.name;
    EXPECT_EQ(layer->sent[0], c.frame) << c.name;
  }
}

// The length field at frame offset 10 counts the padded frame minus its 14-byte header. For
// example, a 260-byte tag plus 14 is 274, which rounds up to 280, giving a length field of 266.
// Speed mode: 17 + 14 = 31, rounded to 32, field 18.
TEST_F(EngineLayerTest, FrameSizesOfTheLargerMessages) {
  struct Case {
    std::function<void()> send;
    size_t frame_size;
    uint32_t length_field;
  };
  // The whole list's payload is 41 for the head, plus 530 + 10 + 1 = 541, plus 530 + 20 + 1 = 551.
  // That totals 1133; adding 14 gives 1147, which pads to 1152.
  std::string url10 = Repeat('a', 10), url20 = Repeat('b', 20), url100 = Repeat('c', 100);
  EngineFileRecord files[2];
  files[0].url_list = url10.c_str();
  files[1].url_list = url20.c_str();
  EngineFileListHead head;
  head.file_count = 2;
  head.files = files;
  EngineFileRecord entry;
  // A 100-byte list makes a long record of 540 + 100 = 640 bytes. Plus 14 that is 654, which pads
  // to 656.
  entry.url_list = url100.c_str();
  EngineSpeedMode speed;
  Case cases[] = {
      {[&] { layer->SendTag("1234567"); }, 280, 266},
      {[&] { layer->SendSpeedMode(&speed); }, 32, 18},
      {[&] { layer->SendFileList(&head); }, 1152, 1138},  // payload 41 + 541 + 551 = 1133
      {[&] { layer->SendFileListEntry(&entry); }, 656, 642},  // payload 640
  };
  for (const auto& c : cases) {
    layer->sent.clear();
    c.send();
    ASSERT_EQ(layer->sent.size(), 1u);
    EXPECT_EQ(layer->sent[0].size(), c.frame_size);
    EXPECT_EQ(nwGetU32(layer->sent[0].data() + 10), c.length_field);
  }
}

// The long record's URL-list length is an i16 on the wire: 32767 bytes still fit, one more
// would be read back as a negative length, so such a list is refused and nothing is sent.
TEST_F(EngineLayerTest, LongRecordUrlListBound) {
  // 32767 is the largest value the signed 16-bit length field holds.
  std::string fits = Repeat('x', 32767), too_long = Repeat('x', 32768);
  EngineFileRecord entry;
  entry.url_list = fits.c_str();
  EXPECT_EQ(layer->SendFileListEntry(&entry), NW_OK);
  ASSERT_EQ(layer->sent.size(), 1u);
  // The length sits at payload offset 538, after the 14-byte frame header. It is read back as
  // 0x7FFF with the sign bit still clear.
  EXPECT_EQ(nwGetU16(layer->sent[0].data() + 14 + 538), 0x7FFF);
  EXPECT_EQ(layer->sent[0].size(), nwFrameSize(540 + 32767));
  entry.url_list = too_long.c_str();
  // The refused list produces no frame, so sent stays at one until the next accepted send.
  EXPECT_EQ(layer->SendFileListEntry(&entry), NW_FAIL);
  entry.url_list = nullptr;  // no list: length 0
  EXPECT_EQ(layer->SendFileListEntry(&entry), NW_OK);
  EXPECT_EQ(layer->sent.size(), 2u);
  EXPECT_EQ(nwGetU16(layer->sent[1].data() + 14 + 538), 0);
}

// Records whose 260-byte fields are full to the last byte are cut with a NUL, never copied
// into the next field; null records are refused rather than dereferenced.
TEST_F(EngineLayerTest, FullFieldsAreCutAndNullRecordsRefused) {
  // All fields are filled to their last byte with no NUL, and size keeps its default of -1. Every
  // text must therefore arrive cut one short, with a NUL in its last byte.
  EngineFileRecord f;
  std::memset(f.folder, 'F', sizeof f.folder);
  std::memset(f.file_name, 'N', sizeof f.file_name);
  f.url_list = "u";
  EngineFileListHead head;
  std::memset(head.job_name, 'J', sizeof head.job_name);
  head.file_count = 1;
  head.files = &f;
  EXPECT_EQ(layer->SendFileList(&head), NW_OK);
  // Expected cuts: job_name 33 bytes becomes 32 'J' plus NUL, and each 260-byte path becomes 259
  // characters plus NUL. The URL list "u" is copied whole, with its NUL.
  Bytes want = MakeFrame(0x102, 14,
                         WireBytes()
                             .u32(0).u32(1).field(Repeat('J', 32), 33)
                             .u8(0).u8(0).u64(~0ull).field(Repeat('F', 259), 260)
                             .field(Repeat('N', 259), 260).cstr("u")
                             .bytes());
  ASSERT_EQ(layer->sent.size(), 1u);
  EXPECT_EQ(layer->sent[0], want);

  head.files = nullptr;  // a count without records
  EXPECT_EQ(layer->SendFileList(&head), NW_FAIL);
  EXPECT_EQ(layer->SendFileList(nullptr), NW_FAIL);
  EXPECT_EQ(layer->SendFileListBegin(nullptr), NW_FAIL);
  EXPECT_EQ(layer->SendFileListEntry(nullptr), NW_FAIL);
  EXPECT_EQ(layer->SendSpeedMode(nullptr), NW_FAIL);
  EXPECT_EQ(layer->SendJobCode(nullptr), NW_FAIL);
  EXPECT_EQ(layer->SendStopJob(nullptr), NW_FAIL);
  EXPECT_EQ(layer->SendResumeAnswer(nullptr), NW_FAIL);
  // Only the first SendFileList reached PassDown. Every refused call returned NW_FAIL without
  // sending.
  EXPECT_EQ(layer->sent.size(), 1u);
}

TEST_F(EngineLayerTest, ReceivedMessagesReachTheListener) {
  std::string full_path = Repeat('p', 260);  // no NUL within its field
  // Each case wraps a payload under category 0x100. An empty expected log means the parser dropped
  // the message. For example, "refused, reason without NUL" has 8 + 10 = 18 payload bytes, which
  // with 14 header bytes makes exactly 32. No padding follows, so no NUL is supplied.
  struct Case {
    const char* name;
    uint16_t id;
    Bytes payload;
    std::vector<std::string> log;
  } cases[] = {
      {"accepted", 4, WireBytes().u32(1).u32(2).u32(3).u64(0x1122334455667788).bytes(),
       {"accepted 1 2 3 1234605616436508552"}},
      {"refused", 11, WireBytes().u32(1).u32(99).cstr("disk full").fill(16, 0xAB).bytes(),
       {"refused 1 99 [disk full] 171 171"}},
      {"refused, trailer cut short by the frame", 11, WireBytes().u32(1).u32(0).cstr("no").bytes(),
       {"refused 1 0 [no] 0 0"}},
      {"finished", 6, WireBytes().u32(1).u32(2).u32(0xFFFF).u32(4).u32(5).bytes(),
       {"finished 1 2 4 5"}},
      {"file done", 7, WireBytes().u32(1).u32(2).fill(33, 0xCC).field("/d/a.bin", 260).cstr("http://s/a").bytes(),
       {"done 1 2 [/d/a.bin] [http://s/a]"}},
      {"file done, path fills its field", 7, WireBytes().u32(1).u32(2).zeros(33).raw(full_path).cstr("").bytes(),
       {"done 1 2 [" + Repeat('p', 259) + "] []"}},
      {"file done final", 15,
       WireBytes().u32(1).u32(2).zeros(33).field("/d/a.tmp", 260).field("/d/a.bin", 260).cstr("src").bytes(),
       {"final 1 2 [/d/a.tmp] [/d/a.bin] [src]"}},
      {"disk notice", 8, WireBytes().u32(1).u32(2).u8(3).cstr("low").zeros(16).bytes(), {"disk 1 2 3 [low]"}},
      {"network lost", 9, WireBytes().fill(16, 7).bytes(), {"lost 7"}},
      {"network restored", 10, WireBytes().fill(16, 8).bytes(), {"restored 8"}},
      {"network lost, empty", 9, Bytes{}, {"lost 0"}},
      {"resume question", 16, WireBytes().u32(42).bytes(), {"resume? 42"}},
      {"engine state", 22, WireBytes().u32(3).bytes(), {"state 3"}},
      {"progress without records", 5,
       WireBytes().u32(1).u32(2).u32(0).u32(10).u32(4).u64(1000).u64(500).u32(64).u32(0).u64(12).zeros(8).u32(0).bytes(),
       {"progress 1 2 10 4 1000 500 64 12 n=0 null"}},
      {"progress with a negative count", 5, WireBytes().zeros(60).u32(0xFFFFFFFF).bytes(),
       {"progress 0 0 0 0 0 0 0 0 n=-1 null"}},
      // Fields short of their message are dropped; the frame is still consumed.
      {"accepted, short", 4, WireBytes().u32(1).u32(2).u32(3).u32(4).bytes(), {}},
      {"refused, reason without NUL", 11, WireBytes().u32(1).u32(0).raw("abcdefghij").bytes(), {}},
      // 301 + 5 bytes fill the frame to a multiple of 8: no padding supplies a NUL.
      {"file done, source without NUL", 7, WireBytes().u32(1).u32(2).zeros(33).field("p", 260).raw("abcde").bytes(), {}},
      {"file done, path cut by the frame", 7, WireBytes().u32(1).u32(2).zeros(33).raw("p").bytes(), {}},
      {"finished, short", 6, WireBytes().u32(1).u32(2).u32(3).u32(4).bytes(), {}},
      {"progress, head only 56 bytes", 5, WireBytes().zeros(56).bytes(), {}},
      {"progress, count beyond payload", 5, WireBytes().zeros(60).u32(2).zeros(65).cstr("x").bytes(), {}},
      {"progress, huge count", 5, WireBytes().zeros(60).u32(0x7FFFFFFF).zeros(200).bytes(), {}},
  };
  // The log is cleared per case so that each case's lines, or their absence, are judged alone.
  for (const auto& c : cases) {
    listener.log.clear();
    Bytes frame = MakeFrame(0x100, c.id, c.payload);
    // Even a message the parser rejects must be consumed as a whole frame. Otherwise the next
    // frame would be read from the wrong offset.
    EXPECT_EQ(Receive(frame), static_cast<int32_t>(frame.size())) << c.name;
    EXPECT_EQ(listener.log, c.log) << c.name;
  }
}

// The payload holds two progress records after the 64-byte head. Each record is 65 fixed bytes
// followed by its NUL-terminated text.
TEST_F(EngineLayerTest, ProgressRecordsPointIntoThePayload) {
  Bytes payload = WireBytes()
                      .u32(1).u32(2).zeros(52).u32(2)
                      .fill(33, 0xEE).u64(100).u64(50).u32(10).zeros(12).cstr("first")
                      .zeros(33).u64(200).u64(200).u32(0).zeros(12).cstr("second")
                      .bytes();
  Bytes frame = MakeFrame(0x100, 5, payload);
  // Check compares the record's text pointers against the received buffer itself. This shows that
  // texts are not copied.
  struct Check : LogListener {
    const uint8_t* base = nullptr;
    void OnProgress(const EngineProgress* r, void* u) override {
      LogListener::OnProgress(r, u);
      ASSERT_EQ(r->item_count, 2u);
      // The first text starts after the head and one fixed record: 64 + 65 = 129. The second adds
      // "first" with its NUL (6) and another 65.
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(r->items[0].text), base + 64 + 65);
      EXPECT_EQ(reinterpret_cast<const uint8_t*>(r->items[1].text), base + 64 + 65 + 6 + 65);
      // unread0 keeps all 33 raw bytes, including the last 0xEE of the fill.
      EXPECT_EQ(r->items[0].unread0[32], 0xEE);
    }
  } check;
  // The payload starts after the 14-byte frame header.
  check.base = frame.data() + 14;
  check.expected_user = listener.expected_user;
  // The same user value is kept, so Log's check still passes for the new listener.
  layer->SetListener(&check, listener.expected_user);
  EXPECT_EQ(Receive(frame), static_cast<int32_t>(frame.size()));
  EXPECT_EQ(check.log, (std::vector<std::string>{"progress 1 2 0 0 0 0 0 0 n=2 {100 50 10 first} {200 200 0 second}"}));
}

// Every case is refused with -1: an unknown id, ids the layer only sends (speed mode 0, tag 12,
// the whole list under 0x102), and an unknown category.
TEST_F(EngineLayerTest, UnknownFramesCloseAndOversizeIsRefused) {
  struct Case {
    uint16_t category, id;
  } cases[] = {{0x100, 13}, {0x100, 0}, {0x100, 12}, {0x102, 14}, {0x300, 131}};
  for (const auto& c : cases) {
    EXPECT_EQ(Receive(MakeFrame(c.category, c.id, WireBytes().u32(1).bytes())), -1);
  }
  // Only a 14-byte header is given. Its length field at offset 10 exceeds kEngineMaxReplyLength,
  // and that alone is refused, before any payload arrives, with no listener call.
  Bytes header = WireBytes().u16(0x100).u16(4).zeros(6).u32(kEngineMaxReplyLength + 8).bytes();
  EXPECT_EQ(Receive(header), -1);
  EXPECT_TRUE(listener.log.empty());
}

// Of all these events, the listener sees only "connected", one "connect failed" and one "closed".
// The idle notice (4) and everything after the first OnClose report nothing.
TEST_F(EngineLayerTest, ConnectionEventsAndClosing) {
  layer->OnConnected();
  layer->OnNotify(1, 0);
  layer->OnNotify(4, 0);  // idle time-out: nobody is told
  layer->OnNotify(2, 0);
  layer->OnNotify(64, 0);
  EXPECT_TRUE(layer->OnHostUnreachable());
  layer->OnClose();
  Bytes frame = MakeFrame(0x100, 22, WireBytes().u32(1).bytes());
  // After close, a received frame is not consumed at all.
  EXPECT_EQ(Receive(frame), 0);
  layer->OnConnected();
  layer->OnNotify(1, 0);
  layer->OnClose();
  EXPECT_EQ(listener.log, (std::vector<std::string>{"connected", "connect failed", "closed"}));
}

// Without a listener, frames are still parsed off the buffer. Two frames back to back are consumed
// in one call, and nothing reaches any listener.
TEST_F(EngineLayerTest, WithoutListenerMessagesAreConsumedSilently) {
  layer->SetListener(nullptr, nullptr);
  Bytes frames = MakeFrame(0x100, 4, WireBytes().u32(1).u32(2).u32(3).u64(4).bytes());
  Bytes more = MakeFrame(0x100, 16, WireBytes().u32(1).bytes());
  frames.insert(frames.end(), more.begin(), more.end());
  EXPECT_EQ(Receive(frames), static_cast<int32_t>(frames.size()));
  layer->OnConnected();
  layer->OnClose();
  EXPECT_TRUE(listener.log.empty());
}

// The layer is created by class id and reached through nwIQoSNetStack. The count is 1 after the
// query. A send before any connection still returns NW_OK.
TEST(EngineLayerFactoryTest, CreatedByClassIdAndStacksThroughItsInterface) {
  tvSmartPtr p;
  ASSERT_TRUE(p.CreateInstance(CLSID_nwCCDNLocalClientLayer));
  nwIQoSNetStack* stack = nullptr;
  ASSERT_TRUE(p.QueryInterface(IID_nwIQoSNetStack, reinterpret_cast<void**>(&stack)));
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(static_cast<nwCApplicationStack*>(stack)->ref_count(), 1u);
  EXPECT_EQ(p.As<tvICDNLocalClientLayer>()->SendTag("x"), NW_OK);  // no connection: dropped
  void* other = nullptr;
  // A query for an interface the layer lacks fails and leaves the out pointer null.
  EXPECT_FALSE(p.QueryInterface(0x2015, &other));
  EXPECT_EQ(other, nullptr);
}

}  // namespace
