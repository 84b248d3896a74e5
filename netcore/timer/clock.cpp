/*
 * Reads the platform clock into the core's seconds-and-milliseconds form and derives elapsed
 * milliseconds, whole seconds and a ctime-style text from it.
 */
#include "timer/clock.h"

#include <time.h>

#include "platform/clock.h"

tvResult cpGetClock(cpClock* out) {
  platform::WallTime now = platform::CurrentClock().Now();
  out->seconds = static_cast<uint32_t>(now.seconds);
  out->milliseconds = now.milliseconds;
  return CP_OK;
}

uint32_t cpGetElapsedMs(const cpClock& since) {
  cpClock now;
  cpGetClock(&now);
  // Unsigned subtraction stays right across the 32-bit wrap: 709 minus 4294967295 gives 710.
  return cpClockToMs(now) - cpClockToMs(since);
}

tvResult cpGetTimeSeconds(uint32_t* out) {
  *out = static_cast<uint32_t>(cpGetTime64());
  return CP_OK;
}

int64_t cpGetTime64() { return platform::CurrentClock().Now().seconds; }

tvCString cpGetTimeText(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  char text[64] = {};
  if (ctime_r(&t, text) == nullptr) return tvCString();
  return tvCString(text);
}
