#pragma once
// Result codes: bit 31 failure, bit 30 success, bits 20-29 module, 16-19 group, 0-15 detail.
// A caller that looks for one condition compares the low 20 bits only, so the same condition
// raised by any module matches.

#include <cstdint>

using tvResult = uint32_t;

inline constexpr uint32_t kResultConditionMask = 0xFFFFF;

constexpr bool tvFailed(tvResult r) { return (r & 0x80000000u) != 0; }
constexpr bool tvSucceeded(tvResult r) { return (r & 0x40000000u) != 0; }
constexpr uint32_t tvResultModule(tvResult r) { return (r >> 20) & 0x3FF; }
constexpr bool tvSameCondition(tvResult a, tvResult b) {
  return (a & kResultConditionMask) == (b & kResultConditionMask);
}

inline constexpr tvResult TV_OK = 0x40000000;
inline constexpr tvResult TV_E_NOINTERFACE = 0x80010001;

inline constexpr tvResult CP_OK = 0x40200000;
inline constexpr tvResult CP_FAIL = 0x80200000;
inline constexpr tvResult CP_E_NO_SOCKET = 0x80210002;
inline constexpr tvResult CP_E_NOT_SOCKET = 0x80220004;
inline constexpr tvResult CP_E_REFUSED = 0x80220005;
inline constexpr tvResult CP_E_ALREADY = 0x80220006;
inline constexpr tvResult CP_E_NO_BUFFERS = 0x80220008;
inline constexpr tvResult CP_E_IN_PROGRESS = 0x80220009;
inline constexpr tvResult CP_E_WOULD_BLOCK = 0x8022000A;

inline constexpr tvResult NW_OK = 0x40300000;
inline constexpr tvResult NW_FAIL = 0x80300000;

inline constexpr tvResult UT_OK = 0x40600000;
inline constexpr tvResult UT_FAIL = 0x80600000;

// Would-block is tested by condition, whichever module reports it.
constexpr bool tvIsWouldBlock(tvResult r) { return tvSameCondition(r, CP_E_WOULD_BLOCK); }
