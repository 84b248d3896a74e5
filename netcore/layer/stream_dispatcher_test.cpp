/*
 * Checks nwCStreamDispatcher's frame cutting against frames assembled byte by byte, with each
 * handler recording its id and payload into a shared Recorder. The fixture routes three (category,
 * id) pairs. The tests cover waiting on partial frames, delivery across every split of a buffer,
 * and refusal of unknown and oversized frames. They also cover ignored reserved bytes, a stopped
 * dispatcher and Dispatch's out-parameter. Stream mode is tested too, where the whole buffer goes
 * to one handler and that handler's return value drives the loop.
 */
#include "layer/stream_dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Seen {
  uint16_t id;
  std::vector<uint8_t> payload;
};

struct Recorder {
  std::vector<Seen> seen;
};

// One instantiation per id lets a plain function pointer still tell the handlers apart.
template <uint16_t kId>
void Record(const uint8_t* payload, uint32_t length, void* user) {
  static_cast<Recorder*>(user)->seen.push_back({kId, std::vector<uint8_t>(payload, payload + length)});
}

// Frames built by hand here rather than by the layer's writer, so that the cutter is checked
// against the layout and not against itself.
std::vector<uint8_t> Frame(uint16_t category, uint16_t id, std::vector<uint8_t> payload) {
  // Rounds header plus payload up to a multiple of 8: a 3-byte payload gives 17, which rounds up
  // to 24.
  size_t total = (14 + payload.size() + 7) / 8 * 8;
  std::vector<uint8_t> f(total, 0);
  f[0] = category & 0xFF;
  f[1] = category >> 8;
  f[2] = id & 0xFF;
  f[3] = id >> 8;
  // The length field counts padding too, so a 3-byte payload gives 10.
  uint32_t length = static_cast<uint32_t>(total - 14);
  for (int i = 0; i < 4; ++i) f[10 + i] = static_cast<uint8_t>(length >> (8 * i));
  std::copy(payload.begin(), payload.end(), f.begin() + 14);
  return f;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these three pairs are routed; any other (category, id) is unknown to the dispatcher.
    d.RegisterHandler(0x100, 4, &Record<4>, &rec);
    d.RegisterHandler(0x100, 5, &Record<5>, &rec);
    d.RegisterHandler(0x300, 131, &Record<131>, &rec);
  }
  nwCStreamDispatcher d;
  Recorder rec;
};

TEST(FrameSizeTest, PaddedSizeAndLengthField) {
  struct Case {
    uint32_t n, total;
  } cases[] = {{0, 16}, {2, 16}, {4, 24}, {8, 24}, {9, 24}, {10, 24}, {17, 32},
               {18, 32}, {20, 40}, {41, 56}, {260, 280}, {302, 320}, {600, 616}};
  // Each total is 14 + n rounded up to 8: for example, n = 260 gives 274, which rounds up to 280.
  // Past kFrameMaxPayload the size is 0.
  for (const auto& c : cases) EXPECT_EQ(nwFrameSize(c.n), c.total) << c.n;
  EXPECT_EQ(nwFrameSize(kFrameMaxPayload + 1), 0u);
  EXPECT_EQ(nwFrameSize(0xFFFFFFFFu), 0u);
}

TEST_F(DispatcherTest, ShortHeaderWaitsAndIsDispatchedOnceWhole) {
  auto f = Frame(0x100, 4, {1, 2, 3});
  // 13 bytes fall short of a header. 14 bytes hold the header but not the 10 bytes it announces.
  // Both cases wait and return 0.
  EXPECT_EQ(d.DispatchAll(f.data(), 13), 0);
  EXPECT_EQ(d.DispatchAll(f.data(), 14), 0);  // header alone: the payload is not there yet
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_EQ(d.DispatchAll(f.data(), static_cast<uint32_t>(f.size())), 24);
  ASSERT_EQ(rec.seen.size(), 1u);
  // The handler receives all 10 announced bytes, padding included.
  EXPECT_EQ(rec.seen[0].payload, (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0}));
}

// The connection keeps what was not consumed and offers it again with what comes next; every
// split of three frames must hand each frame over once, in order, and consume everything.
TEST_F(DispatcherTest, EverySplitPointDeliversEachFrameOnce) {
  std::vector<uint8_t> p17(17);
  for (int i = 0; i < 17; ++i) p17[i] = static_cast<uint8_t>(i + 1);
  auto all = Concat({Frame(0x100, 4, {9}), Frame(0x100, 5, p17), Frame(0x300, 131, {})});
  // Split runs up to the full size inclusive, so both an empty first part and an empty second part
  // are tried.
  for (uint32_t split = 0; split <= all.size(); ++split) {
    rec.seen.clear();
    std::vector<uint8_t> pending(all.begin(), all.begin() + split);
    // The first pass may stop mid-frame. Only its consumed prefix is dropped before the rest is
    // appended.
    int32_t r = d.DispatchAll(pending.data(), static_cast<uint32_t>(pending.size()));
    ASSERT_GE(r, 0);
    pending.erase(pending.begin(), pending.begin() + r);
    pending.insert(pending.end(), all.begin() + split, all.end());
    r = d.DispatchAll(pending.data(), static_cast<uint32_t>(pending.size()));
    ASSERT_EQ(static_cast<size_t>(r), pending.size()) << "split " << split;
    ASSERT_EQ(rec.seen.size(), 3u) << "split " << split;
    EXPECT_EQ(rec.seen[0].id, 4);
    EXPECT_EQ(rec.seen[1].id, 5);
    EXPECT_EQ(rec.seen[1].payload.size(), 18u);  // 17 bytes and one byte of padding
    EXPECT_EQ(rec.seen[2].id, 131);
    // An empty payload arrives as the 2 padding bytes of a 16-byte frame.
    EXPECT_EQ(rec.seen[2].payload, (std::vector<uint8_t>{0, 0}));
  }
}

TEST_F(DispatcherTest, TwoWholeFramesAndHalfAThird) {
  // The third frame is 24 bytes, so its first half is 12 bytes, short even of a header. The loop
  // therefore returns the 32 bytes of the two whole 16-byte frames.
  auto third = Frame(0x100, 4, {7, 7, 7, 7, 7, 7, 7, 7, 7});
  auto all = Concat({Frame(0x100, 5, {1}), Frame(0x100, 4, {2})});
  size_t two = all.size();
  all.insert(all.end(), third.begin(), third.begin() + third.size() / 2);
  EXPECT_EQ(d.DispatchAll(all.data(), static_cast<uint32_t>(all.size())), static_cast<int32_t>(two));
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[0].id, 5);
  EXPECT_EQ(rec.seen[1].id, 4);
}

TEST_F(DispatcherTest, UnknownFrameAfterAKnownOneFailsTheLoop) {
  struct Case {
    uint16_t category, id;
  } cases[] = {{0x100, 13}, {0x102, 4}, {0x300, 4}, {0, 0}};
  // Each case differs from a registered pair in id, category or both. The known first frame is
  // still delivered, then the unknown one turns the whole result into -1.
  for (const auto& c : cases) {
    rec.seen.clear();
    auto all = Concat({Frame(0x100, 4, {1}), Frame(c.category, c.id, {2})});
    EXPECT_EQ(d.DispatchAll(all.data(), static_cast<uint32_t>(all.size())), -1);
    EXPECT_EQ(rec.seen.size(), 1u);
  }
}

TEST_F(DispatcherTest, OversizeLengthIsRefusedWithoutWaiting) {
  // With a cap of 64, a length of exactly 64 passes and waits for its payload (0). Any length of
  // 65 or more fails at once, including values where 14 + length would wrap.
  d.SetMaxFrameLength(64);
  struct Case {
    uint32_t length;
    int32_t result;
  } cases[] = {{64, 0}, {65, -1}, {0x7FFFFFFF, -1}, {0xFFFFFFF2u, -1}, {0xFFFFFFFFu, -1}};
  for (const auto& c : cases) {
    auto f = Frame(0x100, 4, {});
    // Only the length field is overwritten, so the 16-byte buffer never holds the payload it
    // announces.
    for (int i = 0; i < 4; ++i) f[10 + i] = static_cast<uint8_t>(c.length >> (8 * i));
    EXPECT_EQ(d.DispatchAll(f.data(), static_cast<uint32_t>(f.size())), c.result) << c.length;
  }
  EXPECT_TRUE(rec.seen.empty());
  nwCStreamDispatcher fresh;
  EXPECT_EQ(fresh.max_frame_length(), kFrameDefaultMaxLength);
}

TEST_F(DispatcherTest, ReservedHeaderBytesAreIgnored) {
  auto f = Frame(0x100, 4, {5});
  // Bytes 4 to 9 are filled with nonzero values, yet the frame still dispatches.
  for (int i = 4; i < 10; ++i) f[i] = 0xEE;
  EXPECT_EQ(d.DispatchAll(f.data(), static_cast<uint32_t>(f.size())), 16);
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(d.current_header().category, 0x100);
}

TEST_F(DispatcherTest, StoppedDispatcherConsumesNothing) {
  auto f = Frame(0x100, 4, {1});
  // Once stopped, the loop never parses, so nothing is consumed.
  d.Stop();
  EXPECT_EQ(d.DispatchAll(f.data(), static_cast<uint32_t>(f.size())), 0);
  EXPECT_TRUE(rec.seen.empty());
}

TEST_F(DispatcherTest, DispatchStoresTheLoopResult) {
  auto f = Frame(0x100, 4, {1});
  int32_t consumed = 99;
  EXPECT_EQ(d.Dispatch(f.data(), static_cast<uint32_t>(f.size()), &consumed), NW_OK);
  EXPECT_EQ(consumed, 16);
  // Null data counts as nothing to parse: 0 consumed, still NW_OK.
  EXPECT_EQ(d.Dispatch(nullptr, 5, &consumed), NW_OK);
  EXPECT_EQ(consumed, 0);
}

struct StreamRecorder {
  std::vector<std::vector<uint8_t>> calls;
  std::vector<int32_t> results;  // one per call; the last repeats
  // Picks the result for the call just recorded, repeating the last entry once the list runs out.
  int32_t Next() {
    size_t i = calls.size() - 1;
    return results[i < results.size() ? i : results.size() - 1];
  }
};

int32_t RecordStream(const uint8_t* data, uint32_t length, void* user) {
  auto* r = static_cast<StreamRecorder*>(user);
  r->calls.emplace_back(data, data + length);
  return r->Next();
}

TEST(StreamModeTest, EveryBufferGoesWholeToTheStreamHandler) {
  struct Case {
    std::vector<int32_t> results;
    int32_t loop_result;
    size_t calls;
  } cases[] = {
      {{20}, 20, 1},         // takes everything at once
      {{0}, 0, 1},           // waits for more
      {{5, 15}, 20, 2},      // called again with the rest
      {{5, 0}, 5, 2},        // keeps the rest for later
      {{-3}, -3, 1},         // failure passes through unchanged
      {{21}, -1, 1},         // claiming more than given fails the loop
  };
  for (const auto& c : cases) {
    nwCStreamDispatcher d;
    StreamRecorder r;
    r.results = c.results;
    // If this entry were ever called, its null user would be dereferenced, so a passing case shows
    // that stream mode skips message entries.
    d.RegisterHandler(0x100, 4, &Record<4>, nullptr);  // never used in stream mode
    d.RegisterStreamHandler(&RecordStream, &r);
    EXPECT_TRUE(d.stream_mode());
    auto f = Frame(0x100, 4, {1, 2, 3});  // a frame's bytes still go to the stream handler
    // Stretching the 16-byte frame to 20 shows that the stream handler gets raw bytes with no
    // header check.
    f.resize(20);
    // For {5, 15}, the first call takes 5 of 20 and the second is given the remaining 15, so the
    // result is 20 after 2 calls. For {21}, the claim exceeds the 20 offered, which gives -1.
    EXPECT_EQ(d.DispatchAll(f.data(), 20), c.loop_result);
    ASSERT_EQ(r.calls.size(), c.calls);
    // Only the first call is compared, since that call sees the whole buffer.
    EXPECT_EQ(r.calls[0], f);
  }
}

}  // namespace
