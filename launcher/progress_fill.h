#pragma once
// How much of the skinned progress bar is filled.

struct ProgressFill {
  int width = 0;   // of the filled strip, drawn from (1, 1); 0: nothing is drawn
  int height = 0;
};

// Percentage in double precision, truncated; fill width (W - 2) / 100 * percentage in single
// precision, truncated, as the skin's bar always measured it (45 % of a 282-pixel bar is 126
// pixels here, 125 in double precision). The strip is one pixel less than H - 2 high when the bar
// has no background image.
ProgressFill ComputeProgressFill(int windowWidth, int windowHeight, int lower, int range, int position,
                                 bool hasBackground);
