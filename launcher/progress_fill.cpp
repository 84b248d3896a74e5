/*
 * Computes the skinned bar's filled strip inside its one-pixel border.
 */
#include "launcher/progress_fill.h"

#include <cstdlib>

ProgressFill ComputeProgressFill(int windowWidth, int windowHeight, int lower, int range, int position,
                                 bool hasBackground) {
  const int innerWidth = windowWidth - 2;
  const int innerHeight = windowHeight - 2;
  // A zero range counts as one.
  if (range == 0) range = 1;
  const int percent = static_cast<int>(100.0 / range * (std::abs(lower) + position));
  const int fill = static_cast<int>(static_cast<float>(innerWidth) / 100.0f * static_cast<float>(percent));
  ProgressFill out;
  // A fill past the inner width is capped at W - 3: width 102, range 100, position 120 gives 120,
  // drawn as 99.
  out.width = fill <= innerWidth ? fill : windowWidth - 3;
  out.height = hasBackground ? innerHeight : innerHeight - 1;
  if (out.width <= 0 || out.height <= 0) return {};
  return out;
}
