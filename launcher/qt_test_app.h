#pragma once
// The one QApplication of a test program: headless (offscreen platform), or on the X display the
// test runs under (xvfb-run's) for the tests that need a real window system.

#include <QApplication>

QApplication& QtTestApp();
QApplication& DisplayTestApp();
