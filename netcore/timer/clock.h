#pragma once
// The wall clock as the core reads it. Millisecond values are seconds * 1000 + milliseconds in
// unsigned 32 bits: they wrap, so only differences are meaningful.

#include <cstdint>

#include "object/result_codes.h"
#include "util/string.h"

struct cpClock {
  uint32_t seconds = 0;       // low 32 bits of the seconds since 1970
  uint16_t milliseconds = 0;  // 0-999
};

inline uint32_t cpClockToMs(const cpClock& c) { return c.seconds * 1000u + c.milliseconds; }

tvResult cpGetClock(cpClock* out);
uint32_t cpGetElapsedMs(const cpClock& since);
tvResult cpGetTimeSeconds(uint32_t* out);
int64_t cpGetTime64();
// The local time in the C library's ctime form (24 characters) followed by its line end.
tvCString cpGetTimeText(int64_t seconds);
