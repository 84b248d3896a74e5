#pragma once
// The one QApplication of a test program, headless (offscreen platform).

#include <QApplication>

QApplication& QtTestApp();
