#pragma once
// The dialog templates are laid out in dialog units of an 8-point "MS Shell Dlg" face: 6 x 13
// pixels of base unit at 96 dpi, so one unit is 6/4 pixels across and 13/8 pixels down.

#include <QRect>

inline QRect DluRect(int x, int y, int w, int h) {
  auto across = [](int v) { return v * 6 / 4; };
  auto down = [](int v) { return v * 13 / 8; };
  return QRect(across(x), down(y), across(w), down(h));
}
